// Randomised placement: the CPU feature record, the boot-time random value, the ranges to avoid,
// the walk of usable memory into 2 MiB slots and the physical and virtual choice.

#include "kernel/decompressor/random-placement.h"

#include "kernel/decompressor/acpi.h"
#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/extract.h"
#include "kernel/decompressor/paging-levels.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/stub-options.h"
#include "platform/boot-params.h"
#include "platform/efi/types.h"

// Picks a random 2 MiB-aligned physical address and a random virtual offset for the kernel, and
// keeps the CPU feature record that the random source consults. pick_kernel_placement first fills
// the shared placement state (limit, avoided ranges, options, immovable ranges), because the scan
// reads it. choose_physical then has memory regions fed through clip_region_to_immovable and
// scan_region_for_slots, which cut them around the avoided ranges and store what remains as slot
// runs. A random number modulo the slot total is turned back into an address by slot_address. The
// virtual offset is a separate draw that needs no memory map.
cpu_feature_words cpu_features;

namespace {

// ---- CPU features ----

constexpr uint64_t CR0_EM = 1u << 2;
constexpr uint64_t CR0_TS = 1u << 3;
constexpr uint16_t FPU_CONTROL_PROBE_MASK = 0x103f;
constexpr uint16_t FPU_CONTROL_AFTER_INIT = 0x3f;
constexpr uint32_t CPUID_EXTENDED_BASE = 0x80000000;
constexpr uint32_t CPUID_EXTENDED_FEATURES = 0x80000001;

// ---- Random value ----

// A fixed text of the image, hashed first: 24 words, whatever the boot.
constexpr size_t BUILD_TEXT_WORDS = 24;
// The array is exactly 24 * 8 = 192 bytes because mix_words reads whole words; a shorter text is
// filled up with zeros and a longer one does not compile.
constexpr char BUILD_TEXT[BUILD_TEXT_WORDS * 8] =
    "corvane kernel image: EFI entry, decompressor and randomised placement of the kernel proper; "
    "boot-time mixing of this text, the boot parameter page, RDRAND, the TSC and the i8254 timer.";
constexpr size_t PAGE_WORDS = sizeof(boot_param_page) / 8;
constexpr uint64_t MIX_MULTIPLIER = 0x5d6008cbf3848dd3;

constexpr uint16_t PIT_COUNTER_0 = 0x40;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint8_t PIT_READ_BACK_COUNTER_0 = 0xc2;  // read-back: count and status of counter 0
constexpr uint8_t PIT_STATUS_NULL_COUNT = 0x40;

// ---- Regions ----

constexpr uint32_t EFI_DESCRIPTOR_SIZE_MIN = sizeof(efi_memory_descriptor);
constexpr uint64_t EFI_ATTRIBUTE_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_ATTRIBUTE_SPECIFIC_PURPOSE = 0x40000;
constexpr uint64_t EFI_PAGE_BYTES = 4096;
constexpr uint32_t PLACEMENT_RANGES_ADDRESS = 0x10;  // in a type-10 record's data
constexpr uint32_t PLACEMENT_RANGES_BYTES = 0x18;
constexpr uint32_t PLACEMENT_RANGES_DATA_MIN = 0x20;

// Read straight from physical memory, so the layout has to match byte for byte: 4 + 4 + 8 + 8 = 24
// with no padding.
struct indirect_record {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;
  uint64_t address;
};
static_assert(sizeof(indirect_record) == 24);

// Copies the bytes out instead of dereferencing a T pointer, so the address need not be aligned
// for T.
template <typename T>
T read_physical(uint64_t address) {
  T value;
  boot_memcpy(&value, physical_to_pointer(address), sizeof value);
  return value;
}

// bits must be 1 to 63: with 0 the left shift would be by 64, which is undefined.
uint64_t rotate_right(uint64_t value, unsigned bits) {
  return (value >> bits) | (value << (64 - bits));
}

// Rotating before each XOR makes a word's position count, so equal words at different places do
// not simply cancel out. The result of one call is passed as h to the next to chain several
// inputs.
uint64_t mix_words(uint64_t h, const void* data, size_t words) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < words; i++) {
    uint64_t word;
    boot_memcpy(&word, bytes + 8 * i, sizeof word);
    h = rotate_right(h, 7) ^ word;
  }
  return h;
}

