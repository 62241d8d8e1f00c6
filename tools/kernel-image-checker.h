// Checks a built kernel image file against every invariant of its layout: the PE header and the
// five sections, the setup header and its values, ".compat", the info block, and the payload
// (its frame, checksum, length word, constants and relocation lists), plus the header tests the
// boot stub's loaders make before they start the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct kernel_image_check_options {
  // Until the EFI entries and the decompressor's start-up exist, their offsets in the image are
  // 0; this turns that from a note into a failure.
  bool require_entries = false;
};

struct kernel_image_report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  bool ok() const { return failures.empty(); }
};

kernel_image_report kernel_image_check(std::span<const uint8_t> image, const kernel_image_check_options& options);

// The boot stub's header inspection of a kernel image (`pe_kernel_info`), run on a file buffer.
enum class pe_kernel_verdict { usable, unsupported, bad };
struct pe_kernel_result {
  pe_kernel_verdict verdict = pe_kernel_verdict::bad;
  uint32_t entry_point = 0;         // native entry; 0 when the compatibility entry is used
  uint32_t compat_entry_point = 0;  // 0 when the native entry is used
  uint64_t size_in_memory = 0;
  uint64_t section_alignment = 0;
  std::string reason;  // why it is not usable
};
pe_kernel_result kernel_image_pe_kernel_info(std::span<const uint8_t> image);
