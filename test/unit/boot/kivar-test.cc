#include "src/boot/kivar.h"

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/boot-params.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/protocol/shim-image-loader.h"
#include "platform/efi/protocol/shim-lock.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/exit-guard.h"
#include "src/boot/pe-loader.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"
#include "test/fake-firmware/memory-attribute.h"
#include "test/fake-firmware/security.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// What the kernel's entry saw while it ran.
struct entry_record {
  size_t calls = 0;
  efi_handle image = nullptr;
  efi_system_table* system_table = nullptr;
  efi_loaded_image_protocol loaded_image{};
  std::vector<uint8_t> file_path;  // the 28 bytes FilePath points to
  std::vector<uint8_t> memory;     // ImageSize bytes at ImageBase
  std::vector<uint64_t> stalls;
  uint32_t log_count = 0;
  size_t live_pages = 0;
  std::vector<memory_attribute_call> attribute_calls;
  efi_status initrd_status = EFI_SUCCESS;  // of finding and reading the LoadFile2 initrd
  std::vector<uint8_t> initrd;
  bool exit_slot_guarded = false;  // the Exit slot of the table held something else than before
};

// The initrd as a kernel asks for it: the LoadFile2 on the vendor media path, size first.
efi_status initrd_as_the_kernel_reads_it(std::vector<uint8_t>* out) {
  kivar_initrd_media_path media = KIVAR_INITRD_MEDIA;
  auto* remaining = reinterpret_cast<efi_device_path_protocol*>(&media);
  efi_handle handle = nullptr;
  efi_status s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  efi_load_file2_protocol* load_file = nullptr;
  if (s == EFI_SUCCESS)
    s = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file));
  if (s != EFI_SUCCESS)
    return s;
  size_t size = 0;
  s = load_file->LoadFile(load_file, remaining, false, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL)
    return s;
  out->resize(size);
  return load_file->LoadFile(load_file, remaining, false, &size, out->data());
}

class kivar;
kivar* running = nullptr;

efi_status EFIAPI kernel_entry(efi_handle image, efi_system_table* system_table);

// The kernel's code at its entry jumps to kernel_entry: the stub calls the entry RVA in the
// pages it copied the kernel into, and the jump hands that call on unchanged, so the host
// function sees the stub's arguments in the firmware's convention.
std::vector<uint8_t> entry_code() {
  return pe_builder_jump_code(reinterpret_cast<const void*>(&kernel_entry));
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i++)
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

constexpr uint32_t TEXT_RVA = 0x1000;
constexpr uint32_t DATA_RVA = 0x2000;
constexpr uint32_t BSS_RVA = 0x3000;
constexpr uint32_t KERNEL_SIZE_OF_IMAGE = 0x4000;
constexpr uint32_t CODE = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
constexpr uint32_t DATA = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
constexpr uint32_t BSS = IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;

pe_builder_section section(std::string name, std::vector<uint8_t> data, uint32_t characteristics, uint32_t rva,
                           std::optional<uint32_t> virtual_size = std::nullopt) {
  pe_builder_section s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.characteristics = characteristics;
  s.virtual_address = rva;
  s.virtual_size = virtual_size;
  return s;
}

// A kernel as its own image builder lays one out: raw data of whole file-alignment units, no
// more raw data than memory, a data section with a zero tail and a section with no raw data.
// Headers end at 0x200; ".text" at file 0x200, ".data" at 0x400; the file is 0x600 bytes.
pe_builder_image kernel_image() {
  pe_builder_image image;
  image.sections = {
      section(".text", entry_code(), CODE, TEXT_RVA),
      section(".data", pattern(0x200, 1), DATA, DATA_RVA, 0x600),
      section(".bss", {}, BSS, BSS_RVA, 0x800),
  };
  image.size_of_image = KERNEL_SIZE_OF_IMAGE;
  return image;
}

constexpr size_t TEXT = 0, DATA_SECTION = 1;

// The kernel with the ".compat" table of the compatibility machine, entry in ".text".
pe_builder_image compat_kernel_image(std::vector<uint8_t> records) {
  pe_builder_image image = kernel_image();
  image.machine = IMAGE_FILE_MACHINE_UNKNOWN;
  records.resize(0x200, 0);  // zero after the records ends the list
  image.sections.insert(
      image.sections.begin() + 1,
      section(".compat", std::move(records), IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ, 0x1800));
  return image;
}

std::vector<uint8_t> compat_records(std::initializer_list<kernel_compat_entry> entries) {
  std::vector<uint8_t> bytes;
  for (const auto& e : entries) {
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    bytes.insert(bytes.end(), p, p + sizeof(e));
  }
  return bytes;
}

// The kernel's memory as a loader must leave it: headers and raw data copied, all else zero.
std::vector<uint8_t> loaded_bytes(const pe_builder_image& image, const std::vector<uint8_t>& file) {
  std::vector<uint8_t> memory(KERNEL_SIZE_OF_IMAGE, 0);
  const std::vector<pe_section_header> headers = pe_builder_headers(image);
  uint32_t size_of_headers = 0;
  std::memcpy(&size_of_headers,
              file.data() + image.e_lfanew + offsetof(pe_image_headers64, OptionalHeader.SizeOfHeaders),
              sizeof(size_of_headers));
  std::memcpy(memory.data(), file.data(), size_of_headers);
  for (const auto& h : headers)
    std::memcpy(memory.data() + h.VirtualAddress, file.data() + h.PointerToRawData, h.SizeOfRawData);
  return memory;
}

