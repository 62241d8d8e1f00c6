#pragma once
// The firmware tables the kernel image's EFI side runs against in host tests: a system table
// with boot and runtime services, pool memory with accounting and failure injection, the
// configuration tables, the image's Exit, and the end of boot services. Pieces (memory map and
// pages, handles, RNG, memory attributes, console) fill further members; a test composes them.
// While it lives, efi_system_table_ptr points at its table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

// Exit ends the process with this code after printing "Exit: status=0x..." to stderr.
constexpr int FAKE_IMAGE_EXIT = 88;
// A firmware service called when it no longer may be (after ExitBootServices was called) ends
// the process with this code after printing "firmware called after ExitBootServices: <name>".
constexpr int FAKE_FIRMWARE_AFTER_EXIT = 89;

struct fake_kernel_firmware {
  efi_system_table system_table{};
  efi_boot_services boot_services{};
  efi_runtime_services runtime_services{};
  std::vector<efi_configuration_table> configuration_tables;

  // Pool: every live block with its memory type. fail_pool_after = n lets n more allocations
  // succeed, then fails each with EFI_OUT_OF_RESOURCES; negative never fails.
  std::map<void*, efi_memory_type> pool_blocks;
  int fail_pool_after = -1;
  uint64_t pool_allocations = 0;
  efi_status install_table_status = EFI_SUCCESS;  // InstallConfigurationTable answers this when set

  // 0 before ExitBootServices; 1 after a call that failed (only GetMemoryMap and
  // ExitBootServices may follow); 2 after it succeeded (nothing may follow).
  int boot_services_state = 0;

  fake_kernel_firmware();
  fake_kernel_firmware(const fake_kernel_firmware&) = delete;
  fake_kernel_firmware& operator=(const fake_kernel_firmware&) = delete;
  ~fake_kernel_firmware();

  // The table installed under guid, null when none.
  void* configuration_table(const efi_guid& guid) const;
  void set_firmware_vendor(std::u16string vendor, uint32_t revision);

  // Called by ExitBootServices: from the first call on, every other service (and the console)
  // ends the process; after a successful call GetMemoryMap and ExitBootServices do too.
  void boot_services_ending(bool succeeded);
  // Ends the process for a service called after the end of boot services.
  [[noreturn]] static void called_after_exit(const char* service);
  static fake_kernel_firmware& active();

  // The boot services as they were before the end, for pieces that answer after it.
  efi_boot_services live_services{};

 private:
  std::u16string vendor_;
  efi_system_table* previous_;
};
