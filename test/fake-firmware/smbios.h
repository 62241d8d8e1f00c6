#pragma once
// The SMBIOS protocol over records the test gives (formatted area and string set each).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/efi/protocol/smbios.h"
#include "test/fake-firmware/handles.h"

// A record as the fake serves it: type, formatted-area length (4 + formatted), handle 0, the
// extra formatted bytes, then the strings (an empty set is two NULs).
std::vector<uint8_t> fake_smbios_record(uint8_t type, const std::vector<uint8_t>& formatted,
                                        const std::vector<std::string>& strings);

struct fake_kernel_smbios {
  explicit fake_kernel_smbios(fake_handles& handles);

  // Each record's bytes: the 4-byte header (its handle is rewritten to the record's index),
  // the rest of the formatted area, the strings and the final NUL.
  std::vector<std::vector<uint8_t>> records;
  efi_handle handle = nullptr;

 private:
  struct wrapper {
    efi_smbios_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_smbios* fake;
  };
  wrapper wrapper_{};
  static efi_status EFIAPI get_next(const efi_smbios_protocol* self, efi_smbios_handle* smbios_handle,
                                    efi_smbios_type* type, efi_smbios_table_header** record,
                                    efi_handle* producer_handle);
};
