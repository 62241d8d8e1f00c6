/*
 * Supplies system, boot-services and runtime-services tables backed by host memory, so that EFI
 * code can allocate pool, install configuration tables and exit inside an ordinary process. The
 * constructor fills the tables and publishes the object twice: through efi_system_table_ptr for
 * the code under test, and through a file-local pointer for the service functions, which receive
 * no context argument. When boot services end, the table is rewritten in place with functions that
 * print a service name and end the process. Callers that kept a pointer to the boot-services table
 * therefore hit the traps too.
 */
#include "test/fake-firmware-kernel/firmware.h"

#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kernel/efi/efi-globals.h"

namespace {

// The one instance the services act on. Each constructor overwrites it and each destructor sets it
// to null rather than to an earlier instance, so lifetimes must not nest.
fake_kernel_firmware* active_firmware = nullptr;

// The boot-services members after the header, in table order, for the after-exit traps.
constexpr const char* BOOT_SERVICE_NAMES[] = {"RaiseTPL",
                                              "RestoreTPL",
                                              "AllocatePages",
                                              "FreePages",
                                              "GetMemoryMap",
                                              "AllocatePool",
                                              "FreePool",
                                              "CreateEvent",
                                              "SetTimer",
                                              "WaitForEvent",
                                              "SignalEvent",
                                              "CloseEvent",
                                              "CheckEvent",
                                              "InstallProtocolInterface",
                                              "ReinstallProtocolInterface",
                                              "UninstallProtocolInterface",
                                              "HandleProtocol",
                                              "Reserved",
                                              "RegisterProtocolNotify",
                                              "LocateHandle",
                                              "LocateDevicePath",
                                              "InstallConfigurationTable",
                                              "LoadImage",
                                              "StartImage",
                                              "Exit",
                                              "UnloadImage",
                                              "ExitBootServices",
                                              "GetNextMonotonicCount",
                                              "Stall",
                                              "SetWatchdogTimer",
                                              "ConnectController",
                                              "DisconnectController",
                                              "OpenProtocol",
                                              "CloseProtocol",
                                              "OpenProtocolInformation",
                                              "ProtocolsPerHandle",
                                              "LocateHandleBuffer",
                                              "LocateProtocol",
                                              "InstallMultipleProtocolInterfaces",
                                              "UninstallMultipleProtocolInterfaces",
                                              "CalculateCrc32",
                                              "CopyMem",
                                              "SetMem",
                                              "CreateEventEx"};
// Counts the pointer-sized members behind the header. The assertion below compares that only with
// the number of names, so their order has to be kept in step by hand, or a trap reports the wrong
// service.
constexpr size_t BOOT_SERVICE_COUNT = (sizeof(efi_boot_services) - sizeof(efi_table_header)) / sizeof(void*);
static_assert(std::size(BOOT_SERVICE_NAMES) == BOOT_SERVICE_COUNT);
// Zero-based index into the members after the header: GetMemoryMap is the fifth of them, so its
// slot is 4, and ExitBootServices is the 27th, so its slot is 26.
constexpr size_t GET_MEMORY_MAP_SLOT = (offsetof(efi_boot_services, GetMemoryMap) - sizeof(efi_table_header)) / 8;
constexpr size_t EXIT_BOOT_SERVICES_SLOT =
    (offsetof(efi_boot_services, ExitBootServices) - sizeof(efi_table_header)) / 8;

// One trap per slot, so the message names the service. The traps take no arguments: they end
// the process before anything is read.
template <size_t Slot>
void EFIAPI boot_service_trap() {
  fake_kernel_firmware::called_after_exit(BOOT_SERVICE_NAMES[Slot]);
}
// Expands to one trap instance per index, so entry i of the array reports name i. The cast gives
// the differently typed functions one element type for storage.
template <size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> make_traps(std::index_sequence<I...>) {
  return {reinterpret_cast<void (*)()>(&boot_service_trap<I>)...};
}
const auto BOOT_SERVICE_TRAPS = make_traps(std::make_index_sequence<BOOT_SERVICE_COUNT>());

// Views the members after the header as a plain array of pointers, which lets them be saved and
// replaced by index. This relies on each member being exactly one pointer wide.
void** boot_service_slots(efi_boot_services* table) {
  return reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(table) + sizeof(efi_table_header));
}

efi_status EFIAPI console_trap(efi_simple_text_output_protocol*, char16_t*) {
  fake_kernel_firmware::called_after_exit("ConOut->OutputString");
}
efi_simple_text_output_protocol trap_console{};

efi_status EFIAPI allocate_pool(efi_memory_type type, size_t size, void** buffer) {
  fake_kernel_firmware& fw = fake_kernel_firmware::active();
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  // Zero means the budget is used up, while a negative value passes both tests and is never
  // counted down. With fail_pool_after = 2, two requests bring it to 1 and then 0, and the third
  // is refused.
  if (fw.fail_pool_after == 0)
    return EFI_OUT_OF_RESOURCES;
  if (fw.fail_pool_after > 0)
    fw.fail_pool_after--;
  // A zero-byte request still takes one byte, so it gets a distinct non-null address that can
  // serve as a key in pool_blocks and be freed later.
  void* block = std::malloc(size ? size : 1);
  if (!block)
    return EFI_OUT_OF_RESOURCES;
  std::memset(block, 0xa5, size);  // stale bytes, so a missed write shows
  fw.pool_blocks[block] = type;
  fw.pool_allocations++;
  *buffer = block;
  return EFI_SUCCESS;
}

