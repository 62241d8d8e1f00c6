#pragma once
// The boot services table. Member order and the reserved slot after HandleProtocol are part of
// the firmware's binary interface; the offsets below pin them.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

struct efi_open_protocol_information_entry {
  efi_handle AgentHandle;
  efi_handle ControllerHandle;
  uint32_t Attributes;
  uint32_t OpenCount;
};

using efi_event_notify = void(EFIAPI*)(efi_event event, void* context);

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;

constexpr efi_tpl TPL_APPLICATION = 4;
constexpr efi_tpl TPL_CALLBACK = 8;
constexpr efi_tpl TPL_NOTIFY = 16;
constexpr efi_tpl TPL_HIGH_LEVEL = 31;

constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;  // "BOOTSERV"

struct efi_boot_services {
  efi_table_header Hdr;

  efi_tpl(EFIAPI* RaiseTPL)(efi_tpl new_tpl);
  void(EFIAPI* RestoreTPL)(efi_tpl old_tpl);

  efi_status(EFIAPI* AllocatePages)(efi_allocate_type type, efi_memory_type memory_type, size_t pages,
                                    efi_physical_address* memory);
  efi_status(EFIAPI* FreePages)(efi_physical_address memory, size_t pages);
  efi_status(EFIAPI* GetMemoryMap)(size_t* memory_map_size, efi_memory_descriptor* memory_map, size_t* map_key,
                                   size_t* descriptor_size, uint32_t* descriptor_version);
  efi_status(EFIAPI* AllocatePool)(efi_memory_type pool_type, size_t size, void** buffer);
  efi_status(EFIAPI* FreePool)(void* buffer);

  efi_status(EFIAPI* CreateEvent)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                                  void* notify_context, efi_event* event);
  efi_status(EFIAPI* SetTimer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
  efi_status(EFIAPI* WaitForEvent)(size_t number_of_events, efi_event* event, size_t* index);
  efi_status(EFIAPI* SignalEvent)(efi_event event);
  efi_status(EFIAPI* CloseEvent)(efi_event event);
  efi_status(EFIAPI* CheckEvent)(efi_event event);

  efi_status(EFIAPI* InstallProtocolInterface)(efi_handle* handle, const efi_guid* protocol,
                                               efi_interface_type interface_type, void* interface);
  efi_status(EFIAPI* ReinstallProtocolInterface)(efi_handle handle, const efi_guid* protocol, void* old_interface,
                                                 void* new_interface);
  efi_status(EFIAPI* UninstallProtocolInterface)(efi_handle handle, const efi_guid* protocol, void* interface);
  efi_status(EFIAPI* HandleProtocol)(efi_handle handle, const efi_guid* protocol, void** interface);
  void* Reserved;
  efi_status(EFIAPI* RegisterProtocolNotify)(const efi_guid* protocol, efi_event event, void** registration);
  efi_status(EFIAPI* LocateHandle)(efi_locate_search_type search_type, const efi_guid* protocol, void* search_key,
                                   size_t* buffer_size, efi_handle* buffer);
  efi_status(EFIAPI* LocateDevicePath)(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                       efi_handle* device);
  efi_status(EFIAPI* InstallConfigurationTable)(const efi_guid* guid, void* table);

  efi_status(EFIAPI* LoadImage)(bool boot_policy, efi_handle parent_image_handle, efi_device_path_protocol* device_path,
                                void* source_buffer, size_t source_size, efi_handle* image_handle);
  efi_status(EFIAPI* StartImage)(efi_handle image_handle, size_t* exit_data_size, char16_t** exit_data);
  efi_status(EFIAPI* Exit)(efi_handle image_handle, efi_status exit_status, size_t exit_data_size, char16_t* exit_data);
  efi_status(EFIAPI* UnloadImage)(efi_handle image_handle);
  efi_status(EFIAPI* ExitBootServices)(efi_handle image_handle, size_t map_key);

  efi_status(EFIAPI* GetNextMonotonicCount)(uint64_t* count);
  efi_status(EFIAPI* Stall)(size_t microseconds);
  efi_status(EFIAPI* SetWatchdogTimer)(size_t timeout, uint64_t watchdog_code, size_t data_size,
                                       char16_t* watchdog_data);

  efi_status(EFIAPI* ConnectController)(efi_handle controller_handle, efi_handle* driver_image_handle,
                                        efi_device_path_protocol* remaining_device_path, bool recursive);
  efi_status(EFIAPI* DisconnectController)(efi_handle controller_handle, efi_handle driver_image_handle,
                                           efi_handle child_handle);

  efi_status(EFIAPI* OpenProtocol)(efi_handle handle, const efi_guid* protocol, void** interface,
                                   efi_handle agent_handle, efi_handle controller_handle, uint32_t attributes);
  efi_status(EFIAPI* CloseProtocol)(efi_handle handle, const efi_guid* protocol, efi_handle agent_handle,
                                    efi_handle controller_handle);
  efi_status(EFIAPI* OpenProtocolInformation)(efi_handle handle, const efi_guid* protocol,
                                              efi_open_protocol_information_entry** entry_buffer, size_t* entry_count);

  efi_status(EFIAPI* ProtocolsPerHandle)(efi_handle handle, efi_guid*** protocol_buffer, size_t* protocol_buffer_count);
  efi_status(EFIAPI* LocateHandleBuffer)(efi_locate_search_type search_type, const efi_guid* protocol, void* search_key,
                                         size_t* no_handles, efi_handle** buffer);
  efi_status(EFIAPI* LocateProtocol)(const efi_guid* protocol, void* registration, void** interface);
  efi_status(EFIAPI* InstallMultipleProtocolInterfaces)(efi_handle* handle, ...);
  efi_status(EFIAPI* UninstallMultipleProtocolInterfaces)(efi_handle handle, ...);

  efi_status(EFIAPI* CalculateCrc32)(const void* data, size_t data_size, uint32_t* crc32);

  void(EFIAPI* CopyMem)(void* destination, const void* source, size_t length);
  void(EFIAPI* SetMem)(void* buffer, size_t size, uint8_t value);
  efi_status(EFIAPI* CreateEventEx)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                                    const void* notify_context, const efi_guid* event_group, efi_event* event);
};
static_assert(offsetof(efi_boot_services, RaiseTPL) == 0x18);
static_assert(offsetof(efi_boot_services, AllocatePool) == 0x40);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 0x98);
static_assert(offsetof(efi_boot_services, Reserved) == 0xa0);
static_assert(offsetof(efi_boot_services, LoadImage) == 0xc8);
static_assert(offsetof(efi_boot_services, Stall) == 0xf8);
static_assert(offsetof(efi_boot_services, OpenProtocol) == 0x118);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 0x140);
static_assert(offsetof(efi_boot_services, CopyMem) == 0x160);
static_assert(sizeof(efi_boot_services) == 0x178);
