#include "test/fake-firmware/clock.h"

namespace {

fake_clock* active = nullptr;

efi_status EFIAPI fake_get_time(efi_time* time, efi_time_capabilities* capabilities) {
  active->time_calls++;
  if (!time)
    return EFI_INVALID_PARAMETER;
  if (active->time_status != EFI_SUCCESS)
    return active->time_status;
  *time = active->time;
  if (capabilities)
    *capabilities = {1, 50'000'000, 0};
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_get_next_monotonic_count(uint64_t* count) {
  active->count_calls++;
  if (!count)
    return EFI_INVALID_PARAMETER;
  if (active->count_status != EFI_SUCCESS)
    return active->count_status;
  *count = active->next_count++;
  return EFI_SUCCESS;
}

}  // namespace

void fake_clock::install(fake_firmware& fw) {
  active = this;
  fw.runtime_services.GetTime = fake_get_time;
  fw.boot_services.GetNextMonotonicCount = fake_get_next_monotonic_count;
}

fake_clock::~fake_clock() {
  if (active == this)
    active = nullptr;
}
