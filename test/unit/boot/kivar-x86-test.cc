#include "src/boot/kivar-x86.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/arith.h"
#include "platform/boot-params.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/pe.h"
#include "src/boot/exit-guard.h"
#include "src/boot/initrd.h"
#include "src/boot/util.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// What the handover entry saw while it ran.
struct handover_record {
  size_t calls = 0;
  efi_handle image = nullptr;
  efi_system_table* system_table = nullptr;
  uint64_t page_address = 0;
  boot_param_page page{};
  uint64_t kernel_address = 0;
  std::vector<uint8_t> kernel;  // the kernel's pages, `extent` bytes
  std::string cmdline;
  uint64_t cmdline_address = 0;
  std::vector<uint8_t> initrd;
  uint64_t initrd_address = 0;
  efi_status loadfile2_status = EFI_SUCCESS;  // of a kernel looking for an initrd on the path
  size_t live_pages = 0;
  std::vector<uint64_t> stalls;
  bool exit_slot_guarded = false;  // the Exit slot of the table held something else than before
};

class kivar_handover;
kivar_handover* running = nullptr;

void __attribute__((sysv_abi))
handover_stand_in(efi_handle image, efi_system_table* system_table, boot_param_page* page);

uint64_t joined(uint32_t low, uint32_t high) {
  return uint64_t{high} << 32 | low;
}

// A kernel as the handover road sees it: the setup header at 0x1f1, the protected-mode start
// after (sectors + 1) x 512 bytes, and there, at the handover offset + 0x200, a jump to the
// stand-in (the stub's call reaches it with its arguments in the registers it put them in).
// With size_of_image, DOS and PE headers that declare it, as the real image has.
struct kernel_file {
  uint8_t setup_sector_count = 3;
  uint8_t jump_length = SETUP_JUMP_DISPLACEMENT;
  uint16_t protocol_version = SETUP_PROTOCOL_VERSION;
  uint8_t relocatable = 1;
  uint16_t extended_load_flags = EXTENDED_LOAD_FLAG_HANDOVER_64 | EXTENDED_LOAD_FLAG_ABOVE_4G;
  uint32_t cmdline_size_limit = SETUP_CMDLINE_SIZE_LIMIT;
  uint32_t handover_entry_offset = 0x100;
  uint32_t header_magic = SETUP_HEADER_MAGIC;
  uint16_t boot_signature = SETUP_BOOT_SIGNATURE;
  uint32_t size = 0x2000;
  uint32_t size_of_image = 0x5000;

  uint64_t protected_start() const {
    return (uint64_t{setup_sector_count ? setup_sector_count : SETUP_SECTOR_COUNT_IF_ZERO} + 1) * 512;
  }
  uint64_t extent() const { return size_of_image > size ? size_of_image : size; }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < f.size(); i++)
      f[i] = static_cast<uint8_t>(i * 13 + 1);  // no byte is zero by chance
    if (size_of_image) {
      const uint16_t mz = PE_DOS_MAGIC;
      const uint32_t lfanew = 0x40;
      std::memcpy(&f[0], &mz, 2);
      std::memcpy(&f[offsetof(pe_dos_header, e_lfanew)], &lfanew, 4);
      std::memcpy(&f[lfanew], &PE_SIGNATURE, 4);
      std::memcpy(&f[lfanew + offsetof(pe_image_headers64, OptionalHeader.SizeOfImage)], &size_of_image, 4);
    }
    kernel_setup_header h{};
    std::memcpy(&h, &f[KERNEL_IMAGE_SETUP_HEADER_OFFSET], sizeof(h));
    h.setup_sector_count = setup_sector_count;
    h.boot_signature = boot_signature;
    h.setup_jump[0] = SETUP_JUMP_OPCODE;
    h.setup_jump[1] = jump_length;
    h.header_magic = header_magic;
    h.protocol_version = protocol_version;
    h.relocatable = relocatable;
    h.extended_load_flags = extended_load_flags;
    h.cmdline_size_limit = cmdline_size_limit;
    h.handover_entry_offset = handover_entry_offset;
    std::memcpy(&f[KERNEL_IMAGE_SETUP_HEADER_OFFSET], &h, sizeof(h));
    const size_t at = protected_start() + handover_entry_offset + KERNEL_IMAGE_HANDOVER64_OFFSET;
    if (at + 16 <= f.size()) {
      const std::vector<uint8_t> code = pe_builder_jump_code(reinterpret_cast<const void*>(&handover_stand_in), 16);
      std::memcpy(&f[at], code.data(), code.size());
    }
    return f;
  }
};

