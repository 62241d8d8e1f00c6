#pragma once
// The configuration table through which the kernel finds a flattened devicetree, the firmware's
// fixup protocol for such a blob, and the blob header's layout (every field big-endian).

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

// Its table pointer is the address of the blob.
inline constexpr efi_guid DEVICETREE_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

inline constexpr efi_guid EFI_DT_FIXUP_PROTOCOL_GUID = {
    0xe617d64c, 0xfe08, 0x46da, {0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00}};

inline constexpr uint32_t EFI_DT_APPLY_FIXUPS = 1;
inline constexpr uint32_t EFI_DT_RESERVE_MEMORY = 2;

struct efi_dt_fixup_protocol {
  uint64_t Revision;
  // Fixes the blob up in place. *BufferSize is the room at Fdt; EFI_BUFFER_TOO_SMALL sets it to
  // the room the fixed-up blob needs.
  efi_status(EFIAPI* Fixup)(efi_dt_fixup_protocol* self, void* Fdt, size_t* BufferSize, uint32_t Flags);
};
static_assert(sizeof(efi_dt_fixup_protocol) == 16);

inline constexpr uint32_t FDT_MAGIC = 0xd00dfeed;

// Structure-block tokens.
inline constexpr uint32_t FDT_BEGIN_NODE = 1;
inline constexpr uint32_t FDT_END_NODE = 2;
inline constexpr uint32_t FDT_PROP = 3;
inline constexpr uint32_t FDT_NOP = 4;
inline constexpr uint32_t FDT_END = 9;

struct fdt_header {
  uint32_t magic;
  uint32_t totalsize;
  uint32_t off_dt_struct;
  uint32_t off_dt_strings;
  uint32_t off_mem_rsvmap;
  uint32_t version;
  uint32_t last_comp_version;
  uint32_t boot_cpuid_phys;
  uint32_t size_dt_strings;
  uint32_t size_dt_struct;
};
static_assert(sizeof(fdt_header) == 40);
static_assert(offsetof(fdt_header, size_dt_strings) == 32 && offsetof(fdt_header, size_dt_struct) == 36);