uint16_t read_pit_count() {
  uint8_t low = 0;
  uint8_t high = 0;
  for (int i = 0; i < PIT_READ_ATTEMPTS; i++) {
    // One command latches both status and count, and the counter port then yields them in a fixed
    // order: status, low byte, high byte. All three are read even when the count is rejected, so
    // the next round starts with a status byte again.
    port_write_byte(PIT_READ_BACK_COUNTER_0, PIT_COMMAND);
    uint8_t status = port_read_byte(PIT_COUNTER_0);
    low = port_read_byte(PIT_COUNTER_0);
    high = port_read_byte(PIT_COUNTER_0);
    if ((status & PIT_STATUS_NULL_COUNT) == 0)
      break;
  }
  return static_cast<uint16_t>(high << 8 | low);
}

// The end of a range, held at 2^64 - 1 when a range from the page or the command line wraps.
uint64_t range_end(uint64_t start, uint64_t size) {
  return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

// alignment must be a power of two. The flag is only ever set, never cleared, so callers start it
// at false. With 2 MiB, 0x1234567 + 0x1fffff = 0x1434566, masked to 0x1400000.
uint64_t align_up(uint64_t value, uint64_t alignment, bool* out_overflow) {
  if (value > UINT64_MAX - (alignment - 1)) {
    *out_overflow = true;
    return 0;
  }
  return (value + alignment - 1) & ~(alignment - 1);
}

boot_param_page* page() {
  return decompressor_state.active_boot_param_page;
}

// The lowest-starting range that overlaps [start, end), kept in *best when its start is lower.
void consider(uint64_t range_start, uint64_t range_size, uint64_t start, uint64_t end, bool* found, phys_region* best) {
  // Both ranges are half-open, so ranges that merely touch do not overlap. An unused entry of
  // address 0 and size 0 never matches, since its end is 0.
  if (range_start < end && start < range_end(range_start, range_size) && (!*found || range_start < best->start)) {
    *best = {range_start, range_size};
    *found = true;
  }
}

// Returns the lowest start rather than the first match, so that the memory between start and the
// overlap is known to be free of every range looked at here. The chain is walked afresh on each
// call.
bool lowest_overlap(uint64_t start, uint64_t end, phys_region* out_overlap) {
  bool found = false;
  for (const avoided_range& a : placement.avoid)
    consider(a.start, a.size, start, end, &found, out_overlap);
  uint64_t node = page() ? page()->setup_header.extra_data_head : 0;
  for (int i = 0; node != 0 && i < EXTRA_DATA_WALK_MAX; i++) {
    auto header = read_physical<extra_data_node>(node);
    // The node itself, header and payload, must survive as well as any block it points to.
    consider(node, sizeof header + uint64_t{header.length}, start, end, &found, out_overlap);
    if (header.type == EXTRA_DATA_INDIRECT && header.length >= sizeof(indirect_record)) {
      auto record = read_physical<indirect_record>(node + sizeof header);
      if (record.type != EXTRA_DATA_INDIRECT)
        consider(record.address, record.length, start, end, &found, out_overlap);
    }
    node = header.next;
  }
  return found;
}

// Requires size >= image_size, or the subtraction wraps; callers check this first. The count is of
// start positions, not of 2 MiB pieces: a 10 MiB region and a 4 MiB image give (10 - 4) / 2 + 1 =
// 4 slots. A full table drops the run without adding to slot_total, so the total always matches
// the stored runs.
void store_run(uint64_t start, uint64_t size, uint64_t image_size) {
  if (placement.slot_run_count >= SLOT_RUN_MAX)
    return;
  uint64_t count = ((size - image_size) / PLACEMENT_SLOT_SIZE) + 1;
  placement.slots[placement.slot_run_count++] = {start, count};
  placement.slot_total += count;
}

bool table_full() {
  return placement.slot_run_count >= SLOT_RUN_MAX;
}

// The ranges of the first type-10 record; false when there is none or it holds none.
bool placement_ranges_regions(uint64_t minimum, uint64_t image_size) {
  uint64_t node = page()->setup_header.extra_data_head;
  for (int i = 0; node != 0 && i < EXTRA_DATA_WALK_MAX; i++) {
    auto header = read_physical<extra_data_node>(node);
    if (header.type == EXTRA_DATA_PLACEMENT_RANGES) {
      // A record too short to name its array names nothing.
      if (header.length < PLACEMENT_RANGES_DATA_MIN)
        return false;
      uint64_t data = node + sizeof header;
      auto array = read_physical<uint64_t>(data + PLACEMENT_RANGES_ADDRESS);
      // The field holds a length in bytes and each range takes 16, so 0x30 >> 4 gives 3 ranges.
      auto count = static_cast<uint32_t>(read_physical<uint64_t>(data + PLACEMENT_RANGES_BYTES) >> 4);
      if (count == 0)
        return false;
      for (uint32_t r = 0; r < count; r++) {
        auto region = read_physical<phys_region>(array + uint64_t{r} * sizeof(phys_region));
        if (clip_region_to_immovable(region, minimum, image_size))
          break;
      }
      // True means that this record is the source, even if its ranges gave no slot; the caller
      // then consults neither the EFI map nor e820.
      return true;
    }
    node = header.next;
  }
  return false;
}

// The page-count bound at the end also keeps the caller's multiplication by 4096 from overflowing,
// so the size may be computed only after this returns true.
bool efi_descriptor_usable(const efi_memory_descriptor& d, bool reliable_only, bool soft_reserve) {
  if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType)
    return false;
  if (reliable_only && (d.Attribute & EFI_ATTRIBUTE_MORE_RELIABLE) == 0)
    return false;
  if (soft_reserve && (d.Attribute & EFI_ATTRIBUTE_SPECIFIC_PURPOSE) != 0)
    return false;
  // More pages than 64 bits of bytes hold is no region.
  return d.NumberOfPages <= UINT64_MAX / EFI_PAGE_BYTES;
}