std::vector<uint64_t> fields_of(const efi_loaded_image_protocol& li) {
  return {li.Revision,
          reinterpret_cast<uintptr_t>(li.ParentHandle),
          reinterpret_cast<uintptr_t>(li.SystemTable),
          reinterpret_cast<uintptr_t>(li.DeviceHandle),
          reinterpret_cast<uintptr_t>(li.FilePath),
          reinterpret_cast<uintptr_t>(li.Reserved),
          li.LoadOptionsSize,
          reinterpret_cast<uintptr_t>(li.LoadOptions),
          reinterpret_cast<uintptr_t>(li.ImageBase),
          li.ImageSize,
          li.ImageCodeType,
          li.ImageDataType,
          reinterpret_cast<uintptr_t>(li.Unload)};
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

class kivar : public stub_test {
 protected:
  fake_variables variables;
  char16_t stub_options[16] = u"@1 stub options";
  uint8_t stub_path[4] = {0x7f, 0xff, 0x04, 0x00};
  efi_loaded_image_protocol stub_loaded{};
  entry_record seen;
  efi_status entry_returns = EFI_ABORTED;
  fake_memory_attribute* attributes_seen = nullptr;  // recorded by the entry when set

  kivar() {
    variables.install(fw);
    memory.page_fill = 0xaf;
    stub_loaded = {
        .Revision = 0x1000,
        .ParentHandle = reinterpret_cast<efi_handle>(0x1234),
        .SystemTable = &fw.system_table,
        .DeviceHandle = reinterpret_cast<efi_handle>(0x5678),
        .FilePath = reinterpret_cast<efi_device_path_protocol*>(stub_path),
        .Reserved = nullptr,
        .LoadOptionsSize = sizeof(stub_options),
        .LoadOptions = stub_options,
        .ImageBase = reinterpret_cast<void*>(0x100000),
        .ImageSize = 0x20000,
        .ImageCodeType = EfiLoaderCode,
        .ImageDataType = EfiLoaderData,
        .Unload = nullptr,
    };
    handles.add(stub_image(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded);
    stub_loaded_before = fields_of(stub_loaded);
    running = this;
  }
  ~kivar() override { running = nullptr; }

  efi_handle stub_image() { return &stub_loaded; }

  efi_status exec(const std::vector<uint8_t>& kernel, const char16_t* cmdline = nullptr, iovec initrd = {}) {
    return kivar_exec(stub_image(), cmdline, {const_cast<uint8_t*>(kernel.data()), kernel.size()}, initrd);
  }

  void secure_boot(bool on) {
    variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {static_cast<uint8_t>(on)},
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  }

  // The shown messages, each as "function: text".
  std::vector<std::string> messages() const {
    static const std::regex line(R"(src/boot/[\w.-]+:\d+@(\w+: [^\r\n]*)\r\n)");
    std::vector<std::string> out;
    std::string text = console.text();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  friend efi_status EFIAPI kernel_entry(efi_handle image, efi_system_table* system_table);
  efi_status record_entry(efi_handle image, efi_system_table* system_table) {
    seen.calls++;
    seen.image = image;
    seen.system_table = system_table;
    seen.loaded_image = stub_loaded;
    const auto* path = static_cast<const uint8_t*>(static_cast<void*>(stub_loaded.FilePath));
    seen.file_path.assign(path, path + 28);
    const auto* base = static_cast<const uint8_t*>(stub_loaded.ImageBase);
    seen.memory.assign(base, base + stub_loaded.ImageSize);
    seen.stalls = stall.stalls;
    seen.log_count = log_count;
    seen.live_pages = memory.live_pages();
    if (attributes_seen)
      seen.attribute_calls = attributes_seen->calls;
    seen.initrd_status = initrd_as_the_kernel_reads_it(&seen.initrd);
    seen.exit_slot_guarded = BS->Exit != firmware_exit_slot;
    if (exit_with)
      return system_table->BootServices->Exit(exit_with, EFI_ABORTED, sizeof(exit_data), exit_data);
    return entry_returns;
  }

  // The firmware's Exit as a test sees it: it records what it found and returns (a real one
  // never does), so the launch goes on as if the kernel had returned that status.
  struct exit_record {
    size_t calls = 0;
    efi_handle image = nullptr;
    efi_status status = EFI_SUCCESS;
    size_t data_size = 0;
    char16_t* data = nullptr;
    bool loaded_image_restored = false;
    efi_status initrd_status = EFI_SUCCESS;
    std::vector<uint8_t> secret;
    bool slot_restored = false;
  };
  friend efi_status EFIAPI recording_exit(efi_handle, efi_status, size_t, char16_t*);
  efi_status record_exit(efi_handle image, efi_status status, size_t data_size, char16_t* data) {
    exit_seen.calls++;
    exit_seen.image = image;
    exit_seen.status = status;
    exit_seen.data_size = data_size;
    exit_seen.data = data;
    exit_seen.loaded_image_restored = fields_of(stub_loaded) == stub_loaded_before;
    std::vector<uint8_t> ignored;
    exit_seen.initrd_status = initrd_as_the_kernel_reads_it(&ignored);
    exit_seen.secret.assign(secret, secret + sizeof(secret));
    exit_seen.slot_restored = BS->Exit == firmware_exit_slot;
    return EFI_NOT_STARTED;
  }

  efi_handle exit_with = nullptr;  // the kernel calls Exit of this handle instead of returning
  char16_t exit_data[6] = u"bye!!";
  exit_record exit_seen;
  uint8_t secret[32] = {};
  decltype(efi_boot_services::Exit) firmware_exit_slot = nullptr;  // set by the tests that use it

  // A refused kernel: never entered, the stub's loaded image as it was, no pause.
  void expect_not_started() {
    EXPECT_EQ(seen.calls, 0u) << "the kernel was entered";
    EXPECT_EQ(fields_of(stub_loaded), stub_loaded_before);
    EXPECT_TRUE(stall.stalls.empty()) << "the message pause ran";
  }

  std::vector<uint64_t> stub_loaded_before;
};

efi_status EFIAPI kernel_entry(efi_handle image, efi_system_table* system_table) {
  return running->record_entry(image, system_table);
}

efi_status EFIAPI recording_exit(efi_handle image, efi_status status, size_t data_size, char16_t* data) {
  return running->record_exit(image, status, data_size, data);
}

TEST_F(kivar, kernel_leaving_through_exit_of_the_stub_handle_finds_everything_undone) {
  struct exit_case {
    const char* name;
    bool stub_handle;  // else another image's handle
  };
  const exit_case cases[] = {{"the stub's handle", true}, {"another handle", false}};
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  std::vector<uint8_t> initrd = pattern(3000, 9);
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

    EXPECT_EQ(exec(kernel, u"x", {initrd.data(), initrd.size()}), EFI_NOT_STARTED);

    ASSERT_EQ(seen.calls, 1u);
    EXPECT_TRUE(seen.exit_slot_guarded);
    ASSERT_EQ(exit_seen.calls, 1u);
    // The call reaches the firmware as the kernel made it.
    EXPECT_EQ(exit_seen.image, exit_with);
    EXPECT_EQ(exit_seen.status, EFI_ABORTED);
    EXPECT_EQ(exit_seen.data_size, sizeof(exit_data));
    EXPECT_EQ(exit_seen.data, exit_data);
    // Only the stub's own handle takes the stub's state with it.
    EXPECT_EQ(exit_seen.loaded_image_restored, c.stub_handle);
    EXPECT_EQ(exit_seen.initrd_status, c.stub_handle ? EFI_NOT_FOUND : EFI_SUCCESS);
    EXPECT_EQ(exit_seen.secret, std::vector<uint8_t>(32, c.stub_handle ? 0 : 0x5a));
    EXPECT_EQ(exit_seen.slot_restored, c.stub_handle);
    // Back in the stub either way: the slot, the loaded image and the path as before.
    EXPECT_EQ(BS->Exit, firmware_exit_slot);
    EXPECT_EQ(fields_of(stub_loaded), stub_loaded_before);
    std::vector<uint8_t> after;
    EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
  }
  exit_guard_set_secret({});
}

TEST_F(kivar, exit_slot_is_the_firmwares_again_when_the_kernel_returns) {
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  firmware_exit_slot = BS->Exit;
  EXPECT_EQ(exec(kernel, u"x"), EFI_ABORTED);
  EXPECT_TRUE(seen.exit_slot_guarded);
  EXPECT_EQ(BS->Exit, firmware_exit_slot);
}

TEST_F(kivar, kernel_is_entered_with_the_stub_image_describing_it) {
  const pe_builder_image image = kernel_image();
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  char16_t cmdline[] = u"console=ttyS0 quiet";
  log_count = 2;  // shown before the launch: the pause comes just before the entry

  EXPECT_EQ(exec(kernel, cmdline), EFI_ABORTED);

  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.image, stub_image());
  EXPECT_EQ(seen.system_table, &fw.system_table);
  const efi_loaded_image_protocol& li = seen.loaded_image;
  EXPECT_EQ(li.ImageSize, KERNEL_SIZE_OF_IMAGE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(li.ImageBase) % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(li.LoadOptions, cmdline);
  EXPECT_EQ(li.LoadOptionsSize, sizeof(cmdline));
  // The rest of the stub's loaded image stays as it was.
  std::vector<uint64_t> want = stub_loaded_before, got = fields_of(li);
  for (size_t changed : {4u, 6u, 7u, 8u, 9u})  // FilePath, LoadOptionsSize, LoadOptions, ImageBase, ImageSize
    want[changed] = got[changed] = 0;
  EXPECT_EQ(got, want);

  // FilePath: the memory-mapped node of the kernel buffer (end address inclusive), then the end.
  ASSERT_EQ(seen.file_path.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(seen.file_path.begin(), seen.file_path.begin() + 8),
            (std::vector<uint8_t>{0x01, 0x03, 24, 0, EfiLoaderData, 0, 0, 0}));
  EXPECT_EQ(le64(&seen.file_path[8]), reinterpret_cast<uintptr_t>(kernel.data()));
  EXPECT_EQ(le64(&seen.file_path[16]), reinterpret_cast<uintptr_t>(kernel.data()) + kernel.size() - 1);
  EXPECT_EQ(std::vector<uint8_t>(seen.file_path.begin() + 24, seen.file_path.end()),
            (std::vector<uint8_t>{0x7f, 0xff, 0x04, 0x00}));

  // Headers and raw data copied; tails, gaps and the section without raw data zero, though
  // fresh pages come filled with 0xaf.
  EXPECT_EQ(seen.memory, loaded_bytes(image, kernel));
  EXPECT_EQ(seen.stalls, (std::vector<uint64_t>{5'000'000}));
  EXPECT_EQ(seen.log_count, 0u);
  EXPECT_EQ(seen.live_pages, 4u);

  // Back from the kernel: everything as before, the pages returned (the fixture checks).
  EXPECT_EQ(fields_of(stub_loaded), stub_loaded_before);
  EXPECT_EQ(messages(), (std::vector<std::string>{"kivar_exec_own_loader: Error starting kernel image: Aborted"}));
}

TEST_F(kivar, returning_kernel_is_a_failure_even_when_it_says_success) {
  struct return_case {
    const char* name;
    efi_status returned;
    efi_status want;
    const char* message;
  };
  const return_case cases[] = {
      {"error", EFI_NOT_FOUND, EFI_NOT_FOUND, "kivar_exec_own_loader: Error starting kernel image: Not found"},
      // Nothing booted: the stub must not report success to whoever started it.
      {"success", EFI_SUCCESS, EFI_LOAD_ERROR, "kivar_exec_own_loader: Error starting kernel image: Load error"},
      {"warning", EFI_WARN_STALE_DATA, EFI_LOAD_ERROR,
       "kivar_exec_own_loader: Error starting kernel image: Load error"},
  };
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    seen = {};
    entry_returns = c.returned;
    EXPECT_EQ(exec(kernel, u"x"), c.want);
    EXPECT_EQ(seen.calls, 1u);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(memory.live_pages(), 0u);
  }
}

TEST_F(kivar, load_options_are_the_command_line_and_never_the_stubs_own) {
  struct options_case {
    const char* name;
    const char16_t* cmdline;
    uint32_t size;
  };
  static const char16_t empty[] = u"";
  static const char16_t line[] = u"root=/dev/vda";
  const options_case cases[] = {
      {"command line", line, sizeof(line)},
      {"empty command line", empty, 2},
      // The stub's own options ("@1 stub options") were meant for the stub.
      {"no command line", nullptr, 0},
  };
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    exec(kernel, c.cmdline);
    ASSERT_EQ(seen.calls, 1u);
    EXPECT_EQ(seen.loaded_image.LoadOptions, c.cmdline);
    EXPECT_EQ(seen.loaded_image.LoadOptionsSize, c.size);
    EXPECT_EQ(stub_loaded.LoadOptions, stub_options);
    EXPECT_EQ(stub_loaded.LoadOptionsSize, sizeof(stub_options));
  }
}

