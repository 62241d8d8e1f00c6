// Computer hardware IDs and their match against a ".hwids" table.

#include "src/boot/chid.h"

#include "platform/efi/protocol/edid.h"
#include "platform/smbios.h"
#include "src/boot/efi-log.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"
#include "src/fundamental/sha1.h"

chid_smbios_strings chid_smbios_cache = {};

namespace {

constexpr uint8_t EDID_HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
constexpr size_t EDID_MIN_SIZE = 128;
constexpr size_t SMBIOS_TYPE1_MIN_LENGTH = 27;
constexpr size_t SMBIOS_TYPE2_MIN_LENGTH = 8;

void sha1_feed_utf16(sha1_context* ctx, std::u16string_view text) {
  for (char16_t unit : text) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)};
    sha1_process_bytes(bytes, sizeof(bytes), ctx);
  }
}

chid_value chid_compute_one(const chid_fields& fields, uint32_t mask) {
  sha1_context ctx{};
  sha1_init_context(&ctx);
  sha1_process_bytes(CHID_NAMESPACE, sizeof(CHID_NAMESPACE), &ctx);
  for (size_t n = 0; n < CHID_FIELD_COUNT; n++) {
    if ((mask & (uint32_t{1} << n)) == 0)
      continue;
    if (!fields[n])
      return {};
    if (n != 0)
      sha1_feed_utf16(&ctx, u"&");
    sha1_feed_utf16(&ctx, *fields[n]);
  }
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, d);
  memset_internal(&ctx, 0, sizeof(ctx));

  // A version-5 UUID of the digest's first 16 bytes; read big-endian, stored in GUID order.
  return {d[3],
          d[2],
          d[1],
          d[0],
          d[5],
          d[4],
          d[7],
          static_cast<uint8_t>((d[6] & 0x0f) | 0x50),
          static_cast<uint8_t>((d[8] & 0x3f) | 0x80),
          d[9],
          d[10],
          d[11],
          d[12],
          d[13],
          d[14],
          d[15]};
}

// The string whose number is at `offset` of a structure smbios_find_by_type gave, or null.
const char* smbios_string_at(std::span<const uint8_t> structure, size_t offset) {
  if (structure.empty() || offset >= structure.size())
    return nullptr;
  return smbios_get_string(structure, structure[offset]);
}

void chid_smbios_cache_fill() {
  if (chid_smbios_cache.filled)
    return;
  chid_smbios_strings strings = {.filled = true};
  const std::span<const uint8_t> system = smbios_find_by_type(SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_TYPE1_MIN_LENGTH);
  strings.manufacturer = smbios_string_at(system, SMBIOS_TYPE1_MANUFACTURER);
  strings.product_name = smbios_string_at(system, SMBIOS_TYPE1_PRODUCT_NAME);
  strings.product_sku = smbios_string_at(system, SMBIOS_TYPE1_SKU_NUMBER);
  strings.family = smbios_string_at(system, SMBIOS_TYPE1_FAMILY);
  const std::span<const uint8_t> baseboard =
      smbios_find_by_type(SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_TYPE2_MIN_LENGTH);
  strings.baseboard_manufacturer = smbios_string_at(baseboard, SMBIOS_TYPE2_MANUFACTURER);
  strings.baseboard_product = smbios_string_at(baseboard, SMBIOS_TYPE2_PRODUCT);
  chid_smbios_cache = strings;
}

std::optional<std::array<char16_t, CHID_PANEL_ID_LENGTH>> discovered_panel_id() {
  efi_edid_discovered_protocol* edid = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_EDID_DISCOVERED_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&edid));
  if (s != EFI_SUCCESS || !edid || !edid->Edid)
    return std::nullopt;
  return chid_panel_id_from_edid({edid->Edid, edid->SizeOfEdid});
}

std::u16string_view text_of(const pool_ptr<char16_t>& text) {
  return text.get();
}

}  // namespace

