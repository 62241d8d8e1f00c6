// The test kernel proper: reports on the first serial port what it was entered with, one
// "corvane-test-kernel: key=value" record per line, then ends QEMU through isa-debug-exit.
// Relocated addresses are only printed, never followed: the kernel runs at its physical address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/boot-params.h"

namespace {

constexpr uint16_t SERIAL_PORT = 0x3f8;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with (value << 1) | 1, so 33 means the kernel proper ran to its end.
constexpr uint8_t DEBUG_EXIT_VALUE = 0x10;
constexpr uint64_t VIRTUAL_BASE = 0xffffffff80000000;
constexpr size_t CMDLINE_SHOWN_MAX = 2047;

void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void serial_setup() {
  outb(SERIAL_PORT + 1, 0x00);  // no interrupts
  outb(SERIAL_PORT + 3, 0x80);  // divisor latch
  outb(SERIAL_PORT + 0, 0x01);  // 115200 baud
  outb(SERIAL_PORT + 1, 0x00);
  outb(SERIAL_PORT + 3, 0x03);  // 8N1
  outb(SERIAL_PORT + 2, 0x00);  // no FIFO
  outb(SERIAL_PORT + 4, 0x03);  // DTR, RTS
}

void serial_char(char c) {
  for (unsigned spins = 0; spins < 0x10000 && (inb(SERIAL_PORT + 5) & 0x20) == 0; spins++) {
  }
  outb(SERIAL_PORT, static_cast<uint8_t>(c));
}

void print(const char* text) {
  for (; *text != 0; text++) {
    if (*text == '\n')
      serial_char('\r');
    serial_char(*text);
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
  print("corvane-test-kernel: ");
  print(key);
  print("=");
  print_hex(value);
  print("\n");
}

void record_text(const char* key, const char* text, size_t max) {
  print("corvane-test-kernel: ");
  print(key);
  print("=\"");
  for (size_t i = 0; i < max && text[i] != 0; i++) {
    char c = text[i];
    serial_char(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? c : '?');
  }
  print("\"\n");
}

uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

}  // namespace

extern "C" {
[[gnu::visibility("hidden")]] extern const uint64_t test_kernel_words_64[4];
[[gnu::visibility("hidden")]] extern const uint32_t test_kernel_words_32[4];
[[gnu::visibility("hidden")]] extern const char _text[];
[[gnu::visibility("hidden")]] uint64_t test_kernel_marker_imm32();
[[gnu::visibility("hidden")]] uint64_t test_kernel_marker_imm64();
[[gnu::visibility("hidden")]] void test_kernel_main(const boot_param_page* page, uint64_t entry, uint64_t stale);
[[gnu::visibility("hidden")]] uint64_t relocated_marker[2] = {0x5eed, 0x5eed};
}

namespace {

// A table of pointers initialised at link time: each entry is a 64-bit relocation.
uint64_t relocated_objects[48];
template <size_t... I>
constexpr std::array<uint64_t*, sizeof...(I)> object_pointers(std::index_sequence<I...>) {
  return {&relocated_objects[I]...};
}
[[gnu::used]] std::array<uint64_t*, 48> relocated_object_pointers = object_pointers(std::make_index_sequence<48>());

// The relocated values agree with each other and with the link-time distances between objects.
bool relocations_consistent(uint64_t marker) {
  if (test_kernel_marker_imm32() != marker || test_kernel_marker_imm64() != marker)
    return false;
  if (test_kernel_words_64[3] != marker + 8)
    return false;
  if (static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(test_kernel_words_32[0]))) != marker ||
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(test_kernel_words_32[2]))) != marker + 8)
    return false;
  uint64_t first = reinterpret_cast<uint64_t>(relocated_object_pointers[0]);
  for (size_t i = 0; i < relocated_object_pointers.size(); i++) {
    if (reinterpret_cast<uint64_t>(relocated_object_pointers[i]) != first + 8 * i)
      return false;
  }
  return true;
}

}  // namespace

extern "C" void test_kernel_main(const boot_param_page* page, uint64_t entry, uint64_t stale) {
  serial_setup();
  print("\n");
  record("entry", entry);
  record("boot_params", reinterpret_cast<uint64_t>(page));
  record("bss_stale_bytes", stale);

  uint64_t marker = test_kernel_words_64[0];
  uint64_t marker_offset = reinterpret_cast<uint64_t>(relocated_marker) - reinterpret_cast<uint64_t>(_text);
  record("marker_offset", marker_offset);
  record("reloc64", marker);
  record("reloc32", test_kernel_marker_imm32());
  record("reloc64_text", test_kernel_marker_imm64());
  record("relocations_consistent", relocations_consistent(marker) ? 1 : 0);
  // Where the first byte appears above the kernel mapping's base: 16 MiB unless randomised.
  record("virtual_offset", marker - marker_offset - VIRTUAL_BASE);

  const kernel_setup_header& h = page->setup_header;
  record("header_magic", h.header_magic);
  record("protocol_version", h.protocol_version);
  record("loader_type", h.loader_type);
  record("load_flags", h.load_flags);
  record("extended_load_flags", h.extended_load_flags);
  uint64_t cmdline = (uint64_t{page->cmdline_address_high} << 32) | h.cmdline_address;
  record("cmdline_address", cmdline);
  if (cmdline != 0)
    record_text("cmdline", reinterpret_cast<const char*>(cmdline), CMDLINE_SHOWN_MAX);
  record("initrd_address", (uint64_t{page->initrd_address_high} << 32) | h.initrd_address);
  record("initrd_size", (uint64_t{page->initrd_size_high} << 32) | h.initrd_size);
  record("memory_range_count", page->memory_range_count);
  record("efi_loader_signature", page->efi_handoff.loader_signature);
  record("secure_boot_state", page->secure_boot_state);
  record("acpi_root_pointer", page->acpi_root_pointer);
  uint64_t cr4 = read_cr4();
  record("cr4", cr4);
  record("paging_levels", (cr4 & (uint64_t{1} << 12)) != 0 ? 5 : 4);
  print("corvane-test-kernel: done\n");
  outb(DEBUG_EXIT_PORT, DEBUG_EXIT_VALUE);
}
