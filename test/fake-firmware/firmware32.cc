// The fake 32-bit firmware and the host's call_32bit_firmware.

#include "test/fake-firmware/firmware32.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/efi/mixed-mode.h"

namespace {

constexpr size_t ARENA_SIZE = 1 << 20;
// Function numbers start here, so that a slot nobody filled (0) is no function.
constexpr uint32_t FIRST_FUNCTION = 0x1000;
constexpr size_t SYSTEM_TABLE_SIZE_32 = 0x48;
constexpr size_t BOOT_SERVICES_SIZE_32 = 0xc0;
constexpr size_t RUNTIME_SERVICES_SIZE_32 = 0x48;
constexpr size_t CONSOLE_SIZE_32 = 0x30;
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

fake_firmware32* active = nullptr;

}  // namespace

fake_firmware32::fake_firmware32() : previous_(active) {
  void* mapping = mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap below 4 GiB");
    std::abort();
  }
  arena_ = static_cast<uint8_t*>(mapping);
  system_table = place(SYSTEM_TABLE_SIZE_32);
  boot_services = place(BOOT_SERVICES_SIZE_32);
  runtime_services = place(RUNTIME_SERVICES_SIZE_32);
  con_out = place(CONSOLE_SIZE_32);
  std::memcpy(at(system_table), &SYSTEM_TABLE_SIGNATURE, sizeof SYSTEM_TABLE_SIGNATURE);
  write_u32(system_table + 0x2c, con_out);
  write_u32(system_table + 0x38, runtime_services);
  write_u32(system_table + 0x3c, boot_services);
  active = this;
}

fake_firmware32::~fake_firmware32() {
  munmap(arena_, ARENA_SIZE);
  active = previous_;
}

uint32_t fake_firmware32::place(size_t size) {
  size = (size + 15) & ~size_t{15};
  if (size > ARENA_SIZE - used_) {
    std::fprintf(stderr, "fake 32-bit firmware: arena full\n");
    std::abort();
  }
  uint8_t* p = arena_ + used_;
  used_ += size;
  std::memset(p, 0, size);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void fake_firmware32::write_u32(uint32_t address, uint32_t value) {
  std::memcpy(at(address), &value, sizeof value);
}

uint32_t fake_firmware32::read_u32(uint32_t address) const {
  uint32_t value;
  std::memcpy(&value, at(address), sizeof value);
  return value;
}

uint32_t fake_firmware32::add_function(handler h) {
  handlers_.push_back(std::move(h));
  return FIRST_FUNCTION + static_cast<uint32_t>(handlers_.size() - 1);
}

uint32_t fake_firmware32::set_boot_service(size_t offset, handler h) {
  uint32_t function = add_function(std::move(h));
  write_u32(boot_services + static_cast<uint32_t>(offset), function);
  return function;
}

uint32_t fake_firmware32::set_runtime_service(size_t offset, handler h) {
  uint32_t function = add_function(std::move(h));
  write_u32(runtime_services + static_cast<uint32_t>(offset), function);
  return function;
}

uint32_t fake_firmware32::set_console_service(size_t offset, handler h) {
  uint32_t function = add_function(std::move(h));
  write_u32(con_out + static_cast<uint32_t>(offset), function);
  return function;
}

uint32_t fake_firmware32::dispatch(uint32_t function, const arguments& args) {
  if (function < FIRST_FUNCTION || function - FIRST_FUNCTION >= handlers_.size()) {
    std::fprintf(stderr, "call_32bit_firmware of 0x%x, which the fake 32-bit firmware does not have\n", function);
    std::abort();
  }
  calls.push_back({function, args});
  return handlers_[function - FIRST_FUNCTION](args);
}

namespace {

template <typename T>
T* pointer(uint64_t value) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}

uint32_t status_32(efi_status s) {
  return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32);
}

}  // namespace

void fake_firmware32::forward_to(efi_boot_services* bs) {
  set_boot_service(0x20, [bs](const arguments& a) {
    return status_32(bs->AllocatePages(static_cast<efi_allocate_type>(a[0]), static_cast<efi_memory_type>(a[1]), a[2],
                                       pointer<efi_physical_address>(a[3])));
  });
  set_boot_service(
      0x24, [bs](const arguments& a) { return status_32(bs->FreePages((a[1] << 32) | (a[0] & 0xffffffff), a[2])); });
  set_boot_service(0x28, [bs](const arguments& a) {
    size_t size = *pointer<uint32_t>(a[0]);
    size_t key = 0;
    size_t descriptor_size = 0;
    efi_status s =
        bs->GetMemoryMap(&size, pointer<efi_memory_descriptor>(a[1]), &key, &descriptor_size, pointer<uint32_t>(a[4]));
    *pointer<uint32_t>(a[0]) = static_cast<uint32_t>(size);
    *pointer<uint32_t>(a[2]) = static_cast<uint32_t>(key);
    *pointer<uint32_t>(a[3]) = static_cast<uint32_t>(descriptor_size);
    return status_32(s);
  });
  set_boot_service(0x80,
                   [bs](const arguments& a) { return status_32(bs->ExitBootServices(pointer<void>(a[0]), a[1])); });
  set_boot_service(0x78, [bs](const arguments& a) {
    return status_32(bs->Exit(pointer<void>(a[0]), a[1], a[2], pointer<char16_t>(a[3])));
  });
}

std::vector<fake_firmware32::arguments> fake_firmware32::calls_to(uint32_t function) const {
  std::vector<arguments> found;
  for (const call& c : calls)
    if (c.function == function)
      found.push_back(c.args);
  return found;
}

// The real call path truncates every argument to 32 bits; here a pointer to the caller's stack
// (above 4 GiB on the host) must survive, so the handlers see the full values and the tests
// check that each fits where the firmware expects 32 bits.
uint32_t call_32bit_firmware(uint32_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                             uint64_t a6, uint64_t a7, uint64_t a8) {
  if (!active) {
    std::fprintf(stderr, "call_32bit_firmware without a fake 32-bit firmware\n");
    std::abort();
  }
  return active->dispatch(function, {a1, a2, a3, a4, a5, a6, a7, a8});
}
