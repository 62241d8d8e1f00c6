// Extraction on the host: the built test kernel image's own payload placed and relocated at
// several addresses and checked word by word against the kernel proper's ELF, then damaged
// payloads and hand-made kernel propers for every refusal. Halts are fork-based death tests that
// match the fatal-error form on the mirrored serial port.

#include "kernel/decompressor/extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/payload.h"
#include "test/unit/builders/kernel-payload-builder.h"
#include "test/unit/kernel/kernel-test-env.h"
#include "tools/binary-file.h"
#include "tools/elf-file.h"
#include "tools/kernel-image-layout.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;

// A 2 MiB-aligned output buffer, as every caller of extraction provides one.
struct output_buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  explicit output_buffer(size_t n) : data(static_cast<uint8_t*>(std::aligned_alloc(2 * MIB, n))), size(n) {
    std::memset(data, 0xa5, n);  // stale bytes, so a missed write shows
  }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;
  ~output_buffer() { std::free(data); }
};

std::vector<std::string> recorded_messages;
void record_message(const char* message) {
  recorded_messages.push_back(message);
}

// The built test kernel image: its payload and the constants record before it.
struct built_image {
  std::vector<uint8_t> file;
  kernel_proper_constants constants{};
  kernel_payload payload{};

  built_image() {
    if (!binary_file_read(TEST_KERNEL_IMAGE_PATH, &file))
      return;
    kernel_setup_header h;
    std::memcpy(&h, file.data() + KERNEL_IMAGE_SETUP_HEADER_OFFSET, sizeof h);
    size_t at = KERNEL_IMAGE_PROTECTED_START + h.payload_offset;
    std::memcpy(&constants, file.data() + at - sizeof constants, sizeof constants);
    payload = {{file.data() + at, h.payload_length},
               constants.unpacked_length,
               constants.kernel_total_size,
               constants.kernel_bss_offset};
  }
};

// What the placed kernel proper must hold: its segments' bytes with every link relocation
// applied for delta, computed from the ELF's own relocation records (symbol + addend).
std::vector<uint8_t> expected_placement(const elf_file& elf, uint64_t size, uint64_t delta, size_t* out_count) {
  *out_count = 0;
  std::vector<uint8_t> image(size, 0);
  for (const elf64_program_header& ph : elf.segments) {
    if (ph.p_type == PT_LOAD && ph.p_filesz != 0)
      std::memcpy(image.data() + (ph.p_paddr - KERNEL_PROPER_LINK_ADDRESS), elf.bytes.data() + ph.p_offset,
                  ph.p_filesz);
  }
  for (const elf_file_section& section : elf.sections) {
    if (section.header.sh_type != SHT_RELA || (elf.sections[section.header.sh_info].header.sh_flags & SHF_ALLOC) == 0)
      continue;
    std::vector<elf64_rela> entries;
    std::string error;
    EXPECT_TRUE(elf_file_relocations(elf, section, &entries, &error)) << error;
    for (const elf64_rela& r : entries) {
      uint32_t type = elf64_r_type(r.r_info);
      uint64_t value = elf.symbols[elf64_r_sym(r.r_info)].symbol.st_value + static_cast<uint64_t>(r.r_addend) + delta;
      uint64_t at = r.r_offset - KERNEL_PROPER_LINK_VIRTUAL;
      if (type == R_X86_64_64) {
        std::memcpy(image.data() + at, &value, 8);
        ++*out_count;
      } else if (type == R_X86_64_32 || type == R_X86_64_32S) {
        std::memcpy(image.data() + at, &value, 4);
        ++*out_count;
      }
    }
  }
  return image;
}

class extract_test : public kernel_test {
 protected:
  extract_test() {
    decompressor_state.bump_heap = {};
    recorded_messages.clear();
  }
  ~extract_test() override { decompressor_state.bump_heap = {}; }

  // A hand-made payload with the given constants; bss_offset 0 means the end of the ELF part.
  kernel_payload fixture_payload(const kernel_payload_fixture& f, std::vector<uint8_t>* storage,
                                 uint64_t bss_offset = 0x2000, uint64_t total_size = 0x3000) {
    std::vector<uint8_t> unpacked = f.unpacked();
    *storage = kernel_payload_bytes(unpacked);
    return {*storage, unpacked.size(), total_size, bss_offset};
  }
};

