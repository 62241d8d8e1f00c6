// Test program: a loader of the decompressor road's 64-bit entry. Started with load options (the
// kernel's command line), it reads the kernel image \EFI\corvane\kernel.img and, when present,
// \initrd.img from its own volume, places the image's protected-mode part at the lowest free
// 2 MiB-aligned address from 16 MiB on that holds the image's unpacked footprint, builds a boot parameter
// page (header, command line, initrd, the final EFI memory map and system table, and the e820
// table made from that map), leaves boot services, switches to its own identity map of the
// first 4 GiB and jumps to the 64-bit entry with the page in RSI. It says what it built:
//
//   LONGMODE: image=0x<16 hex> region-end=0x<16 hex>
//   LONGMODE: initrd=0x<16 hex> size=0x<16 hex>           (only with an initrd file)
//   LONGMODE: page=0x<16 hex> map-size=0x<16 hex>
//   LONGMODE: acpi20=0x<16 hex> acpi10=0x<16 hex>          (the firmware's ACPI tables, 0 if none)
//   LONGMODE: refused=<reason>                             (an image this loader cannot enter)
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

extern const char PROGRAM_TAG[] = "LONGMODE";

namespace {

constexpr char16_t KERNEL_PATH[] = u"\\EFI\\corvane\\kernel.img";
constexpr char16_t INITRD_PATH[] = u"\\initrd.img";
constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t BELOW_4G = 0xffffffff;
constexpr uint64_t LOWEST_BASE = 0x1000000;
constexpr uint64_t LARGE_PAGE = 0x200000;
// The identity map: a top-level table, one table of four entries, four tables of 2 MiB pages.
constexpr uint64_t MAP_PAGES = 6;
constexpr uint64_t MAP_TABLE_FLAGS = 0x3;   // present, writable
constexpr uint64_t MAP_LARGE_FLAGS = 0x83;  // present, writable, large
constexpr uint64_t MEMORY_MAP_ROOM = 64 * PAGE_SIZE;
constexpr int EXIT_ATTEMPTS = 4;

bool refuse(std::string_view reason) {
  put("LONGMODE: refused=");
  put(reason);
  end_line();
  return false;
}

// The e820 type of an EFI memory type: what the kernel proper may use, what it must keep.
uint32_t e820_type(uint32_t efi_type) {
  switch (efi_type) {
  case EfiLoaderCode:
  case EfiLoaderData:
  case EfiBootServicesCode:
  case EfiBootServicesData:
  case EfiConventionalMemory:
    return 1;
  case EfiACPIReclaimMemory:
    return 3;
  case EfiACPIMemoryNVS:
    return 4;
  case EfiUnusableMemory:
    return 5;
  default:
    return 2;
  }
}

void fill_e820(boot_param_page* page, const uint8_t* map, uint64_t map_size, uint64_t descriptor_size) {
  uint8_t count = 0;
  for (uint64_t at = 0; at + descriptor_size <= map_size && count < BOOT_PARAM_E820_MAX; at += descriptor_size) {
    efi_memory_descriptor d;
    memcpy(&d, map + at, sizeof d);
    uint32_t type = e820_type(d.Type);
    uint64_t size = d.NumberOfPages * PAGE_SIZE;
    e820_entry* last = count ? &page->memory_ranges[count - 1] : nullptr;
    if (last && last->type == type && last->address + last->size == d.PhysicalStart) {
      last->size += size;
      continue;
    }
    page->memory_ranges[count++] = {d.PhysicalStart, size, type};
  }
  page->memory_range_count = count;
}

[[noreturn]] void enter(uint64_t cr3, uint64_t entry, boot_param_page* page) {
  asm volatile(
      "cli\n\t"
      "movq %0, %%cr3\n\t"
      "movq %2, %%rsi\n\t"
      "jmp *%1"
      :
      : "r"(cr3), "r"(entry), "r"(page)
      : "rsi", "memory");
  __builtin_unreachable();
}

// The table the firmware lists under guid, 0 when it lists none.
uint64_t configuration_table(const efi_guid& guid) {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++) {
    const efi_guid& g = ST->ConfigurationTable[i].VendorGuid;
    bool same = g.data1 == guid.data1 && g.data2 == guid.data2 && g.data3 == guid.data3;
    for (int b = 0; b < 8; b++)
      same = same && g.data4[b] == guid.data4[b];
    if (same)
      return reinterpret_cast<uint64_t>(ST->ConfigurationTable[i].VendorTable);
  }
  return 0;
}

