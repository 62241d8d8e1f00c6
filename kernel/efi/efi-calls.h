#pragma once
// The EFI side's one way to the firmware. Only this concern knows the layouts of the system
// table, the boot services and the runtime services, and where 32-bit firmware differs (the
// vendor string's place, the configuration-table stride, the width of a status); every other
// file calls these functions. Each returns the firmware's status unless it says otherwise.

#include <cstddef>
#include <cstdint>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/system-table.h"
#include "platform/efi/types.h"

// Pool memory. *out_block is written only on success.
efi_status efi_allocate_pool(efi_memory_type type, size_t size, void** out_block);
void efi_free_pool(void* block);

// Pages: *inout_address is the limit or the address on entry (by how) and the pages' start on
// success.
efi_status efi_allocate_pages(efi_allocate_type how, efi_memory_type type, size_t pages,
                              efi_physical_address* inout_address);
void efi_free_pages(efi_physical_address address, size_t pages);

// GetMemoryMap, as the firmware defines it (*inout_size is the room on entry, the size needed on
// return; map may be null when asking for the size).
efi_status efi_get_memory_map(size_t* inout_size, efi_memory_descriptor* map, size_t* out_key,
                              size_t* out_descriptor_size, uint32_t* out_descriptor_version);

// Protocols and handles.
efi_status efi_handle_protocol(efi_handle handle, const efi_guid& guid, void** out_interface);
efi_status efi_locate_protocol(const efi_guid& guid, void** out_interface);
// All handles with the protocol, in a pool block the caller frees (efi_free_pool).
efi_status efi_locate_handle_buffer(const efi_guid& guid, size_t* out_count, efi_handle** out_handles);
efi_status efi_locate_device_path(const efi_guid& guid, efi_device_path_protocol** inout_path, efi_handle* out_handle);
// Disconnects every driver from the controller.
efi_status efi_disconnect_controller(efi_handle controller);

// Installs (a null table: removes) the configuration table of the GUID.
efi_status efi_install_configuration_table(const efi_guid& guid, void* table);
// The table address of the first entry of the live system table's configuration-table array
// whose GUID matches, or null. Reads the 32-bit layout (20-byte entries) on 32-bit firmware.
void* firmware_config_table(const efi_guid& guid);

// GetVariable of the runtime services: out_attributes may be null; *inout_size is the room in
// data on entry and the variable's size on return (also with EFI_BUFFER_TOO_SMALL, when data
// may be null).
efi_status efi_get_variable(const char16_t* name, const efi_guid& vendor, uint32_t* out_attributes, size_t* inout_size,
                            void* data);
efi_status efi_set_variable(const char16_t* name, const efi_guid& vendor, uint32_t attributes, size_t size,
                            const void* data);

// ExitBootServices with the map key. After it, whatever it returned, only efi_get_memory_map and
// another efi_exit_boot_services may follow.
efi_status efi_exit_boot_services(efi_handle image, size_t map_key);
// The firmware's Exit of the image with the status, folded to 32 bits on 32-bit firmware (whose
// error bit is bit 31). Returns only if the firmware does.
void efi_exit(efi_handle image, efi_status status);

// The firmware's vendor string from the system table, in its layout; null when it has none.
const char16_t* efi_firmware_vendor();
// The system table's revision.
uint32_t efi_firmware_revision();
// Whether the table can be used at all: present, with boot services and the right signature.
// Says nothing of the table installed as the live one.
bool efi_system_table_has_boot_services(const efi_system_table* table);
bool efi_system_table_signature_ok(const efi_system_table* table);

// One NUL-terminated UTF-16 string to the firmware's text console; nothing without a console.
void efi_console_output(const char16_t* text);

// The firmware's console input, null when it has none.
efi_simple_text_input_protocol* efi_console_input();
// Stall, in microseconds.
efi_status efi_stall(size_t microseconds);
// Timer events without a notify function: created, set relative to now (100-ns units), waited
// on together with other events (*out_index names the one signalled), closed.
efi_status efi_create_timer_event(efi_event* out_event);
efi_status efi_set_relative_timer(efi_event event, uint64_t hundred_nanoseconds);
efi_status efi_wait_for_event(size_t count, efi_event* events, size_t* out_index);
efi_status efi_close_event(efi_event event);
// The protocol functions whose 32-bit forms this image calls: on 32-bit firmware the protocol
// pointer that efi_locate_protocol gave names the 32-bit layout, so these are the only way to
// call them.
// LoadFile of LoadFile2: *inout_size is the room on entry and the size on return.
efi_status efi_load_file2(efi_load_file2_protocol* load_file, efi_device_path_protocol* path, bool boot_policy,
                          size_t* inout_size, void* buffer);
efi_status efi_rng_get(efi_rng_protocol* rng, const efi_rng_algorithm* algorithm, size_t size, uint8_t* out_value);
efi_status efi_tcg2_hash_log_extend_event(efi_tcg2_protocol* tcg2, uint64_t flags, efi_physical_address data,
                                          uint64_t size, efi_tcg2_event* event);
efi_status efi_tcg2_get_event_log(efi_tcg2_protocol* tcg2, uint32_t format, efi_physical_address* out_location,
                                  efi_physical_address* out_last_entry, bool* out_truncated);
// Files: the root of a volume, a file opened in a directory, its reads, its information and its
// close. *out_* is written only on success; the sizes as the firmware defines them.
efi_status efi_fs_open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** out_root);
efi_status efi_file_open(efi_file_protocol* directory, const char16_t* name, uint64_t mode, uint64_t attributes,
                         efi_file_protocol** out_file);
efi_status efi_file_read(efi_file_protocol* file, size_t* inout_size, void* buffer);
efi_status efi_file_get_info(efi_file_protocol* file, const efi_guid& type, size_t* inout_size, void* buffer);
void efi_file_close(efi_file_protocol* file);
// ConvertTextToDevicePath: a pool block the caller frees, or null.
efi_device_path_protocol* efi_text_to_device_path(efi_device_path_from_text_protocol* protocol, const char16_t* text);
// PCI I/O: a configuration-space read or write, and the function's location.
efi_status efi_pci_config(efi_pci_io_protocol* pci, bool write, efi_pci_io_protocol_width width, uint32_t offset,
                          size_t count, void* buffer);
efi_status efi_pci_location(efi_pci_io_protocol* pci, size_t* out_segment, size_t* out_bus, size_t* out_device,
                            size_t* out_function);
// The ROM image PCI I/O holds for its device (size 0 or a null image: none).
void efi_pci_rom(const efi_pci_io_protocol* pci, uint64_t* out_size, const void** out_image);
