// The decompressor road's main routine and start-up facts: base and target, the page scrub's
// keep-list, the page preparation (randomisation flag, encryption request), the console set-up,
// the destination checks, and where the linked image keeps what code before the self-copy
// writes.

#include <cstring>
#include <string>
#include <vector>

#include "kernel/decompressor/main.h"
#include "kernel/decompressor/sev-status.h"
#include "test/unit/kernel/kernel-test-env.h"
#include "tools/binary-file.h"
#include "tools/elf-file.h"

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t KIB = 0x400;

TEST(decompressor_start, base_is_the_aligned_load_address_and_at_least_16_mib) {
  struct base_case {
    uint64_t head;
    uint32_t alignment;
    uint64_t base;
  };
  const base_case cases[] = {
      {1 * MIB, 0x200000, 16 * MIB},               // the classic load address
      {18 * MIB + 208 * KIB, 0x200000, 20 * MIB},  // rounded up to the alignment
      {20 * MIB, 0x200000, 20 * MIB},              // already aligned
      {16 * MIB - 4 * KIB, 0x1000, 16 * MIB},
      {0x100001000, 0x200000, 0x100200000},  // above 4 GiB
  };
  for (const base_case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(decompressor_base(c.head, c.alignment), c.base);
  }
}

TEST(decompressor_start, target_ends_the_copy_at_the_footprint) {
  // The image ends exactly at base + footprint.
  uint64_t base = decompressor_base(1 * MIB, 0x200000);
  EXPECT_EQ(decompressor_target(base, 0x900000, 0x83000), 16 * MIB + 0x900000 - 0x83000);
  EXPECT_EQ(decompressor_target(base, 0x900000, 0x83000) + 0x83000, base + 0x900000);
}

class decompressor_main_steps : public kernel_test {
 protected:
  ~decompressor_main_steps() override { guest_encryption_status = 0; }
};

TEST_F(decompressor_main_steps, a_scrub_keeps_exactly_the_listed_ranges) {
  // The ranges the page's owners keep, by offset and length; every other byte goes.
  struct kept {
    uint32_t offset;
    uint32_t length;
  };
  const kept ranges[] = {
      {0x000, 0x40}, {0x040, 0x14}, {0x058, 8},    {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
      {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 4},    {0x1e4, 4},     {0x1e8, 1},     {0x1e9, 1},    {0x1ea, 1},
      {0x290, 0x40}, {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4},
  };
  ASSERT_EQ(std::size(ranges), BOOT_PARAM_KEEP_COUNT);
  for (size_t i = 0; i < BOOT_PARAM_KEEP_COUNT; i++) {
    EXPECT_EQ(boot_param_keep_list[i].offset, ranges[i].offset) << i;
    EXPECT_EQ(boot_param_keep_list[i].length, ranges[i].length) << i;
  }

  std::vector<bool> keep(sizeof(boot_param_page), false);
  for (const kept& r : ranges)
    for (uint32_t b = r.offset; b < r.offset + r.length; b++)
      keep[b] = true;
  auto* bytes = reinterpret_cast<uint8_t*>(&page);
  for (size_t b = 0; b < sizeof page; b++)
    bytes[b] = static_cast<uint8_t>(0x80 | (b * 7));  // garbage, never 0
  scrub_boot_param_page(&page);
  for (size_t b = 0; b < sizeof page; b++) {
    SCOPED_TRACE(b);
    EXPECT_EQ(bytes[b], keep[b] ? static_cast<uint8_t>(0x80 | (b * 7)) : 0);
  }
  // The marker, the root pointer, the high halves and the display block are among the cleared.
  EXPECT_EQ(page.scrub_marker, 0);
  EXPECT_EQ(page.acpi_root_pointer, 0u);
  EXPECT_EQ(page.initrd_address_high | page.initrd_size_high | page.cmdline_address_high, 0u);
}

TEST_F(decompressor_main_steps, preparation_scrubs_only_a_marked_page) {
  page.acpi_root_pointer = 0x1234;
  page.setup_header.load_flags = LOAD_FLAG_LOADED_HIGH | LOAD_FLAG_RANDOMISED;
  prepare_boot_param_page(&page);
  EXPECT_EQ(decompressor_state.active_boot_param_page, &page);
  EXPECT_EQ(page.setup_header.load_flags, LOAD_FLAG_LOADED_HIGH);
  EXPECT_EQ(page.acpi_root_pointer, 0x1234u);  // no marker: nothing scrubbed

  page.scrub_marker = 0xff;
  page.setup_header.payload_offset = 0x4c0;
  prepare_boot_param_page(&page);
  EXPECT_EQ(page.acpi_root_pointer, 0u);
  EXPECT_EQ(page.scrub_marker, 0);
  EXPECT_EQ(page.setup_header.payload_offset, 0x4c0u);
}

TEST_F(decompressor_main_steps, the_encryption_request_follows_the_first_occurrences) {
  struct request_case {
    const char* line;  // null: no command line
    bool requested;
  };
  const request_case cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"quiet mem_encrypt=on", true},
      {"mem_encrypt=off", false},
      {"quiet", false},
      {"mem_encrypt=on2", false},
      {nullptr, false},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(none)");
    page = {};
    page.setup_header.extended_load_flags = SETUP_EXTENDED_LOAD_FLAGS;
    if (c.line)
      set_cmdline(c.line);
    prepare_boot_param_page(&page);
    EXPECT_EQ(page.setup_header.extended_load_flags,
              SETUP_EXTENDED_LOAD_FLAGS | (c.requested ? EXTENDED_LOAD_FLAG_MEM_ENCRYPT : 0));
  }
}

