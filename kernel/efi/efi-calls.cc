// Every firmware table call of the EFI side, so that the tables' layouts and the 32-bit
// differences live in this one file.

#include "kernel/efi/efi-calls.h"

#include <cstddef>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/mixed-mode.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/protocol/simple-file-system.h"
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

bool same_guid(const efi_guid& a, const efi_guid& b) {
  return mem_differs(&a, &b, sizeof a) == 0;
}

// On 32-bit firmware only the protocols this layer calls in their 32-bit forms are used: the
// loaded image (read through a 64-bit view), LoadFile2, the RNG, TCG2, the file system and its
// files, the device-path text conversion and PCI I/O. Every other protocol has 32-bit
// members this image does not translate, so it is reported absent, as the firmware itself
// reports a protocol nobody installed.
bool protocol_usable(const efi_guid& guid) {
  return !efi_state.firmware_is_32bit || same_guid(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID) ||
         same_guid(guid, EFI_LOAD_FILE2_PROTOCOL_GUID) || same_guid(guid, EFI_RNG_PROTOCOL_GUID) ||
         same_guid(guid, EFI_TCG2_PROTOCOL_GUID) || same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) ||
         same_guid(guid, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID) || same_guid(guid, EFI_PCI_IO_PROTOCOL_GUID);
}

// The 32-bit LoadFile2, RNG and TCG2 protocols: one 4-byte pointer per function.
constexpr size_t LOAD_FILE_32 = 0;
constexpr size_t OPEN_VOLUME_32 = 8;
constexpr size_t TEXT_TO_DEVICE_PATH_32 = 4;
// PCI I/O: every member up to the ROM size is a pointer, so its 32-bit place is half the 64-bit one.
constexpr size_t pci_function_32(size_t offset_64) {
  return offset_64 / 2;
}
static_assert(pci_function_32(offsetof(efi_pci_io_protocol, Pci)) == 0x18);
static_assert(pci_function_32(offsetof(efi_pci_io_protocol, GetLocation)) == 0x38);
static_assert(pci_function_32(offsetof(efi_pci_io_protocol, RomSize)) == 0x48);
// The file protocol: a u64 revision, then one 4-byte pointer per function.
constexpr size_t FILE_PROTOCOL_HEADER = 8;
constexpr size_t file_function_32(size_t offset_64) {
  return FILE_PROTOCOL_HEADER + (offset_64 - FILE_PROTOCOL_HEADER) / 2;
}
static_assert(file_function_32(offsetof(efi_file_protocol, Close)) == 0x0c);
static_assert(file_function_32(offsetof(efi_file_protocol, Read)) == 0x14);
static_assert(file_function_32(offsetof(efi_file_protocol, GetInfo)) == 0x24);
constexpr size_t RNG_GET_RNG_32 = 4;
constexpr size_t TCG2_GET_EVENT_LOG_32 = 4;
constexpr size_t TCG2_HASH_LOG_EXTEND_EVENT_32 = 8;

efi_status call_protocol_32(const void* protocol, size_t offset, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                            uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0) {
  uint32_t function = read_u32(static_cast<const uint8_t*>(protocol) + offset);
  return efi_status_from_32(call_32bit_firmware(function, arg(protocol), a1, a2, a3, a4, a5, a6, a7));
}

constexpr uint64_t low_half(uint64_t value) {
  return value & 0xffffffff;
}

// What a 32-bit protocol lookup found: the loaded image through its 64-bit view, any other
// protocol as the 32-bit pointer its wrappers below take.
void* protocol_from_32(const efi_guid& guid, uint32_t found) {
  if (found && same_guid(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID))
    return loaded_image_from_32(found);
  return reinterpret_cast<void*>(uintptr_t{found});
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
      *out_interface = protocol_from_32(guid, found);
    return s;
  }
  return boot_services()->HandleProtocol(handle, &guid, out_interface);
}

