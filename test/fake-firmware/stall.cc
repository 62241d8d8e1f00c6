#include "test/fake-firmware/stall.h"

#include <unistd.h>

#include <cstdio>

namespace {

fake_stall* active = nullptr;

efi_status EFIAPI fake_stall_call(size_t microseconds) {
  active->stalls.push_back(microseconds);
  active->now_usec += microseconds;
  if (active->halt_escape && microseconds == FAKE_HALT_STALL_USEC) {
    std::fflush(stderr);
    _exit(FAKE_HALT_EXIT);
  }
  return EFI_SUCCESS;
}

}  // namespace

void fake_stall::install(fake_firmware& fw) {
  active = this;
  fw.boot_services.Stall = fake_stall_call;
}

fake_stall::~fake_stall() {
  if (active == this)
    active = nullptr;
}
