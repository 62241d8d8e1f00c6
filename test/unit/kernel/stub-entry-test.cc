// The main sequence, run to its end against the fake firmware with the test kernel image's own
// payload: the jump into the kernel proper (interrupts off, the page filled, the kernel placed
// and unpacked) and the effect of every failure. efi_stub_entry never returns, so each run is a
// death test: the jump, the firmware's Exit and the halt each end the process with their own
// code, and what a test checks is printed on the way.

#include "kernel/efi/stub-entry.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/decompressor/payload.h"
#include "kernel/decompressor/random-placement.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/efi/paging-switch.h"
#include "kernel/efi/sev-guest.h"
#include "kernel/efi/unaccepted-memory.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/protocol/pci-io.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/firmware32.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/memory-attribute.h"
#include "test/fake-firmware/pci-io.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/variables.h"
#include "test/sim-cpu/kernel-sev-machine.h"
#include "test/unit/kernel/efi-boot-env.h"
#include "tools/binary-file.h"
#include "tools/elf-file.h"

namespace {

constexpr uint64_t ARENA_SIZE = 64 * MIB;
constexpr uint8_t TEST_KERNEL_FIRST_BYTES[] = {0xfa, 0xfc};  // cli; cld: the test kernel's entry
// The fake RNG's bytes 0x40..0x47 as the seed's 8 bytes.
constexpr uint64_t FAKE_RNG_SEED = 0x4746454443424140;
// The 2 MiB slots the arena leaves the kernel beside the page.
constexpr uint64_t SLOTS_BESIDE_PAGE = 28;
const char* const EXIT_STATUS = "Exit: status=0x";

// Where the test kernel proper keeps a relocated word: from its ELF, the word's offset in the
// placed kernel and its link-time value, so the virtual offset it was relocated for shows.
struct test_kernel_layout {
  uint64_t entry_offset = 0;
  uint64_t word_offset = 0;
  uint64_t word_link_value = 0;
  bool ok = false;

  test_kernel_layout() {
    std::vector<uint8_t> bytes;
    elf_file elf;
    std::string error;
    if (!binary_file_read(TEST_KERNEL_PROPER_PATH, &bytes) || !elf_file_parse(bytes, &elf, &error))
      return;
    const elf_file_symbol* words = elf_file_find_symbol(elf, "test_kernel_words_64");
    const elf_file_symbol* marker = elf_file_find_symbol(elf, "relocated_marker");
    if (!words || !marker)
      return;
    constexpr uint64_t VIRTUAL_LINK = KERNEL_PROPER_VIRTUAL_BASE + KERNEL_PROPER_LINK_ADDRESS;
    entry_offset = elf.header.e_entry - KERNEL_PROPER_LINK_ADDRESS;
    word_offset = words->symbol.st_value - VIRTUAL_LINK;
    word_link_value = marker->symbol.st_value;
    ok = true;
  }
};
const test_kernel_layout& test_kernel() {
  static const test_kernel_layout layout;
  return layout;
}

class stub_entry_test : public efi_boot_test {
 protected:
  fake_variables variables{firmware};
  efi_loaded_image_protocol image_protocol{};
  std::vector<uint8_t> options;
  efi_handle image = nullptr;
  uint64_t arena = 0;
  // When set, the jump also reports whether the placement follows the seed that step 11 mixed:
  // these RNG bytes (0 without an RNG) XOR the random value over the page as it was then.
  bool check_seed = false;
  uint64_t rng_seed = 0;
  bool physical_randomised = true;
  // Behind the low memory of the map: the paging trampoline is allocated below 4 GiB.
  std::vector<uint8_t> low = std::vector<uint8_t>(0x9e000);

  stub_entry_test() {
    EXPECT_TRUE(test_kernel().ok) << "cannot read " << TEST_KERNEL_PROPER_PATH;
    console.mirror_to_stderr = true;
    // Low memory without room for the kernel, and the RAM it is placed in.
    memory.add_region(EfiConventionalMemory, 0x1000, 0x9e);
    physical.map(0x1000, low.data(), low.size());
    memory.add_region(EfiReservedMemoryType, 0x9f000, 0x61);
    memory.add_region(EfiACPIMemoryNVS, 0x800000, 0x10);
    arena = memory.add_backed_conventional(ARENA_SIZE);
    image = handles.add(EFI_LOADED_IMAGE_PROTOCOL_GUID, &image_protocol);
    set_options(u"");
    // What the jump reports besides entry and page, for the regular expressions below.
    cpu.on_enter_kernel = [this](uint64_t entry, uint64_t boot_params) { report_entry(entry, boot_params); };
  }