std::vector<uint8_t> bytes_of(uint64_t address, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return {p, p + n};
}

class kivar_handover : public stub_test {
 protected:
  handover_record seen;
  kernel_file shape;
  int stub_image_handle = 0;
  bool cmdline_passed = false;  // else cmdline_address is the image's, pointing nowhere

  kivar_handover() {
    memory.page_fill = 0xaf;
    running = this;
  }
  ~kivar_handover() override { running = nullptr; }

  efi_handle stub_image() { return &stub_image_handle; }

  efi_status exec(const std::vector<uint8_t>& kernel, const char16_t* cmdline, iovec initrd = {}) {
    cmdline_passed = cmdline != nullptr;
    return kivar_exec_efi_handover(stub_image(), cmdline, {const_cast<uint8_t*>(kernel.data()), kernel.size()}, initrd);
  }

  std::vector<std::string> messages() const {
    static const std::regex line(R"(src/boot/[\w.-]+:\d+@(\w+: [^\r\n]*)\r\n)");
    std::vector<std::string> out;
    std::string text = console.text();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  friend void __attribute__((sysv_abi)) handover_stand_in(efi_handle, efi_system_table*, boot_param_page*);
  void record(efi_handle image, efi_system_table* system_table, boot_param_page* page) {
    seen.calls++;
    seen.image = image;
    seen.system_table = system_table;
    seen.page_address = reinterpret_cast<uintptr_t>(page);
    seen.page = *page;
    const kernel_setup_header& h = page->setup_header;
    seen.kernel_address = h.protected_entry_address - shape.protected_start();
    seen.kernel = bytes_of(seen.kernel_address, pages_for_bytes(shape.extent()) * EFI_PAGE_SIZE);
    seen.cmdline_address = joined(h.cmdline_address, page->cmdline_address_high);
    if (cmdline_passed)
      seen.cmdline = reinterpret_cast<const char*>(static_cast<uintptr_t>(seen.cmdline_address));
    seen.initrd_address = joined(h.initrd_address, page->initrd_address_high);
    seen.initrd = bytes_of(seen.initrd_address, joined(h.initrd_size, page->initrd_size_high));
    kivar_initrd_media_path media = KIVAR_INITRD_MEDIA;
    auto* remaining = reinterpret_cast<efi_device_path_protocol*>(&media);
    efi_handle handle = nullptr;
    seen.loadfile2_status = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
    seen.live_pages = memory.live_pages();
    seen.stalls = stall.stalls;
    seen.exit_slot_guarded = BS->Exit != firmware_exit_slot;
    if (exit_with)
      system_table->BootServices->Exit(exit_with, EFI_ABORTED, 0, nullptr);
  }

  // The firmware's Exit as a test sees it: it records and returns, as a real one never does.
  struct exit_record {
    size_t calls = 0;
    efi_handle image = nullptr;
    efi_status status = EFI_SUCCESS;
    std::vector<uint8_t> secret;
    bool slot_restored = false;
  };
  friend efi_status EFIAPI recording_exit(efi_handle, efi_status, size_t, char16_t*);
  efi_status record_exit(efi_handle image, efi_status status) {
    exit_seen.calls++;
    exit_seen.image = image;
    exit_seen.status = status;
    exit_seen.secret.assign(secret, secret + sizeof(secret));
    exit_seen.slot_restored = BS->Exit == firmware_exit_slot;
    return EFI_INVALID_PARAMETER;
  }

  efi_handle exit_with = nullptr;  // the kernel calls Exit of this handle before it returns
  exit_record exit_seen;
  uint8_t secret[32] = {};
  decltype(efi_boot_services::Exit) firmware_exit_slot = nullptr;  // set by the tests that use it
};

efi_status EFIAPI recording_exit(efi_handle image, efi_status status, size_t, char16_t*) {
  return running->record_exit(image, status);
}

void __attribute__((sysv_abi))
handover_stand_in(efi_handle image, efi_system_table* system_table, boot_param_page* page) {
  running->record(image, system_table, page);
}

TEST_F(kivar_handover, kernel_leaving_through_exit_of_the_stub_handle_finds_the_secret_wiped) {
  struct exit_case {
    const char* name;
    bool stub_handle;  // else another image's handle
  };
  const exit_case cases[] = {{"the stub's handle", true}, {"another handle", false}};
  const std::vector<uint8_t> kernel = shape.build();
  fw.boot_services.Exit = recording_exit;
  firmware_exit_slot = BS->Exit;
  exit_guard_set_secret(secret);
  int other_image = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    exit_seen = {};
    std::memset(secret, 0x5a, sizeof(secret));
    exit_with = c.stub_handle ? stub_image() : &other_image;

    EXPECT_EQ(exec(kernel, u"x"), EFI_LOAD_ERROR);

    ASSERT_EQ(seen.calls, 1u);
    EXPECT_TRUE(seen.exit_slot_guarded);
    ASSERT_EQ(exit_seen.calls, 1u);
    EXPECT_EQ(exit_seen.image, exit_with);
    EXPECT_EQ(exit_seen.status, EFI_ABORTED);
    EXPECT_EQ(exit_seen.secret, std::vector<uint8_t>(32, c.stub_handle ? 0 : 0x5a));
    EXPECT_EQ(exit_seen.slot_restored, c.stub_handle);
    EXPECT_EQ(BS->Exit, firmware_exit_slot);
  }
  exit_guard_set_secret({});
}

