// Kernel extraction: one-shot zstd decoding into the final buffer, ELF segment placement in place,
// and the two relocation lists the build appends to the kernel proper. Everything read from the
// decoded data is checked against the buffer before it is used.

#include "kernel/decompressor/extract.h"

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/string-lib.h"
#include "platform/elf.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

namespace {

// In the image's zero-initialised data; 8-byte aligned like every block handed out.
alignas(8) uint8_t bump_heap_area[BUMP_HEAP_SIZE];

constexpr uint32_t ELF_MAGIC_LE = 0x464c457f;  // 0x7f 'E' 'L' 'F' read little-endian
constexpr uint64_t LOW_21_BITS = KERNEL_PROPER_ALIGNMENT - 1;

constexpr char OUT_OF_MEMORY_DCTX[] = "Out of memory while allocating zstd_dctx";
constexpr char CORRUPT_DATA[] = "ZSTD-compressed data is corrupt";

template <typename T>
T load(const uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(uint8_t* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Moves every PT_LOAD segment to its link-time place in output. The table was copied aside
// because the moves may overwrite it.
void place_segments(uint8_t* output, uint64_t unpacked_length, uint64_t output_size, const elf64_program_header* phdrs,
                    uint16_t count) {
  for (uint16_t i = 0; i < count; i++) {
    const elf64_program_header& ph = phdrs[i];
    if (ph.p_type != PT_LOAD)
      continue;
    if ((ph.p_align & LOW_21_BITS) != 0)
      halt_with_message("Alignment of LOAD segment isn't multiple of 2MB");
    // Source within the decoded bytes, destination within the buffer: a corrupt header must
    // not turn the move into a copy of stale memory or a write past the end.
    bool source_ok = ph.p_offset <= unpacked_length && ph.p_filesz <= unpacked_length - ph.p_offset;
    uint64_t destination = ph.p_paddr - KERNEL_PROPER_LINK_ADDRESS;
    bool destination_ok = ph.p_paddr >= KERNEL_PROPER_LINK_ADDRESS && destination <= output_size &&
                          ph.p_filesz <= output_size - destination;
    if (!source_ok || !destination_ok)
      halt_with_message("LOAD segment outside of kernel");
    boot_memmove(output + destination, output + ph.p_offset, ph.p_filesz);
  }
}

// Walks one list downwards from *cursor (an offset into output) to its zero word, adding delta to
// each word of the given width. Leaves *cursor 4 bytes below the zero word.
template <typename Word>
void apply_relocation_list(uint8_t* output, int64_t* cursor, uint64_t bss_offset, uint64_t output_size, uint64_t delta,
                           const char* outside_message) {
  for (;;) {
    if (*cursor < 0)
      halt_with_message("Relocation list is not terminated");
    int32_t word = load<int32_t>(output + *cursor);
    *cursor -= 4;
    if (word == 0)
      return;
    // Sign extension restores the top-2-GiB address; the bias turns it into an offset.
    uint64_t location = static_cast<uint64_t>(static_cast<int64_t>(word)) + KERNEL_RELOCATION_BIAS;
    // A location exactly at bss_offset is still adjusted; the whole word must lie in the buffer.
    if (location > bss_offset || location > output_size || sizeof(Word) > output_size - location)
      halt_with_message(outside_message);
    uint8_t* p = output + location;
    store<Word>(p, static_cast<Word>(load<Word>(p) + static_cast<Word>(delta)));
  }
}

}  // namespace

void bump_heap_setup() {
  decompressor_state.bump_heap.start = bump_heap_area;
  decompressor_state.bump_heap.end = bump_heap_area + BUMP_HEAP_SIZE;
}

void* bump_heap_alloc(int32_t size) {
  if (size < 0)
    return nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(decompressor_state.bump_heap.next ? decompressor_state.bump_heap.next
                                                                              : decompressor_state.bump_heap.start);
  p = (p + 7) & ~uintptr_t{7};
  // Stored before the check: after a refusal every request fails until the heap rewinds.
  decompressor_state.bump_heap.next = reinterpret_cast<uint8_t*>(p + static_cast<uint32_t>(size));
  if (decompressor_state.bump_heap.end != nullptr &&
      decompressor_state.bump_heap.next >= decompressor_state.bump_heap.end)
    return nullptr;
  decompressor_state.bump_heap.live_blocks++;
  return reinterpret_cast<void*>(p);
}

void bump_heap_free(void*) {
  decompressor_state.bump_heap.live_blocks--;
  if (decompressor_state.bump_heap.live_blocks == 0)
    decompressor_state.bump_heap.next = decompressor_state.bump_heap.start;
}

int report_zstd_failure(size_t result, extract_error_callback error) {
  // The error code is the negated result, taken from its low 32 bits.
  uint32_t code = static_cast<uint32_t>(-static_cast<uint32_t>(result));
  const char* message = "ZSTD-compressed data is probably corrupt";
  switch (code) {
  case ZSTD_error_memory_allocation:
    message = "ZSTD decompressor ran out of memory";
    break;
  case ZSTD_error_prefix_unknown:
    message = "Input is not in the ZSTD format (wrong magic bytes)";
    break;
  case ZSTD_error_dstSize_tooSmall:
  case ZSTD_error_corruption_detected:
  case ZSTD_error_checksum_wrong:
    message = CORRUPT_DATA;
    break;
  default:
    break;
  }
  error(message);
  return -1;
}

uint64_t unpack_kernel_payload(const kernel_payload& payload, uint8_t* output, uint64_t virtual_address,
                               extract_error_callback error) {
  if (decompressor_state.bump_heap.start == nullptr)
    bump_heap_setup();

  // The capacity is exactly the length the build recorded, so the decoder can never write past
  // the data the rest of this routine reads.
  uint64_t capacity = payload.unpacked_length;
  uint64_t output_size = kernel_output_size(payload.unpacked_length, payload.kernel_total_size);

  size_t workspace_size = ZSTD_estimateDCtxSize();
  void* workspace = workspace_size <= static_cast<size_t>(INT32_MAX)
                        ? bump_heap_alloc(static_cast<int32_t>(workspace_size))
                        : nullptr;
  if (workspace == nullptr) {
    error(OUT_OF_MEMORY_DCTX);
    return UNPACK_FAILED;
  }
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace, workspace_size);
  if (dctx == nullptr) {
    bump_heap_free(workspace);
    error(OUT_OF_MEMORY_DCTX);
    return UNPACK_FAILED;
  }
  // Sizing the frame first keeps the trailing length word away from the decoder.
  size_t frame_length = ZSTD_findFrameCompressedSize(payload.data.data(), payload.data.size());
  if (ZSTD_isError(frame_length)) {
    bump_heap_free(workspace);
    report_zstd_failure(frame_length, error);
    return UNPACK_FAILED;
  }
  size_t decoded = ZSTD_decompressDCtx(dctx, output, capacity, payload.data.data(), frame_length);
  bump_heap_free(workspace);
  if (ZSTD_isError(decoded)) {
    report_zstd_failure(decoded, error);
    return UNPACK_FAILED;
  }
  // Fewer bytes than recorded would leave stale memory where the ELF and the lists are read.
  if (decoded != payload.unpacked_length) {
    error(CORRUPT_DATA);
    return UNPACK_FAILED;
  }

  if (payload.unpacked_length < sizeof(elf64_header))
    halt_with_message("Kernel is not a valid ELF file");
  elf64_header header;
  boot_memcpy(&header, output, sizeof header);
  if (load<uint32_t>(header.e_ident) != ELF_MAGIC_LE)
    halt_with_message("Kernel is not a valid ELF file");

  uint64_t table_size = uint64_t{header.e_phnum} * sizeof(elf64_program_header);
  if (header.e_phoff > payload.unpacked_length || table_size > payload.unpacked_length - header.e_phoff)
    halt_with_message("ELF program headers outside of kernel");
  void* phdrs = bump_heap_alloc(static_cast<int32_t>(table_size));
  if (phdrs == nullptr)
    halt_with_message("Failed to allocate space for phdrs");
  boot_memcpy(phdrs, output + header.e_phoff, table_size);
  place_segments(output, payload.unpacked_length, output_size, static_cast<const elf64_program_header*>(phdrs),
                 header.e_phnum);
  bump_heap_free(phdrs);

  uint64_t entry_offset = header.e_entry - KERNEL_PROPER_LINK_ADDRESS;
  if (header.e_entry < KERNEL_PROPER_LINK_ADDRESS || entry_offset >= output_size)
    halt_with_message("Kernel entry point outside of kernel");

  uint64_t delta = virtual_address - KERNEL_PROPER_LINK_ADDRESS;
  if (delta == 0)
    return entry_offset;

  // The 32-bit list comes last in the data and is read first, from the end downwards.
  int64_t cursor = static_cast<int64_t>(payload.unpacked_length) - 4;
  apply_relocation_list<uint32_t>(output, &cursor, payload.kernel_bss_offset, output_size, delta,
                                  "32-bit relocation outside of kernel!\n");
  apply_relocation_list<uint64_t>(output, &cursor, payload.kernel_bss_offset, output_size, delta,
                                  "64-bit relocation outside of kernel!\n");
  return entry_offset;
}