efi_status efi_locate_protocol(const efi_guid& guid, void** out_interface) {
  if (!protocol_usable(guid))
    return EFI_NOT_FOUND;
  if (efi_state.firmware_is_32bit) {
    uint32_t found = 0;
    efi_status s = call_boot_service_32(offsetof(efi_boot_services, LocateProtocol), arg(&guid), 0, arg(&found));
    if (s == EFI_SUCCESS)
      *out_interface = protocol_from_32(guid, found);
    return s;
  }
  return boot_services()->LocateProtocol(&guid, nullptr, out_interface);
}

efi_status efi_locate_handle_buffer(const efi_guid& guid, size_t* out_count, efi_handle** out_handles) {
  if (!protocol_usable(guid))
    return EFI_NOT_FOUND;
  if (efi_state.firmware_is_32bit) {
    // The firmware's array holds 4-byte handles: they go widened into a block of our own, which
    // the caller frees as it would the firmware's.
    uint32_t count = 0;
    uint32_t array = 0;
    efi_status s = call_boot_service_32(offsetof(efi_boot_services, LocateHandleBuffer), ByProtocol, arg(&guid), 0,
                                        arg(&count), arg(&array));
    if (s != EFI_SUCCESS)
      return s;
    void* block = nullptr;
    // At least one handle's room: a pool block of no bytes is not one the firmware promises.
    size_t bytes = (count != 0 ? size_t{count} : 1) * sizeof(efi_handle);
    s = efi_allocate_pool(EfiLoaderData, bytes, &block);
    if (s == EFI_SUCCESS) {
      auto* handles = static_cast<efi_handle*>(block);
      for (uint32_t i = 0; i < count; i++)
        handles[i] = reinterpret_cast<efi_handle>(uintptr_t{read_u32(at_32(array) + size_t{i} * 4)});
      *out_count = count;
      *out_handles = handles;
    }
    call_boot_service_32(offsetof(efi_boot_services, FreePool), array);
    return s;
  }
  return boot_services()->LocateHandleBuffer(ByProtocol, &guid, nullptr, out_count, out_handles);
}

efi_status efi_locate_device_path(const efi_guid& guid, efi_device_path_protocol** inout_path, efi_handle* out_handle) {
  if (!protocol_usable(guid))
    return EFI_NOT_FOUND;
  if (efi_state.firmware_is_32bit) {
    // The cursor and the handle are 4-byte slots there.
    uint32_t path = static_cast<uint32_t>(arg(*inout_path));
    uint32_t handle = 0;
    efi_status s =
        call_boot_service_32(offsetof(efi_boot_services, LocateDevicePath), arg(&guid), arg(&path), arg(&handle));
    if (s == EFI_SUCCESS) {
      *inout_path = reinterpret_cast<efi_device_path_protocol*>(uintptr_t{path});
      *out_handle = reinterpret_cast<efi_handle>(uintptr_t{handle});
    }
    return s;
  }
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

// The console input and the timer events are not translated for 32-bit firmware: there the
// input reads as absent and a wait falls back to a stall.
efi_simple_text_input_protocol* efi_console_input() {
  efi_system_table* st = efi_state.system_table;
  if (!st || efi_state.firmware_is_32bit)
    return nullptr;
  return st->ConIn;
}

efi_status efi_stall(size_t microseconds) {
  if (efi_state.firmware_is_32bit)
    return call_boot_service_32(offsetof(efi_boot_services, Stall), microseconds);
  return boot_services()->Stall(microseconds);
}

efi_status efi_create_timer_event(efi_event* out_event) {
  if (efi_state.firmware_is_32bit)
    return EFI_UNSUPPORTED;
  return boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, out_event);
}

efi_status efi_set_relative_timer(efi_event event, uint64_t hundred_nanoseconds) {
  if (efi_state.firmware_is_32bit)
    return EFI_UNSUPPORTED;
  return boot_services()->SetTimer(event, TimerRelative, hundred_nanoseconds);
}