TEST_F(kivar_handover, exit_slot_is_the_firmwares_again_when_the_kernel_returns) {
  const std::vector<uint8_t> kernel = shape.build();
  firmware_exit_slot = BS->Exit;
  EXPECT_EQ(exec(kernel, u"x"), EFI_LOAD_ERROR);
  EXPECT_TRUE(seen.exit_slot_guarded);
  EXPECT_EQ(BS->Exit, firmware_exit_slot);
}

TEST_F(kivar_handover, kernel_is_entered_at_its_handover_entry_with_the_page) {
  const std::vector<uint8_t> kernel = shape.build();
  std::vector<uint8_t> initrd = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  log_count = 1;

  EXPECT_EQ(exec(kernel, u"console=ttyS0 quiet", {initrd.data(), initrd.size()}), EFI_LOAD_ERROR);

  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.image, stub_image());
  EXPECT_EQ(seen.system_table, &fw.system_table);
  EXPECT_EQ(seen.stalls, (std::vector<uint64_t>{2'500'000}));
  // The kernel runs from pages below 4 GiB as large as its image: the file, then zeros, though
  // fresh pages come filled with 0xaf.
  EXPECT_LE(seen.kernel_address + seen.kernel.size() - 1, 0xFFFFFFFFu);
  std::vector<uint8_t> want_kernel = kernel;
  want_kernel.resize(seen.kernel.size(), 0);
  EXPECT_EQ(seen.kernel, want_kernel);

  // The page: the image's header bytes, then the fields the stub writes, all else zero.
  std::vector<uint8_t> want_page(EFI_PAGE_SIZE, 0);
  std::memcpy(&want_page[0x1f1], &kernel[0x1f1], 0x77);
  boot_param_page want{};
  std::memcpy(&want, want_page.data(), sizeof(want));
  want.setup_header.loader_type = LOADER_TYPE_BOOT_STUB;
  want.setup_header.protected_entry_address = static_cast<uint32_t>(seen.kernel_address + 0x800);
  want.setup_header.cmdline_address = static_cast<uint32_t>(seen.cmdline_address);
  want.cmdline_address_high = static_cast<uint32_t>(seen.cmdline_address >> 32);
  want.setup_header.initrd_address = static_cast<uint32_t>(seen.initrd_address);
  want.initrd_address_high = static_cast<uint32_t>(seen.initrd_address >> 32);
  want.setup_header.initrd_size = 9;
  EXPECT_EQ(std::memcmp(&seen.page, &want, sizeof(want)), 0);
  EXPECT_EQ(seen.cmdline, "console=ttyS0 quiet");
  // The initrd is handed over where it lies (the kernel may use memory above 4 GiB).
  EXPECT_EQ(seen.initrd_address, reinterpret_cast<uintptr_t>(initrd.data()));
  EXPECT_EQ(seen.initrd, initrd);
  EXPECT_EQ(seen.live_pages, pages_for_bytes(0x5000) + 2);  // kernel, page, command line

  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(memory.live_pages(), 0u);
}

