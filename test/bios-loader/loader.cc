// The BIOS test loader: started by QEMU as a multiboot kernel with the kernel image as its first
// module and an optional initrd as its second, it loads the image as a BIOS boot loader does:
// the protected-mode part to its load address, a boot parameter page built from the image's
// header with the command line, the initrd and the e820 table from the multiboot memory map,
// and a jump to the 32-bit entry. Its own report goes to the first serial port, one
// "corvane-bios-loader: key=value" record per line.
//
// The first module's own words may name the load address ("load=0x..."; the default is the
// header's protected_entry_address) and ask for a careless page ("dirty": the scrub marker set
// and a stray ACPI root pointer, as a loader leaves them that copies the image's first page
// whole), and enter it with an NMI pending ("nmi": the image takes it at its first iret). A word
// "ram=0x<start>+0x<size>" adds that range to the e820 table as RAM, as firmware lists memory
// that was plugged in at boot (QEMU's BIOS leaves its memory devices out). The loader also
// reports where the BIOS published its ACPI root pointer ("rsdp", 0 when it found none).

#include <cstddef>
#include <cstdint>

#include "platform/boot-params.h"

extern "C" [[noreturn]] void enter_image(uint32_t entry, uint32_t page);
extern "C" [[noreturn]] void enter_image_with_pending_nmi(uint32_t entry, uint32_t page);

namespace {

constexpr uint32_t MULTIBOOT_BOOTED = 0x2badb002;
constexpr uint32_t MULTIBOOT_INFO_CMDLINE = 1u << 2;
constexpr uint32_t MULTIBOOT_INFO_MODULES = 1u << 3;
constexpr uint32_t MULTIBOOT_INFO_MEMORY_MAP = 1u << 6;
constexpr uint16_t SERIAL_PORT = 0x3f8;

struct multiboot_info {
  uint32_t flags;
  uint32_t mem_lower;
  uint32_t mem_upper;
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count;
  uint32_t mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length;
  uint32_t mmap_addr;
};

struct multiboot_module {
  uint32_t start;
  uint32_t end;
  uint32_t string;
  uint32_t reserved;
};

struct __attribute__((packed)) multiboot_memory_entry {
  uint32_t size;  // of the rest of the entry
  uint64_t address;
  uint64_t length;
  uint32_t type;
};

alignas(4096) boot_param_page page;
char command_line[SETUP_CMDLINE_SIZE_LIMIT + 1];

void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void print(const char* text) {
  for (; *text; text++) {
    if (*text == '\n')
      outb(SERIAL_PORT, '\r');
    outb(SERIAL_PORT, static_cast<uint8_t>(*text));
  }
}

void print_hex(uint64_t value) {
  char digits[19] = "0x";
  for (int i = 0; i < 16; i++)
    digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
  digits[18] = 0;
  print(digits);
}

void record(const char* key, uint64_t value) {
  print("corvane-bios-loader: ");
  print(key);
  print("=");
  print_hex(value);
  print("\n");
}

[[noreturn]] void fail(const char* message) {
  print("corvane-bios-loader: error: ");
  print(message);
  print("\n");
  for (;;)
    asm volatile("cli; hlt");
}

void copy(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (d > s) {
    while (n--)
      d[n] = s[n];
  } else {
    for (size_t i = 0; i < n; i++)
      d[i] = s[i];
  }
}

bool starts_with(const char* text, const char* prefix) {
  for (; *prefix; prefix++, text++)
    if (*text != *prefix)
      return false;
  return true;
}

// Past the first word: QEMU puts the kernel's file name in front of the -append text.
const char* after_first_word(const char* text) {
  while (*text && *text != ' ')
    text++;
  while (*text == ' ')
    text++;
  return text;
}

uint64_t parse_hex(const char* text) {
  uint64_t value = 0;
  if (starts_with(text, "0x"))
    text += 2;
  for (;; text++) {
    char c = *text;
    if (c >= '0' && c <= '9')
      value = value * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else
      return value;
  }
}

// What follows "name" in the first word that starts with it, else null.
const char* word_option(const char* words, const char* name) {
  size_t length = 0;
  while (name[length])
    length++;
  for (const char* p = words; *p; p = after_first_word(p))
    if (starts_with(p, name))
      return p + length;
  return nullptr;
}

void fill_memory_ranges(const multiboot_info& info) {
  if ((info.flags & MULTIBOOT_INFO_MEMORY_MAP) == 0)
    fail("no memory map");
  uint32_t at = info.mmap_addr;
  uint32_t end = info.mmap_addr + info.mmap_length;
  uint8_t count = 0;
  while (at < end && count < BOOT_PARAM_E820_MAX) {
    const auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
    page.memory_ranges[count].address = entry->address;
    page.memory_ranges[count].size = entry->length;
    page.memory_ranges[count].type = entry->type;
    count++;
    at += entry->size + sizeof entry->size;
  }
  page.memory_range_count = count;
  record("e820_count", count);
}

// The first "RSD PTR " on a 16-byte boundary of [start, end) whose first 20 bytes sum to 0.
uint32_t find_root_pointer(uint32_t start, uint32_t end) {
  for (uint32_t at = start; at < end; at += 16) {
    const auto* p = reinterpret_cast<const uint8_t*>(at);
    bool signature = true;
    for (int i = 0; i < 8; i++)
      signature = signature && p[i] == static_cast<uint8_t>("RSD PTR "[i]);
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++)
      sum = static_cast<uint8_t>(sum + p[i]);
    if (signature && sum == 0)
      return at;
  }
  return 0;
}