void efi_map_regions(const efi_handoff_info& info, uint64_t minimum, uint64_t image_size) {
  uint32_t descriptor_size = info.memory_descriptor_size;
  // A smaller stride would read descriptors over each other (and 0 would divide by zero).
  if (descriptor_size < EFI_DESCRIPTOR_SIZE_MIN)
    return;
  uint64_t map = uint64_t{info.memory_map_address} | uint64_t{info.memory_map_address_high} << 32;
  // The map's own descriptor size is the stride, as firmware may use descriptors longer than the
  // structure known here. A partial descriptor at the end is dropped by the division.
  uint32_t count = info.memory_map_size / descriptor_size;
  bool reliable_only = false;
  // One descriptor of any type with the more-reliable attribute is enough to restrict the second
  // pass to such memory. This needs a pass of its own, because the marked descriptor may come
  // after unmarked ones.
  for (uint32_t i = 0; i < count && !reliable_only; i++)
    reliable_only = (read_physical<efi_memory_descriptor>(map + uint64_t{i} * descriptor_size).Attribute &
                     EFI_ATTRIBUTE_MORE_RELIABLE) != 0;
  bool soft_reserve = soft_reserve_enabled();
  for (uint32_t i = 0; i < count; i++) {
    auto d = read_physical<efi_memory_descriptor>(map + uint64_t{i} * descriptor_size);
    if (!efi_descriptor_usable(d, reliable_only, soft_reserve))
      continue;
    if (clip_region_to_immovable({d.PhysicalStart, d.NumberOfPages * EFI_PAGE_BYTES}, minimum, image_size))
      return;
  }
}

void e820_regions(uint64_t minimum, uint64_t image_size) {
  size_t count = page()->memory_range_count;
  // The count comes from the page, so it is held to the size of the table before it is used as an
  // index bound.
  if (count > BOOT_PARAM_E820_MAX)
    count = BOOT_PARAM_E820_MAX;
  for (size_t i = 0; i < count; i++) {
    e820_entry entry;
    boot_memcpy(&entry, &page()->memory_ranges[i], sizeof entry);
    if (entry.type != E820_TYPE_RAM)
      continue;
    if (clip_region_to_immovable({entry.address, entry.size}, minimum, image_size))
      return;
  }
}

// The physical address: a random slot, or 0 when there is none or it breaks the bounds.
uint64_t choose_physical(uint64_t minimum, uint64_t image_size) {
  collect_placement_regions(minimum, image_size);
  uint64_t address = 0;
  // With no slots the address stays 0, which also avoids a modulo by zero; a minimum above 0 then
  // sends it through the warning below.
  if (placement.slot_total != 0)
    address = slot_address(boot_random_u64("Physical") % placement.slot_total);
  if (address < minimum || range_end(address, image_size) > placement.placement_limit) {
    print_warning("Invalid physical address chosen!\n");
    address = 0;
  }
  return address;
}

}  // namespace

// ---- CPU features ----

