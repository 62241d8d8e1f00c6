// The table is the firmware's and stays untouched: the one changed structure is a copy.

#include "src/boot/measure-smbios.h"

#include <span>

#include "platform/efi/runtime-services.h"
#include "platform/smbios.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"

namespace {

constexpr char16_t LOADER_PCR_SMBIOS[] = u"LoaderPcrSMBIOS";
constexpr uint32_t LOADER_PCR_SMBIOS_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Only a volatile flag counts: a persistent one, which the running OS could have written, would
// keep the measurement out of every later boot.
bool measured_earlier_this_boot() {
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, LOADER_PCR_SMBIOS, &attributes, nullptr, nullptr) != EFI_SUCCESS)
    return false;
  return (attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
}

// Sets the flag; a variable of that name with other attributes, which makes SetVariable refuse
// the write, is deleted first so that the flag is the stub's own. The outcome is not needed.
void set_measured_flag() {
  pool_ptr<char16_t> value{format_alloc("%lu", 1ul)};
  if (efivar_set_str16(&LOADER_VENDOR_GUID, LOADER_PCR_SMBIOS, value.get()) == EFI_SUCCESS)
    return;
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, LOADER_PCR_SMBIOS, &attributes, nullptr, nullptr) != EFI_SUCCESS ||
      attributes == LOADER_PCR_SMBIOS_ATTRIBUTES)
    return;
  if (efivar_set_raw(&LOADER_VENDOR_GUID, LOADER_PCR_SMBIOS, nullptr, 0, 0) != EFI_SUCCESS)
    return;
  (void)efivar_set_str16(&LOADER_VENDOR_GUID, LOADER_PCR_SMBIOS, value.get());
}

}  // namespace

void measure_smbios_raw(const void* data, size_t size, uint32_t tag_id, const char16_t* description,
                        smbios_measurement_context* ctx) {
  stub_assert_text(data, "p");
  stub_assert(ctx);
  bool m = false;
  efi_status s = tpm_log_tagged_event(PCR_SMBIOS, data, size, tag_id, description, &m);
  if (s != EFI_SUCCESS) {
    log_error(s, "Unable to measure SMBIOS structure (%ls): %m", description);
    ctx->failed = true;
    return;
  }
  ctx->measured = ctx->measured || m;
}

bool measure_smbios_object(const uint8_t* structure, size_t size, smbios_measurement_context* ctx) {
  stub_assert(ctx);
  stub_assert(structure);
  stub_assert_text(size >= sizeof(smbios_header) && size >= structure[1], "size >= header->length");
  switch (structure[0]) {
  case SMBIOS_TYPE_SYSTEM_INFORMATION: {
    if (structure[1] <= SMBIOS_TYPE1_WAKE_UP_TYPE) {
      measure_smbios_raw(structure, size, TAG_ID_SMBIOS_TYPE1, u"smbios:type1", ctx);
      break;
    }
    // The Wake-up Type says how this boot began, not which machine this is.
    pool_ptr<uint8_t> copy{static_cast<uint8_t*>(xmalloc(size))};
    memcpy_internal(copy.get(), structure, size);
    copy.get()[SMBIOS_TYPE1_WAKE_UP_TYPE] = 0;
    measure_smbios_raw(copy.get(), size, TAG_ID_SMBIOS_TYPE1, u"smbios:type1", ctx);
    break;
  }
  case SMBIOS_TYPE_BASEBOARD_INFORMATION:
    measure_smbios_raw(structure, size, TAG_ID_SMBIOS_TYPE2, u"smbios:type2", ctx);
    break;
  case SMBIOS_TYPE_OEM_STRINGS:
    measure_smbios_raw(structure, size, TAG_ID_SMBIOS_TYPE11, u"smbios:type11", ctx);
    break;
  default:
    break;
  }
  return true;
}

void measure_smbios() {
  smbios_measurement_context ctx{};
  if (!tcg2_interface_check(nullptr) && !cc_measurement_probe())
    return;
  if (measured_earlier_this_boot())
    return;

  std::span<const uint8_t> rest = smbios_locate_table();
  if (rest.size() <= 3)
    return;
  for (;;) {
    if (rest[0] == SMBIOS_TYPE_END_OF_TABLE)
      break;
    std::optional<std::span<const uint8_t>> next = smbios_next_structure(rest);
    if (!next)
      break;  // runs past the table: what was measured up to here counts
    const size_t length = rest.size() - next->size();
    measure_smbios_object(rest.data(), length, &ctx);
    if (next->size() <= 3)
      break;
    rest = *next;
  }

  if (ctx.measured && !ctx.failed)
    set_measured_flag();
}
