// The kernel launch through the 64-bit handover entry. The kernel image is outside input: the
// header is checked, and the entry is placed inside the kernel's pages, before anything is
// allocated or called.

#include "src/boot/kivar-x86.h"

#include "platform/arith.h"
#include "platform/boot-params.h"
#include "platform/efi/system-table.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/exit-guard.h"
#include "src/boot/initrd.h"
#include "src/boot/pe-loader.h"
#include "src/boot/util.h"

namespace {

// The kernel's handover entry follows the kernel's own convention, not the firmware's.
using handover_entry = void(__attribute__((sysv_abi)) *)(efi_handle image, efi_system_table* system_table,
                                                         boot_param_page* page);

constexpr uint64_t BELOW_4G = 0xFFFFFFFF;
constexpr uint64_t CMDLINE_PTR_MAX = 0xA0000;
constexpr size_t HEADER_COPY_MAX = 0x77;  // 0x1f1 up to 0x267: later fields are never copied
constexpr size_t KERNEL_MIN_SIZE = 4096;

bool reaches_4g(const void* base, size_t length) {
  return reinterpret_cast<uintptr_t>(base) + uint64_t{length} > BELOW_4G;
}

// The setup header as the page will hold it: the bytes the header's own jump declares, the
// rest zero, a sector count of 0 read as 4.
kernel_setup_header page_header_of(const uint8_t* kernel) {
  const size_t declared = size_t{kernel[0x201]} + 0x11;
  const size_t length = declared < HEADER_COPY_MAX ? declared : HEADER_COPY_MAX;
  kernel_setup_header header{};
  __builtin_memcpy(&header, kernel + KERNEL_IMAGE_SETUP_HEADER_OFFSET, length);
  header.loader_type = LOADER_TYPE_BOOT_STUB;
  if (header.setup_sector_count == 0)
    header.setup_sector_count = SETUP_SECTOR_COUNT_IF_ZERO;
  return header;
}

uint64_t protected_start_of(const kernel_setup_header& header) {
  return (uint64_t{header.setup_sector_count} + 1) * SETUP_SECTOR_SIZE;
}

uint64_t handover_offset_of(const kernel_setup_header& header) {
  return protected_start_of(header) + header.handover_entry_offset + KERNEL_IMAGE_HANDOVER64_OFFSET;
}

pages_owner pages_new(efi_allocate_type type, efi_memory_type memory_type, uint64_t n_pages, uint64_t max_address) {
  const page_range r = xmalloc_pages(type, memory_type, static_cast<size_t>(n_pages), max_address);
  return pages_owner{r.addr, pages_free{r.n_pages}};
}

uint8_t* bytes_at(const pages_owner& pages) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pages.get()));
}

}  // namespace