void probe_cpu_features() {
  cpu_feature_words& f = cpu_features;
  // Set before any probing, so the record counts as filled even when the CPUID ranges below turn
  // out unusable; the words then stay 0 and the features read as absent.
  f.probed = 1;
  uint64_t cr0 = cpu_read_cr0();
  // With TS or EM set, x87 instructions fault instead of running, so both are cleared before the
  // FPU probe. They are not set again afterwards.
  if ((cr0 & (CR0_TS | CR0_EM)) != 0)
    cpu_write_cr0(cr0 & ~(CR0_TS | CR0_EM));
  uint16_t status = 0;
  uint16_t control = 0;
  cpu_fpu_probe(&status, &control);
  // An initialised x87 unit has status 0 and control word 0x037f, and 0x037f & 0x103f = 0x3f. Both
  // variables start at 0, so a probe that stores nothing fails the control test.
  if (status == 0 && (control & FPU_CONTROL_PROBE_MASK) == FPU_CONTROL_AFTER_INIT)
    f.words[CPU_FEATURE_FPU / 32] |= 1u << (CPU_FEATURE_FPU % 32);

  cpuid_result leaf0 = cpuid_query(0, 0);
  f.vendor[0] = leaf0.ebx;
  f.vendor[1] = leaf0.edx;
  f.vendor[2] = leaf0.ecx;
  uint32_t max_leaf = leaf0.eax;
  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    cpuid_result leaf1 = cpuid_query(1, 0);
    f.words[0] = leaf1.edx;
    f.words[4] = leaf1.ecx;
    int family = static_cast<int>((leaf1.eax >> 8) & 0xf);
    f.level = family;
    f.family = family;
    f.model = static_cast<int>((leaf1.eax >> 4) & 0xf);
    // Bits 16 to 19 of EAX become the high digit of the model. For EAX 0x906ea the family is 6,
    // the low digit 0xe and the extended part 0x90, giving model 0x9e.
    if (family >= 6)
      f.model += static_cast<int>((leaf1.eax >> 12) & 0xf0);
  }
  if (max_leaf >= 7)
    f.words[16] = cpuid_query(7, 0).ecx;
  uint32_t max_extended = cpuid_query(CPUID_EXTENDED_BASE, 0).eax;
  // A processor without extended leaves can answer the base query with an unrelated number, so the
  // reply must lie in the 0x8000xxxx range before the leaf is used.
  if (max_extended >= CPUID_EXTENDED_FEATURES && max_extended <= 0x8000ffff) {
    cpuid_result extended = cpuid_query(CPUID_EXTENDED_FEATURES, 0);
    f.words[1] = extended.edx;
    f.words[6] = extended.ecx;
  }
}

bool cpu_feature_present(int n) {
  if (!cpu_features.probed)
    probe_cpu_features();
  if (n < 0 || n >= CPU_FEATURE_WORD_COUNT * 32)
    return false;
  // Feature 158 is word 158 / 32 = 4, bit 158 % 32 = 30, that is, bit 30 of leaf 1 ECX.
  return (cpu_features.words[n / 32] >> (n % 32) & 1) != 0;
}

cpuid_result cpuid_query(uint32_t leaf, uint32_t subleaf) {
  return cpu_cpuid(leaf, subleaf);
}

// ---- Random value ----

uint64_t boot_random_u64(const char* label) {
  (void)label;
  uint64_t h = mix_words(0, BUILD_TEXT, BUILD_TEXT_WORDS);
  if (page())
    h = mix_words(h, page(), PAGE_WORDS);

  bool mixed_rdrand = false;
  if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
    // RDRAND may fail for a moment, hence the retries; the first success ends them. If all fail,
    // mixed_rdrand stays false and the timer can still step in below.
    for (int i = 0; i < RDRAND_ATTEMPTS && !mixed_rdrand; i++) {
      uint64_t value = 0;
      if (cpu_rdrand(&value)) {
        h ^= value;
        mixed_rdrand = true;
      }
    }
  }
  bool has_tsc = cpu_feature_present(CPU_FEATURE_TSC);
  if (has_tsc)
    h ^= cpu_rdtsc();
  if (!mixed_rdrand && !has_tsc)
    h ^= read_pit_count();

  // The full 128-bit product is folded by adding its halves, so high bits of h also reach the low
  // bits of the result, which matter most to the callers' modulo.
  unsigned __int128 product = static_cast<unsigned __int128>(h) * MIX_MULTIPLIER;
  return static_cast<uint64_t>(product >> 64) + static_cast<uint64_t>(product);
}

// ---- Slots ----

