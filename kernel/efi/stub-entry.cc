// The main sequence of the EFI side: boot parameter page, options, placement, extraction,
// protection, firmware facts, the exit from boot services and the jump into the kernel proper.
// Every failure before the exit prints and leaves the image; after it, the processor halts.

#include "kernel/efi/stub-entry.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/extract.h"
#include "kernel/decompressor/payload.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/random-placement.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/apple-quirks.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/exit-boot.h"
#include "kernel/efi/firmware-rng.h"
#include "kernel/efi/framebuffer.h"
#include "kernel/efi/halt.h"
#include "kernel/efi/initrd.h"
#include "kernel/efi/kernel-protection.h"
#include "kernel/efi/load-options.h"
#include "kernel/efi/memory-acceptance.h"
#include "kernel/efi/option-roms.h"
#include "kernel/efi/page-allocation.h"
#include "kernel/efi/paging-switch.h"
#include "kernel/efi/random-seed.h"
#include "kernel/efi/random-slot.h"
#include "kernel/efi/secure-boot.h"
#include "kernel/efi/sev-guest.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/tpm-log.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/status.h"

namespace {

// Inline names: the image allows no pointers in static data.
struct memory_option_name {
  char text[12];
};
constexpr memory_option_name MEMORY_OPTIONS[] = {{"mem="}, {"memmap="}, {"hugepages="}};

constexpr uint64_t PLACEMENT_ALIGNMENT = KERNEL_PROPER_ALIGNMENT;
constexpr uint64_t PLACEMENT_LOWEST = SETUP_PREFERRED_LOAD_ADDRESS;
constexpr uint64_t BELOW_4G = 0xffffffff;
// The kernel's virtual mapping: 1 GiB, of which the first 16 MiB are never used.
constexpr uint64_t VIRTUAL_BASE_OFFSET = SETUP_PREFERRED_LOAD_ADDRESS;
constexpr uint64_t VIRTUAL_SPAN = 0x3f000000;
constexpr uint32_t UEFI_REVISION_2_0 = 0x20000;
constexpr uint64_t SEED_LOW_HALF = 0xffffffff;

constexpr char16_t VENDOR_AMI[] = u"American Megatrends";
constexpr char16_t VENDOR_APPLE[] = u"Apple";

// The first occurrence of needle in the first length bytes of text, or null.
const char* find_in(const char* text, size_t length, const char* needle) {
  size_t n = boot_strlen(needle);
  for (size_t i = 0; n <= length && i <= length - n; i++)
    if (boot_strncmp(text + i, needle, n) == 0)
      return text + i;
  return nullptr;
}

const char* page_cmdline(const boot_param_page* page) {
  uint64_t address = (uint64_t{page->cmdline_address_high} << 32) | page->setup_header.cmdline_address;
  return address ? static_cast<const char*>(physical_to_pointer(address)) : nullptr;
}

// A failure of the main sequence after its first steps: its own message (when it has not printed
// one), the sequence's, and the exit with the failing status.
[[noreturn]] void fail(efi_handle image, efi_status status, const char* message) {
  if (message)
    stub_log("\0013ERROR: %s\n", message);
  stub_log("\0013ERROR: efi_stub_entry() failed!\n");
  leave_image(image, status);
}

// Steps for the PE road: this image's loaded-image protocol, a fresh page, the command line from
// the load options.
boot_param_page* page_for_pe_road(efi_handle image) {
  void* found = nullptr;
  efi_status s = efi_handle_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &found);
  if (s == EFI_SUCCESS && !found)
    s = EFI_NOT_FOUND;
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    leave_image(image, s);
  }
  efi_state.loaded_image = static_cast<efi_loaded_image_protocol*>(found);

  pages_owner page_pages;
  s = allocate_pages_below(sizeof(boot_param_page), UINT64_MAX, &page_pages);
  if (s != EFI_SUCCESS)
    leave_image(image, s);
  auto* page = static_cast<boot_param_page*>(physical_to_pointer(page_pages.get()));
  boot_memset(page, 0, sizeof *page);
  kernel_setup_header& h = page->setup_header;
  h.root_mount_readonly = 1;
  h.requested_video_mode = SETUP_VIDEO_MODE_NORMAL;
  h.loader_type = LOADER_TYPE_EFI_ENTRY;
  h.initrd_address_limit = SETUP_INITRD_ADDRESS_LIMIT;

  char* cmdline = cmdline_from_load_options(efi_state.loaded_image);
  if (!cmdline) {
    page_pages.reset();
    leave_image(image, EFI_OUT_OF_RESOURCES);
  }
  uint64_t line = reinterpret_cast<uintptr_t>(cmdline);
  h.cmdline_address = static_cast<uint32_t>(line);
  page->cmdline_address_high = static_cast<uint32_t>(line >> 32);
  // The page belongs to the kernel proper from here; the sequence's failures leave the image,
  // whose loader allocations the firmware reclaims.
  (void)page_pages.release();
  return page;
}

