// Event records and the walk over the CC measurement protocol and the TPM. Nothing is cached:
// both protocols are looked up again for every event.

#include "src/boot/measure.h"

#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

// One record layout serves both protocols.
static_assert(sizeof(efi_cc_event) == sizeof(efi_tcg2_event));
static_assert(offsetof(efi_cc_event, Header.MrIndex) == offsetof(efi_tcg2_event, Header.PCRIndex));
static_assert(offsetof(efi_cc_event, Header.EventType) == offsetof(efi_tcg2_event, Header.EventType));

constexpr size_t IPL_RECORD_HEAD_SIZE = sizeof(efi_tcg2_event);
constexpr size_t TAGGED_RECORD_HEAD_SIZE = sizeof(efi_tcg2_event) + sizeof(tcg_pc_client_tagged_event);

void combine_measured_flag(int* flag, bool measured) {
  if (*flag < 0)
    *flag = measured ? 1 : 0;
  else
    *flag = *flag && measured;
}

// The firmware takes the data as an address range; one that wraps cannot be hashed.
static bool data_range_valid(const void* buffer, uint64_t buffer_size) {
  return buffer_size <= UINT64_MAX - reinterpret_cast<uintptr_t>(buffer);
}

// The description's size in bytes with its NUL, when a record of head_size plus it fits the u32
// Size field. Worked out in size_t with a bounded scan, so a huge text never wraps a size.
static efi_status description_size(size_t head_size, const char16_t* description, uint32_t* out_size) {
  size_t max_units = (UINT32_MAX - head_size) / sizeof(char16_t);  // NUL included
  size_t len = strnlen16(description, max_units);
  if (len + 1 > max_units)
    return EFI_BAD_BUFFER_SIZE;
  *out_size = static_cast<uint32_t>((len + 1) * sizeof(char16_t));
  return EFI_SUCCESS;
}

struct event_record {
  pool_ptr<uint8_t> bytes;
  efi_tcg2_event* tcg2() const { return reinterpret_cast<efi_tcg2_event*>(bytes.get()); }
  efi_cc_event* cc() const { return reinterpret_cast<efi_cc_event*>(bytes.get()); }
};

// An EV_IPL record, or with tagged an EV_EVENT_TAG record carrying tag_id, for one register.
// The caller has checked description_size for this kind of record.
static void event_record_new(uint32_t register_index, bool tagged, uint32_t tag_id, const char16_t* description,
                             uint32_t description_bytes, event_record* out) {
  size_t head = tagged ? TAGGED_RECORD_HEAD_SIZE : IPL_RECORD_HEAD_SIZE;
  size_t size = head + description_bytes;
  out->bytes.reset(static_cast<uint8_t*>(xmalloc(size)));
  uint8_t* record = out->bytes.get();

  efi_tcg2_event event{};
  event.Size = static_cast<uint32_t>(size);
  event.Header.HeaderSize = sizeof(efi_tcg2_event_header);
  event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event.Header.PCRIndex = register_index;
  event.Header.EventType = tagged ? EV_EVENT_TAG : EV_IPL;
  memcpy_internal(record, &event, sizeof(event));
  if (tagged) {
    tcg_pc_client_tagged_event tag{};
    tag.taggedEventID = tag_id;
    tag.taggedEventDataSize = description_bytes;
    memcpy_internal(record + sizeof(event), &tag, sizeof(tag));
  }
  memcpy_internal(record + head, description, description_bytes);
}

efi_tcg2_protocol* tcg2_interface_check(efi_tcg2_version* out_version) {
  efi_tcg2_protocol* tcg = nullptr;
  // A warning where the firmware defines none is not trusted either: only success counts.
  if (BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg)) != EFI_SUCCESS || !tcg)
    return nullptr;

  efi_tcg2_boot_service_capability caps{};
  caps.Size = sizeof(caps);
  if (tcg->GetCapability(tcg, &caps) != EFI_SUCCESS)
    return nullptr;
  // Older firmware fills a shorter structure; one that stops before TPMPresentFlag tells nothing.
  if (caps.Size <= offsetof(efi_tcg2_boot_service_capability, TPMPresentFlag) || !caps.TPMPresentFlag)
    return nullptr;

  if (out_version)
    *out_version = caps.ProtocolVersion;
  return tcg;
}

