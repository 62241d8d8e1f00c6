// The memory map in one record with room for the map to grow by a few descriptors, since
// allocations between taking it and using it may split regions.

#include "kernel/efi/memory-map.h"

#include <utility>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "platform/efi/status.h"

// The reads below follow this layout: 4 bytes of padding after the type.
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);

efi_memory_descriptor memory_map_view::at(uint64_t index) const {
  efi_memory_descriptor d{};
  if (!memory_descriptor_size_ok(descriptor_size) || index >= count())
    return d;
  byte_reader r{descriptors.sub(index * descriptor_size, sizeof d)};
  d.Type = r.u32();
  r.skip(sizeof(uint32_t));  // the padding before the 64-bit fields
  d.PhysicalStart = r.u64();
  d.VirtualStart = r.u64();
  d.NumberOfPages = r.u64();
  d.Attribute = r.u64();
  return d;
}

memory_map_view memory_map_view_of(const memory_map_record* map) {
  return {reinterpret_cast<const uint8_t*>(map) + sizeof(memory_map_record), map->map_size, map->descriptor_size};
}

void memory_map_free::operator()(memory_map_record* map) const {
  if (installed)
    efi_install_configuration_table(BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
  efi_free_pool(map);
}

efi_status fetch_memory_map(bool install, memory_map_owner* out_map) {
  size_t size = 0;
  size_t key = 0;
  size_t descriptor_size = 0;
  uint32_t version = 0;
  efi_status s = efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
  // The size is divided by and walked with: a descriptor size that holds no descriptor would
  // make every later step read garbage, or divide by zero.
  if (s != EFI_BUFFER_TOO_SMALL || !memory_descriptor_size_ok(descriptor_size))
    return EFI_LOAD_ERROR;

  uint64_t spare = MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
  if (descriptor_size > UINT64_MAX / MEMORY_MAP_SPARE_DESCRIPTORS || size > UINT64_MAX - spare ||
      size + spare > UINT64_MAX - sizeof(memory_map_record))
    return EFI_LOAD_ERROR;
  uint64_t buffer_size = size + spare;

  pool_ptr<memory_map_record> block;
  efi_memory_type type = install ? EfiACPIReclaimMemory : EfiLoaderData;
  s = pool_allocate(type, sizeof(memory_map_record) + buffer_size, &block);
  if (s != EFI_SUCCESS)
    return s;
  memory_map_owner map{block.release()};
  boot_memset(map.get(), 0, sizeof(memory_map_record));
  map.get()->buffer_size = buffer_size;

  if (install) {
    s = efi_install_configuration_table(BOOT_MEMORY_MAP_TABLE_GUID, map.get());
    if (s != EFI_SUCCESS)
      return s;
    // From here the table names the block: it goes before the block does.
    map = memory_map_owner{map.release(), memory_map_free{true}};
  }

  size = buffer_size;
  s = efi_get_memory_map(&size, reinterpret_cast<efi_memory_descriptor*>(memory_map_descriptors(map.get())), &key,
                         &descriptor_size, &version);
  if (s == EFI_SUCCESS && (!memory_descriptor_size_ok(descriptor_size) || size > buffer_size))
    s = EFI_LOAD_ERROR;
  if (s != EFI_SUCCESS)
    return s;
  map.get()->map_size = size;
  map.get()->descriptor_size = descriptor_size;
  map.get()->descriptor_version = version;
  map.get()->map_key = key;
  *out_map = std::move(map);
  return EFI_SUCCESS;
}