// The placement: the seed, the virtual offset and the physical region, which *out_region holds;
// a failure leaves the image.
void place_kernel(efi_handle image, boot_param_page* page, uint64_t size, pages_owner* out_region,
                  uint64_t* out_virtual) {
  uint64_t seed = 0;
  uint64_t virtual_address = VIRTUAL_BASE_OFFSET;
  if (!efi_state.stub_options.nokaslr) {
    uint8_t bytes[sizeof seed] = {};
    // Without an RNG these bytes stay 0.
    rng_protocol_bytes(sizeof bytes, bytes);
    boot_memcpy(&seed, bytes, sizeof seed);
    // The page and the CPU's own sources add what a missing or weak RNG lacks.
    seed ^= boot_random_u64("Physical");
    uint64_t total = kernel_proper.kernel_total_size;
    // A kernel that leaves no room in the mapping is not moved within it.
    if (total < VIRTUAL_SPAN)
      virtual_address =
          (VIRTUAL_BASE_OFFSET + (((seed >> 32) * (VIRTUAL_SPAN - total)) >> 32)) & ~(PLACEMENT_ALIGNMENT - 1);
    if (efi_firmware_revision() <= UEFI_REVISION_2_0 && firmware_vendor_is(VENDOR_AMI)) {
      stub_log("\0017DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      seed &= ~SEED_LOW_HALF;
    } else if (efi_state.memory_option_seen) {
      stub_log("\0016%s detected on the kernel command line - disabling physical KASLR\n",
               efi_state.memory_option_seen);
      seed &= ~SEED_LOW_HALF;
    }
    page->setup_header.load_flags |= LOAD_FLAG_RANDOMISED;
  }
  uint64_t highest = efi_state.firmware_is_32bit ? BELOW_4G : UINT64_MAX;
  efi_status s = place_at_random_slot(size, PLACEMENT_ALIGNMENT, out_region, static_cast<uint32_t>(seed), EfiLoaderCode,
                                      PLACEMENT_LOWEST, highest);
  if (s != EFI_SUCCESS)
    fail(image, s, "Failed to decompress kernel");
  *out_virtual = virtual_address;
}

// The table stored and checked. Without a table there is no firmware to leave to.
void check_system_table(efi_handle image, efi_system_table* table) {
  efi_state.system_table = table;
  if (!efi_system_table_has_boot_services(table))
    halt_without_firmware();
  if (!efi_system_table_signature_ok(table))
    leave_image(image, EFI_INVALID_PARAMETER);
}

// An SEV-SNP guest with features this image does not implement leaves before anything is set
// up; any other SEV guest is set up just before the jump.
void refuse_sev_guest(efi_handle image) {
  uint64_t sev_status = read_sev_status();
  uint64_t rejected = rejected_snp_features(sev_status);
  if (rejected != 0) {
    stub_log("\0013ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", static_cast<unsigned long long>(rejected));
    leave_image(image, EFI_UNSUPPORTED);
  }
}

// The DXE services table (when its signature is right) and the memory-attribute
// protocol, for the protection of the kernel's code.
void find_memory_services() {
  // The 32-bit DXE services table has 4-byte members this image does not translate.
  auto* dxe = efi_state.firmware_is_32bit
                  ? nullptr
                  : static_cast<efi_dxe_services_table*>(firmware_config_table(EFI_DXE_SERVICES_TABLE_GUID));
  if (dxe && dxe->Hdr.Signature != EFI_DXE_SERVICES_SIGNATURE) {
    stub_log("\0014WARNING: Ignoring DXE services table: invalid signature\n");
    dxe = nullptr;
  }
  efi_state.dxe_services = dxe;

  void* attribute = nullptr;
  if (efi_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attribute) == EFI_SUCCESS)
    efi_state.memory_attribute = static_cast<efi_memory_attribute_protocol*>(attribute);
}

// The memory option and the options of the page's command line, the encryption request; then
// the page becomes the active one.
void read_options(efi_handle image, boot_param_page* page) {
  // The handover road may pass no command line at all: then there is nothing to scan.
  const char* cmdline = page_cmdline(page);
  efi_state.memory_option_seen = find_memory_option(cmdline);
  efi_status s = scan_stub_options(cmdline);
  if (s != EFI_SUCCESS)
    fail(image, s, "Failed to parse options");
  if (efi_state.stub_options.mem_encrypt > 0)
    page->setup_header.extended_load_flags |= EXTENDED_LOAD_FLAG_MEM_ENCRYPT;
  decompressor_state.active_boot_param_page = page;
}

// Where the kernel proper was unpacked, and its entry.
struct placed_kernel {
  uint64_t physical;
  uint64_t entry_offset;
};

