#include "test/fake-firmware/tcg2.h"

#include <algorithm>
#include <cstring>

#include "test/common/sha256-oneshot.h"

namespace {

efi_status EFIAPI fake_get_capability(efi_tcg2_protocol* self, efi_tcg2_boot_service_capability* caps) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* tcg = reinterpret_cast<fake_tcg2*>(self);
  tcg->capability_calls++;
  if (!caps)
    return EFI_INVALID_PARAMETER;
  // The caller's Size says how much of its structure may be touched, read or written.
  size_t n =
      caps->Size < sizeof(efi_tcg2_boot_service_capability) ? caps->Size : sizeof(efi_tcg2_boot_service_capability);
  tcg->capability_in = {};
  std::memcpy(&tcg->capability_in, caps, n ? n : 1);
  if (tcg->capability_status != EFI_SUCCESS)
    return tcg->capability_status;

  efi_tcg2_boot_service_capability full{};
  full.Size = sizeof(full);
  full.StructureVersion = {1, 1};
  full.ProtocolVersion = tcg->protocol_version;
  full.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
  full.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  full.TPMPresentFlag = tcg->tpm_present ? 1 : 0;
  full.MaxCommandSize = 4096;
  full.MaxResponseSize = 4096;
  full.ManufacturerID = 0x46414b45;  // "FAKE"
  full.NumberOfPCRBanks = 2;
  full.ActivePcrBanks = tcg->active_pcr_banks;
  std::memcpy(caps, &full, n);
  caps->Size = tcg->capability_size;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_hash_log_extend_event(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                                             uint64_t data_len, efi_tcg2_event* event) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* tcg = reinterpret_cast<fake_tcg2*>(self);
  efi_status s = tcg->log.record(flags, data, data_len, event, static_cast<uint32_t>(tcg->pcrs.size() - 1));
  if (s != EFI_SUCCESS)
    return s;
  const fake_measurement& m = tcg->log.events.back();
  tcg->pcrs[m.register_index] = fake_tcg2::extend(tcg->pcrs[m.register_index], m.data_digest);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_get_active_pcr_banks(efi_tcg2_protocol* self, uint32_t* banks) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* tcg = reinterpret_cast<fake_tcg2*>(self);
  if (!banks)
    return EFI_INVALID_PARAMETER;
  if (tcg->active_pcr_banks_status != EFI_SUCCESS)
    return tcg->active_pcr_banks_status;
  *banks = tcg->active_pcr_banks;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_get_event_log(efi_tcg2_protocol* self, uint32_t format, efi_physical_address* location,
                                     efi_physical_address* last_entry, bool* truncated) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* tcg = reinterpret_cast<fake_tcg2*>(self);
  tcg->formats_asked.push_back(format);
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  return fake_answer_event_log(tcg->event_logs[format], location, last_entry, truncated);
}

// Raw commands and bank changes are not modelled; asking for them fails honestly.
efi_status EFIAPI fake_submit_command(efi_tcg2_protocol*, uint32_t, uint8_t*, uint32_t, uint8_t*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}
efi_status EFIAPI fake_set_active_pcr_banks(efi_tcg2_protocol*, uint32_t) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}
efi_status EFIAPI fake_get_result_of_set_active_pcr_banks(efi_tcg2_protocol*, uint32_t*, uint32_t*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

}  // namespace

efi_status fake_answer_event_log(const fake_event_log_answer& answer, efi_physical_address* location,
                                 efi_physical_address* last_entry, bool* truncated) {
  if (!location || !last_entry || !truncated)
    return EFI_INVALID_PARAMETER;
  if (answer.status != EFI_SUCCESS)
    return answer.status;
  *location = answer.location;
  *last_entry = answer.last_entry;
  *truncated = answer.truncated;
  return EFI_SUCCESS;
}

efi_status fake_event_recorder::record(uint64_t flags, efi_physical_address data, uint64_t data_len, const void* event,
                                       uint32_t max_index) {
  extend_calls++;
  if (!event || (data == 0 && data_len != 0) || data_len > UINT64_MAX - data)
    return EFI_INVALID_PARAMETER;
  // Both protocols share the record head: Size, then a 14-byte header of version 1.
  efi_tcg2_event head;
  std::memcpy(&head, event, sizeof(head));
  if (head.Header.HeaderSize != sizeof(efi_tcg2_event_header) ||
      head.Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION || head.Size < sizeof(efi_tcg2_event) ||
      head.Header.PCRIndex > max_index)
    return EFI_INVALID_PARAMETER;

  if (fail_countdown_ >= 0) {
    if (fail_countdown_ > 0) {
      fail_countdown_--;
    } else if (failures_left_ > 0) {
      failures_left_--;
      return fail_status_;
    }
  }

  fake_measurement m;
  m.register_index = head.Header.PCRIndex;
  m.flags = flags;
  const auto* record_bytes = static_cast<const uint8_t*>(event);
  m.record.assign(record_bytes, record_bytes + head.Size);
  const auto* data_bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
  if (data_len)
    m.data.assign(data_bytes, data_bytes + data_len);
  test_sha256(m.data.data(), m.data.size(), m.data_digest.data());
  events.push_back(std::move(m));
  return EFI_SUCCESS;
}

fake_tcg2::fake_tcg2() {
  static_assert(offsetof(fake_tcg2, proto) == 0);
  proto.GetCapability = fake_get_capability;
  proto.GetEventLog = fake_get_event_log;
  proto.HashLogExtendEvent = fake_hash_log_extend_event;
  proto.SubmitCommand = fake_submit_command;
  proto.GetActivePcrBanks = fake_get_active_pcr_banks;
  proto.SetActivePcrBanks = fake_set_active_pcr_banks;
  proto.GetResultOfSetActivePcrBanks = fake_get_result_of_set_active_pcr_banks;
  for (size_t i = 17; i <= 22; i++)
    pcrs[i].fill(0xff);
}

void fake_tcg2::install(fake_handles& handles) {
  handles.add(this, EFI_TCG2_PROTOCOL_GUID, &proto);
}

sha256_digest fake_tcg2::extend(const sha256_digest& old, const sha256_digest& digest) {
  std::array<uint8_t, 64> both;
  std::copy(old.begin(), old.end(), both.begin());
  std::copy(digest.begin(), digest.end(), both.begin() + 32);
  sha256_digest out;
  test_sha256(both.data(), both.size(), out.data());
  return out;
}
