// The image's own payload, as the build placed it, handed to extraction.

#include "kernel/decompressor/payload.h"

kernel_payload kernel_payload_from_image() {
  return kernel_payload{
      .data = {kernel_payload_start, static_cast<size_t>(kernel_payload_end - kernel_payload_start)},
      .unpacked_length = kernel_proper.unpacked_length,
      .kernel_total_size = kernel_proper.kernel_total_size,
      .kernel_bss_offset = kernel_proper.kernel_bss_offset,
  };
}

uint64_t unpack_kernel(uint8_t* output, uint64_t virtual_address, extract_error_callback error) {
  return unpack_kernel_payload(kernel_payload_from_image(), output, virtual_address, error);
}
