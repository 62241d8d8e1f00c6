// Every firmware table call of the EFI side, so that the tables' layouts and the 32-bit
// differences live in this one file.

#include "kernel/efi/efi-calls.h"

#include <cstddef>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/mixed-mode.h"
#include "platform/efi/protocol/loaded-image.h"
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

const uint8_t* at_32(uint32_t address) {
  return reinterpret_cast<const uint8_t*>(uintptr_t{address});
}

efi_boot_services* boot_services() {
  return efi_state.system_table->BootServices;
}

// The 32-bit system table: the runtime and boot services at 0x38 and 0x3c, ConOut at 0x2c; in
// the text output protocol, OutputString at 4.
constexpr size_t RUNTIME_SERVICES_OFFSET_32 = 0x38;
constexpr size_t BOOT_SERVICES_OFFSET_32 = 0x3c;
constexpr size_t CONOUT_OFFSET_32 = 0x2c;
constexpr size_t OUTPUT_STRING_OFFSET_32 = 4;
// A service table is the 24-byte header and then one pointer per service, 4 bytes apart
// instead of 8: the 32-bit place of a service from its place in the 64-bit table.
constexpr size_t TABLE_HEADER_SIZE = 24;
constexpr size_t service_offset_32(size_t offset_64) {
  return TABLE_HEADER_SIZE + (offset_64 - TABLE_HEADER_SIZE) / 2;
}
static_assert(service_offset_32(offsetof(efi_boot_services, AllocatePages)) == 0x20);
static_assert(service_offset_32(offsetof(efi_boot_services, HandleProtocol)) == 0x58);
static_assert(service_offset_32(offsetof(efi_boot_services, ExitBootServices)) == 0x80);
static_assert(service_offset_32(offsetof(efi_boot_services, LocateProtocol)) == 0xac);
static_assert(service_offset_32(offsetof(efi_runtime_services, GetVariable)) == 0x30);

const uint8_t* system_table_32() {
  return reinterpret_cast<const uint8_t*>(efi_state.system_table);
}

uint32_t boot_service_32(size_t offset_64) {
  return read_u32(at_32(read_u32(system_table_32() + BOOT_SERVICES_OFFSET_32)) + service_offset_32(offset_64));
}

uint32_t runtime_service_32(size_t offset_64) {
  return read_u32(at_32(read_u32(system_table_32() + RUNTIME_SERVICES_OFFSET_32)) + service_offset_32(offset_64));
}

uint64_t arg(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

efi_status call_boot_service_32(size_t offset_64, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                                uint64_t a5 = 0) {
  return efi_status_from_32(call_32bit_firmware(boot_service_32(offset_64), a1, a2, a3, a4, a5));
}

efi_status call_runtime_service_32(size_t offset_64, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  return efi_status_from_32(call_32bit_firmware(runtime_service_32(offset_64), a1, a2, a3, a4, a5));
}

// The 32-bit loaded-image protocol: pointers and the options' size 4 bytes each; the image size
// is 8-byte aligned.
struct loaded_image_32 {
  uint32_t Revision;
  uint32_t ParentHandle;
  uint32_t SystemTable;
  uint32_t DeviceHandle;
  uint32_t FilePath;
  uint32_t Reserved;
  uint32_t LoadOptionsSize;
  uint32_t LoadOptions;
  uint32_t ImageBase;
  uint32_t Padding;
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  uint32_t Unload;
};
static_assert(offsetof(loaded_image_32, LoadOptionsSize) == 0x18);
static_assert(offsetof(loaded_image_32, ImageSize) == 0x28);

// The 64-bit view of a 32-bit loaded-image protocol, which its readers take as they take the
// firmware's own. Its Unload stays null: nobody calls it.
efi_loaded_image_protocol* loaded_image_from_32(uint32_t address) {
  loaded_image_32 li;
  boot_memcpy(&li, at_32(address), sizeof li);
  efi_loaded_image_protocol& view = efi_state.loaded_image_view;
  view = {};
  view.Revision = li.Revision;
  view.ParentHandle = reinterpret_cast<efi_handle>(uintptr_t{li.ParentHandle});
  view.SystemTable = reinterpret_cast<efi_system_table*>(uintptr_t{li.SystemTable});
  view.DeviceHandle = reinterpret_cast<efi_handle>(uintptr_t{li.DeviceHandle});
  view.FilePath = reinterpret_cast<efi_device_path_protocol*>(uintptr_t{li.FilePath});
  view.LoadOptionsSize = li.LoadOptionsSize;
  view.LoadOptions = reinterpret_cast<void*>(uintptr_t{li.LoadOptions});
  view.ImageBase = reinterpret_cast<void*>(uintptr_t{li.ImageBase});
  view.ImageSize = li.ImageSize;
  view.ImageCodeType = static_cast<efi_memory_type>(li.ImageCodeType);
  view.ImageDataType = static_cast<efi_memory_type>(li.ImageDataType);
  return &view;
}

// On 32-bit firmware only the loaded-image protocol is used: every other protocol has 32-bit
// members this image does not translate, so it is reported absent, as the firmware itself
// reports a protocol nobody installed.
bool protocol_usable(const efi_guid& guid) {
  return !efi_state.firmware_is_32bit || mem_differs(&guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof guid) == 0;
}

}  // namespace