TEST_F(extract_test, places_and_relocates_the_test_kernel_at_every_address) {
  built_image image;
  ASSERT_FALSE(image.file.empty()) << "cannot read " << TEST_KERNEL_IMAGE_PATH;
  std::vector<uint8_t> elf_bytes;
  ASSERT_TRUE(binary_file_read(TEST_KERNEL_PROPER_PATH, &elf_bytes));
  elf_file elf;
  std::string error;
  ASSERT_TRUE(elf_file_parse(elf_bytes, &elf, &error)) << error;

  uint64_t size = kernel_output_size(image.constants.unpacked_length, image.constants.kernel_total_size);
  output_buffer first(size);
  output_buffer second(size);
  struct placement {
    const char* name;
    output_buffer* output;
    uint64_t virtual_address;
  };
  const placement placements[] = {
      {"link address: nothing to relocate", &first, KERNEL_PROPER_LINK_ADDRESS},
      {"randomised, first buffer", &first, 0x2a00000},
      {"randomised high, second buffer", &second, 0x3c000000},
  };
  for (const placement& p : placements) {
    SCOPED_TRACE(p.name);
    std::memset(p.output->data, 0xa5, p.output->size);
    uint64_t entry = unpack_kernel_payload(image.payload, p.output->data, p.virtual_address, record_message);
    EXPECT_TRUE(recorded_messages.empty());
    EXPECT_EQ(entry, elf.header.e_entry - KERNEL_PROPER_LINK_ADDRESS);
    EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 0u);
    // Within each segment's file part every byte must match: relocated words hold their
    // target + delta, everything else the linked bytes.
    size_t relocations = 0;
    std::vector<uint8_t> want =
        expected_placement(elf, size, p.virtual_address - KERNEL_PROPER_LINK_ADDRESS, &relocations);
    EXPECT_GE(relocations, 50u) << "the test kernel should carry enough relocations to matter";
    for (const elf64_program_header& ph : elf.segments) {
      if (ph.p_type != PT_LOAD)
        continue;
      uint64_t at = ph.p_paddr - KERNEL_PROPER_LINK_ADDRESS;
      for (uint64_t i = 0; i < ph.p_filesz; i++) {
        ASSERT_EQ(p.output->data[at + i], want[at + i]) << "at offset 0x" << std::hex << at + i;
      }
    }
  }
}

TEST_F(extract_test, decodes_in_place_within_the_footprint) {
  // The decompressor road decodes from base upwards while its copy (payload included) ends at
  // base + unpacked_footprint. Both the real payload and a worst case (raw blocks of random
  // bytes) must decode correctly that way.
  built_image image;
  ASSERT_FALSE(image.file.empty());
  std::vector<uint8_t> random(3 * MIB + 12345);
  uint64_t state = 0x9e3779b97f4a7c15;
  for (uint8_t& b : random) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    b = static_cast<uint8_t>(state);
  }
  std::vector<uint8_t> raw = kernel_payload_bytes(random);
  struct in_place_case {
    const char* name;
    std::span<const uint8_t> payload;
    uint64_t unpacked_length;
    uint64_t total_size;
  };
  const in_place_case cases[] = {
      {"test kernel", image.payload.data, image.constants.unpacked_length, image.constants.kernel_total_size},
      {"incompressible", raw, random.size(), random.size()},
  };
  const uint64_t payload_offset = 0x240;  // as in the image: entries, then the constants record
  for (const in_place_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image holds the payload, then code, data and the decompressor's heap and tables.
    const uint64_t span = align_up(payload_offset + c.payload.size() + 0x40000, 0x1000);
    uint64_t footprint =
        kernel_image_unpacked_footprint(c.unpacked_length, c.total_size, payload_offset + c.payload.size(), span);
    std::vector<uint8_t> region(footprint);
    uint64_t payload_at = footprint - span + payload_offset;
    std::memcpy(region.data() + payload_at, c.payload.data(), c.payload.size());
    std::vector<uint8_t> workspace(ZSTD_estimateDCtxSize());
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size());
    ASSERT_NE(dctx, nullptr);
    size_t frame = ZSTD_findFrameCompressedSize(region.data() + payload_at, c.payload.size());
    ASSERT_FALSE(ZSTD_isError(frame));
    size_t decoded = ZSTD_decompressDCtx(dctx, region.data(), c.unpacked_length, region.data() + payload_at, frame);
    ASSERT_FALSE(ZSTD_isError(decoded)) << ZSTD_getErrorName(decoded);
    ASSERT_EQ(decoded, c.unpacked_length);
    std::vector<uint8_t> reference(c.unpacked_length);
    ASSERT_EQ(ZSTD_decompressDCtx(dctx, reference.data(), reference.size(), c.payload.data(), frame), decoded);
    EXPECT_EQ(std::memcmp(region.data(), reference.data(), decoded), 0);
  }
}