TEST_F(kivar_handover, kernel_extent_is_the_larger_of_file_and_image) {
  struct extent_case {
    uint32_t size;
    uint32_t size_of_image;
  };
  for (const extent_case c : {extent_case{0x2000, 0x5000}, {0x3000, 0x1000}, {0x2800, 0}}) {
    SCOPED_TRACE(c.size);
    seen = {};
    shape.size = c.size;
    shape.size_of_image = c.size_of_image;
    const std::vector<uint8_t> kernel = shape.build();
    EXPECT_EQ(exec(kernel, nullptr), EFI_LOAD_ERROR);
    ASSERT_EQ(seen.calls, 1u);
    ASSERT_EQ(seen.kernel.size(), pages_for_bytes(shape.extent()) * EFI_PAGE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(seen.kernel.begin(), seen.kernel.begin() + c.size), kernel);
    EXPECT_EQ(std::vector<uint8_t>(seen.kernel.begin() + c.size, seen.kernel.end()),
              std::vector<uint8_t>(seen.kernel.size() - c.size, 0));
  }
}

TEST_F(kivar_handover, kernels_it_cannot_boot_are_refused_before_anything_is_allocated) {
  struct refusal_case {
    const char* name;
    void (*change)(kernel_file*);
    efi_status want;
    const char* message;  // null: none
  };
  const refusal_case cases[] = {
      {"shorter than a page", [](kernel_file* k) { k->size = 4095, k->size_of_image = 0; }, EFI_LOAD_ERROR, nullptr},
      {"no header magic", [](kernel_file* k) { k->header_magic = 0x53726449; }, EFI_UNSUPPORTED,
       "kivar_exec_efi_handover: Unsupported kernel image."},
      {"no boot signature", [](kernel_file* k) { k->boot_signature = 0x55aa; }, EFI_UNSUPPORTED,
       "kivar_exec_efi_handover: Unsupported kernel image."},
      {"protocol 2.10", [](kernel_file* k) { k->protocol_version = 0x20a; }, EFI_UNSUPPORTED,
       "kivar_exec_efi_handover: Kernel too old."},
      {"not relocatable", [](kernel_file* k) { k->relocatable = 0; }, EFI_UNSUPPORTED,
       "kivar_exec_efi_handover: Kernel is not relocatable."},
      {"protocol 2.12 without the 64-bit handover flag",
       [](kernel_file* k) {
         k->protocol_version = 0x20c;
         k->extended_load_flags = EXTENDED_LOAD_FLAG_ABOVE_4G;
       },
       EFI_UNSUPPORTED, "kivar_exec_efi_handover: Kernel does not support EFI handover protocol."},
      // 0x800 + 0x4600 + 0x200 = 0x5000: one past the image.
      {"handover entry past the image", [](kernel_file* k) { k->handover_entry_offset = 0x4600; }, EFI_LOAD_ERROR,
       "kivar_exec_efi_handover: Kernel handover entry at 0x5000 lies outside the image of 0x5000 bytes."},
      {"handover entry far past the image", [](kernel_file* k) { k->handover_entry_offset = 0xFFFFFFFF; },
       EFI_LOAD_ERROR,
       "kivar_exec_efi_handover: Kernel handover entry at 0x1000009ff lies outside the image of 0x5000 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    kernel_file k;
    c.change(&k);
    const std::vector<uint8_t> kernel = k.build();
    const size_t allocations = memory.page_allocations;
    EXPECT_EQ(exec(kernel, u"quiet"), c.want);
    EXPECT_EQ(messages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(seen.calls, 0u);
    EXPECT_EQ(memory.page_allocations, allocations);
    EXPECT_TRUE(stall.stalls.empty());
  }
}

TEST_F(kivar_handover, page_header_follows_the_image_header) {
  // A sector count of 0 means 4; the handover entry moves with it.
  shape.setup_sector_count = 0;
  std::vector<uint8_t> kernel = shape.build();
  // Bytes past 0x267 are never copied, however long the header says it is.
  kernel[0x268] = 0x5a;
  EXPECT_EQ(exec(kernel, nullptr), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.page.setup_header.setup_sector_count, 4);
  EXPECT_EQ(seen.page.setup_header.protected_entry_address, seen.kernel_address + 0xA00);
  EXPECT_EQ(seen.page.setup_header.info_block_offset, 0u);
  // Without a command line the image's (here non-zero) value stays.
  uint32_t image_cmdline = 0;
  std::memcpy(&image_cmdline, &kernel[0x228], 4);
  EXPECT_EQ(seen.page.setup_header.cmdline_address, image_cmdline);
  EXPECT_EQ(seen.page.cmdline_address_high, 0u);
}

TEST_F(kivar_handover, command_line_becomes_bounded_8_bit_text) {
  std::u16string long_line(3000, u'a');
  struct cmdline_case {
    const char* name;
    const char16_t* cmdline;
    uint32_t limit;
    std::string want;
  };
  const cmdline_case cases[] = {
      {"units from 0x7f up become blanks", u"caf\u00e9 x\u007fy\u007ez", SETUP_CMDLINE_SIZE_LIMIT, "caf  x y~z"},
      {"cut at the kernel's limit", long_line.c_str(), 0x7ff, std::string(2047, 'a')},
      {"limit 0", u"quiet", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    shape.cmdline_size_limit = c.limit;
    const std::vector<uint8_t> kernel = shape.build();
    EXPECT_EQ(exec(kernel, c.cmdline), EFI_LOAD_ERROR);
    ASSERT_EQ(seen.calls, 1u);
    EXPECT_EQ(seen.cmdline, c.want);
  }
}

TEST_F(kivar_handover, protocol_2_11_keeps_everything_below_4_gib) {
  // The flags are not consulted at 2.11: not even the can-be-above-4-GiB bit counts.
  shape.protocol_version = 0x20b;
  shape.extended_load_flags = EXTENDED_LOAD_FLAG_ABOVE_4G;
  const std::vector<uint8_t> kernel = shape.build();
  // Host memory lies above 4 GiB: the initrd must be copied below.
  std::vector<uint8_t> initrd(5000, 0x3c);
  ASSERT_GT(reinterpret_cast<uintptr_t>(initrd.data()) + initrd.size(), 0xFFFFFFFFu);

  EXPECT_EQ(exec(kernel, nullptr, {initrd.data(), initrd.size()}), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1u);
  EXPECT_LE(seen.page_address, 0xFFFFFFFFu - EFI_PAGE_SIZE + 1);
  EXPECT_LE(seen.initrd_address + initrd.size() - 1, 0xFFFFFFFFu);
  EXPECT_EQ(seen.page.initrd_address_high, 0u);
  EXPECT_EQ(seen.initrd, initrd);
  EXPECT_EQ(seen.live_pages, pages_for_bytes(0x5000) + 1 + pages_for_bytes(initrd.size()));
  EXPECT_EQ(memory.live_pages(), 0u);
}

TEST_F(kivar_handover, boot_loader_initrd_registration_is_detached_before_the_entry) {
  // The boot loader's initrd was taken into the joined one; left on the path, the kernel would
  // load it instead of the page's. A firmware that refuses the detach does not stop the boot.
  struct detach_case {
    const char* name;
    bool refused;
    efi_status kernel_lookup;
    std::vector<std::string> messages;
  };
  const detach_case cases[] = {
      {"detached", false, EFI_NOT_FOUND, {}},
      {"refused",
       true,
       EFI_SUCCESS,
       {"kivar_exec_efi_handover: Cannot detach the boot loader's initrd registration, the kernel may not get the "
        "whole initrd: Access denied"}},
  };
  const std::vector<uint8_t> kernel = shape.build();
  std::vector<uint8_t> loader_initrd = {7, 7, 7};
  std::vector<uint8_t> initrd = {7, 7, 7, 0, 1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    console.calls.clear();
    efi_handle loader_handle = nullptr;
    ASSERT_EQ(initrd_register({loader_initrd.data(), loader_initrd.size()}, &loader_handle), EFI_SUCCESS);
    if (c.refused)
      handles.refuse_uninstall_of = EFI_DEVICE_PATH_PROTOCOL_GUID;

    EXPECT_EQ(exec(kernel, u"quiet", {initrd.data(), initrd.size()}), EFI_LOAD_ERROR);
    ASSERT_EQ(seen.calls, 1u);
    EXPECT_EQ(seen.loadfile2_status, c.kernel_lookup);
    EXPECT_EQ(seen.initrd, initrd);
    EXPECT_EQ(messages(), c.messages);
    handles.refuse_uninstall_of.reset();
    initrd_unregister(loader_handle);
  }
}

}  // namespace