void add_slot_run(phys_region region, uint64_t image_size) {
  // With no 1 GiB pages to set aside the whole region is one run. Otherwise whole pages are taken
  // from its low end, and only the parts before and after them can hold the kernel.
  if (placement.gigantic_pages_wanted == 0) {
    store_run(region.start, region.size, image_size);
    return;
  }
  uint64_t end = range_end(region.start, region.size);
  bool overflow = false;
  uint64_t first = align_up(region.start, GIGANTIC_PAGE_SIZE, &overflow);
  uint64_t last = end & ~(GIGANTIC_PAGE_SIZE - 1);
  if (overflow || first >= last) {
    store_run(region.start, region.size, image_size);
    return;
  }
  if (first - region.start >= image_size)
    store_run(region.start, first - region.start, image_size);
  uint64_t pages = (last - first) / GIGANTIC_PAGE_SIZE;
  uint64_t reserved_end = last;
  // For a region from 0.5 to 4.25 GiB, first is 1 GiB, last is 4 GiB and pages is 3. If 2 are
  // wanted, reserved_end is 3 GiB, the runs are 0.5 to 1 and 3 to 4.25 GiB, and none remain
  // wanted. The count lives in placement, so what is still wanted carries over to the next region.
  if (placement.gigantic_pages_wanted < pages) {
    reserved_end = first + placement.gigantic_pages_wanted * GIGANTIC_PAGE_SIZE;
    placement.gigantic_pages_wanted = 0;
  } else {
    placement.gigantic_pages_wanted -= pages;
  }
  if (end - reserved_end >= image_size)
    store_run(reserved_end, end - reserved_end, image_size);
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  if (table_full())
    return;
  uint64_t region_start = start > minimum ? start : minimum;
  uint64_t region_end = range_end(start, size);
  if (region_end > placement.placement_limit)
    region_end = placement.placement_limit;
  // Each round stores the free part below the lowest overlap and resumes after it. An overlap
  // always ends above region_start, so the loop advances. For 16 to 64 MiB, an 8 MiB image and an
  // avoided range from 33 to 34.5 MiB, the first run starts at 16 MiB with (17 - 8) / 2 + 1 = 5
  // slots, and the scan resumes at 36 MiB.
  for (;;) {
    bool overflow = false;
    region_start = align_up(region_start, PLACEMENT_SLOT_SIZE, &overflow);
    if (overflow || region_end < region_start || region_end - region_start < image_size)
      return;
    phys_region overlap{};
    if (!lowest_overlap(region_start, region_end, &overlap)) {
      add_slot_run({region_start, region_end - region_start}, image_size);
      return;
    }
    // An overlap may begin below region_start; the first test keeps the subtraction from wrapping
    // in that case.
    if (overlap.start >= region_start && overlap.start - region_start >= image_size)
      add_slot_run({region_start, overlap.start - region_start}, image_size);
    if (table_full())
      return;
    region_start = range_end(overlap.start, overlap.size);
  }
}

// The result tells the caller to stop feeding regions, not that this region was usable. Each
// immovable range is intersected with the region separately, so one region can be scanned in
// several pieces.
bool clip_region_to_immovable(phys_region region, uint64_t minimum, uint64_t image_size) {
  if (placement.immovable_count <= 0 || !placement.immovable_ranges) {
    scan_region_for_slots(region.start, region.size, minimum, image_size);
    return table_full();
  }
  uint64_t region_end = range_end(region.start, region.size);
  for (int i = 0; i < placement.immovable_count; i++) {
    const phys_region& fixed = placement.immovable_ranges[i];
    uint64_t start = fixed.start > region.start ? fixed.start : region.start;
    uint64_t fixed_end = range_end(fixed.start, fixed.size);
    uint64_t end = fixed_end < region_end ? fixed_end : region_end;
    if (start >= end)
      continue;
    scan_region_for_slots(start, end - start, minimum, image_size);
    if (table_full())
      return true;
  }
  return table_full();
}

// Numbers the slots across runs in stored order. With counts 4 and 3, index 5 skips the first run
// and becomes slot 1 of the second, 2 MiB above its start.
uint64_t slot_address(uint64_t slot_index) {
  for (uint32_t i = 0; i < placement.slot_run_count; i++) {
    if (slot_index < placement.slots[i].count)
      return placement.slots[i].start + slot_index * PLACEMENT_SLOT_SIZE;
    slot_index -= placement.slots[i].count;
  }
  return 0;
}