TEST_F(extract_test, a_corrupt_frame_halts_in_the_fatal_error_form) {
  built_image image;
  ASSERT_FALSE(image.file.empty());
  std::vector<uint8_t> damaged(image.payload.data.begin(), image.payload.data.end());
  damaged[damaged.size() - 5] ^= 0x01;  // the frame's content checksum, before the length word
  kernel_payload payload = image.payload;
  payload.data = damaged;
  output_buffer output(kernel_output_size(payload.unpacked_length, payload.kernel_total_size));
  use_mirrored_serial();
  EXPECT_EXIT(unpack_kernel_payload(payload, output.data, 0x2a00000, halt_with_message),
              testing::ExitedWithCode(SIM_HALT_EXIT),
              "\r\n\r\nZSTD-compressed data is corrupt\r\n\r\n -- System halted");
}

TEST_F(extract_test, zstd_failures_go_to_the_callback) {
  built_image image;
  ASSERT_FALSE(image.file.empty());
  const std::vector<uint8_t> good(image.payload.data.begin(), image.payload.data.end());
  std::vector<uint8_t> small_content = kernel_payload_fixture::standard().unpacked();
  struct failure_case {
    const char* name;
    std::vector<uint8_t> payload;
    uint64_t unpacked_length;
    const char* message;
  };
  std::vector<failure_case> cases = {
      {"wrong magic", good, image.constants.unpacked_length, "Input is not in the ZSTD format (wrong magic bytes)"},
      {"damaged checksum", good, image.constants.unpacked_length, "ZSTD-compressed data is corrupt"},
      {"content beyond the capacity", good, image.constants.unpacked_length - 1, "ZSTD-compressed data is corrupt"},
      {"content shorter than unpacked_length", kernel_payload_bytes(small_content), small_content.size() + 4,
       "ZSTD-compressed data is corrupt"},
      {"truncated frame", std::vector<uint8_t>(good.begin(), good.begin() + 40), image.constants.unpacked_length,
       "ZSTD-compressed data is probably corrupt"},
  };
  cases[0].payload[0] ^= 0xff;
  cases[1].payload[good.size() - 6] ^= 0x10;
  output_buffer output(kernel_output_size(image.constants.unpacked_length, image.constants.kernel_total_size));
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded_messages.clear();
    kernel_payload payload{c.payload, c.unpacked_length, image.constants.kernel_total_size,
                           image.constants.kernel_bss_offset};
    EXPECT_EQ(unpack_kernel_payload(payload, output.data, 0x2a00000, record_message), UNPACK_FAILED);
    EXPECT_EQ(recorded_messages, std::vector<std::string>{c.message});
    EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 0u);
  }
}