  void set_options(const std::u16string& text) {
    options = utf16_bytes(text);
    image_protocol.LoadOptions = text.empty() ? nullptr : options.data();
    image_protocol.LoadOptionsSize = text.empty() ? 0 : static_cast<uint32_t>(options.size());
  }

  void report_entry(uint64_t entry, uint64_t boot_params) {
    const auto* page = reinterpret_cast<const boot_param_page*>(boot_params);
    const kernel_setup_header& h = page->setup_header;
    uint64_t cmdline = (uint64_t{page->cmdline_address_high} << 32) | h.cmdline_address;
    bool code_there = std::memcmp(reinterpret_cast<const void*>(entry), TEST_KERNEL_FIRST_BYTES, 2) == 0;
    uint64_t placed = entry - test_kernel().entry_offset;
    uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const void*>(placed + test_kernel().word_offset), sizeof word);
    std::fprintf(stderr,
                 "placed=+0x%" PRIx64 " virtual=0x%" PRIx64
                 " code=%d loader_type=0x%x load_flags=0x%x "
                 "cmdline=\"%s\" ranges=%u signature=0x%x secure_boot=%u boot_services=%d\n",
                 placed - arena, word - test_kernel().word_link_value + KERNEL_PROPER_LINK_ADDRESS, code_there,
                 h.loader_type, h.load_flags, cmdline ? reinterpret_cast<const char*>(cmdline) : "(none)",
                 page->memory_range_count, page->efi_handoff.loader_signature, page->secure_boot_state,
                 firmware.boot_services_state);
    if (check_seed)
      report_seed(*page, placed - arena, word - test_kernel().word_link_value + KERNEL_PROPER_LINK_ADDRESS);
  }

  // The PE road's page when step 11 mixed it: fresh, with its few header fields, the command
  // line and the encryption flag. The CPU answers as it did then.
  uint64_t mixed_seed(const boot_param_page& final_page) {
    static boot_param_page then;
    then = {};
    kernel_setup_header& h = then.setup_header;
    h.root_mount_readonly = 1;
    h.requested_video_mode = SETUP_VIDEO_MODE_NORMAL;
    h.loader_type = LOADER_TYPE_EFI_ENTRY;
    h.initrd_address_limit = SETUP_INITRD_ADDRESS_LIMIT;
    h.cmdline_address = final_page.setup_header.cmdline_address;
    then.cmdline_address_high = final_page.cmdline_address_high;
    h.extended_load_flags = final_page.setup_header.extended_load_flags;
    decompressor_state.active_boot_param_page = &then;
    return rng_seed ^ boot_random_u64("Physical");
  }

  void report_seed(const boot_param_page& final_page, uint64_t placed, uint64_t virtual_offset) {
    uint64_t seed = mixed_seed(final_page);
    uint64_t low_half = physical_randomised ? (seed & 0xffffffff) : 0;
    uint64_t want_placed = ((low_half * SLOTS_BESIDE_PAGE) >> 32) * 2 * MIB;
    uint64_t room = 0x3f000000 - kernel_proper.kernel_total_size;
    uint64_t want_virtual = (0x1000000 + (((seed >> 32) * room) >> 32)) & ~(2 * MIB - 1);
    if (placed == want_placed && virtual_offset == want_virtual)
      std::fprintf(stderr, "placement follows the seed\n");
    else
      std::fprintf(stderr,
                   "placement +0x%" PRIx64 " 0x%" PRIx64 " does not follow the seed (+0x%" PRIx64 " 0x%" PRIx64 ")\n",
                   placed, virtual_offset, want_placed, want_virtual);
  }

  void run(boot_param_page* page = nullptr) { efi_stub_entry(image, &firmware.system_table, page); }
};

// The text as a POSIX extended regular expression that matches exactly it.
std::string regex_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string exit_with(efi_status status) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%" PRIx64 "\n", EXIT_STATUS, status);
  return text;
}

