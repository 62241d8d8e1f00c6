#pragma once
// The firmware memory map with room to spare, as one record the caller owns, and a bounded view
// of its descriptors.

#include <cstddef>
#include <cstdint>

#include "kernel/efi/byte-reader.h"
#include "kernel/efi/efi-owner.h"
#include "platform/efi/types.h"

// Under this GUID the final boot-time memory map is installed for the kernel proper.
inline constexpr efi_guid BOOT_MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Attribute bits of a memory descriptor that placement and the e820 table look at.
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr uint64_t EFI_MEMORY_SP = 0x40000;
inline constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// Room for the map to grow between the call that sized it and the later ones.
inline constexpr uint64_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;

// One pool block: this header, then buffer_size bytes of descriptors at byte 40.
struct memory_map_record {
  uint64_t map_size;  // bytes of descriptors the firmware wrote
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t unused;
  uint64_t map_key;
  uint64_t buffer_size;  // bytes of room for descriptors
};
static_assert(sizeof(memory_map_record) == 40);
static_assert(offsetof(memory_map_record, map_key) == 24);

inline uint8_t* memory_map_descriptors(memory_map_record* map) {
  return reinterpret_cast<uint8_t*>(map) + sizeof(memory_map_record);
}

// Frees a fetched map; one installed as a configuration table is removed from the table first,
// so that no table names freed memory.
struct memory_map_free {
  bool installed = false;
  void operator()(memory_map_record* map) const;
};
using memory_map_owner = unique_owner<memory_map_record*, memory_map_free>;

// Fetches the map into a new record of loader-data pool (ACPI-reclaim pool and installed as the
// BOOT_MEMORY_MAP_TABLE_GUID configuration table when install is set), with room for
// MEMORY_MAP_SPARE_DESCRIPTORS more descriptors. *out_map receives it on success and is
// untouched otherwise; its release removes the table first when installed. EFI_LOAD_ERROR when
// the size query answers anything but EFI_BUFFER_TOO_SMALL or reports a descriptor too small to
// hold a descriptor (0 included); otherwise the failing call's status.
efi_status fetch_memory_map(bool install, memory_map_owner* out_map);

// True when a firmware-reported descriptor size can be walked: it holds a whole descriptor.
constexpr bool memory_descriptor_size_ok(uint64_t descriptor_size) {
  return descriptor_size >= sizeof(efi_memory_descriptor);
}

// The descriptors of a map, each descriptor_size bytes apart (at least a whole descriptor: see
// memory_descriptor_size_ok); a trailing part of a descriptor is no descriptor.
struct memory_map_view {
  byte_span descriptors;  // the bytes the firmware wrote
  uint64_t descriptor_size;

  // Where the map is born as a view: the firmware's address and its sizes.
  memory_map_view(const uint8_t* first, uint64_t map_size, uint64_t stride)
      : descriptors{first, map_size}, descriptor_size(stride) {}

  uint64_t count() const { return descriptors.size / descriptor_size; }
  // Read out field by field: the firmware's stride need not keep descriptors aligned. An index
  // at or past count() gives an all-zero descriptor.
  efi_memory_descriptor at(uint64_t index) const;
};
memory_map_view memory_map_view_of(const memory_map_record* map);