TEST_F(decompressor_main_steps, the_console_follows_the_page_and_the_guest) {
  struct console_case {
    uint8_t video_mode;
    uint64_t encryption;
    uint64_t text_memory;
    int crt_port;
    int columns;
  };
  const console_case cases[] = {
      {DISPLAY_VIDEO_MODE_MONOCHROME, 0, DISPLAY_TEXT_MEMORY_MONOCHROME, DISPLAY_CRT_PORT_MONOCHROME, 80},
      {3, 0, DISPLAY_TEXT_MEMORY_COLOUR, DISPLAY_CRT_PORT_COLOUR, 80},
      {3, SEV_STATUS_SEV | SEV_STATUS_SEV_ES, DISPLAY_TEXT_MEMORY_COLOUR, DISPLAY_CRT_PORT_COLOUR, 0},
  };
  for (const console_case& c : cases) {
    SCOPED_TRACE(c.video_mode);
    decompressor_state = {};
    decompressor_state.active_boot_param_page = &page;
    page = {};
    page.display.video_mode = c.video_mode;
    page.display.text_columns = 80;
    page.display.text_lines = 25;
    guest_encryption_status = c.encryption;
    set_cmdline("earlyprintk=serial,ttyS0,115200");
    setup_decompressor_console(&page);
    const early_console& console = decompressor_state.early_console_state;
    EXPECT_EQ(console.text_memory, c.text_memory);
    EXPECT_EQ(console.crt_index_port, c.crt_port);
    EXPECT_EQ(console.text_columns, c.columns);
    EXPECT_EQ(console.text_lines, c.columns ? 25 : 0);
    // The serial console comes up either way, with the native port routines.
    EXPECT_EQ(console.serial_port, COM1);
    EXPECT_NE(decompressor_state.port_access_table.write_byte, nullptr);
  }
}