TEST_F(stub_entry_test, the_pe_road_enters_the_kernel_proper) {
  // nokaslr: the lowest slot and the mapping's base, whatever the RNG would give.
  fake_rng rng(handles);
  set_options(u"nokaslr console=ttyS0");
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              "^kernel entered: entry=0x[0-9a-f]+ boot_params=0x[0-9a-f]+ interrupts=off\n"
              "placed=\\+0x0 virtual=0x1000000 code=1 loader_type=0x21 load_flags=0x0 "
              "cmdline=\"nokaslr console=ttyS0\" ranges=4 signature=0x34364c45 secure_boot=2 boot_services=2\n$");
}

// An SEV guest without SEV-ES needs no hypervisor protocol: it is set up (only its encryption bit)
// and enters the kernel proper.
TEST_F(stub_entry_test, an_sev_guest_enters_the_kernel_proper) {
  fake_rng rng(handles);
  set_options(u"nokaslr");
  cpu.cpuid_leaves[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  cpu.cpuid_leaves[{0x8000001f, 0}] = {0x2, 0x33, 0, 0};
  cpu.msrs[SEV_STATUS_MSR] = SEV_STATUS_SEV;
  cpu.on_enter_kernel = [](uint64_t, uint64_t) {
    std::fprintf(stderr, "encryption_mask=0x%" PRIx64 "\n", encryption_mask);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT), "encryption_mask=0x8000000000000\n");
}

// An SEV-SNP guest on the EFI road finds its CC blob through the firmware's configuration table
// and names it to the kernel proper.
TEST_F(stub_entry_test, an_snp_guest_takes_its_cc_blob_from_the_configuration_table) {
  fake_rng rng(handles);
  set_options(u"nokaslr");
  sev_machine machine{cpu};
  machine.features = 0x1;
  // Below 4 GiB, where the page's 32-bit field can name the blob.
  auto* low4g = static_cast<uint8_t*>(
      mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(low4g, MAP_FAILED);
  auto* table = reinterpret_cast<cpuid_value_table*>(low4g);
  table->count = 1;
  table->entries[0].leaf = 0x8000001f;
  table->entries[0].eax = 0x1f;
  auto* blob = reinterpret_cast<cc_blob*>(low4g + 0x1000);
  blob->magic = CC_BLOB_MAGIC;
  blob->cpuid_address = reinterpret_cast<uintptr_t>(table);
  blob->cpuid_length = 0x1000;
  fake_config_tables tables;
  tables.add({0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}}, blob);
  tables.install(firmware);
  cpu.cpuid_leaves[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  cpu.cpuid_leaves[{0x8000001f, 0}] = {0x2, 0x33, 0, 0};
  cpu.msrs[SEV_STATUS_MSR] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
  cpu.on_enter_kernel = [](uint64_t, uint64_t boot_params) {
    const auto* page = reinterpret_cast<const boot_param_page*>(boot_params);
    std::fprintf(stderr, "cc_blob=0x%x encryption_mask=0x%" PRIx64 "\n", page->cc_blob_pointer, encryption_mask);
  };
  char want[96];
  std::snprintf(want, sizeof want, "cc_blob=0x%x encryption_mask=0x8000000000000\n",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(blob)));
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT), want);
  munmap(low4g, 0x2000);
}

// Steps this image does not have yet are skipped with a debug line each, at their place; a
// display, an option ROM or Apple firmware adds no error.
TEST_F(stub_entry_test, skipped_steps_say_so_at_their_place_and_print_no_error) {
  efi_graphics_output_protocol display{};
  handles.add(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &display);
  fake_pci_device pci(0x8086, 0x100e);
  pci.set_rom({0x55, 0xaa, 0x01, 0x00});
  pci.install(handles);
  firmware.set_firmware_vendor(u"Apple", 0x10000);
  struct level_case {
    const char* name;
    std::u16string options;
    std::string lines;  // what comes before the jump
  };
  const level_case cases[] = {
      {"default level", u"", ""},
      {"efi=debug", u"efi=debug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_options(c.options);
    EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
                "^" + c.lines + "kernel entered: [^\n]*\nplaced=[^\n]*\n$");
  }
}

// What the jump reports when the placement follows the seed (after message, when given): the
// firmware RNG's bytes mixed with the random value over the page; the low half picks the slot
// among those beside the page, the high half the virtual offset.
std::string seeded_placement(const char* message = nullptr) {
  return std::string(message ? std::string("(.|\n)*") + message + "(.|\n)*" : "") +
         "placed=\\+0x[0-9a-f]+ virtual=0x[0-9a-f]+ code=1 loader_type=0x21 load_flags=0x2 [^\n]*\n"
         "placement follows the seed\n$";
}

