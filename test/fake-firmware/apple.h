#pragma once
// Apple's device-properties and set-OS protocols, as the firmware of those machines offers them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/efi/protocol/apple-properties.h"
#include "platform/efi/protocol/apple-set-os.h"
#include "test/fake-firmware/handles.h"

struct fake_apple_properties {
  apple_properties_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::vector<uint8_t> blob;
  // The blob grows by growth bytes at each of the first growing_reads reads into a buffer (as
  // when properties are added between the size query and the read), so such a read reports
  // EFI_BUFFER_TOO_SMALL.
  size_t growth = 0;
  size_t growing_reads = 0;
  // A read into a buffer big enough answers this (after copying) when it is not EFI_SUCCESS.
  efi_status read_status = EFI_SUCCESS;
  size_t calls = 0;

  fake_apple_properties();
  fake_apple_properties(const fake_apple_properties&) = delete;
  fake_apple_properties& operator=(const fake_apple_properties&) = delete;
  efi_handle install(fake_handles& handles) { return handles.add(APPLE_PROPERTIES_PROTOCOL_GUID, &proto); }
};

struct fake_apple_set_os {
  apple_set_os_protocol proto{};  // first: the protocol pointer is the wrapper's address
  // Every call in order: "vendor:<text>" or "version:<text>".
  std::vector<std::string> calls;
  efi_status vendor_status = EFI_SUCCESS;
  efi_status version_status = EFI_SUCCESS;

  // The services take no protocol pointer: the one that lives answers.
  explicit fake_apple_set_os(uint64_t version);
  fake_apple_set_os(const fake_apple_set_os&) = delete;
  fake_apple_set_os& operator=(const fake_apple_set_os&) = delete;
  ~fake_apple_set_os();
  efi_handle install(fake_handles& handles) { return handles.add(APPLE_SET_OS_PROTOCOL_GUID, &proto); }
};