struct bad_kernel_case {
  const char* name;
  std::function<void(pe_builder_image*)> change;
  efi_status want;
  const char* message;
};

// Every refusal of the checks, in the order they are made, and faults together: the earlier
// check speaks.
TEST_F(kivar, bad_kernels_are_refused_with_the_first_failed_check) {
  const char* bad = "kivar_exec: Bad kernel image: Load error";
  const char* base_relocations =
      "pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do not support.";
  auto data = [](pe_builder_image* image) { return &image->sections[DATA_SECTION]; };
  auto with_base_relocations = [](pe_builder_image* image) {
    image->data_directories[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {DATA_RVA, 12};
  };
  const bad_kernel_case cases[] = {
      {"not MZ", [](pe_builder_image* i) { pe_builder_apply_fault(i, pe_builder_fault::bad_dos_magic); },
       EFI_LOAD_ERROR, bad},
      {"PE header past the end", [](pe_builder_image* i) { i->file_size = 0x100; }, EFI_LOAD_ERROR, bad},
      {"wrong machine", [](pe_builder_image* i) { i->machine = IMAGE_FILE_MACHINE_I386; }, EFI_LOAD_ERROR, bad},
      {"entry 0", [](pe_builder_image* i) { i->address_of_entry_point = 0; }, EFI_LOAD_ERROR, bad},
      {"entry inside the headers", [](pe_builder_image* i) { i->address_of_entry_point = 0x1ff; }, EFI_LOAD_ERROR, bad},
      {"entry at the image end", [](pe_builder_image* i) { i->address_of_entry_point = KERNEL_SIZE_OF_IMAGE; },
       EFI_LOAD_ERROR, bad},
      {"compatibility entry outside the image",
       [](pe_builder_image* i) {
         *i = compat_kernel_image(compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, KERNEL_SIZE_OF_IMAGE}}));
       },
       EFI_LOAD_ERROR, bad},
      {"base relocations", with_base_relocations, EFI_LOAD_ERROR, base_relocations},
      {"section table past the end", [](pe_builder_image* i) { i->number_of_sections = 0x40; }, EFI_LOAD_ERROR,
       "kivar_exec_own_loader: Cannot read sections: Load error"},
      {"headers past the file", [](pe_builder_image* i) { i->size_of_headers = 0x800; }, EFI_LOAD_ERROR,
       "kivar_exec_own_loader: Invalid PE header, SizeOfHeaders extends outside of the image or the file"},
      {"section with relocations", [&](pe_builder_image* i) { data(i)->pointer_to_relocations = 0x10; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Inner kernel image contains sections with relocations, which we do not support."},
      {"raw data end overflows", [&](pe_builder_image* i) { data(i)->virtual_address = 0xffffff00; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Invalid PE section, SizeOfRawData + VirtualAddress, overflows"},
      {"raw data past the image", [&](pe_builder_image* i) { data(i)->virtual_address = 0x3f00; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Section would write outside of memory"},
      {"raw data larger than memory", [&](pe_builder_image* i) { data(i)->virtual_size = 0x100; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Invalid PE section, raw data size is greater than virtual size"},
      {"memory end overflows", [&](pe_builder_image* i) { data(i)->virtual_size = 0xffffff00; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Invalid PE section, VirtualSize + VirtualAddress overflows"},
      {"memory past the image", [&](pe_builder_image* i) { data(i)->virtual_size = 0x2001; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Section virtual size would write outside of memory"},
      {"raw data offset overflows", [&](pe_builder_image* i) { data(i)->pointer_to_raw_data = 0xffffff00; },
       EFI_LOAD_ERROR, "kernel_sections_copy: Invalid PE section, PointerToRawData + SizeOfRawData overflows"},
      {"raw data past the file", [&](pe_builder_image* i) { data(i)->pointer_to_raw_data = 0x500; }, EFI_LOAD_ERROR,
       "kernel_sections_copy: Invalid PE section, raw data extends outside of file"},
      {"wrong machine and base relocations",
       [&](pe_builder_image* i) {
         i->machine = IMAGE_FILE_MACHINE_I386;
         with_base_relocations(i);
       },
       EFI_LOAD_ERROR, bad},
      {"base relocations and a section past the image",
       [&](pe_builder_image* i) {
         with_base_relocations(i);
         data(i)->virtual_address = 0x3f00;
       },
       EFI_LOAD_ERROR, base_relocations},
      {"first section with relocations, second past the file",
       [&](pe_builder_image* i) {
         i->sections[TEXT].pointer_to_relocations = 0x10;
         data(i)->pointer_to_raw_data = 0x500;
       },
       EFI_LOAD_ERROR,
       "kernel_sections_copy: Inner kernel image contains sections with relocations, which we do not support."},
      {"raw data larger than memory and past the file",
       [&](pe_builder_image* i) {
         data(i)->virtual_size = 0x100;
         data(i)->pointer_to_raw_data = 0x500;
       },
       EFI_LOAD_ERROR, "kernel_sections_copy: Invalid PE section, raw data size is greater than virtual size"},
  };
  fake_memory_attribute attributes;
  attributes.install(handles);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    pe_builder_image image = kernel_image();
    image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
    c.change(&image);
    const std::vector<uint8_t> kernel = pe_builder_build(image);
    EXPECT_EQ(exec(kernel, u"quiet", {const_cast<uint8_t*>(kernel.data()), 16}), c.want);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    expect_not_started();
    EXPECT_EQ(memory.live_pages(), 0u);
    EXPECT_EQ(memory.live_pool(), 0u);
    EXPECT_TRUE(attributes.calls.empty());
  }
}

TEST_F(kivar, kernel_without_a_usable_pe_entry_takes_the_handover_launch) {
  // These kernels carry no setup header: the handover launch, not the PE loader, refuses them.
  const char* message = "kivar_exec_efi_handover: Unsupported kernel image.";
  pe_builder_image version_0 = kernel_image();
  version_0.major_image_version = 0;
  pe_builder_image no_compat = kernel_image();
  no_compat.machine = IMAGE_FILE_MACHINE_UNKNOWN;
  const pe_builder_image cases[] = {
      version_0,
      no_compat,
      compat_kernel_image(compat_records({{1, 8, IMAGE_FILE_MACHINE_ARM64, TEXT_RVA}})),
      compat_kernel_image(compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, 0}})),
  };
  for (const auto& image : cases) {
    SCOPED_TRACE(&image - cases);
    console.calls.clear();
    std::vector<uint8_t> kernel = pe_builder_build(image);
    kernel.resize(EFI_PAGE_SIZE, 0);  // long enough for the handover launch to read its header
    EXPECT_EQ(exec(kernel, u"quiet"), EFI_UNSUPPORTED);
    EXPECT_EQ(messages(), std::vector<std::string>{message});
    expect_not_started();
  }
}

// The firmware-loader road: the firmware's image services and security protocols, shim's lock
// protocol, and what the kernel image saw when StartImage ran it.
class kivar_firmware_loader : public kivar {
 protected:
  fake_image_services images;
  fake_security security;
  fake_shim shim;
  struct start_record {
    size_t calls = 0;
    efi_handle image = nullptr;
    efi_system_table* system_table = nullptr;
    efi_loaded_image_protocol loaded{};
    efi_status initrd_status = EFI_SUCCESS;
    std::vector<uint8_t> initrd;
    std::vector<uint64_t> stalls;
    efi_security_file_authentication_state security_slot = nullptr;
    efi_security2_file_authentication security2_slot = nullptr;
  } started;
  efi_status start_returns = EFI_ABORTED;

  kivar_firmware_loader() {
    images.install(fw);
    images.start = [this](efi_handle image, efi_loaded_image_protocol* loaded) {
      record_start(image, &fw.system_table, loaded);
      return start_returns;
    };
  }
  ~kivar_firmware_loader() override { EXPECT_EQ(images.live(), 0u) << "an image was left loaded"; }

  friend efi_status EFIAPI compat_kernel_entry(efi_handle image, efi_system_table* system_table);
  void record_start(efi_handle image, efi_system_table* system_table, const efi_loaded_image_protocol* loaded) {
    started.calls++;
    started.image = image;
    started.system_table = system_table;
    started.loaded = *loaded;
    started.initrd_status = initrd_as_the_kernel_reads_it(&started.initrd);
    started.stalls = stall.stalls;
    started.security_slot = security.security.FileAuthenticationState;
    started.security2_slot = security.security2.FileAuthentication;
  }

  // Secure Boot on, shim's lock and both security protocols: the road with the override.
  void shim_lock_machine(bool with_image_loader = false) {
    secure_boot(true);
    shim.install(fw, with_image_loader);
    security.install(fw);
  }

  void expect_slots_original() {
    EXPECT_EQ(security.security.FileAuthenticationState, fake_security::original());
    EXPECT_EQ(security.security2.FileAuthentication, fake_security::original2());
  }
};

efi_status EFIAPI compat_kernel_entry(efi_handle image, efi_system_table* system_table);
kivar_firmware_loader* running_firmware_loader = nullptr;

TEST_F(kivar_firmware_loader, road_follows_secure_boot_and_shim) {
  struct road_case {
    const char* name;
    bool secure_boot;
    bool shim_lock, image_loader, security, security2;
    bool firmware_loader;
    bool override;  // the security slots held the stub's hooks while LoadImage ran
  };
  const road_case cases[] = {
      {"Secure Boot off, shim present", false, true, true, true, true, false, false},
      {"Secure Boot on, no shim", true, false, false, true, true, false, false},
      {"Secure Boot on, shim lock without Security2", true, true, false, true, false, false, false},
      {"Secure Boot on, shim lock without Security", true, true, false, false, true, false, false},
      {"Secure Boot on, shim image loader alone", true, false, true, false, false, true, false},
      {"Secure Boot on, shim image loader and lock", true, true, true, true, true, true, false},
      {"Secure Boot on, shim lock and both security protocols", true, true, false, true, true, true, true},
  };
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  security.answer = EFI_SUCCESS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    stall.stalls.clear();
    seen = {};
    started = {};
    images.loads.clear();
    const size_t installed = handles.entries.size();
    secure_boot(c.secure_boot);
    if (c.shim_lock)
      handles.add(SHIM_LOCK_PROTOCOL_GUID, &shim.lock);
    if (c.image_loader)
      handles.add(SHIM_IMAGE_LOADER_GUID, &shim.image_loader);
    security.install(fw, c.security, c.security2);

    const efi_status s = exec(kernel, u"quiet");
    EXPECT_EQ(s, EFI_ABORTED);
    EXPECT_EQ(seen.calls, c.firmware_loader ? 0u : 1u);
    EXPECT_EQ(started.calls, c.firmware_loader ? 1u : 0u);
    ASSERT_EQ(images.loads.size(), c.firmware_loader ? 1u : 0u);
    if (c.firmware_loader) {
      EXPECT_EQ(messages(),
                (std::vector<std::string>{"load_via_boot_services: Error starting kernel image with shim: Aborted"}));
      const bool hooked = images.loads[0].security2_slot == security2_hook;
      EXPECT_EQ(hooked, c.override);
      EXPECT_EQ(images.loads[0].security_slot == security_hook, c.override);
    }
    expect_slots_original();
    handles.entries.resize(installed);
  }
}

TEST_F(kivar_firmware_loader, kernel_buffer_is_loaded_and_started_by_the_firmware_with_the_override) {
  shim_lock_machine();
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  char16_t cmdline[] = u"console=ttyS0 quiet";
  std::vector<uint8_t> initrd = pattern(3000, 9);
  log_count = 1;

  EXPECT_EQ(exec(kernel, cmdline, {initrd.data(), initrd.size()}), EFI_ABORTED);

  ASSERT_EQ(images.loads.size(), 1u);
  const auto& load = images.loads[0];
  EXPECT_FALSE(load.boot_policy);
  EXPECT_EQ(load.parent, stub_image());
  EXPECT_EQ(load.buffer, kernel.data());
  EXPECT_EQ(load.size, kernel.size());
  // The firmware's originals refuse every image: the override accepted the kernel buffer by its
  // path and bytes, and neither the originals nor shim's Verify were asked.
  EXPECT_EQ(load.security_slot, security_hook);
  EXPECT_EQ(load.security2_slot, security2_hook);
  EXPECT_TRUE(security.calls.empty());
  EXPECT_TRUE(shim.verifies.empty());

  ASSERT_EQ(started.calls, 1u);
  EXPECT_EQ(seen.calls, 0u);
  EXPECT_EQ(started.loaded.FilePath, load.path);
  EXPECT_EQ(started.loaded.LoadOptions, cmdline);
  EXPECT_EQ(started.loaded.LoadOptionsSize, sizeof(cmdline));
  EXPECT_EQ(started.initrd_status, EFI_SUCCESS);
  EXPECT_EQ(started.initrd, initrd);
  EXPECT_EQ(started.stalls, (std::vector<uint64_t>{2'500'000}));
  // Restored right after LoadImage, before the kernel runs.
  EXPECT_EQ(started.security_slot, fake_security::original());
  EXPECT_EQ(started.security2_slot, fake_security::original2());

  // Back from the kernel: the image unloaded (the fixture checks), the initrd withdrawn, the
  // stub's own loaded image untouched.
  std::vector<uint8_t> after;
  EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
  EXPECT_EQ(images.unloads, 1u);
  EXPECT_EQ(fields_of(stub_loaded), stub_loaded_before);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"load_via_boot_services: Error starting kernel image with shim: Aborted"}));
}

TEST_F(kivar_firmware_loader, kernel_path_is_the_memory_mapped_node_of_the_buffer) {
  shim_lock_machine();
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  std::vector<uint8_t> path;
  images.start = [&](efi_handle, efi_loaded_image_protocol* loaded) {
    const auto* p = reinterpret_cast<const uint8_t*>(loaded->FilePath);
    path.assign(p, p + 28);
    return EFI_ABORTED;
  };
  EXPECT_EQ(exec(kernel), EFI_ABORTED);
  ASSERT_EQ(path.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(path.begin(), path.begin() + 8),
            (std::vector<uint8_t>{0x01, 0x03, 24, 0, EfiLoaderData, 0, 0, 0}));
  EXPECT_EQ(le64(&path[8]), reinterpret_cast<uintptr_t>(kernel.data()));
  EXPECT_EQ(le64(&path[16]), reinterpret_cast<uintptr_t>(kernel.data()) + kernel.size() - 1);
  EXPECT_EQ(std::vector<uint8_t>(path.begin() + 24, path.end()), (std::vector<uint8_t>{0x7f, 0xff, 0x04, 0x00}));
}

TEST_F(kivar_firmware_loader, refused_kernel_is_unloaded_and_never_started) {
  struct refusal_case {
    const char* name;
    bool image_loader;       // with it, no override: the firmware's refusal stands
    efi_status fail_status;  // injected into the named call instead (EFI_SUCCESS: none)
    const char* failing_call;
    efi_status want;
    std::string message;
    size_t unloads;  // a LoadImage that fails before loading gives no handle
  };
  const refusal_case cases[] = {
      // The firmware answers a violation together with the handle of the image it loaded.
      {"Security violation with a handle", true, EFI_SUCCESS, "", EFI_SECURITY_VIOLATION,
       "load_via_boot_services: Error loading inner kernel with shim: Security violation", 1},
      {"LoadImage unsupported", false, EFI_UNSUPPORTED, "LoadImage", EFI_LOAD_ERROR,
       "load_via_boot_services: Error loading inner kernel with shim: Unsupported", 0},
      {"no loaded image on the kernel's handle", false, EFI_UNSUPPORTED, "HandleProtocol", EFI_LOAD_ERROR,
       "load_via_boot_services: Error getting kernel image from protocol from shim: Unsupported", 1},
      {"initrd registration refused", false, EFI_OUT_OF_RESOURCES, "InstallMultipleProtocolInterfaces",
       EFI_OUT_OF_RESOURCES, "load_via_boot_services: Error registering initrd: Out of resources", 1},
  };
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  std::vector<uint8_t> initrd = pattern(100, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t installed = handles.entries.size();
    shim_lock_machine(c.image_loader);
    console.calls.clear();
    started = {};
    images.unloads = 0;
    size_t fail_at = 0;
    if (c.fail_status != EFI_SUCCESS) {
      // The first call of that name from LoadImage on: the firmware loader's own.
      fw.reset_calls();
      exec(kernel, u"quiet", {initrd.data(), initrd.size()});
      const std::vector<const char*> calls = fw.calls();
      bool loading = false;
      for (size_t k = 1; k <= calls.size() && fail_at == 0; k++) {
        loading = loading || std::string(calls[k - 1]) == "LoadImage";
        if (loading && std::string(calls[k - 1]) == c.failing_call)
          fail_at = k;
      }
      ASSERT_NE(fail_at, 0u);
      console.calls.clear();
      started = {};
      images.unloads = 0;
    }
    fw.reset_calls();
    if (fail_at)
      fw.fail_call(fail_at, c.fail_status);
    EXPECT_EQ(exec(kernel, u"quiet", {initrd.data(), initrd.size()}), c.want);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(started.calls, 0u);
    EXPECT_EQ(seen.calls, 0u);
    EXPECT_EQ(images.unloads, c.unloads);
    EXPECT_EQ(images.live(), 0u);
    std::vector<uint8_t> after;
    EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
    EXPECT_EQ(memory.live_pool(), 0u);
    expect_slots_original();
    fw.reset_calls();
    handles.entries.resize(installed);
  }
}

TEST_F(kivar_firmware_loader, every_failed_call_unloads_the_kernel_and_frees_everything) {
  shim_lock_machine();
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  std::vector<uint8_t> initrd = pattern(100, 5);
  fw.reset_calls();
  EXPECT_EQ(exec(kernel, u"quiet", {initrd.data(), initrd.size()}), EFI_ABORTED);
  const std::vector<const char*> calls = fw.calls();
  for (size_t k = 1; k <= calls.size(); k++) {
    const std::string name = calls[k - 1];
    // A failed release cannot release: those calls are not swept.
    // Allocations end in an assertion when refused.
    if (name == "FreePool" || name == "FreePages" || name == "UnloadImage" ||
        name == "UninstallMultipleProtocolInterfaces" || name == "AllocatePool" || name == "AllocatePages")
      continue;
    SCOPED_TRACE(testing::Message() << "call " << k << " " << name);
    fw.reset_calls();
    fw.fail_call(k, EFI_DEVICE_ERROR);
    EXPECT_TRUE(efi_status_is_error(exec(kernel, u"quiet", {initrd.data(), initrd.size()})));
    fw.reset_calls();
    EXPECT_EQ(images.live(), 0u);
    std::vector<uint8_t> after;
    EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
    EXPECT_EQ(memory.live_pool(), 0u);
    EXPECT_EQ(memory.live_pages(), 0u);
    expect_slots_original();
  }
}

TEST_F(kivar_firmware_loader, compatibility_kernel_the_firmware_cannot_start_is_entered_at_its_compat_entry) {
  shim_lock_machine();
  const pe_builder_image image = compat_kernel_image(compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, TEXT_RVA}}));
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  running_firmware_loader = this;
  // The firmware cannot start the foreign machine's image; its ImageBase is placed so that the
  // compat entry lands on a host function standing in for the kernel's code.
  images.start = [](efi_handle, efi_loaded_image_protocol* loaded) {
    loaded->ImageBase = reinterpret_cast<uint8_t*>(&compat_kernel_entry) - TEXT_RVA;
    return EFI_UNSUPPORTED;
  };
  EXPECT_EQ(exec(kernel, u"quiet"), EFI_ABORTED);
  running_firmware_loader = nullptr;
  ASSERT_EQ(started.calls, 1u);
  EXPECT_EQ(started.image, reinterpret_cast<efi_handle>(&images.images.front()));
  EXPECT_EQ(started.system_table, &fw.system_table);
  EXPECT_EQ(started.loaded.LoadOptionsSize, sizeof(u"quiet"));
}