bool boot(efi_handle self) {
  constexpr efi_guid acpi20{0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
  constexpr efi_guid acpi10{0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
  record_pair("acpi20", configuration_table(acpi20), "acpi10", configuration_table(acpi10));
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
  uint64_t file_pages = 0;  // the files stay where they are read
  s = read_file_below_4g(root, KERNEL_PATH, EfiLoaderData, &kernel, &kernel_size, &file_pages);
  if (s != EFI_SUCCESS) {
    root->Close(root);
    return report_error("read-kernel", s);
  }
  uint8_t* initrd = nullptr;
  uint64_t initrd_size = 0;
  s = read_file_below_4g(root, INITRD_PATH, EfiLoaderData, &initrd, &initrd_size, &file_pages);
  root->Close(root);
  if (s == EFI_NOT_FOUND) {
    initrd = nullptr;
  } else if (s != EFI_SUCCESS) {
    return report_error("read-initrd", s);
  } else {
    record_pair("initrd", reinterpret_cast<uint64_t>(initrd), "size", initrd_size);
  }

  if (kernel_size < PAGE_SIZE)
    return refuse("short");
  kernel_setup_header header;
  memcpy(&header, kernel + KERNEL_IMAGE_SETUP_HEADER_OFFSET, sizeof header);
  if (header.header_magic != SETUP_HEADER_MAGIC || header.relocatable == 0)
    return refuse("unsupported");
  uint64_t setup_size =
      (uint64_t{header.setup_sector_count ? header.setup_sector_count : SETUP_SECTOR_COUNT_IF_ZERO} + 1) *
      SETUP_SECTOR_SIZE;
  if (kernel_size <= setup_size)
    return refuse("short");
  uint64_t protected_size = kernel_size - setup_size;

  // The region: the footprint from the lowest free 2 MiB-aligned address from 16 MiB on, as a
  // loader puts the image low; the decompressor decodes and copies inside what we own, and its
  // placement has the memory above.
  uint64_t footprint = header.unpacked_footprint > protected_size ? header.unpacked_footprint : protected_size;
  uint64_t region_pages = pages_for(footprint);
  uint8_t* region = nullptr;
  s = EFI_NOT_FOUND;
  for (uint64_t at = LOWEST_BASE; s != EFI_SUCCESS && at + footprint <= BELOW_4G; at += LARGE_PAGE)
    s = allocate_zeroed_pages(AllocateAddress, EfiLoaderData, region_pages, at, &region);
  if (s != EFI_SUCCESS)
    return report_error("allocate-region", s);
  uint64_t image = reinterpret_cast<uint64_t>(region);
  memcpy(reinterpret_cast<void*>(image), kernel + setup_size, protected_size);
  record_pair("image", image, "region-end", reinterpret_cast<uint64_t>(region) + region_pages * PAGE_SIZE);

  uint8_t* page_bytes = nullptr;
  uint8_t* cmdline = nullptr;
  uint8_t* tables = nullptr;
  uint8_t* map = nullptr;
  if ((s = allocate_zeroed_pages(AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G, &page_bytes)) != EFI_SUCCESS ||
      (s = allocate_zeroed_pages(AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G, &cmdline)) != EFI_SUCCESS ||
      (s = allocate_zeroed_pages(AllocateMaxAddress, EfiLoaderData, MAP_PAGES, BELOW_4G, &tables)) != EFI_SUCCESS ||
      (s = allocate_zeroed_pages(AllocateMaxAddress, EfiLoaderData, pages_for(MEMORY_MAP_ROOM), BELOW_4G, &map)) !=
          EFI_SUCCESS)
    return report_error("allocate", s);
  auto* page = reinterpret_cast<boot_param_page*>(page_bytes);
  memcpy(page_bytes + KERNEL_IMAGE_SETUP_HEADER_OFFSET, kernel + KERNEL_IMAGE_SETUP_HEADER_OFFSET,
         size_t{kernel[0x201]} + 0x202 - KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  page->setup_header.loader_type = LOADER_TYPE_BOOT_STUB;
  page->setup_header.protected_entry_address = static_cast<uint32_t>(image);

  const auto* options = static_cast<const char16_t*>(own->LoadOptions);
  size_t units = options ? own->LoadOptionsSize / sizeof(char16_t) : 0;
  size_t length = 0;
  while (length < units && length < SETUP_CMDLINE_SIZE_LIMIT && options[length] != 0) {
    cmdline[length] = options[length] < 0x7f ? static_cast<uint8_t>(options[length]) : ' ';
    length++;
  }
  page->setup_header.cmdline_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline));
  page->setup_header.initrd_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(initrd));
  page->setup_header.initrd_size = static_cast<uint32_t>(initrd_size);

  // 0-4 GiB with 2 MiB pages.
  auto* top = reinterpret_cast<uint64_t*>(tables);
  auto* middle = top + 512;
  top[0] = reinterpret_cast<uint64_t>(middle) | MAP_TABLE_FLAGS;
  for (uint64_t i = 0; i < 4; i++) {
    auto* directory = middle + 512 * (1 + i);
    middle[i] = reinterpret_cast<uint64_t>(directory) | MAP_TABLE_FLAGS;
    for (uint64_t j = 0; j < 512; j++)
      directory[j] = ((i * 512 + j) * LARGE_PAGE) | MAP_LARGE_FLAGS;
  }

  // The final map, then the exit; a map that changed in between is read again.
  size_t map_size = 0;
  size_t map_key = 0;
  size_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  s = EFI_INVALID_PARAMETER;
  for (int attempt = 0; attempt < EXIT_ATTEMPTS && s != EFI_SUCCESS; attempt++) {
    map_size = MEMORY_MAP_ROOM;
    s = BS->GetMemoryMap(&map_size, reinterpret_cast<efi_memory_descriptor*>(map), &map_key, &descriptor_size,
                         &descriptor_version);
    if (s == EFI_SUCCESS)
      s = BS->ExitBootServices(self, map_key);
  }
  if (s != EFI_SUCCESS)
    return report_error("exit-boot-services", s);

  efi_handoff_info& handoff = page->efi_handoff;
  handoff.loader_signature = EFI_LOADER_SIGNATURE_64;
  handoff.system_table_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ST));
  handoff.system_table_address_high = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ST) >> 32);
  handoff.memory_descriptor_size = static_cast<uint32_t>(descriptor_size);
  handoff.memory_descriptor_version = descriptor_version;
  handoff.memory_map_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(map));
  handoff.memory_map_address_high = static_cast<uint32_t>(reinterpret_cast<uint64_t>(map) >> 32);
  handoff.memory_map_size = static_cast<uint32_t>(map_size);
  fill_e820(page, map, map_size, descriptor_size);
  record_pair("page", reinterpret_cast<uint64_t>(page), "map-size", map_size);

  enter(reinterpret_cast<uint64_t>(tables), image + KERNEL_IMAGE_ENTRY64_OFFSET, page);
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  end_line();
  boot(image);
  return EFI_LOAD_ERROR;
}