efi_status efi_allocate_pool(efi_memory_type type, size_t size, void** out_block) {
  if (efi_state.firmware_is_32bit) {
    uint32_t block = 0;
    efi_status s = call_boot_service_32(offsetof(efi_boot_services, AllocatePool), type, size, arg(&block));
    if (s == EFI_SUCCESS)
      *out_block = reinterpret_cast<void*>(uintptr_t{block});
    return s;
  }
  return boot_services()->AllocatePool(type, size, out_block);
}

void efi_free_pool(void* block) {
  if (efi_state.firmware_is_32bit) {
    call_boot_service_32(offsetof(efi_boot_services, FreePool), arg(block));
    return;
  }
  boot_services()->FreePool(block);
}

efi_status efi_allocate_pages(efi_allocate_type how, efi_memory_type type, size_t pages,
                              efi_physical_address* inout_address) {
  if (efi_state.firmware_is_32bit)
    return call_boot_service_32(offsetof(efi_boot_services, AllocatePages), how, type, pages, arg(inout_address));
  return boot_services()->AllocatePages(how, type, pages, inout_address);
}

void efi_free_pages(efi_physical_address address, size_t pages) {
  if (efi_state.firmware_is_32bit) {
    call_boot_service_32(offsetof(efi_boot_services, FreePages), address & 0xffffffff, address >> 32, pages);
    return;
  }
  boot_services()->FreePages(address, pages);
}

efi_status efi_get_memory_map(size_t* inout_size, efi_memory_descriptor* map, size_t* out_key,
                              size_t* out_descriptor_size, uint32_t* out_descriptor_version) {
  if (efi_state.firmware_is_32bit) {
    // The sizes and the key are 4 bytes wide there.
    uint32_t size = static_cast<uint32_t>(*inout_size);
    uint32_t key = 0;
    uint32_t descriptor_size = 0;
    efi_status s = call_boot_service_32(offsetof(efi_boot_services, GetMemoryMap), arg(&size), arg(map), arg(&key),
                                        arg(&descriptor_size), arg(out_descriptor_version));
    *inout_size = size;
    *out_key = key;
    *out_descriptor_size = descriptor_size;
    return s;
  }
  return boot_services()->GetMemoryMap(inout_size, map, out_key, out_descriptor_size, out_descriptor_version);
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid& guid, void** out_interface) {
  if (!protocol_usable(guid))
    return EFI_UNSUPPORTED;
  if (efi_state.firmware_is_32bit) {
    uint32_t found = 0;
    efi_status s =
        call_boot_service_32(offsetof(efi_boot_services, HandleProtocol), arg(handle), arg(&guid), arg(&found));
    if (s == EFI_SUCCESS)
      *out_interface = found ? loaded_image_from_32(found) : nullptr;
    return s;
  }
  return boot_services()->HandleProtocol(handle, &guid, out_interface);
}

