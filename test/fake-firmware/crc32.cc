#include "test/fake-firmware/crc32.h"

namespace {

fake_crc32* active = nullptr;

efi_status EFIAPI fake_calculate_crc32(const void* data, size_t size, uint32_t* crc) {
  active->calls++;
  if (!data || size == 0 || !crc)
    return EFI_INVALID_PARAMETER;
  if (active->status != EFI_SUCCESS)
    return active->status;
  *crc = fake_crc32_of(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  return EFI_SUCCESS;
}

}  // namespace

uint32_t fake_crc32_of(std::span<const uint8_t> data) {
  uint32_t crc = 0xffffffff;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

fake_crc32::~fake_crc32() {
  if (active == this)
    active = nullptr;
}

void fake_crc32::install(fake_firmware& fw) {
  active = this;
  fw.boot_services.CalculateCrc32 = fake_calculate_crc32;
}