efi_status EFIAPI compat_kernel_entry(efi_handle image, efi_system_table* system_table) {
  efi_loaded_image_protocol* loaded = nullptr;
  BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
  running_firmware_loader->record_start(image, system_table, loaded);
  return EFI_ABORTED;
}

TEST(validate_payload, accepts_only_the_launched_buffer_by_its_own_path) {
  uint8_t kernel[64] = {};
  uint8_t path[28] = {};
  uint8_t same_bytes_elsewhere[28] = {};
  const auto* p = reinterpret_cast<const efi_device_path_protocol*>(path);
  const shim_image_loader_context context = {kernel, sizeof(kernel), p};
  struct payload_case {
    const char* name;
    const efi_device_path_protocol* path;
    const void* buffer;
    size_t size;
    bool want;
  };
  const payload_case cases[] = {
      {"the kernel buffer", p, kernel, sizeof(kernel), true},
      {"by path alone", p, nullptr, 0, true},
      {"a path of the same bytes elsewhere", reinterpret_cast<const efi_device_path_protocol*>(same_bytes_elsewhere),
       kernel, sizeof(kernel), false},
      {"another buffer", p, kernel + 1, sizeof(kernel), false},
      {"another size", p, kernel, sizeof(kernel) - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_payload(&context, c.path, c.buffer, c.size), c.want);
  }
}