TEST_F(stub_entry_test, without_nokaslr_placement_is_randomised_from_the_firmware_rng) {
  fake_rng rng(handles);
  check_seed = true;
  rng_seed = FAKE_RNG_SEED;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT), seeded_placement());
}

TEST_F(stub_entry_test, without_an_rng_the_seed_is_the_mix_alone) {
  check_seed = true;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT), seeded_placement());
}

TEST_F(stub_entry_test, a_memory_option_at_a_word_start_keeps_the_physical_placement) {
  fake_rng rng(handles);
  set_options(u"efi=debug memmap=1G");
  check_seed = true;
  rng_seed = FAKE_RNG_SEED;
  physical_randomised = false;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              seeded_placement("EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"));
}

TEST_F(stub_entry_test, old_ami_firmware_keeps_the_physical_placement) {
  fake_rng rng(handles);
  firmware.set_firmware_vendor(u"American Megatrends", 0x10000);
  firmware.system_table.Hdr.Revision = 0x20000;
  set_options(u"efi=debug");
  check_seed = true;
  rng_seed = FAKE_RNG_SEED;
  physical_randomised = false;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              seeded_placement("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"));
}

TEST_F(stub_entry_test, newer_ami_firmware_is_randomised) {
  fake_rng rng(handles);
  firmware.set_firmware_vendor(u"American Megatrends", 0x10000);
  firmware.system_table.Hdr.Revision = 0x20001;
  check_seed = true;
  rng_seed = FAKE_RNG_SEED;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT), seeded_placement());
}

TEST_F(stub_entry_test, the_handover_road_uses_the_page_it_is_given) {
  // No command line: nothing to scan, nothing to parse. The loaded image is never looked up and
  // a Secure Boot state already set stays.
  handles.uninstall(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  static boot_param_page page{};
  page.setup_header.loader_type = LOADER_TYPE_BOOT_STUB;
  page.secure_boot_state = 3;
  EXPECT_EXIT(run(&page), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              "loader_type=0xff load_flags=0x2 cmdline=\"\\(none\\)\" ranges=4 signature=0x34364c45 secure_boot=3 ");
}

TEST_F(stub_entry_test, the_handover_road_reads_the_line_the_loader_wrote) {
  static boot_param_page page{};
  static char line[] = "nokaslr mem=2G";
  page.setup_header.cmdline_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
  page.cmdline_address_high = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line) >> 32);
  EXPECT_EXIT(run(&page), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              "placed=\\+0x0 virtual=0x1000000 code=1 loader_type=0x0 load_flags=0x0 cmdline=\"nokaslr mem=2G\" ");
}

struct exit_case {
  const char* name;
  efi_status status;
  const char* messages;  // the whole stderr before the Exit line
};