TEST_F(extract_test, a_heap_too_small_for_the_context_is_reported) {
  std::vector<uint8_t> storage;
  kernel_payload payload = fixture_payload(kernel_payload_fixture::standard(), &storage);
  alignas(8) static uint8_t small_heap[4096];
  decompressor_state.bump_heap = {small_heap, small_heap + sizeof small_heap, nullptr, 0};
  output_buffer output(2 * MIB);
  EXPECT_EQ(unpack_kernel_payload(payload, output.data, KERNEL_PROPER_LINK_ADDRESS, record_message), UNPACK_FAILED);
  EXPECT_EQ(recorded_messages, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
}

TEST_F(extract_test, relocations_at_the_bounds) {
  // bss_offset 0x2000: a 32-bit word at exactly 0x2000 is still adjusted; the list may be empty.
  struct bound_case {
    const char* name;
    std::vector<uint32_t> words_32;
    std::vector<uint32_t> words_64;
  };
  const bound_case cases[] = {
      {"32-bit word exactly at the zero-initialised data", {kernel_payload_fixture::word_for(0x2000)}, {}},
      {"empty 32-bit list, 64-bit list still walked", {}, {kernel_payload_fixture::word_for(0x100)}},
      {"first byte", {kernel_payload_fixture::word_for(0)}, {kernel_payload_fixture::word_for(0x8)}},
  };
  const uint64_t delta = 0x2a00000 - KERNEL_PROPER_LINK_ADDRESS;
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_payload_fixture f = kernel_payload_fixture::standard();
    f.relocations_32 = c.words_32;
    f.relocations_64 = c.words_64;
    std::vector<uint8_t> storage;
    kernel_payload payload = fixture_payload(f, &storage);
    std::vector<uint8_t> unpacked = f.unpacked();
    output_buffer output(2 * MIB);
    ASSERT_EQ(unpack_kernel_payload(payload, output.data, 0x2a00000, record_message), 0x40u);
    for (uint32_t word : c.words_32) {
      uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) + KERNEL_RELOCATION_BIAS;
      // Beyond the moved segment the buffer keeps what decoding left there.
      uint32_t before;
      std::memcpy(&before, at < f.segments[0].bytes.size() ? f.segments[0].bytes.data() + at : unpacked.data() + at, 4);
      uint32_t after;
      std::memcpy(&after, output.data + at, 4);
      EXPECT_EQ(after, static_cast<uint32_t>(before + delta));
    }
    for (uint32_t word : c.words_64) {
      uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) + KERNEL_RELOCATION_BIAS;
      uint64_t before;
      std::memcpy(&before, f.segments[0].bytes.data() + at, 8);
      uint64_t after;
      std::memcpy(&after, output.data + at, 8);
      EXPECT_EQ(after, before + delta);
    }
  }
}

TEST_F(extract_test, the_link_address_reads_no_relocation_word) {
  kernel_payload_fixture f = kernel_payload_fixture::standard();
  f.relocations_32 = {kernel_payload_fixture::word_for(0x100000)};  // would halt if read
  std::vector<uint8_t> storage;
  kernel_payload payload = fixture_payload(f, &storage);
  output_buffer output(2 * MIB);
  EXPECT_EQ(unpack_kernel_payload(payload, output.data, KERNEL_PROPER_LINK_ADDRESS, record_message), 0x40u);
  EXPECT_EQ(std::memcmp(output.data, f.segments[0].bytes.data(), f.segments[0].bytes.size()), 0);
}

TEST_F(extract_test, segments_of_other_types_are_skipped_whatever_their_alignment) {
  kernel_payload_fixture f = kernel_payload_fixture::standard();
  kernel_payload_segment note;
  note.type = PT_NOTE;
  note.align = 4;
  note.file_offset = 0x3000;
  note.physical_address = 0x1100000;
  note.bytes.assign(16, 0x11);
  f.segments.push_back(note);
  std::vector<uint8_t> storage;
  kernel_payload payload = fixture_payload(f, &storage);
  output_buffer output(2 * MIB);
  EXPECT_EQ(unpack_kernel_payload(payload, output.data, KERNEL_PROPER_LINK_ADDRESS, record_message), 0x40u);
  EXPECT_EQ(output.data[0x100000], 0xa5);
}

struct halt_case {
  const char* name;
  void (*change_fixture)(kernel_payload_fixture* f);    // before the data is made, or null
  void (*change_data)(std::vector<uint8_t>* unpacked);  // after, or null
  const char* message;
};

void set_u64(std::vector<uint8_t>* data, size_t offset, uint64_t value) {
  std::memcpy(data->data() + offset, &value, 8);
}
constexpr size_t FIRST_PHDR = sizeof(elf64_header);

