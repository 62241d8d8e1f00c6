#pragma once
// A fake 32-bit UEFI firmware for the kernel image's mixed-mode call path: a system table with
// its boot and runtime services and a console in their 32-bit layouts, in memory below 4 GiB so
// that every pointer in them fits 4 bytes. Each table slot holds a function number; the host's
// call_32bit_firmware records the call and runs the handler of that number. Becomes the active
// 32-bit firmware while it lives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/efi/boot-services.h"

struct fake_firmware32 {
  using arguments = std::array<uint64_t, 8>;
  using handler = std::function<uint32_t(const arguments&)>;

  struct call {
    uint32_t function;
    arguments args;
  };
  std::vector<call> calls;

  // Addresses (below 4 GiB) of the tables.
  uint32_t system_table = 0;
  uint32_t boot_services = 0;
  uint32_t runtime_services = 0;
  uint32_t con_out = 0;

  fake_firmware32();
  fake_firmware32(const fake_firmware32&) = delete;
  fake_firmware32& operator=(const fake_firmware32&) = delete;
  ~fake_firmware32();

  // Installs the handler in the slot at `offset` of the 32-bit boot or runtime services table,
  // or of the console protocol; returns the function number the slot holds.
  uint32_t set_boot_service(size_t offset, handler h);
  uint32_t set_runtime_service(size_t offset, handler h);
  uint32_t set_console_service(size_t offset, handler h);
  // A function number for a table of the test's own (a protocol placed with place()).
  uint32_t add_function(handler h);

  // Makes AllocatePages, FreePages, GetMemoryMap, ExitBootServices and Exit of the 32-bit table
  // call those of a 64-bit fake, converting the widths, so that tests of 64-bit fakes (memory,
  // Exit) also run on 32-bit firmware.
  void forward_to(efi_boot_services* services);

  // Bytes below 4 GiB, zeroed: their address.
  uint32_t place(size_t size);
  void* at(uint32_t address) const { return reinterpret_cast<void*>(uintptr_t{address}); }
  void write_u32(uint32_t address, uint32_t value);
  uint32_t read_u32(uint32_t address) const;

  // Records the call and runs the function's handler; a number it does not have ends the
  // process, as a jump to a wild address would.
  uint32_t dispatch(uint32_t function, const arguments& args);

  // The calls made to one function number.
  std::vector<arguments> calls_to(uint32_t function) const;

 private:
  uint8_t* arena_ = nullptr;
  size_t used_ = 0;
  std::vector<handler> handlers_;
  fake_firmware32* previous_;
};