std::array<chid_value, CHID_COUNT> chid_compute(const chid_fields& fields) {
  std::array<chid_value, CHID_COUNT> chids{};
  for (size_t k = 0; k < CHID_COUNT; k++)
    chids[k] = chid_compute_one(fields, chid_field_masks[k]);
  return chids;
}

std::optional<std::array<char16_t, CHID_PANEL_ID_LENGTH>> chid_panel_id_from_edid(std::span<const uint8_t> edid) {
  if (edid.size() < EDID_MIN_SIZE)
    return std::nullopt;
  for (size_t i = 0; i < sizeof(EDID_HEADER); i++)
    if (edid[i] != EDID_HEADER[i])
      return std::nullopt;
  const uint16_t manufacturer = static_cast<uint16_t>(edid[8] << 8 | edid[9]);
  const uint16_t product = static_cast<uint16_t>(edid[11] << 8 | edid[10]);
  std::array<char16_t, CHID_PANEL_ID_LENGTH> id{};
  for (size_t i = 0; i < 3; i++) {
    const unsigned value = (manufacturer >> (10 - 5 * i)) & 0x1f;
    // Five bits reach 31, but only 1-26 are letters; 0 is let through as '@'.
    if (value > 26)
      return std::nullopt;
    id[i] = static_cast<char16_t>(0x40 + value);
  }
  static constexpr char16_t HEX[] = u"0123456789abcdef";
  for (size_t i = 0; i < 4; i++)
    id[3 + i] = HEX[(product >> (12 - 4 * i)) & 0xf];
  return id;
}

std::array<chid_value, CHID_COUNT> chid_compute_for_machine() {
  chid_smbios_cache_fill();
  const pool_ptr<char16_t> manufacturer{chid_smbios_string(chid_smbios_cache.manufacturer)};
  const pool_ptr<char16_t> family{chid_smbios_string(chid_smbios_cache.family)};
  const pool_ptr<char16_t> product_name{chid_smbios_string(chid_smbios_cache.product_name)};
  const pool_ptr<char16_t> product_sku{chid_smbios_string(chid_smbios_cache.product_sku)};
  const pool_ptr<char16_t> baseboard_manufacturer{chid_smbios_string(chid_smbios_cache.baseboard_manufacturer)};
  const pool_ptr<char16_t> baseboard_product{chid_smbios_string(chid_smbios_cache.baseboard_product)};
  const auto panel_id = discovered_panel_id();

  chid_fields fields{};
  fields[CHID_FIELD_MANUFACTURER] = text_of(manufacturer);
  fields[CHID_FIELD_FAMILY] = text_of(family);
  fields[CHID_FIELD_PRODUCT_NAME] = text_of(product_name);
  fields[CHID_FIELD_PRODUCT_SKU] = text_of(product_sku);
  fields[CHID_FIELD_BASEBOARD_MANUFACTURER] = text_of(baseboard_manufacturer);
  fields[CHID_FIELD_BASEBOARD_PRODUCT] = text_of(baseboard_product);
  if (panel_id)
    fields[CHID_FIELD_PANEL_ID] = std::u16string_view(panel_id->data(), panel_id->size());
  return chid_compute(fields);
}

efi_status chid_match(std::span<const uint8_t> hwids, uint32_t wanted_type, const hwids_entry** out_entry) {
  stub_assert_text(hwids.data() != nullptr, "hwids");
  const std::array<chid_value, CHID_COUNT> chids = chid_compute_for_machine();

  size_t n_entries = 0;
  efi_status s = hwids_validate(hwids, &n_entries);
  if (s != EFI_SUCCESS)
    return s;
  const auto* entries = reinterpret_cast<const hwids_entry*>(hwids.data());
  for (size_t k : chid_match_order)
    for (size_t i = 0; i < n_entries; i++) {
      const hwids_entry& e = entries[i];
      if (hwids_entry_type(e.descriptor) != wanted_type)
        continue;
      if (memcmp_internal(e.chid, chids[k].data(), HWIDS_CHID_SIZE) != 0)
        continue;
      *out_entry = &e;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}
