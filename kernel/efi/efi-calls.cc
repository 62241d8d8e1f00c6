// Every firmware table call of the EFI side, so that the tables' layouts and the 32-bit
// differences live in this one file.

#include "kernel/efi/efi-calls.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-globals.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

namespace {

// The 32-bit system table: the FirmwareVendor pointer at 24, the configuration-table count and
// array pointer at 0x40 and 0x44; each entry is the GUID and a 4-byte table address.
constexpr size_t FIRMWARE_VENDOR_OFFSET_32 = 24;
constexpr size_t TABLE_COUNT_OFFSET_32 = 0x40;
constexpr size_t TABLE_ARRAY_OFFSET_32 = 0x44;
constexpr size_t TABLE_ENTRY_SIZE_32 = 20;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  boot_memcpy(&v, p, sizeof v);
  return v;
}

efi_boot_services* boot_services() {
  return efi_state.system_table->BootServices;
}

}  // namespace

efi_status efi_allocate_pool(efi_memory_type type, size_t size, void** out_block) {
  return boot_services()->AllocatePool(type, size, out_block);
}

void efi_free_pool(void* block) {
  boot_services()->FreePool(block);
}

efi_status efi_allocate_pages(efi_allocate_type how, efi_memory_type type, size_t pages,
                              efi_physical_address* inout_address) {
  return boot_services()->AllocatePages(how, type, pages, inout_address);
}

void efi_free_pages(efi_physical_address address, size_t pages) {
  boot_services()->FreePages(address, pages);
}

efi_status efi_get_memory_map(size_t* inout_size, efi_memory_descriptor* map, size_t* out_key,
                              size_t* out_descriptor_size, uint32_t* out_descriptor_version) {
  return boot_services()->GetMemoryMap(inout_size, map, out_key, out_descriptor_size, out_descriptor_version);
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid& guid, void** out_interface) {
  return boot_services()->HandleProtocol(handle, &guid, out_interface);
}

efi_status efi_locate_protocol(const efi_guid& guid, void** out_interface) {
  return boot_services()->LocateProtocol(&guid, nullptr, out_interface);
}

efi_status efi_locate_handle_buffer(const efi_guid& guid, size_t* out_count, efi_handle** out_handles) {
  return boot_services()->LocateHandleBuffer(ByProtocol, &guid, nullptr, out_count, out_handles);
}

efi_status efi_locate_device_path(const efi_guid& guid, efi_device_path_protocol** inout_path, efi_handle* out_handle) {
  return boot_services()->LocateDevicePath(&guid, inout_path, out_handle);
}

efi_status efi_disconnect_controller(efi_handle controller) {
  return boot_services()->DisconnectController(controller, nullptr, nullptr);
}

efi_status efi_install_configuration_table(const efi_guid& guid, void* table) {
  return boot_services()->InstallConfigurationTable(&guid, table);
}

void* firmware_config_table(const efi_guid& guid) {
  const efi_system_table* st = efi_state.system_table;
  if (!efi_state.firmware_is_32bit) {
    for (size_t i = 0; i < st->NumberOfTableEntries; i++) {
      const efi_configuration_table& entry = st->ConfigurationTable[i];
      if (mem_differs(&entry.VendorGuid, &guid, sizeof guid) == 0)
        return entry.VendorTable;
    }
    return nullptr;
  }
  const uint8_t* table = reinterpret_cast<const uint8_t*>(st);
  uint32_t count = read_u32(table + TABLE_COUNT_OFFSET_32);
  const uint8_t* entries = reinterpret_cast<const uint8_t*>(uintptr_t{read_u32(table + TABLE_ARRAY_OFFSET_32)});
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* entry = entries + size_t{i} * TABLE_ENTRY_SIZE_32;
    if (mem_differs(entry, &guid, sizeof guid) == 0)
      return reinterpret_cast<void*>(uintptr_t{read_u32(entry + sizeof guid)});
  }
  return nullptr;
}

efi_status efi_get_variable(const char16_t* name, const efi_guid& vendor, uint32_t* out_attributes, size_t* inout_size,
                            void* data) {
  return efi_state.system_table->RuntimeServices->GetVariable(name, &vendor, out_attributes, inout_size, data);
}

efi_status efi_set_variable(const char16_t* name, const efi_guid& vendor, uint32_t attributes, size_t size,
                            const void* data) {
  return efi_state.system_table->RuntimeServices->SetVariable(name, &vendor, attributes, size, data);
}

efi_status efi_exit_boot_services(efi_handle image, size_t map_key) {
  return boot_services()->ExitBootServices(image, map_key);
}

void efi_exit(efi_handle image, efi_status status) {
  // 32-bit firmware reads its error bit at bit 31.
  if (efi_state.firmware_is_32bit)
    status = (status & 0xffffffff) | (status >> 32);
  boot_services()->Exit(image, status, 0, nullptr);
}

const char16_t* efi_firmware_vendor() {
  const efi_system_table* st = efi_state.system_table;
  if (!efi_state.firmware_is_32bit)
    return st->FirmwareVendor;
  uint32_t vendor = read_u32(reinterpret_cast<const uint8_t*>(st) + FIRMWARE_VENDOR_OFFSET_32);
  return reinterpret_cast<const char16_t*>(uintptr_t{vendor});
}

uint32_t efi_firmware_revision() {
  return efi_state.system_table->Hdr.Revision;
}

bool efi_system_table_has_boot_services(const efi_system_table* table) {
  return table && table->BootServices;
}

bool efi_system_table_signature_ok(const efi_system_table* table) {
  return table->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

void efi_console_output(const char16_t* text) {
  efi_system_table* st = efi_state.system_table;
  if (!st || !st->ConOut)
    return;
  st->ConOut->OutputString(st->ConOut, const_cast<char16_t*>(text));
}

efi_simple_text_input_protocol* efi_console_input() {
  efi_system_table* st = efi_state.system_table;
  return st ? st->ConIn : nullptr;
}

efi_status efi_stall(size_t microseconds) {
  return boot_services()->Stall(microseconds);
}

efi_status efi_create_timer_event(efi_event* out_event) {
  return boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, out_event);
}

efi_status efi_set_relative_timer(efi_event event, uint64_t hundred_nanoseconds) {
  return boot_services()->SetTimer(event, TimerRelative, hundred_nanoseconds);
}

efi_status efi_wait_for_event(size_t count, efi_event* events, size_t* out_index) {
  return boot_services()->WaitForEvent(count, events, out_index);
}

efi_status efi_close_event(efi_event event) {
  return boot_services()->CloseEvent(event);
}