// Placement, extraction and the protection of the kernel's code.
placed_kernel place_and_unpack(efi_handle image, boot_param_page* page) {
  uint64_t size = kernel_output_size(kernel_proper.unpacked_length, kernel_proper.kernel_total_size);
  uint64_t virtual_address = 0;
  pages_owner region;
  place_kernel(image, page, size, &region, &virtual_address);
  uint64_t physical = region.get();
  uint64_t entry_offset =
      unpack_kernel(static_cast<uint8_t*>(physical_to_pointer(physical)), virtual_address, report_decompress_failure);
  if (entry_offset == UNPACK_FAILED) {
    region.reset();
    fail(image, EFI_LOAD_ERROR, "Failed to decompress kernel");
  }
  // From here the region stays in place whatever happens: it is the kernel proper's, and a
  // failure leaves the image.
  (void)region.release();
  efi_status s = protect_kernel_range(physical, kernel_proper.kernel_text_length);
  if (s == EFI_SUCCESS)
    s = protect_kernel_range(physical + kernel_proper.kernel_init_text_offset, kernel_proper.kernel_init_text_length);
  if (s != EFI_SUCCESS)
    fail(image, s, "Failed to decompress kernel");
  return {physical, entry_offset};
}

// The initrd, named in the page when it has bytes.
void attach_initrd(efi_handle image, boot_param_page* page) {
  kivar_initrd_table* initrd = nullptr;
  efi_status s = obtain_initrd(efi_state.loaded_image, page->setup_header.initrd_address_limit, UINT64_MAX, &initrd);
  if (s != EFI_SUCCESS)
    fail(image, s, nullptr);
  if (initrd && initrd->size != 0) {
    page->setup_header.initrd_address = static_cast<uint32_t>(initrd->base);
    page->initrd_address_high = static_cast<uint32_t>(initrd->base >> 32);
    page->setup_header.initrd_size = static_cast<uint32_t>(initrd->size);
    page->initrd_size_high = static_cast<uint32_t>(initrd->size >> 32);
  }
}

// The Secure Boot state, the random seed and the TPM event log. None of them
// stops the boot.
void record_firmware_state(boot_param_page* page) {
  if (page->secure_boot_state == SECURE_BOOT_UNSET)
    page->secure_boot_state = query_secure_boot();
  publish_random_seed();
  copy_tpm_event_log();
}

// What the firmware knows of the devices: the framebuffer (the display blocks stay zero without
// one, which tells the kernel proper there is none), the option ROMs and Apple's properties.
// None of them stops the boot.
void describe_devices(boot_param_page* page) {
  boot_memset(&page->display, 0, sizeof page->display);
  boot_memset(page->display_edid, 0, sizeof page->display_edid);
  (void)configure_framebuffer(&page->display, page->display_edid);
  option_roms_attach(page);
  if (firmware_vendor_is(VENDOR_APPLE))
    apple_quirks_apply(page);
}

// The end of boot services. From here on nothing may call the firmware.
void leave_firmware(efi_handle image, boot_param_page* page) {
  efi_status s = exit_boot(image, page);
  if (s != EFI_SUCCESS)
    fail(image, s, "exit_boot() failed!");
  // Boot services are gone, and with them the firmware's interrupt handlers.
  cpu_disable_interrupts();
}

// The guest's last set-up, the paging depth the options ask for, and the jump.
[[noreturn]] void enter_kernel(const placed_kernel& kernel, boot_param_page* page) {
  uint64_t entry = kernel.physical + kernel.entry_offset;
  setup_sev_guest(page);
  switch_paging_via_trampoline();
  cpu_enter_kernel(entry, reinterpret_cast<uintptr_t>(page));
}

}  // namespace

bool firmware_vendor_is(const char16_t* expected) {
  const char16_t* vendor = efi_firmware_vendor();
  if (!vendor)
    return false;
  // Stops at the first difference, so neither text is read past its NUL.
  for (size_t i = 0;; i++) {
    if (vendor[i] != expected[i])
      return false;
    if (expected[i] == 0)
      return true;
  }
}

const char* find_memory_option(const char* cmdline) {
  if (!cmdline)
    return nullptr;
  size_t length = boot_strnlen(cmdline, SETUP_CMDLINE_SIZE_LIMIT);
  for (const memory_option_name& option : MEMORY_OPTIONS) {
    const char* at = find_in(cmdline, length, option.text);
    if (at && (at == cmdline || char_is_space(at[-1])))
      return option.text;
  }
  return nullptr;
}

void report_decompress_failure(const char* message) {
  stub_log("\0014WARNING: Decompression failed: %s\n", message);
}

void leave_image(efi_handle image, efi_status status) {
  efi_exit(image, status);
  halt_without_firmware();
}

void efi_stub_entry(efi_handle image, efi_system_table* table, boot_param_page* page) {
  check_system_table(image, table);
  if (!page)
    page = page_for_pe_road(image);
  refuse_sev_guest(image);
  find_memory_services();
  efi_status s = efi_setup_5level_paging();
  if (s != EFI_SUCCESS)
    fail(image, s, "efi_setup_5level_paging() failed!");
  read_options(image, page);
  placed_kernel kernel = place_and_unpack(image, page);
  attach_initrd(image, page);
  record_firmware_state(page);
  describe_devices(page);
  request_unaccepted_memory();
  leave_firmware(image, page);
  enter_kernel(kernel, page);
}