efi_status kivar_exec_efi_handover(efi_handle parent_image, const char16_t* cmdline, iovec kernel, iovec initrd) {
  stub_assert(iovec_is_set(kernel));
  stub_assert(iovec_is_valid(initrd));

  if (kernel.iov_len < KERNEL_MIN_SIZE)
    return EFI_LOAD_ERROR;
  const auto* file = static_cast<const uint8_t*>(kernel.iov_base);
  const auto image_header = read_at<kernel_setup_header>(file, KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  if (image_header.header_magic != SETUP_HEADER_MAGIC || image_header.boot_signature != SETUP_BOOT_SIGNATURE)
    return log_error(EFI_UNSUPPORTED, "Unsupported kernel image.");
  if (image_header.protocol_version < SETUP_PROTOCOL_HANDOVER_MIN)
    return log_error(EFI_UNSUPPORTED, "Kernel too old.");
  if (image_header.relocatable == 0)
    return log_error(EFI_UNSUPPORTED, "Kernel is not relocatable.");
  const bool flags_valid = image_header.protocol_version > SETUP_PROTOCOL_HANDOVER_MIN;
  if (flags_valid && !(image_header.extended_load_flags & EXTENDED_LOAD_FLAG_HANDOVER_64))
    return log_error(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
  const bool can_4g = flags_valid && (image_header.extended_load_flags & EXTENDED_LOAD_FLAG_ABOVE_4G);

  // The kernel runs in memory as large as its image says it is, not only as large as its file:
  // its zero-initialised data lies past the file bytes.
  const uint64_t size_of_image = pe_kernel_size_of_image({file, kernel.iov_len});
  const uint64_t extent = size_of_image > kernel.iov_len ? size_of_image : kernel.iov_len;
  kernel_setup_header header = page_header_of(file);
  if (handover_offset_of(header) >= extent)
    return log_error(EFI_LOAD_ERROR, "Kernel handover entry at 0x%llx lies outside the image of 0x%llx bytes.",
                     static_cast<unsigned long long>(handover_offset_of(header)),
                     static_cast<unsigned long long>(extent));

  // Below 4 GiB, as a kernel entered from 32-bit fields of the page must be; zero past the file.
  const uint64_t kernel_pages_n = pages_for_bytes(extent);
  pages_owner kernel_copy = pages_new(AllocateMaxAddress, EfiLoaderCode, kernel_pages_n, BELOW_4G);
  memcpy_internal(bytes_at(kernel_copy), file, kernel.iov_len);
  memset_internal(bytes_at(kernel_copy) + kernel.iov_len, 0,
                  static_cast<size_t>(kernel_pages_n * EFI_PAGE_SIZE - kernel.iov_len));

  pages_owner initrd_copy;
  if (!can_4g && iovec_is_set(initrd) && reaches_4g(initrd.iov_base, initrd.iov_len)) {
    initrd_copy = pages_new(AllocateMaxAddress, EfiLoaderData, pages_for_bytes(initrd.iov_len), BELOW_4G);
    memcpy_internal(bytes_at(initrd_copy), initrd.iov_base, initrd.iov_len);
    initrd.iov_base = bytes_at(initrd_copy);
  }

  pages_owner page_pages = pages_new(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G);
  auto* page = reinterpret_cast<boot_param_page*>(bytes_at(page_pages));
  memset_internal(page, 0, sizeof(*page));

  pages_owner cmdline_pages;
  if (cmdline) {
    const size_t units = strlen16(cmdline);
    const size_t length = units < image_header.cmdline_size_limit ? units : image_header.cmdline_size_limit;
    cmdline_pages = pages_new(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                              pages_for_bytes(uint64_t{length} + 1), CMDLINE_PTR_MAX);
    uint8_t* text = bytes_at(cmdline_pages);
    for (size_t i = 0; i < length; i++)
      text[i] = cmdline[i] < 0x7F ? static_cast<uint8_t>(cmdline[i]) : uint8_t{' '};
    text[length] = 0;
    stub_assert(can_4g || cmdline_pages.get() <= CMDLINE_PTR_MAX);
    header.cmdline_address = static_cast<uint32_t>(cmdline_pages.get());
    page->cmdline_address_high = static_cast<uint32_t>(cmdline_pages.get() >> 32);
  }

  const auto initrd_address = reinterpret_cast<uintptr_t>(initrd.iov_base);
  header.initrd_address = static_cast<uint32_t>(initrd_address);
  page->initrd_address_high = static_cast<uint32_t>(initrd_address >> 32);
  header.initrd_size = static_cast<uint32_t>(initrd.iov_len);
  page->initrd_size_high = static_cast<uint32_t>(uint64_t{initrd.iov_len} >> 32);

  const uint64_t entry = kernel_copy.get() + protected_start_of(header);
  header.protected_entry_address = static_cast<uint32_t>(entry);
  page->setup_header = header;

  // A boot loader's registration went into the joined initrd already; the kernel, finding it
  // on the path, would take it instead of the whole initrd in the page.
  efi_status s = initrd_detach_previous();
  if (s != EFI_SUCCESS)
    log_warning(s, "Cannot detach the boot loader's initrd registration, the kernel may not get the whole initrd: %m");

  message_pause();
  const auto handover = reinterpret_cast<handover_entry>(
      static_cast<uintptr_t>(entry + page->setup_header.handover_entry_offset + KERNEL_IMAGE_HANDOVER64_OFFSET));
  // The kernel runs with the stub's handle: an Exit of it must still wipe what the stub holds.
  exit_guard_arm(parent_image, nullptr, nullptr, nullptr);
  handover(parent_image, ST, page);
  exit_guard_disarm();
  // Returned: the pages go back in the order cmdline, page, initrd copy, kernel copy.
  cmdline_pages.reset();
  page_pages.reset();
  initrd_copy.reset();
  kernel_copy.reset();
  return EFI_LOAD_ERROR;
}