const halt_case HALT_CASES[] = {
    {"not an ELF file", nullptr, [](std::vector<uint8_t>* u) { (*u)[1] = 'X'; }, "Kernel is not a valid ELF file"},
    {"shorter than an ELF header", nullptr, [](std::vector<uint8_t>* u) { u->resize(40); },
     "Kernel is not a valid ELF file"},
    {"LOAD segment aligned to 4 KiB", [](kernel_payload_fixture* f) { f->segments[0].align = 0x1000; }, nullptr,
     "Alignment of LOAD segment isn't multiple of 2MB"},
    {"program headers beyond the data", nullptr, [](std::vector<uint8_t>* u) { set_u64(u, 0x20, u->size() - 8); },
     "ELF program headers outside of kernel"},
    {"segment source beyond the data", nullptr,
     [](std::vector<uint8_t>* u) { set_u64(u, FIRST_PHDR + offsetof(elf64_program_header, p_offset), u->size()); },
     "LOAD segment outside of kernel"},
    {"segment destination beyond the buffer",
     [](kernel_payload_fixture* f) { f->segments[0].physical_address = 0x1000000 + 0x1ff000; }, nullptr,
     "LOAD segment outside of kernel"},
    {"segment below the link address", [](kernel_payload_fixture* f) { f->segments[0].physical_address = 0xe00000; },
     nullptr, "LOAD segment outside of kernel"},
    {"entry point outside the kernel", [](kernel_payload_fixture* f) { f->entry = 0x400000; }, nullptr,
     "Kernel entry point outside of kernel"},
    {"32-bit word 4 bytes above the zero-initialised data",
     [](kernel_payload_fixture* f) { f->relocations_32 = {kernel_payload_fixture::word_for(0x2004)}; }, nullptr,
     "32-bit relocation outside of kernel!"},
    {"32-bit word below the kernel", [](kernel_payload_fixture* f) { f->relocations_32 = {0x80000000u}; }, nullptr,
     "32-bit relocation outside of kernel!"},
    {"64-bit word above the zero-initialised data",
     [](kernel_payload_fixture* f) { f->relocations_64 = {kernel_payload_fixture::word_for(0x2001)}; }, nullptr,
     "64-bit relocation outside of kernel!"},
};

TEST_F(extract_test, malformed_kernels_halt_with_a_message) {
  for (const halt_case& c : HALT_CASES) {
    SCOPED_TRACE(c.name);
    kernel_payload_fixture f = kernel_payload_fixture::standard();
    if (c.change_fixture != nullptr)
      c.change_fixture(&f);
    std::vector<uint8_t> unpacked = f.unpacked();
    if (c.change_data != nullptr)
      c.change_data(&unpacked);
    std::vector<uint8_t> storage = kernel_payload_bytes(unpacked);
    kernel_payload payload{storage, unpacked.size(), 0x3000, 0x2000};
    output_buffer output(2 * MIB);
    use_mirrored_serial();
    EXPECT_EXIT(unpack_kernel_payload(payload, output.data, 0x2a00000, record_message),
                testing::ExitedWithCode(SIM_HALT_EXIT), std::string("\r\n\r\n") + c.message);
  }
}

TEST_F(extract_test, bump_heap_hands_out_aligned_blocks_and_rewinds) {
  alignas(8) static uint8_t area[64];
  decompressor_state.bump_heap = {area, area + sizeof area, nullptr, 0};
  void* empty = bump_heap_alloc(0);
  EXPECT_EQ(empty, area);
  EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 1u);
  EXPECT_EQ(bump_heap_alloc(-1), nullptr);
  void* odd = bump_heap_alloc(3);
  void* next = bump_heap_alloc(8);
  EXPECT_EQ(odd, area);
  EXPECT_EQ(next, area + 8);
  // A block ending exactly at the end is refused, and every later request with it.
  EXPECT_EQ(bump_heap_alloc(48), nullptr);
  EXPECT_EQ(bump_heap_alloc(1), nullptr);
  EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 3u);
  bump_heap_free(empty);
  bump_heap_free(odd);
  bump_heap_free(next);
  EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 0u);
  EXPECT_EQ(bump_heap_alloc(47), area);
}

}  // namespace