efi_status efi_wait_for_event(size_t count, efi_event* events, size_t* out_index) {
  if (efi_state.firmware_is_32bit)
    return EFI_UNSUPPORTED;
  return boot_services()->WaitForEvent(count, events, out_index);
}

efi_status efi_close_event(efi_event event) {
  if (efi_state.firmware_is_32bit)
    return EFI_UNSUPPORTED;
  return boot_services()->CloseEvent(event);
}

efi_status efi_rng_get(efi_rng_protocol* rng, const efi_rng_algorithm* algorithm, size_t size, uint8_t* out_value) {
  if (efi_state.firmware_is_32bit)
    return call_protocol_32(rng, RNG_GET_RNG_32, arg(algorithm), size, arg(out_value));
  return rng->GetRNG(rng, algorithm, size, out_value);
}

efi_status efi_tcg2_hash_log_extend_event(efi_tcg2_protocol* tcg2, uint64_t flags, efi_physical_address data,
                                          uint64_t size, efi_tcg2_event* event) {
  // The three 64-bit values go as two arguments each, low half first.
  if (efi_state.firmware_is_32bit)
    return call_protocol_32(tcg2, TCG2_HASH_LOG_EXTEND_EVENT_32, low_half(flags), flags >> 32, low_half(data),
                            data >> 32, low_half(size), size >> 32, arg(event));
  return tcg2->HashLogExtendEvent(tcg2, flags, data, size, event);
}

efi_status efi_tcg2_get_event_log(efi_tcg2_protocol* tcg2, uint32_t format, efi_physical_address* out_location,
                                  efi_physical_address* out_last_entry, bool* out_truncated) {
  if (efi_state.firmware_is_32bit)
    return call_protocol_32(tcg2, TCG2_GET_EVENT_LOG_32, format, arg(out_location), arg(out_last_entry),
                            arg(out_truncated));
  return tcg2->GetEventLog(tcg2, format, out_location, out_last_entry, out_truncated);
}

efi_status efi_load_file2(efi_load_file2_protocol* load_file, efi_device_path_protocol* path, bool boot_policy,
                          size_t* inout_size, void* buffer) {
  if (efi_state.firmware_is_32bit) {
    uint32_t size = static_cast<uint32_t>(*inout_size);
    efi_status s = call_protocol_32(load_file, LOAD_FILE_32, arg(path), boot_policy, arg(&size), arg(buffer));
    *inout_size = size;
    return s;
  }
  return load_file->LoadFile(load_file, path, boot_policy, inout_size, buffer);
}

efi_status efi_fs_open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** out_root) {
  if (efi_state.firmware_is_32bit) {
    uint32_t root = 0;
    efi_status s = call_protocol_32(fs, OPEN_VOLUME_32, arg(&root));
    if (s == EFI_SUCCESS)
      *out_root = reinterpret_cast<efi_file_protocol*>(uintptr_t{root});
    return s;
  }
  return fs->OpenVolume(fs, out_root);
}

efi_status efi_file_open(efi_file_protocol* directory, const char16_t* name, uint64_t mode, uint64_t attributes,
                         efi_file_protocol** out_file) {
  if (efi_state.firmware_is_32bit) {
    uint32_t file = 0;
    efi_status s = call_protocol_32(directory, file_function_32(offsetof(efi_file_protocol, Open)), arg(&file),
                                    arg(name), low_half(mode), mode >> 32, low_half(attributes), attributes >> 32);
    if (s == EFI_SUCCESS)
      *out_file = reinterpret_cast<efi_file_protocol*>(uintptr_t{file});
    return s;
  }
  efi_file_protocol* file = nullptr;
  efi_status s = directory->Open(directory, &file, name, mode, attributes);
  if (s == EFI_SUCCESS)
    *out_file = file;
  return s;
}