efi_status efi_locate_protocol(const efi_guid& guid, void** out_interface) {
  if (efi_state.firmware_is_32bit)
    return EFI_NOT_FOUND;
  return boot_services()->LocateProtocol(&guid, nullptr, out_interface);
}

efi_status efi_locate_handle_buffer(const efi_guid& guid, size_t* out_count, efi_handle** out_handles) {
  if (efi_state.firmware_is_32bit)
    return EFI_NOT_FOUND;
  return boot_services()->LocateHandleBuffer(ByProtocol, &guid, nullptr, out_count, out_handles);
}

efi_status efi_locate_device_path(const efi_guid& guid, efi_device_path_protocol** inout_path, efi_handle* out_handle) {
  if (efi_state.firmware_is_32bit)
    return EFI_NOT_FOUND;
  return boot_services()->LocateDevicePath(&guid, inout_path, out_handle);
}

efi_status efi_disconnect_controller(efi_handle controller) {
  if (efi_state.firmware_is_32bit)
    return call_boot_service_32(offsetof(efi_boot_services, DisconnectController), arg(controller), 0, 0);
  return boot_services()->DisconnectController(controller, nullptr, nullptr);
}

efi_status efi_install_configuration_table(const efi_guid& guid, void* table) {
  if (efi_state.firmware_is_32bit)
    return call_boot_service_32(offsetof(efi_boot_services, InstallConfigurationTable), arg(&guid), arg(table));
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
  if (efi_state.firmware_is_32bit) {
    uint32_t size = static_cast<uint32_t>(*inout_size);
    efi_status s = call_runtime_service_32(offsetof(efi_runtime_services, GetVariable), arg(name), arg(&vendor),
                                           arg(out_attributes), arg(&size), arg(data));
    *inout_size = size;
    return s;
  }
  return efi_state.system_table->RuntimeServices->GetVariable(name, &vendor, out_attributes, inout_size, data);
}

efi_status efi_set_variable(const char16_t* name, const efi_guid& vendor, uint32_t attributes, size_t size,
                            const void* data) {
  if (efi_state.firmware_is_32bit)
    return call_runtime_service_32(offsetof(efi_runtime_services, SetVariable), arg(name), arg(&vendor), attributes,
                                   size, arg(data));
  return efi_state.system_table->RuntimeServices->SetVariable(name, &vendor, attributes, size, data);
}

efi_status efi_exit_boot_services(efi_handle image, size_t map_key) {
  if (efi_state.firmware_is_32bit)
    return call_boot_service_32(offsetof(efi_boot_services, ExitBootServices), arg(image), map_key);
  return boot_services()->ExitBootServices(image, map_key);
}

void efi_exit(efi_handle image, efi_status status) {
  // 32-bit firmware reads its error bit at bit 31.
  if (efi_state.firmware_is_32bit) {
    status = (status & 0xffffffff) | (status >> 32);
    call_boot_service_32(offsetof(efi_boot_services, Exit), arg(image), status, 0, 0);
    return;
  }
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
  if (table && efi_state.firmware_is_32bit)
    return read_u32(reinterpret_cast<const uint8_t*>(table) + BOOT_SERVICES_OFFSET_32) != 0;
  return table && table->BootServices;
}

bool efi_system_table_signature_ok(const efi_system_table* table) {
  return table->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

void efi_console_output(const char16_t* text) {
  efi_system_table* st = efi_state.system_table;
  if (st && efi_state.firmware_is_32bit) {
    uint32_t con_out = read_u32(system_table_32() + CONOUT_OFFSET_32);
    if (con_out != 0)
      call_32bit_firmware(read_u32(at_32(con_out) + OUTPUT_STRING_OFFSET_32), con_out, arg(text));
    return;
  }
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
