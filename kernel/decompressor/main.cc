// The decompressor road's main routine: the active page and what the command line asks of it,
// the scrub of a page copied wholesale, the console, the heap, the placement, the destination
// checks and the extraction of the kernel proper.

#include "kernel/decompressor/main.h"

#include "kernel/decompressor/acpi.h"
#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/extract.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/decompressor/payload.h"
#include "kernel/decompressor/random-placement.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/sev-status.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/decompressor/tdx-guest.h"

namespace {

constexpr uint64_t PLACEMENT_ALIGNMENT = 0x200000;
constexpr uint64_t DEFAULT_VIRTUAL_OFFSET = 0x1000000;
// Above this the decompressor's own address cannot be mapped with four levels.
constexpr uint64_t RUNNING_ADDRESS_LIMIT = uint64_t{1} << 46;
// The kernel's virtual mapping area.
constexpr uint64_t KERNEL_MAPPING_SPAN = 0x40000000;

// The scrub's scratch page: static, so that no 4 KiB sit on the boot stack. The 64-bit entry
// scrubs before the copy, while its stack may lie inside the loaded image's zero-initialised
// data; initialised data lies below that.
[[gnu::section(".data.scrub_scratch")]] alignas(16) uint8_t scrub_scratch[sizeof(boot_param_page)];

// mem_encrypt=on wins when mem_encrypt=off is absent or its first occurrence comes earlier.
void note_encryption_request(boot_param_page* page) {
  int on = lookup_option_flag("mem_encrypt=on");
  int off = lookup_option_flag("mem_encrypt=off");
  if (on > off)
    page->setup_header.extended_load_flags |= EXTENDED_LOAD_FLAG_MEM_ENCRYPT;
}

void setup_vga_console(const boot_param_page* page) {
  early_console& console = decompressor_state.early_console_state;
  bool monochrome = page->display.video_mode == DISPLAY_VIDEO_MODE_MONOCHROME;
  console.text_memory = monochrome ? DISPLAY_TEXT_MEMORY_MONOCHROME : DISPLAY_TEXT_MEMORY_COLOUR;
  console.crt_index_port = monochrome ? DISPLAY_CRT_PORT_MONOCHROME : DISPLAY_CRT_PORT_COLOUR;
  console.text_lines = page->display.text_lines;
  console.text_columns = page->display.text_columns;
}

}  // namespace

const boot_param_range boot_param_keep_list[BOOT_PARAM_KEEP_COUNT] = {
    {0x000, 0x40},   // display_info
    {0x040, 0x14},   // kept range
    {0x058, 8},      // kept range
    {0x060, 0x10},   // kept range
    {0x080, 0x10},   // kept range
    {0x090, 0x10},   // kept range
    {0x0a0, 0x10},   // kept range
    {0x0b0, 0x10},   // kept range
    {0x1c0, 0x20},   // efi_handoff_info
    {0x1e0, 4},      // extended_memory_kib
    {0x1e4, 4},      // the 32-bit entry's first stack
    {0x1e8, 1},      // memory_range_count
    {0x1e9, 1},      // kept count
    {0x1ea, 1},      // kept count
    {0x290, 0x40},   // kept range
    {0x1ec, 1},      // secure_boot_state
    {0x1f1, 0x7b},   // the setup header
    {0x2d0, 0xa00},  // the e820 table
    {0xd00, 0x1ec},  // kept range
    {0x13c, 4},      // cc_blob_pointer
};

void scrub_boot_param_page(boot_param_page* page) {
  auto* bytes = reinterpret_cast<uint8_t*>(page);
  boot_memset(scrub_scratch, 0, sizeof scrub_scratch);
  for (const boot_param_range& range : boot_param_keep_list)
    boot_memcpy(scrub_scratch + range.offset, bytes + range.offset, range.length);
  boot_memcpy(bytes, scrub_scratch, sizeof scrub_scratch);
}

const char* check_kernel_destination(uint64_t output, uint64_t virtual_offset, uint64_t needed,
                                     uint64_t running_address) {
  if (output & (PLACEMENT_ALIGNMENT - 1))
    return "Destination physical address inappropriately aligned";
  if (virtual_offset & (PLACEMENT_ALIGNMENT - 1))
    return "Destination virtual address inappropriately aligned";
  if (running_address >= RUNNING_ADDRESS_LIMIT)
    return "Destination address too large";
  if (virtual_offset + needed > KERNEL_MAPPING_SPAN)
    return "Destination virtual address is beyond the kernel mapping area";
  return nullptr;
}

void prepare_boot_param_page(boot_param_page* page) {
  decompressor_state.active_boot_param_page = page;
  page->setup_header.load_flags &= static_cast<uint8_t>(~LOAD_FLAG_RANDOMISED);
  note_encryption_request(page);
  if (page->scrub_marker != 0)
    scrub_boot_param_page(page);
}

void setup_decompressor_console(const boot_param_page* page) {
  setup_vga_console(page);
  port_access_install_native();
  detect_tdx_guest();
  // An SEV-ES guest's text memory is encrypted: the screen would show noise.
  if (guest_encryption_status & SEV_STATUS_SEV_ES) {
    decompressor_state.early_console_state.text_columns = 0;
    decompressor_state.early_console_state.text_lines = 0;
  }
  setup_serial_console();
}

void decompressor_first_idt() {
  install_vc_only_idt();
}

void decompressor_after_copy(boot_param_page* page) {
  // The SEV guest set-up runs after the copy, which clears the zero-initialised data it keeps
  // its state in; the boot IDT and the identity maps then see the guest's status and C-bit.
  setup_sev_guest(page);
  install_boot_idt();
  build_identity_maps(page);
  map_cc_blob(top_level_table);
  terminate_on_rejected_features();
}

uint64_t decompressor_main(boot_param_page* page, uint64_t output) {
  prepare_boot_param_page(page);
  setup_decompressor_console(page);
  page->acpi_root_pointer = locate_acpi_root();

  bump_heap_setup();
  const kernel_payload payload = kernel_payload_from_image();
  uint64_t needed = kernel_output_size(payload.unpacked_length, payload.kernel_total_size);
  uint64_t virtual_offset = DEFAULT_VIRTUAL_OFFSET;
  pick_kernel_placement(reinterpret_cast<uint64_t>(payload.data.data()), payload.data.size(), &output, needed,
                        &virtual_offset);

  const char* refusal = check_kernel_destination(output, virtual_offset, needed,
                                                 reinterpret_cast<uint64_t>(decompressor_state.bump_heap.start));
  if (refusal)
    halt_with_message(refusal);
  if (find_unaccepted_memory_table())
    accept_pending_memory(output, needed);

  uint64_t entry_offset = unpack_kernel(reinterpret_cast<uint8_t*>(output), virtual_offset, halt_with_message);
  // The ignored NMIs are reported first, while a late one is still counted.
  clear_boot_idt();
  return output + entry_offset;
}
