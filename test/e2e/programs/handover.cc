// Test program: a loader of the handover road. Started with load options (the kernel's command
// line), it reads the kernel image \EFI\corvane\kernel.img and, when present, \initrd.img from
// its own volume, builds a boot parameter page from the image's setup header and calls the
// image's 64-bit handover entry with (image handle, system table, page) in the System V
// convention. The kernel proper then reports; this program only says what it built:
//
//   HANDOVER: kernel=0x<16 hex> pages=0x<16 hex>
//   HANDOVER: initrd=0x<16 hex> size=0x<16 hex>        (only with an initrd file)
//   HANDOVER: cmdline=0x<16 hex> length=0x<16 hex>
//   HANDOVER: page=0x<16 hex> entry=0x<16 hex>
//   HANDOVER: refused=<reason>                          (a header this loader does not enter)
//   HANDOVER: returned                                  (the entry came back)
//
// and returns EFI_LOAD_ERROR when nothing booted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/boot-params.h"
#include "platform/efi/boot-services.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "test/e2e/programs/program-util.h"

extern const char PROGRAM_TAG[] = "HANDOVER";

namespace {

constexpr char16_t KERNEL_PATH[] = u"\\EFI\\corvane\\kernel.img";
constexpr char16_t INITRD_PATH[] = u"\\initrd.img";
constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t BELOW_4G = 0xffffffff;
constexpr uint64_t CMDLINE_PTR_MAX = 0xa0000;
// The header bytes a loader copies at most: 0x1f1 up to 0x267.
constexpr size_t HEADER_COPY_MAX = 0x77;
constexpr uint32_t HANDOVER_64_FROM_32 = 0x200;

using handover_entry = __attribute__((sysv_abi)) void (*)(efi_handle, efi_system_table*, boot_param_page*);

uint32_t little32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The memory the image occupies when it runs: the handover entry clears its zero-initialised
// data up to the end of the image, which lies past the file's bytes.
uint64_t image_room(const uint8_t* image, uint64_t size) {
  if (size < 0x40)
    return size;
  uint32_t pe_offset = little32(image + 0x3c);
  // SizeOfImage: 56 bytes into the optional header, after the 4-byte signature and 20-byte file header.
  if (pe_offset > size || size - pe_offset < 24 + 60)
    return size;
  uint64_t size_of_image = little32(image + pe_offset + 24 + 56);
  return size_of_image > size ? size_of_image : size;
}

bool refuse(std::string_view reason) {
  put("HANDOVER: refused=");
  put(reason);
  end_line();
  return false;
}

bool boot(efi_handle self) {
  efi_loaded_image_protocol* own = nullptr;
  efi_status s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&own));
  if (s != EFI_SUCCESS)
    return report_error("own-loaded-image", s);
  efi_simple_file_system_protocol* fs = nullptr;
  s = BS->HandleProtocol(own->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  if (s != EFI_SUCCESS)
    return report_error("file-system", s);
  efi_file_protocol* root = nullptr;
  s = fs->OpenVolume(fs, &root);
  if (s != EFI_SUCCESS)
    return report_error("open-volume", s);

  uint8_t* kernel = nullptr;
  uint64_t kernel_size = 0;
  uint64_t kernel_pages = 0;
  s = read_file_below_4g(root, KERNEL_PATH, EfiLoaderCode, &kernel, &kernel_size, &kernel_pages);
  if (s != EFI_SUCCESS) {
    root->Close(root);
    return report_error("read-kernel", s);
  }
  uint64_t room_pages = pages_for(image_room(kernel, kernel_size));
  if (room_pages > kernel_pages) {
    // Pages large enough for the running image, not only for its file.
    uint8_t* larger = nullptr;
    s = allocate_zeroed_pages(AllocateMaxAddress, EfiLoaderCode, room_pages, BELOW_4G, &larger);
    if (s != EFI_SUCCESS) {
      root->Close(root);
      return report_error("allocate-kernel", s);
    }
    memcpy(larger, kernel, kernel_size);
    BS->FreePages(reinterpret_cast<efi_physical_address>(kernel), kernel_pages);
    kernel = larger;
    kernel_pages = room_pages;
  }
  record_pair("kernel", reinterpret_cast<uint64_t>(kernel), "pages", kernel_pages);

  uint8_t* initrd = nullptr;
  uint64_t initrd_size = 0;
  uint64_t initrd_pages = 0;
  s = read_file_below_4g(root, INITRD_PATH, EfiLoaderData, &initrd, &initrd_size, &initrd_pages);
  root->Close(root);
  if (s == EFI_NOT_FOUND) {
    initrd = nullptr;
    initrd_size = 0;
  } else if (s != EFI_SUCCESS) {
    return report_error("read-initrd", s);
  } else {
    record_pair("initrd", reinterpret_cast<uint64_t>(initrd), "size", initrd_size);
  }

  if (kernel_size < PAGE_SIZE)
    return refuse("short");
  kernel_setup_header header;
  memcpy(&header, kernel + KERNEL_IMAGE_SETUP_HEADER_OFFSET, sizeof header);
  if (header.header_magic != SETUP_HEADER_MAGIC || header.boot_signature != SETUP_BOOT_SIGNATURE)
    return refuse("unsupported");
  if (header.protocol_version < SETUP_PROTOCOL_HANDOVER_MIN)
    return refuse("too-old");
  if (header.relocatable == 0)
    return refuse("not-relocatable");
  if (header.protocol_version > SETUP_PROTOCOL_HANDOVER_MIN &&
      (header.extended_load_flags & EXTENDED_LOAD_FLAG_HANDOVER_64) == 0)
    return refuse("no-handover");
  bool can_4g = header.protocol_version > SETUP_PROTOCOL_HANDOVER_MIN &&
                (header.extended_load_flags & EXTENDED_LOAD_FLAG_ABOVE_4G) != 0;
  efi_allocate_type low_type = can_4g ? AllocateAnyPages : AllocateMaxAddress;

  uint8_t* page_bytes = nullptr;
  s = allocate_zeroed_pages(low_type, EfiLoaderData, 1, BELOW_4G, &page_bytes);
  if (s != EFI_SUCCESS)
    return report_error("allocate-page", s);
  auto* page = reinterpret_cast<boot_param_page*>(page_bytes);
  size_t header_bytes = size_t{kernel[0x201]} + 0x11;
  if (header_bytes > HEADER_COPY_MAX)
    header_bytes = HEADER_COPY_MAX;
  memcpy(page_bytes + KERNEL_IMAGE_SETUP_HEADER_OFFSET, kernel + KERNEL_IMAGE_SETUP_HEADER_OFFSET, header_bytes);
  page->setup_header.loader_type = LOADER_TYPE_BOOT_STUB;
  if (page->setup_header.setup_sector_count == 0)
    page->setup_header.setup_sector_count = SETUP_SECTOR_COUNT_IF_ZERO;

  // The command line: our own load options, each unit from 0x7f up as a blank.
  const auto* options = static_cast<const char16_t*>(own->LoadOptions);
  size_t units = options ? own->LoadOptionsSize / sizeof(char16_t) : 0;
  size_t length = 0;
  while (length < units && options[length] != 0)
    length++;
  if (length > page->setup_header.cmdline_size_limit)
    length = page->setup_header.cmdline_size_limit;
  uint8_t* cmdline = nullptr;
  s = allocate_zeroed_pages(low_type, EfiLoaderData, pages_for(length + 1), CMDLINE_PTR_MAX, &cmdline);
  if (s != EFI_SUCCESS)
    return report_error("allocate-cmdline", s);
  for (size_t i = 0; i < length; i++)
    cmdline[i] = options[i] < 0x7f ? static_cast<uint8_t>(options[i]) : ' ';
  cmdline[length] = 0;
  auto cmdline_address = reinterpret_cast<uint64_t>(cmdline);
  if (!can_4g && cmdline_address > CMDLINE_PTR_MAX)
    return refuse("cmdline-too-high");
  page->setup_header.cmdline_address = static_cast<uint32_t>(cmdline_address);
  page->cmdline_address_high = static_cast<uint32_t>(cmdline_address >> 32);
  record_pair("cmdline", cmdline_address, "length", length);

  auto initrd_address = reinterpret_cast<uint64_t>(initrd);
  page->setup_header.initrd_address = static_cast<uint32_t>(initrd_address);
  page->initrd_address_high = static_cast<uint32_t>(initrd_address >> 32);
  page->setup_header.initrd_size = static_cast<uint32_t>(initrd_size);
  page->initrd_size_high = static_cast<uint32_t>(initrd_size >> 32);

  uint64_t entry =
      reinterpret_cast<uint64_t>(kernel) + (uint64_t{page->setup_header.setup_sector_count} + 1) * SETUP_SECTOR_SIZE;
  page->setup_header.protected_entry_address = static_cast<uint32_t>(entry);
  uint64_t handover = entry + page->setup_header.handover_entry_offset + HANDOVER_64_FROM_32;
  record_pair("page", reinterpret_cast<uint64_t>(page), "entry", handover);

  reinterpret_cast<handover_entry>(handover)(self, ST, page);
  put("HANDOVER: returned");
  end_line();
  return false;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  // Records start on a line of their own, whatever the firmware printed last.
  end_line();
  boot(image);
  // Only a kernel that did not take over comes back here.
  return EFI_LOAD_ERROR;
}