TEST_F(kivar, parent_without_loaded_image_is_refused) {
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  int other = 0;
  EXPECT_EQ(kivar_exec(&other, u"quiet", {const_cast<uint8_t*>(kernel.data()), kernel.size()}, {}), EFI_UNSUPPORTED);
  EXPECT_EQ(messages(), (std::vector<std::string>{"kivar_exec: Cannot get parent loaded image: Unsupported"}));
  expect_not_started();
}

TEST_F(kivar, compatibility_kernel_is_entered_at_its_compat_entry) {
  // ".compat" lies at file offset 0x400 and at 0x1800 in memory: the file holds only 0x800
  // bytes, so only the file offset can find the records.
  const pe_builder_image image = compat_kernel_image(compat_records({
      {1, 8, IMAGE_FILE_MACHINE_ARM64, 0x1100},
      {1, 8, IMAGE_FILE_MACHINE_AMD64, TEXT_RVA},
  }));
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  ASSERT_LT(kernel.size(), 0x1800u);
  EXPECT_EQ(exec(kernel), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 1u);
}

TEST_F(kivar, pe_kernel_info_walks_the_compat_records) {
  struct compat_case {
    const char* name;
    std::vector<uint8_t> records;
    efi_status want;
    uint32_t entry;
  };
  std::vector<uint8_t> other_record = {2, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> skipped_then_entry = other_record;
  for (uint8_t b : compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, 0x1040}}))
    skipped_then_entry.push_back(b);
  const compat_case cases[] = {
      {"x86-64 entry", compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, 0x1040}}), EFI_SUCCESS, 0x1040},
      {"after another machine's",
       compat_records({{1, 8, IMAGE_FILE_MACHINE_ARM64, 0x1100}, {1, 8, IMAGE_FILE_MACHINE_AMD64, 0x1040}}),
       EFI_SUCCESS, 0x1040},
      {"after a record of another type, skipped by its size", skipped_then_entry, EFI_SUCCESS, 0x1040},
      {"a longer entry record", {1, 12, 0x64, 0x86, 0x40, 0x10, 0, 0, 0xee, 0xee, 0xee, 0xee}, EFI_SUCCESS, 0x1040},
      {"type 0 ends the list", compat_records({{0, 8, 0, 0}, {1, 8, IMAGE_FILE_MACHINE_AMD64, 0x1040}}),
       EFI_UNSUPPORTED, 0},
      {"size 0 ends the list", compat_records({{1, 0, IMAGE_FILE_MACHINE_AMD64, 0x1040}}), EFI_UNSUPPORTED, 0},
      {"a record past the table", compat_records({{1, 0xff, IMAGE_FILE_MACHINE_AMD64, 0x1040}}), EFI_UNSUPPORTED, 0},
      {"entry 0", compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, 0}}), EFI_UNSUPPORTED, 0},
      {"entry past the image", compat_records({{1, 8, IMAGE_FILE_MACHINE_AMD64, 0x4000}}), EFI_LOAD_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = compat_kernel_image(c.records);
    // A table that fills its whole section: the size-past-the-table case cannot end in zeros.
    image.sections[1].data = c.records;
    image.sections[1].data.resize(0x200, 0);
    if (std::string(c.name) == "a record past the table") {
      image.sections[1].virtual_size = 8;
      image.sections[1].size_of_raw_data = 8;
    }
    const std::vector<uint8_t> kernel = pe_builder_build(image);
    kernel_pe_info info{};
    EXPECT_EQ(pe_kernel_info(kernel, &info), c.want);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(info.entry_point, 0u);
      EXPECT_EQ(info.compat_entry_point, c.entry);
      EXPECT_EQ(info.size_in_memory, KERNEL_SIZE_OF_IMAGE);
    }
  }
}