TEST_F(stub_entry_test, failures_before_the_exit_print_and_leave_the_image) {
  // Each case sets up its failure in the child, so the cases do not disturb each other.
  struct failure {
    exit_case expect;
    std::function<void()> arrange;
  };
  const failure cases[] = {
      {{"a system table with a wrong signature", EFI_INVALID_PARAMETER, ""},
       [this] { firmware.system_table.Hdr.Signature = 0; }},
      {{"no loaded image", EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
       [this] { handles.uninstall(image, EFI_LOADED_IMAGE_PROTOCOL_GUID); }},
      {{"no page", EFI_OUT_OF_RESOURCES, ""}, [this] { memory.allocate_pages_answers = {EFI_OUT_OF_RESOURCES}; }},
      {{"no pool for the command line", EFI_OUT_OF_RESOURCES, ""}, [this] { firmware.fail_pool_after = 0; }},
      {{"SEV-SNP features this image does not know", EFI_UNSUPPORTED,
        "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10\r\n"},
       [this] {
         cpu.cpuid_leaves[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
         cpu.cpuid_leaves[{0x8000001f, 0}] = {0x2, 0x33, 0, 0};
         cpu.msrs[SEV_STATUS_MSR] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP | 0x10;
       }},
      {{"no pages for the paging trampoline", EFI_OUT_OF_RESOURCES,
        "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] {
         cpu.cpuid_leaves[{0, 0}] = {7, 0, 0, 0};
         cpu.cpuid_leaves[{7, 0}] = {0, 0, 1u << 16, 0};
         memory.allocate_pages_answers = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
       }},
      {{"no room for the kernel", EFI_OUT_OF_RESOURCES,
        "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] { memory.carve(arena, ARENA_SIZE / 4096 - 512, EfiBootServicesData); }},
      {{"the kernel's pages cannot be allocated", EFI_NOT_FOUND,
        "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] {
         memory.allocate_pages_answers = {EFI_SUCCESS, EFI_NOT_FOUND};
       }},
      {{"the kernel's code cannot be made executable", EFI_ACCESS_DENIED,
        "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
        "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] {
         static fake_memory_attribute* attributes = nullptr;
         attributes = new fake_memory_attribute;  // lives until the child ends
         attributes->install(firmware);
         attributes->set_status = EFI_ACCESS_DENIED;
       }},
      {{"an initrd service that fails", EFI_LOAD_ERROR,
        "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] {
         static fake_load_file2* initrd = nullptr;
         initrd = new fake_load_file2;  // lives until the child ends
         initrd->contents = {1, 2, 3};
         initrd->install(firmware);
         initrd->read_status = EFI_DEVICE_ERROR;
       }},
      {{"a firmware table of unaccepted memory of another version", EFI_UNSUPPORTED,
        "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"
        "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"},
       [this] {
         static unaccepted_memory_table version_2{2, UNACCEPTED_UNIT_SIZE, 0, 0};
         memory.add_region(EfiUnacceptedMemoryType, 0x100000000, 0x100);
         firmware.tables.add(UNACCEPTED_MEMORY_TABLE_GUID, &version_2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect.name);
    std::string pattern = "^" + regex_escape(c.expect.messages + exit_with(c.expect.status)) + "$";
    EXPECT_EXIT(
        {
          c.arrange();
          run();
        },
        testing::ExitedWithCode(FAKE_IMAGE_EXIT), pattern);
  }
}

TEST_F(stub_entry_test, no5lvl_boots_where_five_levels_would_be_wanted) {
  cpu.cpuid_leaves[{0, 0}] = {7, 0, 0, 0};
  cpu.cpuid_leaves[{7, 0}] = {0, 0, 1u << 16, 0};
  set_options(u"no5lvl");
  check_seed = true;
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
              "interrupts=off\nplaced=\\+0x[0-9a-f]+ virtual=0x[0-9a-f]+ code=1 [^\n]*\nplacement follows the seed\n$");
}

// On an LA57 processor the trampoline goes below 4 GiB before the options are read, and runs
// after the exit only when the depth in force is not the one the options ask for.
TEST_F(stub_entry_test, the_kernel_proper_is_entered_with_the_depth_the_options_ask_for) {
  // The firmware's tables: a five-level top whose entry 0 names the four-level table.
  alignas(4096) static uint64_t top[512] = {};
  alignas(4096) static uint64_t four_level[512] = {};
  top[0] = reinterpret_cast<uintptr_t>(four_level) | 0x63;
  cpu.cpuid_leaves[{0, 0}] = {7, 0, 0, 0};
  cpu.cpuid_leaves[{7, 0}] = {0, 0, 1u << 16, 0};
  struct depth_case {
    const char* name;
    std::u16string options;
    bool five_in_force;
    const char* report;
  };
  const depth_case cases[] = {
      {"four in force, five wanted", u"nokaslr", false, "runs=1 levels=5 gdt_loads=1"},
      {"four in force, no5lvl", u"nokaslr no5lvl", false, "runs=0 levels=4 gdt_loads=0"},
      {"five in force, no5lvl", u"nokaslr no5lvl", true, "runs=1 levels=4 gdt_loads=1"},
      {"five in force, five wanted", u"nokaslr", true, "runs=0 levels=5 gdt_loads=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_options(c.options);
    cpu.cr4 = 0x20 | (c.five_in_force ? uint64_t{1} << 12 : 0);
    cpu.cr3 = reinterpret_cast<uintptr_t>(c.five_in_force ? top : four_level);
    cpu.on_enter_kernel = [this](uint64_t, uint64_t) {
      std::fprintf(stderr, "runs=%zu levels=%d gdt_loads=%d trampoline_below_4g=%d\n", cpu.trampoline_runs.size(),
                   (cpu.cr4 & (uint64_t{1} << 12)) != 0 ? 5 : 4, cpu.gdt_loads,
                   efi_state.la57_trampoline != 0 && efi_state.la57_trampoline + 0x2000 <= 0x100000000);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_KERNEL_ENTERED_EXIT),
                std::string("interrupts=off\n") + c.report + " trampoline_below_4g=1\n$");
  }
}

TEST_F(stub_entry_test, from_the_first_exit_call_on_a_failure_halts_without_the_firmware) {
  // The console would print into stderr, Exit would end with its own code, and any firmware
  // service called now ends with FAKE_FIRMWARE_AFTER_EXIT: the halt leaves stderr empty.
  memory.exit_boot_services_answers = {EFI_DEVICE_ERROR};
  EXPECT_EXIT(run(), testing::ExitedWithCode(SIM_HALT_EXIT), "^$");
}

TEST_F(stub_entry_test, a_null_system_table_halts) {
  EXPECT_EXIT(efi_stub_entry(image, nullptr, nullptr), testing::ExitedWithCode(SIM_HALT_EXIT), "^$");
}

TEST_F(stub_entry_test, leave_image_folds_the_status_for_32_bit_firmware) {
  EXPECT_EXIT(leave_image(image, EFI_LOAD_ERROR), testing::ExitedWithCode(FAKE_IMAGE_EXIT),
              "^Exit: status=0x8000000000000001\n$");
  fake_firmware32 firmware32;
  firmware32.forward_to(&firmware.boot_services);
  efi_state.system_table = reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
  efi_state.firmware_is_32bit = 1;
  EXPECT_EXIT(leave_image(image, EFI_LOAD_ERROR), testing::ExitedWithCode(FAKE_IMAGE_EXIT),
              "^Exit: status=0x80000001\n$");
  EXPECT_EXIT(leave_image(image, EFI_WARN_DELETE_FAILURE), testing::ExitedWithCode(FAKE_IMAGE_EXIT),
              "^Exit: status=0x2\n$");
}

TEST_F(stub_entry_test, finds_a_memory_option_only_at_a_word_start) {
  struct option_case {
    const char* name;
    const char* cmdline;
    const char* want;
  };
  const option_case cases[] = {
      {"mem= first", "mem=1G", "mem="},
      {"after a blank", "quiet memmap=1G$0x100000", "memmap="},
      {"after a tab", "quiet\thugepages=4", "hugepages="},
      {"the first mem= follows a letter, the second stands at a word start", "xmem=1G mem=2G", nullptr},
      {"memmap contains no mem=", "memmap=1G mem=2G", "mem="},
      {"no value sign", "mem 1G", nullptr},
      {"none", "quiet splash", nullptr},
      {"empty", "", nullptr},
      {"no line", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* found = find_memory_option(c.cmdline);
    if (c.want)
      EXPECT_STREQ(found, c.want);
    else
      EXPECT_EQ(found, nullptr);
  }
}

// The vendor text at the very end of a readable page: a compare that read one unit past its NUL
// would fault.
struct guarded_text {
  uint8_t* mapping = nullptr;
  char16_t* text = nullptr;
  explicit guarded_text(const std::u16string& s) {
    mapping = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(mapping + 4096, 4096, PROT_NONE);
    size_t bytes = (s.size() + 1) * sizeof(char16_t);
    text = reinterpret_cast<char16_t*>(mapping + 4096 - bytes);
    std::memcpy(text, s.c_str(), bytes);
  }
  ~guarded_text() { munmap(mapping, 8192); }
};

TEST_F(stub_entry_test, compares_the_vendor_unit_by_unit_up_to_its_nul) {
  struct vendor_case {
    const char* name;
    std::u16string vendor;
    const char16_t* expected;
    bool want;
  };
  const vendor_case cases[] = {
      {"equal", u"Apple", u"Apple", true},
      {"a shorter vendor", u"App", u"Apple", false},
      {"a longer vendor", u"Apple Inc.", u"Apple", false},
      {"one unit differs", u"Applf", u"Apple", false},
      {"empty", u"", u"Apple", false},
      {"AMI", u"American Megatrends", u"American Megatrends", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guarded_text vendor(c.vendor);
    firmware.system_table.FirmwareVendor = vendor.text;
    EXPECT_EQ(firmware_vendor_is(c.expected), c.want);
  }
  firmware.system_table.FirmwareVendor = nullptr;
  EXPECT_FALSE(firmware_vendor_is(u"Apple"));
}

}  // namespace