efi_status efi_file_read(efi_file_protocol* file, size_t* inout_size, void* buffer) {
  if (efi_state.firmware_is_32bit) {
    uint32_t size = static_cast<uint32_t>(*inout_size);
    efi_status s = call_protocol_32(file, file_function_32(offsetof(efi_file_protocol, Read)), arg(&size), arg(buffer));
    *inout_size = size;
    return s;
  }
  return file->Read(file, inout_size, buffer);
}

efi_status efi_file_get_info(efi_file_protocol* file, const efi_guid& type, size_t* inout_size, void* buffer) {
  if (efi_state.firmware_is_32bit) {
    uint32_t size = static_cast<uint32_t>(*inout_size);
    efi_status s = call_protocol_32(file, file_function_32(offsetof(efi_file_protocol, GetInfo)), arg(&type),
                                    arg(&size), arg(buffer));
    *inout_size = size;
    return s;
  }
  return file->GetInfo(file, &type, inout_size, buffer);
}

void efi_file_close(efi_file_protocol* file) {
  if (efi_state.firmware_is_32bit) {
    call_protocol_32(file, file_function_32(offsetof(efi_file_protocol, Close)));
    return;
  }
  file->Close(file);
}

efi_device_path_protocol* efi_text_to_device_path(efi_device_path_from_text_protocol* protocol, const char16_t* text) {
  if (efi_state.firmware_is_32bit) {
    uint32_t function = read_u32(reinterpret_cast<const uint8_t*>(protocol) + TEXT_TO_DEVICE_PATH_32);
    return reinterpret_cast<efi_device_path_protocol*>(uintptr_t{call_32bit_firmware(function, arg(text))});
  }
  return protocol->ConvertTextToDevicePath(text);
}

efi_status efi_pci_config(efi_pci_io_protocol* pci, bool write, efi_pci_io_protocol_width width, uint32_t offset,
                          size_t count, void* buffer) {
  if (efi_state.firmware_is_32bit) {
    size_t member = offsetof(efi_pci_io_protocol, Pci) + (write ? sizeof(void*) : 0);
    return call_protocol_32(pci, pci_function_32(member), width, offset, count, arg(buffer));
  }
  if (write)
    return pci->Pci.Write(pci, width, offset, count, buffer);
  return pci->Pci.Read(pci, width, offset, count, buffer);
}

efi_status efi_pci_location(efi_pci_io_protocol* pci, size_t* out_segment, size_t* out_bus, size_t* out_device,
                            size_t* out_function) {
  if (efi_state.firmware_is_32bit) {
    uint32_t place[4] = {};
    efi_status s = call_protocol_32(pci, pci_function_32(offsetof(efi_pci_io_protocol, GetLocation)), arg(&place[0]),
                                    arg(&place[1]), arg(&place[2]), arg(&place[3]));
    if (s == EFI_SUCCESS) {
      *out_segment = place[0];
      *out_bus = place[1];
      *out_device = place[2];
      *out_function = place[3];
    }
    return s;
  }
  return pci->GetLocation(pci, out_segment, out_bus, out_device, out_function);
}

void efi_pci_rom(const efi_pci_io_protocol* pci, uint64_t* out_size, const void** out_image) {
  if (efi_state.firmware_is_32bit) {
    // The u64 ROM size follows the last pointer; the 4-byte image pointer follows the size.
    const auto* bytes = reinterpret_cast<const uint8_t*>(pci);
    const size_t rom_size_32 = pci_function_32(offsetof(efi_pci_io_protocol, RomSize));
    *out_size = read_u32(bytes + rom_size_32) | uint64_t{read_u32(bytes + rom_size_32 + 4)} << 32;
    *out_image = reinterpret_cast<const void*>(uintptr_t{read_u32(bytes + rom_size_32 + 8)});
    return;
  }
  *out_size = pci->RomSize;
  *out_image = pci->RomImage;
}
