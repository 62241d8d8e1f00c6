// The root "compatible" of a devicetree blob, and the blob's installation as a configuration
// table. A blob is outside input: every offset and length from it is taken as a 64-bit quantity
// and checked against the blob's bytes before anything is read there.

#include "src/boot/devicetree.h"

#include <span>

#include "platform/arith.h"
#include "platform/efi/devicetree.h"
#include "src/boot/efi-globals.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

namespace {

constexpr uint32_t FDT_FIXUP_FLAGS = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;
constexpr std::string_view COMPATIBLE_NAME{"compatible", sizeof("compatible")};  // with its NUL

// Big-endian words at any offset of a span. A read that does not fit sticks as a failure and
// gives 0, so a walk checks `ok` once where it matters.
struct fdt_reader {
  std::span<const uint8_t> bytes;
  bool ok = true;

  uint32_t be32(uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) {
      ok = false;
      return 0;
    }
    const uint8_t* p = bytes.data() + offset;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
};

// The blocks the search reads, as the header places them, after the header's checks.
struct fdt_blocks {
  std::span<const uint8_t> structure;
  std::span<const uint8_t> strings;
};

bool fdt_aligned(const void* blob) {
  return reinterpret_cast<uintptr_t>(blob) % 4 == 0;
}

// The blob's totalsize, when at least the header lies within size bytes.
bool fdt_read_totalsize(const void* blob, size_t size, uint32_t* out_totalsize) {
  if (size < sizeof(fdt_header))
    return false;
  fdt_reader header{{static_cast<const uint8_t*>(blob), sizeof(fdt_header)}};
  *out_totalsize = header.be32(offsetof(fdt_header, totalsize));
  return true;
}

bool fdt_check_header(const void* blob, size_t size, fdt_blocks* out_blocks) {
  uint32_t totalsize = 0;
  if (!fdt_read_totalsize(blob, size, &totalsize))
    return false;
  if (totalsize < sizeof(fdt_header) || totalsize > size || reinterpret_cast<uintptr_t>(blob) > UINTPTR_MAX - totalsize)
    return false;
  std::span<const uint8_t> bytes{static_cast<const uint8_t*>(blob), totalsize};
  fdt_reader header{bytes};
  const uint32_t magic = header.be32(offsetof(fdt_header, magic));
  const uint64_t off_dt_struct = header.be32(offsetof(fdt_header, off_dt_struct));
  const uint64_t off_dt_strings = header.be32(offsetof(fdt_header, off_dt_strings));
  const uint64_t size_dt_strings = header.be32(offsetof(fdt_header, size_dt_strings));
  const uint64_t size_dt_struct = header.be32(offsetof(fdt_header, size_dt_struct));
  // Sums of two 32-bit fields in 64 bits cannot wrap; bounded by totalsize, they have no 32-bit
  // overflow either.
  if (!header.ok || magic != FDT_MAGIC || off_dt_strings + size_dt_strings > totalsize || off_dt_struct % 4 != 0 ||
      size_dt_struct % 4 != 0 || off_dt_struct + size_dt_struct > off_dt_strings || size_dt_struct / 4 == 0)
    return false;
  *out_blocks = {bytes.subspan(off_dt_struct, size_dt_struct), bytes.subspan(off_dt_strings, size_dt_strings)};
  return true;
}

uint64_t fdt_words_for(uint64_t length) {
  return (length + 3) / 4;
}

bool fdt_name_is_compatible(std::span<const uint8_t> strings, uint64_t name_offset) {
  // A name offset past the block makes the property some other one, not a malformed blob.
  if (name_offset > strings.size() || strings.size() - name_offset < COMPATIBLE_NAME.size())
    return false;
  const auto* name = reinterpret_cast<const char*>(strings.data() + name_offset);
  return std::string_view{name, COMPATIBLE_NAME.size()} == COMPATIBLE_NAME;
}

const char* fdt_find_root_compatible(const fdt_blocks& blocks) {
  fdt_reader tokens{blocks.structure};
  const uint64_t n = blocks.structure.size() / 4;
  uint64_t i = 0;
  while (i < n) {
    const uint32_t token = tokens.be32(4 * i);
    if (token == FDT_NOP) {
      i += 1;
    } else if (token == FDT_BEGIN_NODE) {
      // Only the root node, whose name is empty: its properties come before any child node.
      if (i + 1 >= n || tokens.be32(4 * (i + 1)) != 0)
        return nullptr;
      i += 2;
    } else if (token == FDT_PROP) {
      if (i + 3 >= n)
        return nullptr;
      const uint64_t length = tokens.be32(4 * (i + 1));
      const uint64_t name_offset = tokens.be32(4 * (i + 2));
      const uint64_t value_words = fdt_words_for(length);
      if (!fdt_name_is_compatible(blocks.strings, name_offset)) {
        i += 3 + value_words;
        continue;
      }
      if (length == 0 || i + 3 + value_words > n)
        return nullptr;
      const uint64_t value = 4 * (i + 3);
      // The list's last string ends the value, so the first one is terminated inside it.
      if (blocks.structure[value + length - 1] != 0)
        return nullptr;
      return reinterpret_cast<const char*>(blocks.structure.data() + value);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

efi_status devicetree_fixup(efi_dt_fixup_protocol* fixup, const devicetree_install_state& state, size_t* out_size) {
  size_t size = static_cast<size_t>(state.page_count * EFI_PAGE_SIZE);
  efi_status s =
      fixup->Fixup(fixup, reinterpret_cast<void*>(static_cast<uintptr_t>(state.page_address)), &size, FDT_FIXUP_FLAGS);
  *out_size = size;
  return s;
}

void* devicetree_find_table() {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, DEVICETREE_TABLE_GUID))
      return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

void* page_pointer(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

}  // namespace

const char* devicetree_get_compatible(const void* blob, size_t size) {
  stub_assert(blob);
  fdt_blocks blocks;
  if (!fdt_aligned(blob) || !fdt_check_header(blob, size, &blocks))
    return nullptr;
  return fdt_find_root_compatible(blocks);
}

efi_status devicetree_match_by_compatible(const void* blob, size_t size, std::string_view compatible) {
  stub_assert(blob);
  uint32_t totalsize = 0;
  if (!fdt_aligned(blob) || !fdt_read_totalsize(blob, size, &totalsize) || totalsize > size)
    return EFI_INVALID_PARAMETER;
  const char* found = devicetree_get_compatible(blob, size);
  if (!found)
    return EFI_INVALID_PARAMETER;
  return std::string_view{found, strlen8(found)} == compatible ? EFI_SUCCESS : EFI_NOT_FOUND;
}

efi_status devicetree_allocate(devicetree_install_state* state, uint64_t size) {
  const uint64_t page_count = pages_for_bytes(size);
  efi_physical_address address = 0;
  efi_status s = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, static_cast<size_t>(page_count), &address);
  if (s != EFI_SUCCESS)
    return s;
  state->page_address = address;
  state->page_count = page_count;
  return EFI_SUCCESS;
}

efi_status devicetree_install_from_memory(devicetree_install_state* state, const void* blob, size_t length) {
  stub_assert_text(blob && length > 0, "dtb_buffer && dtb_length > 0");
  void* previous = devicetree_find_table();
  efi_status s = devicetree_allocate(state, length);
  if (s != EFI_SUCCESS)
    return s;
  state->previous_table = previous;
  memcpy_internal(page_pointer(state->page_address), blob, length);

  efi_dt_fixup_protocol* fixup = nullptr;
  if (BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&fixup)) == EFI_SUCCESS &&
      fixup) {
    size_t wanted = 0;
    s = devicetree_fixup(fixup, *state, &wanted);
    if (s == EFI_BUFFER_TOO_SMALL) {
      const devicetree_install_state old = *state;
      // An answer smaller than the blob itself would cut the copy short: the blob always fits.
      s = devicetree_allocate(state, wanted > length ? wanted : length);
      if (s != EFI_SUCCESS)
        return s;
      memcpy_internal(page_pointer(state->page_address), page_pointer(old.page_address), length);
      s = BS->FreePages(old.page_address, static_cast<size_t>(old.page_count));
      if (s != EFI_SUCCESS)
        return s;
      s = devicetree_fixup(fixup, *state, &wanted);
    }
    // A warning still leaves a blob the firmware is content with.
    if (efi_status_is_error(s))
      return s;
  }

  return BS->InstallConfigurationTable(&DEVICETREE_TABLE_GUID, page_pointer(state->page_address));
}

void devicetree_cleanup(devicetree_install_state* state) {
  if (state->page_count == 0)
    return;
  efi_status s = BS->InstallConfigurationTable(&DEVICETREE_TABLE_GUID, state->previous_table);
  // Removing an entry that was never installed (the installation failed before it) finds
  // nothing to remove: the pages are just as unused.
  if (s == EFI_NOT_FOUND && !state->previous_table)
    s = EFI_SUCCESS;
  if (s != EFI_SUCCESS)
    return;
  BS->FreePages(state->page_address, static_cast<size_t>(state->page_count));
  *state = {};
}