efi_status EFIAPI free_pool(void* buffer) {
  fake_kernel_firmware& fw = fake_kernel_firmware::active();
  auto found = fw.pool_blocks.find(buffer);
  // Looking the pointer up first keeps a double free or a foreign pointer away from std::free. The
  // caller gets an error and the test goes on.
  if (found == fw.pool_blocks.end()) {
    std::fprintf(stderr, "FreePool of %p, which is no live pool block\n", buffer);
    return EFI_INVALID_PARAMETER;
  }
  fw.pool_blocks.erase(found);
  std::free(buffer);
  return EFI_SUCCESS;
}

efi_status EFIAPI install_configuration_table(const efi_guid* guid, void* table) {
  fake_kernel_firmware& fw = fake_kernel_firmware::active();
  if (!guid)
    return EFI_INVALID_PARAMETER;
  if (fw.install_table_status != EFI_SUCCESS)
    return fw.install_table_status;
  auto& tables = fw.configuration_tables;
  size_t i = 0;
  // Leaves i at the matching entry, or at tables.size() when the GUID is not installed. The
  // branches below use that to tell removal, replacement and appending apart.
  while (i < tables.size() && !efi_guid_equal(tables[i].VendorGuid, *guid))
    i++;
  // A null table means removal, and removing a GUID that is not there is an error that changes
  // nothing.
  if (!table) {
    if (i == tables.size())
      return EFI_NOT_FOUND;
    tables.erase(tables.begin() + static_cast<ptrdiff_t>(i));
  } else if (i < tables.size()) {
    tables[i].VendorTable = table;
  } else {
    tables.push_back({*guid, table});
  }
  // Growing the vector can move its storage, so pointer and count are published again after each
  // change. Code that edits configuration_tables directly has to do the same, or the system table
  // keeps the old view.
  fw.system_table.ConfigurationTable = tables.data();
  fw.system_table.NumberOfTableEntries = tables.size();
  return EFI_SUCCESS;
}

efi_status EFIAPI exit_image(efi_handle, efi_status status, size_t, char16_t*) {
  std::fprintf(stderr, "Exit: status=0x%" PRIx64 "\n", status);
  // _exit does not flush stdio, so the message is pushed out first. It also skips destructors and
  // atexit handlers, as the image's Exit must not return to its caller.
  std::fflush(stderr);
  _exit(FAKE_IMAGE_EXIT);
}

}  // namespace

fake_kernel_firmware::fake_kernel_firmware() : previous_(efi_system_table_ptr) {
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // The major version sits in the upper 16 bits and the minor in the lower, so this reads as UEFI
  // 2.70.
  system_table.Hdr.Revision = (2 << 16) | 70;
  system_table.BootServices = &boot_services;
  system_table.RuntimeServices = &runtime_services;
  boot_services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // Only the services set here work from the start. The other members stay null until another
  // piece fills them in.
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.InstallConfigurationTable = install_configuration_table;
  boot_services.Exit = exit_image;
  runtime_services.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  set_firmware_vendor(u"Corvane Fake Firmware", 0x10000);
  active_firmware = this;
  efi_system_table_ptr = &system_table;
}

fake_kernel_firmware::~fake_kernel_firmware() {
  // Frees what the code under test left allocated, so a leak must be checked through pool_blocks
  // before the firmware is destroyed.
  for (auto& [block, type] : pool_blocks)
    std::free(block);
  active_firmware = nullptr;
  efi_system_table_ptr = previous_;
}

fake_kernel_firmware& fake_kernel_firmware::active() {
  if (!active_firmware) {
    std::fprintf(stderr, "firmware service called without a fake firmware\n");
    std::abort();
  }
  return *active_firmware;
}

void* fake_kernel_firmware::configuration_table(const efi_guid& guid) const {
  for (const efi_configuration_table& t : configuration_tables)
    if (efi_guid_equal(t.VendorGuid, guid))
      return t.VendorTable;
  return nullptr;
}

void fake_kernel_firmware::set_firmware_vendor(std::u16string vendor, uint32_t revision) {
  vendor_ = std::move(vendor);
  // The table holds a bare pointer, so it has to point into the member string and not into the
  // parameter, which dies on return. It is taken after the move because the move may change the
  // buffer.
  system_table.FirmwareVendor = vendor_.data();
  system_table.FirmwareRevision = revision;
}

void fake_kernel_firmware::boot_services_ending(bool succeeded) {
  // The working table is saved on the first call only. A second call, after a failed first one,
  // would otherwise save the traps as the live services.
  if (boot_services_state == 0)
    live_services = boot_services;
  boot_services_state = succeeded ? 2 : 1;
  void** slots = boot_service_slots(&boot_services);
  void** live = boot_service_slots(&live_services);
  for (size_t i = 0; i < BOOT_SERVICE_COUNT; i++) {
    // After a failed call, slots 4 and 26 keep their working functions so the caller can fetch a
    // new memory map and try again. If the retry succeeds, this is false for every slot and those
    // two become traps as well.
    bool still_allowed = !succeeded && (i == GET_MEMORY_MAP_SLOT || i == EXIT_BOOT_SERVICES_SLOT);
    slots[i] = still_allowed ? live[i] : reinterpret_cast<void*>(BOOT_SERVICE_TRAPS[i]);
  }
  trap_console.OutputString = console_trap;
  system_table.ConOut = &trap_console;
  system_table.StdErr = &trap_console;
}

void fake_kernel_firmware::called_after_exit(const char* service) {
  std::fprintf(stderr, "firmware called after ExitBootServices: %s\n", service);
  std::fflush(stderr);
  _exit(FAKE_FIRMWARE_AFTER_EXIT);
}