TEST_F(kivar, pages_follow_the_section_alignment) {
  struct alignment_case {
    uint32_t section_alignment;
    uint64_t base_alignment;
    std::vector<std::string> messages;
  };
  const alignment_case cases[] = {
      {0x1000000, 0x1000000, {}},
      {0x200, EFI_PAGE_SIZE, {}},
      {3,
       EFI_PAGE_SIZE,
       {"pe_kernel_info: PE SectionAlignment 3 is not a power of 2, falling back to page alignment."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section_alignment);
    console.calls.clear();
    seen = {};
    pe_builder_image image = kernel_image();
    image.section_alignment = c.section_alignment;
    const std::vector<uint8_t> kernel = pe_builder_build(image);
    EXPECT_EQ(exec(kernel, u"quiet"), EFI_ABORTED);
    ASSERT_EQ(seen.calls, 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.loaded_image.ImageBase) % c.base_alignment, 0u);
    // The surplus of the over-allocation went back before the kernel ran.
    EXPECT_EQ(seen.live_pages, 4u);
    std::vector<std::string> want = c.messages;
    want.push_back("kivar_exec_own_loader: Error starting kernel image: Aborted");
    EXPECT_EQ(messages(), want);
  }
}

using call = memory_attribute_call;

TEST_F(kivar, nx_compat_code_is_read_only_and_executable_while_the_kernel_runs) {
  fake_memory_attribute attributes;
  attributes.install(handles);
  attributes_seen = &attributes;
  pe_builder_image image = kernel_image();
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  // A second code section of 0x10 bytes, in the page after ".data"'s tail: its whole page.
  image.sections.push_back(section(".text2", std::vector<uint8_t>(0x10, 0xc3), CODE, 0x2800));
  image.sections.back().size_of_raw_data = 0x10;
  const std::vector<uint8_t> kernel = pe_builder_build(image);

  EXPECT_EQ(exec(kernel), EFI_ABORTED);
  ASSERT_EQ(seen.calls, 1u);
  const uint64_t base = reinterpret_cast<uintptr_t>(seen.loaded_image.ImageBase);
  const std::vector<call> protect = {
      {call::set, base + TEXT_RVA, 0x1000, EFI_MEMORY_RO, EFI_SUCCESS},
      {call::clear, base + TEXT_RVA, 0x1000, EFI_MEMORY_XP, EFI_SUCCESS},
      {call::set, base + 0x2000, 0x1000, EFI_MEMORY_RO, EFI_SUCCESS},
      {call::clear, base + 0x2000, 0x1000, EFI_MEMORY_XP, EFI_SUCCESS},
  };
  EXPECT_EQ(seen.attribute_calls, protect);
  std::vector<call> undo = protect;
  for (const uint64_t page : {base + TEXT_RVA, base + 0x2000}) {
    undo.push_back({call::set, page, 0x1000, EFI_MEMORY_XP, EFI_SUCCESS});
    undo.push_back({call::clear, page, 0x1000, EFI_MEMORY_RO, EFI_SUCCESS});
    EXPECT_EQ(attributes.attributes_of(page), EFI_MEMORY_XP);
  }
  EXPECT_EQ(attributes.calls, undo);
}