// Where the BIOS publishes the pointer: the first KiB of its extended data area, else the
// read-only area below 1 MiB.
void report_root_pointer() {
  uint32_t ebda = uint32_t{*reinterpret_cast<const volatile uint16_t*>(0x40e)} << 4;
  uint32_t found = ebda > 0x400 ? find_root_pointer(ebda, ebda + 0x400) : 0;
  if (!found)
    found = find_root_pointer(0xe0000, 0x100000);
  record("rsdp", found);
}

}  // namespace

extern "C" void loader_main(uint32_t magic, const multiboot_info* info) {
  print("\n");
  if (magic != MULTIBOOT_BOOTED)
    fail("not started by a multiboot loader");
  if ((info->flags & MULTIBOOT_INFO_MODULES) == 0 || info->mods_count < 1)
    fail("no kernel image module");
  const auto* modules = reinterpret_cast<const multiboot_module*>(info->mods_addr);
  const auto* image = reinterpret_cast<const uint8_t*>(modules[0].start);
  uint32_t image_size = modules[0].end - modules[0].start;
  if (image_size < KERNEL_IMAGE_SETUP_HEADER_END)
    fail("the kernel image is too short");

  kernel_setup_header header;
  copy(&header, image + KERNEL_IMAGE_SETUP_HEADER_OFFSET, sizeof header);
  if (header.header_magic != SETUP_HEADER_MAGIC || header.protocol_version < 0x0206)
    fail("the kernel image has no boot header");
  uint32_t setup_sectors = header.setup_sector_count ? header.setup_sector_count : SETUP_SECTOR_COUNT_IF_ZERO;
  uint32_t setup_size = (setup_sectors + 1) * SETUP_SECTOR_SIZE;
  if (image_size <= setup_size)
    fail("the kernel image has no protected-mode part");

  const char* module_words = modules[0].string ? reinterpret_cast<const char*>(modules[0].string) : "";
  const char* words = after_first_word(module_words);
  const char* load_option = word_option(words, "load=");
  uint32_t load = load_option ? static_cast<uint32_t>(parse_hex(load_option)) : 0;
  if (load == 0)
    load = header.protected_entry_address;
  else if (!header.relocatable)
    fail("a load address was asked for a kernel image that is not relocatable");
  copy(reinterpret_cast<void*>(load), image + setup_size, image_size - setup_size);
  record("load_address", load);

  // The header as the image carries it, from 0x1f1 to the end its jump names.
  uint32_t header_end = 0x202u + image[0x201];
  copy(reinterpret_cast<uint8_t*>(&page) + KERNEL_IMAGE_SETUP_HEADER_OFFSET, image + KERNEL_IMAGE_SETUP_HEADER_OFFSET,
       header_end - KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  page.setup_header.loader_type = 0xff;
  page.setup_header.protected_entry_address = load;

  const char* line = (info->flags & MULTIBOOT_INFO_CMDLINE) ? reinterpret_cast<const char*>(info->cmdline) : "";
  line = after_first_word(line);
  size_t length = 0;
  while (line[length] && length < SETUP_CMDLINE_SIZE_LIMIT)
    length++;
  copy(command_line, line, length);
  command_line[length] = 0;
  page.setup_header.cmdline_address = reinterpret_cast<uint32_t>(command_line);

  if (info->mods_count >= 2) {
    page.setup_header.initrd_address = modules[1].start;
    page.setup_header.initrd_size = modules[1].end - modules[1].start;
    record("initrd_address", modules[1].start);
    record("initrd_size", page.setup_header.initrd_size);
  }
  fill_memory_ranges(*info);
  if (const char* ram = word_option(words, "ram=")) {
    const char* size = ram;
    while (*size && *size != '+' && *size != ' ')
      size++;
    if (*size != '+' || page.memory_range_count >= BOOT_PARAM_E820_MAX)
      fail("ram= names no range, or the e820 table is full");
    e820_entry& entry = page.memory_ranges[page.memory_range_count++];
    entry.address = parse_hex(ram);
    entry.size = parse_hex(size + 1);
    entry.type = E820_TYPE_RAM;
    record("e820_count", page.memory_range_count);
  }
  report_root_pointer();
  if (word_option(words, "dirty")) {
    page.scrub_marker = 0xff;
    page.acpi_root_pointer = 0x5a5a5a5a;
  }

  print("corvane-bios-loader: entering the 32-bit entry\n");
  if (word_option(words, "nmi"))
    enter_image_with_pending_nmi(load, reinterpret_cast<uint32_t>(&page));
  enter_image(load, reinterpret_cast<uint32_t>(&page));
}