TEST(decompressor_checks, destination_checks_in_order) {
  struct check_case {
    uint64_t output;
    uint64_t virtual_offset;
    uint64_t needed;
    uint64_t running;
    const char* message;  // null: accepted
  };
  const uint64_t low = 0x2000000;
  const check_case cases[] = {
      {16 * MIB, 16 * MIB, 4 * MIB, low, nullptr},
      {16 * MIB + 0x1000, 16 * MIB + 0x1000, 4 * MIB, uint64_t{1} << 46,
       "Destination physical address inappropriately aligned"},
      {16 * MIB, 16 * MIB + 0x1000, 4 * MIB, uint64_t{1} << 46, "Destination virtual address inappropriately aligned"},
      {16 * MIB, 16 * MIB, 4 * MIB, uint64_t{1} << 46, "Destination address too large"},
      {16 * MIB, 16 * MIB, 4 * MIB, (uint64_t{1} << 46) - 1, nullptr},
      {16 * MIB, 0x40000000 - 4 * MIB, 4 * MIB, low, nullptr},  // ends exactly at 1 GiB
      {16 * MIB, 0x40000000 - 2 * MIB, 4 * MIB, low, "Destination virtual address is beyond the kernel mapping area"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.virtual_offset);
    const char* message = check_kernel_destination(c.output, c.virtual_offset, c.needed, c.running);
    if (c.message)
      EXPECT_STREQ(message, c.message);
    else
      EXPECT_EQ(message, nullptr);
  }
}

// The self-copy carries the part before the zero-initialised data and clears the rest: every
// global that code before the copy writes for later use must lie in initialised data.
TEST(decompressor_image, what_code_before_the_copy_writes_lies_in_the_copied_data) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(binary_file_read(TEST_KERNEL_IMAGE_ELF_PATH, &bytes));
  elf_file elf;
  std::string error;
  ASSERT_TRUE(elf_file_parse(bytes, &elf, &error)) << error;
  const elf_file_section* data = elf_file_find_section(elf, ".data");
  ASSERT_NE(data, nullptr);
  auto symbol_value = [&](const char* name) {
    const elf_file_symbol* symbol = elf_file_find_symbol(elf, name);
    EXPECT_NE(symbol, nullptr) << name;
    return symbol ? symbol->symbol.st_value : 0;
  };
  // The console state, the port table and the active page (one record), the encryption state
  // the 32-bit entry finds, the descriptor table with its register image, and what the paging
  // switch chose and where its trampoline lay, the first boot IDT with its register image, and
  // the table-address and encryption masks.
  const char* carried[] = {
      "decompressor_state", "guest_encryption_status", "boot_gdt",           "boot_gdt_register64", "la57_enabled",
      "top_level_shift",    "pml4_table_entries",      "trampoline_address", "low_memory_save",     "boot_idt",
      "boot_idt_register",  "table_address_mask",      "encryption_mask"};
  for (const char* name : carried) {
    SCOPED_TRACE(name);
    const elf_file_symbol* symbol = elf_file_find_symbol(elf, name);
    ASSERT_NE(symbol, nullptr);
    ASSERT_LT(symbol->symbol.st_shndx, elf.sections.size());
    EXPECT_EQ(elf.sections[symbol->symbol.st_shndx].name, ".data");
    EXPECT_GE(symbol->symbol.st_value, data->header.sh_addr);
    EXPECT_LE(symbol->symbol.st_value + symbol->symbol.st_size, data->header.sh_addr + data->header.sh_size);
  }
  // The copy ends where the zero-initialised data starts, with the boot stack first; the
  // page-table pool and the switch's table page close the image.
  uint64_t head = symbol_value("_head");
  EXPECT_EQ(symbol_value("decompressor_copied_span"), symbol_value("__bss_start") - head);
  EXPECT_GE(symbol_value("__bss_start"), data->header.sh_addr + data->header.sh_size);
  EXPECT_EQ(symbol_value("boot_stack"), symbol_value("__bss_start"));
  EXPECT_EQ(symbol_value("boot_stack_top_offset"), symbol_value("decompressor_copied_span") + 0x4000);
  EXPECT_EQ(symbol_value("page_pool_offset"), symbol_value("page_table_pool") - head);
  EXPECT_EQ(symbol_value("paging_switch_table_page"), symbol_value("page_table_pool") + 0x20000);
  EXPECT_EQ(symbol_value("decompressor_image_span"), symbol_value("paging_switch_table_page") + 0x1000 - head);
  EXPECT_EQ(symbol_value("long_mode_entry") - head, 0x200u);
  EXPECT_EQ(symbol_value("protected_mode_entry"), head);
}

}  // namespace