TEST_F(kivar, sections_sharing_a_page_are_all_copied_before_it_turns_read_only) {
  fake_memory_attribute attributes;
  attributes.install(handles);
  pe_builder_image image = kernel_image();
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  image.section_alignment = 0x200;
  image.sections[DATA_SECTION].virtual_address = TEXT_RVA + 0x200;  // the code's page
  image.sections[DATA_SECTION].virtual_size = 0x200;
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  std::vector<uint8_t> page_when_protected;
  attributes.observer = [&](const call& c) {
    if (c.kind == call::set && c.attributes == EFI_MEMORY_RO && page_when_protected.empty()) {
      const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(c.base));
      page_when_protected.assign(p, p + c.length);
    }
  };

  exec(kernel);
  ASSERT_EQ(seen.calls, 1u);
  const std::vector<uint8_t> want = loaded_bytes(image, kernel);
  EXPECT_EQ(page_when_protected, std::vector<uint8_t>(want.begin() + TEXT_RVA, want.begin() + TEXT_RVA + 0x1000));
}

TEST_F(kivar, attribute_failure_undoes_every_change_and_frees_the_pages) {
  struct failure_case {
    const char* name;
    size_t fail_at;
    const char* message;
    size_t undone;  // sections made writable again
  };
  const failure_case cases[] = {
      {"first read-only", 0, "memory_mark_ro_x: Cannot make kernel image read-only: Device error", 1},
      {"first executable", 1, "memory_mark_ro_x: Cannot make kernel image executable: Device error", 1},
      {"second read-only", 2, "memory_mark_ro_x: Cannot make kernel image read-only: Device error", 2},
  };
  pe_builder_image image = kernel_image();
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  image.sections.push_back(section(".text2", std::vector<uint8_t>(0x200, 0xc3), CODE, 0x2800));
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    fake_memory_attribute attributes;
    attributes.install(handles);
    attributes.fail_at = c.fail_at;
    EXPECT_EQ(exec(kernel, u"quiet"), EFI_DEVICE_ERROR);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    expect_not_started();
    // After the failed call: for each section so far, execute-protection set, read-only cleared.
    std::vector<call> undo(attributes.calls.begin() + static_cast<ptrdiff_t>(c.fail_at) + 1, attributes.calls.end());
    ASSERT_EQ(undo.size(), 2 * c.undone);
    for (size_t i = 0; i < c.undone; i++) {
      EXPECT_EQ(undo[2 * i].kind, call::set);
      EXPECT_EQ(undo[2 * i].attributes, EFI_MEMORY_XP);
      EXPECT_EQ(undo[2 * i + 1].kind, call::clear);
      EXPECT_EQ(undo[2 * i + 1].attributes, EFI_MEMORY_RO);
      EXPECT_EQ(attributes.attributes_of(undo[2 * i].base) & EFI_MEMORY_RO, 0u);
    }
    EXPECT_EQ(memory.live_pages(), 0u);
    handles.entries.pop_back();
  }
}