void collect_placement_regions(uint64_t minimum, uint64_t image_size) {
  if (!page() || placement_ranges_regions(minimum, image_size))
    return;
  const efi_handoff_info& info = page()->efi_handoff;
  uint32_t signature;
  boot_memcpy(&signature, &info.loader_signature, sizeof signature);
  // Either signature commits to the EFI map: e820 is not consulted afterwards, even when the map
  // yields no slot.
  if (signature == EFI_LOADER_SIGNATURE_64 || signature == EFI_LOADER_SIGNATURE_32) {
    efi_handoff_info copy;
    boot_memcpy(&copy, &info, sizeof copy);
    efi_map_regions(copy, minimum, image_size);
    return;
  }
  e820_regions(minimum, image_size);
}

// ---- The choice ----

void pick_kernel_placement(uint64_t input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virtual_offset) {
  (void)input_size;
  if (lookup_option_flag("nokaslr") != 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_param_page* p = page();
  kernel_setup_header& h = p->setup_header;
  h.load_flags |= LOAD_FLAG_RANDOMISED;
  placement.placement_limit = current_paging_levels() == 5 ? PLACEMENT_LIMIT_5_LEVELS : PLACEMENT_LIMIT_4_LEVELS;

  // One range spans from the compressed input to the end of the unpacked kernel at its default
  // address. It has to be computed while *output still holds that default, which is replaced
  // further down.
  placement.avoid[AVOID_IMAGE] = {input, *output + h.unpacked_footprint - input};
  placement.avoid[AVOID_INITRD] = {uint64_t{h.initrd_address} | uint64_t{p->initrd_address_high} << 32,
                                   uint64_t{h.initrd_size} | uint64_t{p->initrd_size_high} << 32};
  uint64_t cmdline_address = boot_cmdline_address();
  placement.avoid[AVOID_BOOT_PAGE] = {reinterpret_cast<uintptr_t>(p), sizeof *p};
  if (cmdline_address != 0) {
    const auto* cmdline = static_cast<const char*>(physical_to_pointer(cmdline_address));
    size_t length = boot_strnlen(cmdline, SETUP_CMDLINE_SIZE_LIMIT);
    placement.avoid[AVOID_CMDLINE] = {cmdline_address, length + 1};
    // The parser works on a private copy, so the command line itself keeps its text. The extra
    // byte leaves room for the terminator when the length reaches the limit.
    auto* copy = static_cast<char*>(bump_heap_alloc(static_cast<int32_t>(SETUP_CMDLINE_SIZE_LIMIT + 1)));
    if (!copy)
      halt_with_message("Failed to allocate space for tmp_cmdline");
    boot_memcpy(copy, cmdline, length);
    copy[length] = 0;
    parse_placement_options(skip_blanks(copy));
    bump_heap_free(copy);
  }

  placement.immovable_ranges = immovable_ranges;
  placement.immovable_count = count_immovable_ranges();

  // A default above 512 MiB does not rule out lower memory: with *output at 1 GiB the search
  // starts at 512 MiB, while a default of 16 MiB is kept as it is.
  uint64_t minimum = *output < PLACEMENT_MINIMUM_CAP ? *output : PLACEMENT_MINIMUM_CAP;
  minimum = (minimum + PLACEMENT_SLOT_SIZE - 1) & ~(PLACEMENT_SLOT_SIZE - 1);

  uint64_t address = 0;
  if (placement.placement_limit >= range_end(minimum, output_size) && !placement.memmap_overflow)
    address = choose_physical(minimum, output_size);
  // 0 stands for failure here, whether the search was skipped or found nothing; *output then keeps
  // the default, and the virtual offset is still randomised.
  if (address == 0)
    print_warning("Physical KASLR disabled: no suitable memory region!");
  else
    *output = address;

  // A kernel that leaves no room in the mapping is not moved within it.
  if (output_size <= VIRTUAL_PLACEMENT_SPAN) {
    // The +1 counts the position that ends exactly at the top. A 64 MiB kernel has (1008 - 64) / 2
    // + 1 = 473 slots; the last offset is 16 + 472 * 2 = 960 MiB, and the kernel ends at 1024 MiB.
    uint64_t slots = ((VIRTUAL_PLACEMENT_SPAN - output_size) >> 21) + 1;
    *virtual_offset = (boot_random_u64("Virtual") % slots) * PLACEMENT_SLOT_SIZE + VIRTUAL_PLACEMENT_BASE;
  }
}
