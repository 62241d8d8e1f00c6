// The kernel image builder's work: packing the kernel proper (its ELF, the relocation lists taken
// from its link relocations, one zstd frame) and writing the image file from the image's own ELF
// and that payload, byte for byte in the boot-protocol and PE layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/decompressor/payload.h"
#include "tools/elf-file.h"

struct kernel_pack_options {
  int compression_level = 19;
};

struct kernel_proper_pack {
  kernel_proper_constants constants{};
  std::vector<uint8_t> unpacked;         // the ELF without its section table, then the relocation lists
  std::vector<uint8_t> payload;          // the zstd frame of unpacked, then its length as a u32
  std::vector<uint32_t> relocations_32;  // the list words: low 32 bits of link-time addresses
  std::vector<uint32_t> relocations_64;
};

// Packs a kernel proper linked with --emit-relocs at physical 16 MiB and virtual 2^64 - 0x7f000000.
// Refuses (false, one line in *out_error) anything extraction could not place or relocate: a
// segment not 2 MiB aligned or outside the link, a relocation it has no list for, a relocated
// place at or above the zero-initialised data.
bool kernel_proper_pack_elf(std::span<const uint8_t> elf, const kernel_pack_options& options,
                            kernel_proper_pack* out_pack, std::string* out_error);

// The assembly source of the object the image is linked with: the constants record as
// `kernel_proper`, then the payload file between `kernel_payload_start` and `kernel_payload_end`.
std::string kernel_payload_assembly(const kernel_proper_constants& constants, const std::string& payload_path);

// Fails when the linked image would need any run-time relocation: relocation entries in an
// allocated section, or dynamic tags that ask for relocation, text relocation or a loader.
bool kernel_image_elf_check_relocations(const elf_file& elf, std::string* out_error);

// What the image file is made of, taken from the image's ELF. Offsets are from `_head`, the
// protected-mode start; an entry that does not exist yet is 0.
struct kernel_image_parts {
  std::vector<uint8_t> text;      // from _head, page-aligned: entries, payload, code, read-only data
  std::vector<uint8_t> sbat;      // at most one page
  std::vector<uint8_t> data;      // the initialised data
  uint64_t data_memory_size = 0;  // with the zero-initialised data
  uint32_t payload_offset = 0;
  uint32_t payload_length = 0;
  uint32_t info_block_offset = 0;
  uint32_t pe_entry = 0;               // kernel_pe_entry, as an image offset
  uint32_t compat_entry = 0;           // compat_entry, as an image offset
  uint32_t handover_entry_offset = 0;  // the 32-bit handover entry; the 64-bit one is 0x200 after it
  kernel_proper_constants constants{};
};

// Reads and checks the image ELF (the run-time relocation check included). Entries that are
// missing are named in *out_notes.
bool kernel_image_parts_from_elf(std::span<const uint8_t> elf, kernel_image_parts* out_parts,
                                 std::vector<std::string>* out_notes, std::string* out_error);

struct kernel_image_options {
  std::string version_text = "corvane kernel image";
};

// The image file. The parts must be as kernel_image_parts_from_elf leaves them.
std::vector<uint8_t> kernel_image_compose(const kernel_image_parts& parts, const kernel_image_options& options);