TEST_F(kivar, attributes_stay_alone_without_nx_compat_or_the_protocol) {
  fake_memory_attribute attributes;
  attributes.install(handles);
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());  // no NX_COMPAT
  EXPECT_EQ(exec(kernel), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 1u);
  EXPECT_TRUE(attributes.calls.empty());

  handles.entries.pop_back();
  pe_builder_image nx = kernel_image();
  nx.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  console.calls.clear();
  EXPECT_EQ(exec(pe_builder_build(nx)), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 2u);
  // Only the kernel's return is shown; the missing protocol is a debug line.
  EXPECT_EQ(messages(), (std::vector<std::string>{"kivar_exec_own_loader: Error starting kernel image: Aborted"}));
}

TEST_F(kivar, kernel_header_helpers) {
  pe_builder_image image = kernel_image();
  EXPECT_FALSE(pe_kernel_check_nx_compat(pe_builder_build(image)));
  EXPECT_EQ(pe_kernel_check_no_relocation(pe_builder_build(image)), EFI_SUCCESS);
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  image.pe32 = true;  // the data directories lie elsewhere in PE32
  image.data_directories[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {DATA_RVA, 8};
  const std::vector<uint8_t> pe32 = pe_builder_build(image);
  EXPECT_TRUE(pe_kernel_check_nx_compat(pe32));
  EXPECT_EQ(pe_kernel_check_no_relocation(pe32), EFI_LOAD_ERROR);
  const std::vector<uint8_t> cut(pe32.begin(), pe32.begin() + 0x100);
  EXPECT_FALSE(pe_kernel_check_nx_compat(cut));
  EXPECT_EQ(pe_kernel_check_no_relocation(cut), EFI_LOAD_ERROR);

  kernel_pe_info info{};
  ASSERT_EQ(pe_kernel_info(pe_builder_build(kernel_image()), &info), EFI_SUCCESS);
  EXPECT_EQ(info.entry_point, TEXT_RVA);
  EXPECT_EQ(info.compat_entry_point, 0u);
  EXPECT_EQ(info.size_in_memory, KERNEL_SIZE_OF_IMAGE);
  EXPECT_EQ(info.section_alignment, 0x1000u);
  EXPECT_EQ(info.size_of_headers, 0x200u);
}

TEST_F(kivar, initrd_is_served_while_the_kernel_runs_and_withdrawn_after) {
  const std::vector<uint8_t> kernel = pe_builder_build(kernel_image());
  std::vector<uint8_t> initrd = pattern(5000, 3);
  EXPECT_EQ(exec(kernel, u"quiet", {initrd.data(), initrd.size()}), EFI_ABORTED);
  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.initrd_status, EFI_SUCCESS);
  EXPECT_EQ(seen.initrd, initrd);

  std::vector<uint8_t> after;
  EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
  EXPECT_EQ(handles.install_multiple_calls, 1u);

  // Without an initrd nothing is registered.
  seen = {};
  EXPECT_EQ(exec(kernel, u"quiet"), EFI_ABORTED);
  EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
  EXPECT_EQ(handles.install_multiple_calls, 1u);
}

TEST_F(kivar, initrd_registration_failure_undoes_everything) {
  fake_memory_attribute attributes;
  attributes.install(handles);
  pe_builder_image image = kernel_image();
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  const std::vector<uint8_t> kernel = pe_builder_build(image);
  handles.install_multiple_failure = EFI_OUT_OF_RESOURCES;
  std::vector<uint8_t> initrd = pattern(100, 5);

  EXPECT_EQ(exec(kernel, u"quiet", {initrd.data(), initrd.size()}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"kivar_exec_own_loader: Error registering initrd: Out of resources"}));
  expect_not_started();
  ASSERT_EQ(attributes.calls.size(), 4u);  // made read-only, then writable again
  EXPECT_EQ(attributes.attributes_of(attributes.calls[0].base), EFI_MEMORY_XP);
  std::vector<uint8_t> after;
  EXPECT_EQ(initrd_as_the_kernel_reads_it(&after), EFI_NOT_FOUND);
}

}  // namespace
