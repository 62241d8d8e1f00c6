// Extraction of the kernel proper on arbitrary input. The first byte chooses what the rest is:
// even, the payload itself (frame and length word) for the zstd side; odd, the decoded data,
// wrapped here in a valid frame so that the ELF placement and the relocation walks see
// arbitrary bytes. Two more bytes set the zero-initialised data's offset and the kernel's size.
// A halt returns here through longjmp: extraction halts on malformed kernels by design.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/extract.h"
#include "test/unit/builders/kernel-payload-builder.h"

namespace {

std::jmp_buf halted;
bool failure_reported = false;

void record_failure(const char*) {
  failure_reported = true;
}

}  // namespace

// What the console supplies elsewhere: the overlap report of the string library and the halt.
void report_overlapping_copy(const char*) {}
void halt_with_message(const char*) {
  std::longjmp(halted, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  bool wrap = (data[0] & 1) != 0;
  uint64_t bss_offset = uint64_t{data[1]} * 0x100;
  uint64_t total_size = bss_offset + uint64_t{data[2]} * 0x1000;
  std::vector<uint8_t> input(data + 3, data + size);
  std::vector<uint8_t> payload = wrap ? kernel_payload_bytes(input) : input;
  uint64_t unpacked_length = wrap ? input.size() : bss_offset + 0x1000;

  uint64_t output_size = kernel_output_size(unpacked_length, total_size);
  auto* output = static_cast<uint8_t*>(std::aligned_alloc(0x200000, output_size));
  if (output == nullptr)
    return 0;
  decompressor_state.bump_heap = {};
  failure_reported = false;
  kernel_payload p{payload, unpacked_length, total_size, bss_offset};
  if (setjmp(halted) == 0) {
    uint64_t entry = unpack_kernel_payload(p, output, 0x2a00000, record_failure);
    // Either a reported failure, or an entry inside the buffer with the heap empty again.
    if (entry == UNPACK_FAILED ? !failure_reported
                               : (entry >= output_size || decompressor_state.bump_heap.live_blocks != 0))
      __builtin_trap();
  }
  std::free(output);
  return 0;
}
