#pragma once
// The PCI I/O protocol of one PCI function: configuration space, BAR access, DMA mapping and
// its option ROM.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

enum efi_pci_io_protocol_width : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
  EfiPciIoWidthFifoUint8 = 4,
  EfiPciIoWidthFifoUint16 = 5,
  EfiPciIoWidthFifoUint32 = 6,
  EfiPciIoWidthFifoUint64 = 7,
  EfiPciIoWidthFillUint8 = 8,
  EfiPciIoWidthFillUint16 = 9,
  EfiPciIoWidthFillUint32 = 10,
  EfiPciIoWidthFillUint64 = 11,
  EfiPciIoWidthMaximum = 12,
};

enum efi_pci_io_protocol_operation : uint32_t {
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
  EfiPciIoOperationMaximum = 3,
};

enum efi_pci_io_protocol_attribute_operation : uint32_t {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
  EfiPciIoAttributeOperationMaximum = 5,
};

struct efi_pci_io_protocol;

using efi_pci_io_protocol_poll_io_mem = efi_status(EFIAPI*)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                                            uint8_t bar_index, uint64_t offset, uint64_t mask,
                                                            uint64_t value, uint64_t delay, uint64_t* result);
using efi_pci_io_protocol_io_mem = efi_status(EFIAPI*)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                                       uint8_t bar_index, uint64_t offset, size_t count, void* buffer);
using efi_pci_io_protocol_config = efi_status(EFIAPI*)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width,
                                                       uint32_t offset, size_t count, void* buffer);

struct efi_pci_io_protocol_access {
  efi_pci_io_protocol_io_mem Read;
  efi_pci_io_protocol_io_mem Write;
};

struct efi_pci_io_protocol_config_access {
  efi_pci_io_protocol_config Read;
  efi_pci_io_protocol_config Write;
};

struct efi_pci_io_protocol {
  efi_pci_io_protocol_poll_io_mem PollMem;
  efi_pci_io_protocol_poll_io_mem PollIo;
  efi_pci_io_protocol_access Mem;
  efi_pci_io_protocol_access Io;
  efi_pci_io_protocol_config_access Pci;
  efi_status(EFIAPI* CopyMem)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t dest_bar_index,
                              uint64_t dest_offset, uint8_t src_bar_index, uint64_t src_offset, size_t count);
  efi_status(EFIAPI* Map)(efi_pci_io_protocol* self, efi_pci_io_protocol_operation operation, void* host_address,
                          size_t* number_of_bytes, efi_physical_address* device_address, void** mapping);
  efi_status(EFIAPI* Unmap)(efi_pci_io_protocol* self, void* mapping);
  efi_status(EFIAPI* AllocateBuffer)(efi_pci_io_protocol* self, efi_allocate_type type, efi_memory_type memory_type,
                                     size_t pages, void** host_address, uint64_t attributes);
  efi_status(EFIAPI* FreeBuffer)(efi_pci_io_protocol* self, size_t pages, void* host_address);
  efi_status(EFIAPI* Flush)(efi_pci_io_protocol* self);
  efi_status(EFIAPI* GetLocation)(efi_pci_io_protocol* self, size_t* segment_number, size_t* bus_number,
                                  size_t* device_number, size_t* function_number);
  efi_status(EFIAPI* Attributes)(efi_pci_io_protocol* self, efi_pci_io_protocol_attribute_operation operation,
                                 uint64_t attributes, uint64_t* result);
  efi_status(EFIAPI* GetBarAttributes)(efi_pci_io_protocol* self, uint8_t bar_index, uint64_t* supports,
                                       void** resources);
  efi_status(EFIAPI* SetBarAttributes)(efi_pci_io_protocol* self, uint64_t attributes, uint8_t bar_index,
                                       uint64_t* offset, uint64_t* length);
  uint64_t RomSize;
  void* RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, Mem) == 16);
static_assert(offsetof(efi_pci_io_protocol, Pci) == 48);
static_assert(offsetof(efi_pci_io_protocol, CopyMem) == 64);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 112);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 144);
static_assert(sizeof(efi_pci_io_protocol) == 160);

// Configuration-space offsets of the identity registers.
constexpr uint32_t PCI_VENDOR_ID_OFFSET = 0x00;
constexpr uint32_t PCI_DEVICE_ID_OFFSET = 0x02;