efi_cc_measurement_protocol* cc_measurement_probe() {
  efi_cc_measurement_protocol* cc = nullptr;
  if (BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc)) != EFI_SUCCESS ||
      !cc)
    return nullptr;

  efi_cc_boot_service_capability caps{};
  caps.Size = sizeof(caps);
  if (cc->GetCapability(cc, &caps) != EFI_SUCCESS)
    return nullptr;
  if (!(caps.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
    return nullptr;
  return cc;
}

efi_status cc_measure_to_mr_and_ipl_event_log(efi_cc_measurement_protocol* cc, uint32_t pcrindex, const void* buffer,
                                              uint64_t buffer_size, const char16_t* description) {
  stub_assert(cc);
  stub_assert(description);

  uint32_t description_bytes = 0;
  if (!data_range_valid(buffer, buffer_size) ||
      description_size(IPL_RECORD_HEAD_SIZE, description, &description_bytes) != EFI_SUCCESS)
    return EFI_BAD_BUFFER_SIZE;

  uint32_t mr_index = 0;
  // The firmware's reason does not matter to callers: the PCR has no register here.
  if (cc->MapPcrToMrIndex(cc, pcrindex, &mr_index) != EFI_SUCCESS)
    return EFI_NOT_FOUND;

  event_record record;
  event_record_new(mr_index, false, 0, description, description_bytes, &record);
  return cc->HashLogExtendEvent(cc, 0, reinterpret_cast<uintptr_t>(buffer), buffer_size, record.cc());
}

// The walk both event kinds share: CC first, then the TPM whether or not CC was there.
static efi_status measure_event(uint32_t pcrindex, const void* buffer, uint64_t buffer_size, bool tagged,
                                uint32_t tag_id, const char16_t* description, bool* out_measured) {
  // Checked for the larger record before anything is extended, so an oversized event reaches
  // neither log rather than one of them.
  uint32_t description_bytes = 0;
  if (!data_range_valid(buffer, buffer_size) ||
      description_size(tagged ? TAGGED_RECORD_HEAD_SIZE : IPL_RECORD_HEAD_SIZE, description, &description_bytes) !=
          EFI_SUCCESS)
    return EFI_BAD_BUFFER_SIZE;

  bool measured = false;

  efi_cc_measurement_protocol* cc = cc_measurement_probe();
  if (cc) {
    // The CC log has no tag events: a tagged measurement goes there as EV_IPL.
    efi_status s = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, buffer, buffer_size, description);
    if (s != EFI_SUCCESS)
      return s;
    measured = true;
  }

  efi_tcg2_protocol* tcg = tcg2_interface_check(nullptr);
  if (tcg) {
    event_record record;
    event_record_new(pcrindex, tagged, tag_id, description, description_bytes, &record);
    efi_status s = tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<uintptr_t>(buffer), buffer_size, record.tcg2());
    if (s != EFI_SUCCESS)
      return s;
    measured = true;
  }

  if (out_measured)
    *out_measured = measured;
  return EFI_SUCCESS;
}

efi_status tpm_log_ipl_event(uint32_t pcrindex, const void* buffer, uint64_t buffer_size, const char16_t* description,
                             bool* out_measured) {
  stub_assert(description || pcrindex == UINT32_MAX);
  if (pcrindex == PCR_NONE) {
    if (out_measured)
      *out_measured = false;
    return EFI_SUCCESS;
  }
  return measure_event(pcrindex, buffer, buffer_size, false, 0, description, out_measured);
}

efi_status tpm_log_tagged_event(uint32_t pcrindex, const void* buffer, uint64_t buffer_size, uint32_t event_id,
                                const char16_t* description, bool* out_measured) {
  stub_assert(description || pcrindex == UINT32_MAX);
  stub_assert(out_measured);
  if (pcrindex == PCR_NONE) {
    *out_measured = false;
    return EFI_SUCCESS;
  }
  return measure_event(pcrindex, buffer, buffer_size, true, event_id, description, out_measured);
}

efi_status tpm_log_load_options(const char16_t* options, bool* out_measured) {
  stub_assert(options);
  efi_status s = tpm_log_ipl_event(PCR_KERNEL_PARAMETERS, options, (strlen16(options) + 1) * sizeof(char16_t), options,
                                   out_measured);
  if (s != EFI_SUCCESS)
    return log_error(s, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                     static_cast<int>(PCR_KERNEL_PARAMETERS));
  return EFI_SUCCESS;
}
