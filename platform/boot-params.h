// The kernel boot protocol: the setup header the kernel image carries at file offset 0x1f1, its
// info block, the boot parameter page handed to the decompressor and the kernel proper, and the
// records inside and hung from that page. Definitions only, shared by both deliverables.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Image file layout ----------------------------------------------------------------------

// The image is loaded with ImageBase 0, so these are both file offsets and virtual addresses.
inline constexpr uint32_t KERNEL_IMAGE_PE_SIGNATURE_OFFSET = 0x40;
inline constexpr uint32_t KERNEL_IMAGE_SECTION_TABLE_OFFSET = 0x0f8;
inline constexpr uint32_t KERNEL_IMAGE_FILL_START = 0x1c0;  // 0xff fill up to the header
inline constexpr uint8_t KERNEL_IMAGE_FILL_BYTE = 0xff;
inline constexpr uint32_t KERNEL_IMAGE_SETUP_HEADER_OFFSET = 0x1f1;
inline constexpr uint32_t KERNEL_IMAGE_SETUP_HEADER_END = 0x26c;
inline constexpr uint32_t KERNEL_IMAGE_SETUP_SECTION_OFFSET = 0x1000;
inline constexpr uint32_t KERNEL_IMAGE_COMPAT_OFFSET = 0x4000;
inline constexpr uint32_t KERNEL_IMAGE_COMPAT_SIZE = 0x1000;
inline constexpr uint32_t KERNEL_IMAGE_PROTECTED_START = 0x5000;   // `_head`, the 32-bit entry
inline constexpr uint32_t KERNEL_IMAGE_ENTRY64_OFFSET = 0x200;     // 64-bit entry from `_head`
inline constexpr uint32_t KERNEL_IMAGE_HANDOVER64_OFFSET = 0x200;  // 64-bit after 32-bit handover
inline constexpr uint32_t KERNEL_IMAGE_SIZE_OF_HEADERS = 0x1000;
inline constexpr uint32_t KERNEL_IMAGE_SECTION_ALIGNMENT = 0x1000;
inline constexpr uint32_t KERNEL_IMAGE_FILE_ALIGNMENT = 0x200;
inline constexpr uint16_t KERNEL_IMAGE_SECTION_COUNT = 5;
inline constexpr uint16_t KERNEL_IMAGE_MAJOR_VERSION = 3;
inline constexpr uint16_t KERNEL_IMAGE_MINOR_VERSION = 0;
inline constexpr uint32_t KERNEL_IMAGE_NUMBER_OF_RVA_AND_SIZES = 6;

inline constexpr uint32_t KERNEL_IMAGE_SECTION_DATA_RO = 0x42000040;  // .setup, .compat, .sbat
inline constexpr uint32_t KERNEL_IMAGE_SECTION_TEXT = 0x60000020;
inline constexpr uint32_t KERNEL_IMAGE_SECTION_DATA_RW = 0xc0000040;

// The ".compat" list: records of {type, size, machine, entry}, ended by a zero byte.
struct kernel_compat_entry {
  uint8_t type;
  uint8_t size;
  uint16_t machine;
  uint32_t entry_point;
};
inline constexpr uint8_t KERNEL_COMPAT_TYPE_ENTRY = 1;
inline constexpr uint8_t KERNEL_COMPAT_ENTRY_SIZE = 8;

static_assert(sizeof(kernel_compat_entry) == 8);
static_assert(offsetof(kernel_compat_entry, machine) == 2);
static_assert(offsetof(kernel_compat_entry, entry_point) == 4);

// ---- kernel_setup_header --------------------------------------------------------------------

// Fields marked legacy_ serve only the real-mode road; no code of ours reads them.
struct __attribute__((packed)) kernel_setup_header {
  uint8_t setup_sector_count;        // 0x1f1
  uint16_t root_mount_readonly;      // 0x1f2
  uint32_t protected_size_16;        // 0x1f4: 16-byte units up to the signature
  uint16_t legacy_1f8;               // 0x1f8
  uint16_t requested_video_mode;     // 0x1fa
  uint16_t root_device;              // 0x1fc
  uint16_t boot_signature;           // 0x1fe
  uint8_t setup_jump[2];             // 0x200: short jump over the header
  uint32_t header_magic;             // 0x202: "HdrS"
  uint16_t protocol_version;         // 0x206
  uint32_t legacy_208;               // 0x208
  uint16_t legacy_20c;               // 0x20c
  uint16_t version_string_offset;    // 0x20e: text at this value + 0x200
  uint8_t loader_type;               // 0x210
  uint8_t load_flags;                // 0x211
  uint16_t legacy_212;               // 0x212
  uint32_t protected_entry_address;  // 0x214
  uint32_t initrd_address;           // 0x218: low half
  uint32_t initrd_size;              // 0x21c: low half
  uint32_t legacy_220;               // 0x220
  uint16_t legacy_224;               // 0x224
  uint8_t legacy_226[2];             // 0x226
  uint32_t cmdline_address;          // 0x228: low half
  uint32_t initrd_address_limit;     // 0x22c
  uint32_t load_alignment;           // 0x230
  uint8_t relocatable;               // 0x234
  uint8_t alignment_log2;            // 0x235
  uint16_t extended_load_flags;      // 0x236
  uint32_t cmdline_size_limit;       // 0x238
  uint32_t platform_23c;             // 0x23c
  uint64_t platform_240;             // 0x240
  uint32_t payload_offset;           // 0x248: from the protected-mode start
  uint32_t payload_length;           // 0x24c: frame plus the trailing u32
  uint64_t extra_data_head;          // 0x250: first extra_data_node, 0 for none
  uint64_t preferred_load_address;   // 0x258
  uint32_t unpacked_footprint;       // 0x260
  uint32_t handover_entry_offset;    // 0x264: 32-bit handover entry from the protected-mode start
  uint32_t info_block_offset;        // 0x268: kernel_info_block from the protected-mode start
};

// Header offsets are given as file (and page) offsets; the struct starts at 0x1f1.
constexpr size_t setup_header_field(size_t member_offset) {
  return KERNEL_IMAGE_SETUP_HEADER_OFFSET + member_offset;
}
static_assert(sizeof(kernel_setup_header) == 0x7b);
static_assert(setup_header_field(offsetof(kernel_setup_header, setup_sector_count)) == 0x1f1);
static_assert(setup_header_field(offsetof(kernel_setup_header, root_mount_readonly)) == 0x1f2);
static_assert(setup_header_field(offsetof(kernel_setup_header, protected_size_16)) == 0x1f4);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_1f8)) == 0x1f8);
static_assert(setup_header_field(offsetof(kernel_setup_header, requested_video_mode)) == 0x1fa);
static_assert(setup_header_field(offsetof(kernel_setup_header, root_device)) == 0x1fc);
static_assert(setup_header_field(offsetof(kernel_setup_header, boot_signature)) == 0x1fe);
static_assert(setup_header_field(offsetof(kernel_setup_header, setup_jump)) == 0x200);
static_assert(setup_header_field(offsetof(kernel_setup_header, header_magic)) == 0x202);
static_assert(setup_header_field(offsetof(kernel_setup_header, protocol_version)) == 0x206);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_208)) == 0x208);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_20c)) == 0x20c);
static_assert(setup_header_field(offsetof(kernel_setup_header, version_string_offset)) == 0x20e);
static_assert(setup_header_field(offsetof(kernel_setup_header, loader_type)) == 0x210);
static_assert(setup_header_field(offsetof(kernel_setup_header, load_flags)) == 0x211);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_212)) == 0x212);
static_assert(setup_header_field(offsetof(kernel_setup_header, protected_entry_address)) == 0x214);
static_assert(setup_header_field(offsetof(kernel_setup_header, initrd_address)) == 0x218);
static_assert(setup_header_field(offsetof(kernel_setup_header, initrd_size)) == 0x21c);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_220)) == 0x220);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_224)) == 0x224);
static_assert(setup_header_field(offsetof(kernel_setup_header, legacy_226)) == 0x226);
static_assert(setup_header_field(offsetof(kernel_setup_header, cmdline_address)) == 0x228);
static_assert(setup_header_field(offsetof(kernel_setup_header, initrd_address_limit)) == 0x22c);
static_assert(setup_header_field(offsetof(kernel_setup_header, load_alignment)) == 0x230);
static_assert(setup_header_field(offsetof(kernel_setup_header, relocatable)) == 0x234);
static_assert(setup_header_field(offsetof(kernel_setup_header, alignment_log2)) == 0x235);
static_assert(setup_header_field(offsetof(kernel_setup_header, extended_load_flags)) == 0x236);
static_assert(setup_header_field(offsetof(kernel_setup_header, cmdline_size_limit)) == 0x238);
static_assert(setup_header_field(offsetof(kernel_setup_header, platform_23c)) == 0x23c);
static_assert(setup_header_field(offsetof(kernel_setup_header, platform_240)) == 0x240);
static_assert(setup_header_field(offsetof(kernel_setup_header, payload_offset)) == 0x248);
static_assert(setup_header_field(offsetof(kernel_setup_header, payload_length)) == 0x24c);
static_assert(setup_header_field(offsetof(kernel_setup_header, extra_data_head)) == 0x250);
static_assert(setup_header_field(offsetof(kernel_setup_header, preferred_load_address)) == 0x258);
static_assert(setup_header_field(offsetof(kernel_setup_header, unpacked_footprint)) == 0x260);
static_assert(setup_header_field(offsetof(kernel_setup_header, handover_entry_offset)) == 0x264);
static_assert(setup_header_field(offsetof(kernel_setup_header, info_block_offset)) == 0x268);
static_assert(setup_header_field(sizeof(kernel_setup_header)) == KERNEL_IMAGE_SETUP_HEADER_END);

// Values the image carries.
inline constexpr uint8_t SETUP_SECTOR_COUNT = 0x27;       // setup area = (count + 1) * 512 = 0x5000
inline constexpr uint8_t SETUP_SECTOR_COUNT_IF_ZERO = 4;  // how loaders read a count of 0
inline constexpr uint32_t SETUP_SECTOR_SIZE = 512;
inline constexpr uint16_t SETUP_BOOT_SIGNATURE = 0xaa55;
inline constexpr uint8_t SETUP_JUMP_OPCODE = 0xeb;
inline constexpr uint8_t SETUP_JUMP_DISPLACEMENT = 0x6a;    // 0x202 + 0x6a = end of the header
inline constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS" read little-endian
inline constexpr uint16_t SETUP_PROTOCOL_VERSION = 0x020f;
inline constexpr uint16_t SETUP_PROTOCOL_HANDOVER_MIN = 0x020b;
inline constexpr uint16_t SETUP_VIDEO_MODE_NORMAL = 0xffff;
inline constexpr uint16_t SETUP_LEGACY_20C = 0x1000;
inline constexpr uint16_t SETUP_LEGACY_212 = 0x8000;
inline constexpr uint32_t SETUP_PROTECTED_ENTRY_ADDRESS = 0x100000;
inline constexpr uint32_t SETUP_INITRD_ADDRESS_LIMIT = 0x7fffffff;
inline constexpr uint32_t SETUP_LOAD_ALIGNMENT = 0x200000;
inline constexpr uint8_t SETUP_ALIGNMENT_LOG2 = 0x15;
inline constexpr uint16_t SETUP_EXTENDED_LOAD_FLAGS = 0x7f;
inline constexpr uint32_t SETUP_CMDLINE_SIZE_LIMIT = 0x7ff;  // 2047 bytes without the NUL
inline constexpr uint64_t SETUP_PREFERRED_LOAD_ADDRESS = 0x1000000;

// The kernel proper's link, one definition for the image, its builder and the tests: physical
// 16 MiB, virtual 2^64 - 0x7f000000 (so every place that holds its address lies in the top
// 2 GiB and its low 32 bits, sign-extended, restore it), each segment and the placement on a
// 2 MiB boundary. The test kernel proper's link script gets the values from here.
inline constexpr uint64_t KERNEL_PROPER_LINK_ADDRESS = 0x1000000;
inline constexpr uint64_t KERNEL_PROPER_VIRTUAL_BASE = 0xffffffff80000000;  // virtual - physical
inline constexpr uint64_t KERNEL_PROPER_ALIGNMENT = 0x200000;
static_assert(KERNEL_PROPER_LINK_ADDRESS == SETUP_PREFERRED_LOAD_ADDRESS);
static_assert(KERNEL_PROPER_ALIGNMENT == SETUP_LOAD_ALIGNMENT);
static_assert(KERNEL_PROPER_ALIGNMENT == uint64_t{1} << SETUP_ALIGNMENT_LOG2);

inline constexpr uint8_t LOADER_TYPE_BOOT_STUB = 0xff;
inline constexpr uint8_t LOADER_TYPE_EFI_ENTRY = 0x21;

// load_flags
inline constexpr uint8_t LOAD_FLAG_LOADED_HIGH = 0x01;
inline constexpr uint8_t LOAD_FLAG_RANDOMISED = 0x02;

// extended_load_flags
inline constexpr uint16_t EXTENDED_LOAD_FLAG_ABOVE_4G = 0x0002;
inline constexpr uint16_t EXTENDED_LOAD_FLAG_HANDOVER_64 = 0x0008;
inline constexpr uint16_t EXTENDED_LOAD_FLAG_MEM_ENCRYPT = 0x0080;

// ---- kernel_info_block ----------------------------------------------------------------------

struct kernel_info_block {
  uint32_t magic;  // "KToP"
  uint32_t fixed_size;
  uint32_t total_size;
  uint32_t highest_extra_data_type;  // with the indirect flag
};
inline constexpr uint32_t KERNEL_INFO_MAGIC = 0x506f544b;  // "KToP" read little-endian
inline constexpr uint32_t KERNEL_INFO_FIXED_SIZE = 0x10;
inline constexpr uint32_t KERNEL_INFO_HIGHEST_EXTRA_DATA_TYPE = 0x8000000a;

static_assert(sizeof(kernel_info_block) == 16);
static_assert(offsetof(kernel_info_block, fixed_size) == 4);
static_assert(offsetof(kernel_info_block, total_size) == 8);
static_assert(offsetof(kernel_info_block, highest_extra_data_type) == 12);

// ---- display_info ---------------------------------------------------------------------------

struct display_colour_layout {
  uint8_t red_size;
  uint8_t red_shift;
  uint8_t green_size;
  uint8_t green_shift;
  uint8_t blue_size;
  uint8_t blue_shift;
  uint8_t reserved_size;
  uint8_t reserved_shift;
};
static_assert(sizeof(display_colour_layout) == 8);

struct __attribute__((packed)) display_info {
  uint8_t cursor_column;  // 0x00
  uint8_t cursor_row;     // 0x01
  uint8_t unused_02[4];
  uint8_t video_mode;    // 0x06: 7 = monochrome text memory
  uint8_t text_columns;  // 0x07
  uint8_t unused_08[6];
  uint8_t text_lines;  // 0x0e: 0 = no text screen
  uint8_t video_kind;  // 0x0f
  uint8_t unused_10[2];
  uint16_t fb_width;   // 0x12
  uint16_t fb_height;  // 0x14
  uint16_t fb_depth;   // 0x16
  uint32_t fb_base;    // 0x18: low half
  uint32_t fb_size;    // 0x1c
  uint8_t unused_20[4];
  uint16_t fb_line_bytes;               // 0x24
  display_colour_layout colour_layout;  // 0x26
  uint8_t unused_2e[4];
  uint16_t fb_pages;  // 0x32
  uint8_t unused_34[2];
  uint32_t fb_capabilities;  // 0x36
  uint32_t fb_base_high;     // 0x3a
  uint8_t unused_3e[2];
};
static_assert(sizeof(display_info) == 0x40);
static_assert(offsetof(display_info, cursor_column) == 0x00);
static_assert(offsetof(display_info, cursor_row) == 0x01);
static_assert(offsetof(display_info, video_mode) == 0x06);
static_assert(offsetof(display_info, text_columns) == 0x07);
static_assert(offsetof(display_info, text_lines) == 0x0e);
static_assert(offsetof(display_info, video_kind) == 0x0f);
static_assert(offsetof(display_info, fb_width) == 0x12);
static_assert(offsetof(display_info, fb_height) == 0x14);
static_assert(offsetof(display_info, fb_depth) == 0x16);
static_assert(offsetof(display_info, fb_base) == 0x18);
static_assert(offsetof(display_info, fb_size) == 0x1c);
static_assert(offsetof(display_info, fb_line_bytes) == 0x24);
static_assert(offsetof(display_info, colour_layout) == 0x26);
static_assert(offsetof(display_info, fb_pages) == 0x32);
static_assert(offsetof(display_info, fb_capabilities) == 0x36);
static_assert(offsetof(display_info, fb_base_high) == 0x3a);

inline constexpr uint8_t DISPLAY_VIDEO_MODE_MONOCHROME = 7;
inline constexpr uint64_t DISPLAY_TEXT_MEMORY_MONOCHROME = 0xb0000;
inline constexpr uint64_t DISPLAY_TEXT_MEMORY_COLOUR = 0xb8000;
inline constexpr uint16_t DISPLAY_CRT_PORT_MONOCHROME = 0x3b4;
inline constexpr uint16_t DISPLAY_CRT_PORT_COLOUR = 0x3d4;
inline constexpr uint8_t DISPLAY_KIND_EFI_FRAMEBUFFER = 0x70;
inline constexpr uint32_t DISPLAY_FB_CAPABILITY_PRESENT = 0x1;
inline constexpr uint32_t DISPLAY_FB_CAPABILITY_64BIT_BASE = 0x2;

// ---- efi_handoff_info -----------------------------------------------------------------------

struct efi_handoff_info {
  uint32_t loader_signature;  // "EL64" or "EL32"; anything else: not an EFI road
  uint32_t system_table_address;
  uint32_t memory_descriptor_size;
  uint32_t memory_descriptor_version;
  uint32_t memory_map_address;
  uint32_t memory_map_size;
  uint32_t system_table_address_high;
  uint32_t memory_map_address_high;
};
inline constexpr uint32_t EFI_LOADER_SIGNATURE_64 = 0x34364c45;  // "EL64" read little-endian
inline constexpr uint32_t EFI_LOADER_SIGNATURE_32 = 0x32334c45;  // "EL32"

static_assert(sizeof(efi_handoff_info) == 0x20);
static_assert(offsetof(efi_handoff_info, system_table_address) == 0x04);
static_assert(offsetof(efi_handoff_info, memory_descriptor_size) == 0x08);
static_assert(offsetof(efi_handoff_info, memory_descriptor_version) == 0x0c);
static_assert(offsetof(efi_handoff_info, memory_map_address) == 0x10);
static_assert(offsetof(efi_handoff_info, memory_map_size) == 0x14);
static_assert(offsetof(efi_handoff_info, system_table_address_high) == 0x18);
static_assert(offsetof(efi_handoff_info, memory_map_address_high) == 0x1c);

// ---- e820_entry -----------------------------------------------------------------------------

struct __attribute__((packed)) e820_entry {
  uint64_t address;
  uint64_t size;
  uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);
static_assert(offsetof(e820_entry, size) == 8);
static_assert(offsetof(e820_entry, type) == 16);

inline constexpr uint32_t E820_TYPE_RAM = 1;
inline constexpr uint32_t E820_TYPE_RESERVED = 2;
inline constexpr uint32_t E820_TYPE_ACPI = 3;
inline constexpr uint32_t E820_TYPE_NVS = 4;
inline constexpr uint32_t E820_TYPE_UNUSABLE = 5;
inline constexpr uint32_t E820_TYPE_PMEM = 7;
inline constexpr uint32_t E820_TYPE_SOFT_RESERVED = 0xefffffff;

inline constexpr size_t BOOT_PARAM_E820_MAX = 128;  // readers clamp memory_range_count to this

// ---- boot_param_page ------------------------------------------------------------------------

// Ranges named kept_ are legacy loaders' facts for the kernel proper; no code of ours reads them.
struct __attribute__((packed)) boot_param_page {
  display_info display;    // 0x000
  uint8_t kept_040[0x14];  // 0x040
  uint8_t unused_054[4];
  uint8_t kept_058[8];         // 0x058
  uint8_t kept_060[0x10];      // 0x060
  uint64_t acpi_root_pointer;  // 0x070
  uint8_t unused_078[8];
  uint8_t kept_080[0x10];         // 0x080
  uint8_t kept_090[0x10];         // 0x090
  uint8_t kept_0a0[0x10];         // 0x0a0
  uint8_t kept_0b0[0x10];         // 0x0b0
  uint32_t initrd_address_high;   // 0x0c0
  uint32_t initrd_size_high;      // 0x0c4
  uint32_t cmdline_address_high;  // 0x0c8
  uint8_t unused_0cc[0x70];
  uint32_t cc_blob_pointer;      // 0x13c
  uint8_t display_edid[0x80];    // 0x140
  efi_handoff_info efi_handoff;  // 0x1c0
  uint32_t extended_memory_kib;  // 0x1e0
  uint32_t scratch_word;         // 0x1e4: first stack of the 32-bit entry
  uint8_t memory_range_count;    // 0x1e8
  uint8_t kept_count_1e9;        // 0x1e9
  uint8_t kept_count_1ea;        // 0x1ea
  uint8_t unused_1eb;
  uint8_t secure_boot_state;  // 0x1ec
  uint8_t unused_1ed[2];
  uint8_t scrub_marker;  // 0x1ef: non-zero = page copied wholesale from an image
  uint8_t unused_1f0;
  kernel_setup_header setup_header;  // 0x1f1
  uint8_t unused_26c[0x24];
  uint8_t kept_290[0x40];                         // 0x290
  e820_entry memory_ranges[BOOT_PARAM_E820_MAX];  // 0x2d0
  uint8_t unused_cd0[0x30];
  uint8_t kept_d00[0x1ec];  // 0xd00
  uint8_t unused_eec[0x114];
};
static_assert(sizeof(boot_param_page) == 4096);
static_assert(offsetof(boot_param_page, display) == 0x000);
static_assert(offsetof(boot_param_page, kept_040) == 0x040);
static_assert(offsetof(boot_param_page, kept_058) == 0x058);
static_assert(offsetof(boot_param_page, kept_060) == 0x060);
static_assert(offsetof(boot_param_page, acpi_root_pointer) == 0x070);
static_assert(offsetof(boot_param_page, kept_080) == 0x080);
static_assert(offsetof(boot_param_page, kept_090) == 0x090);
static_assert(offsetof(boot_param_page, kept_0a0) == 0x0a0);
static_assert(offsetof(boot_param_page, kept_0b0) == 0x0b0);
static_assert(offsetof(boot_param_page, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_param_page, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_param_page, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_param_page, cc_blob_pointer) == 0x13c);
static_assert(offsetof(boot_param_page, display_edid) == 0x140);
static_assert(offsetof(boot_param_page, efi_handoff) == 0x1c0);
static_assert(offsetof(boot_param_page, extended_memory_kib) == 0x1e0);
static_assert(offsetof(boot_param_page, scratch_word) == 0x1e4);
static_assert(offsetof(boot_param_page, memory_range_count) == 0x1e8);
static_assert(offsetof(boot_param_page, kept_count_1e9) == 0x1e9);
static_assert(offsetof(boot_param_page, kept_count_1ea) == 0x1ea);
static_assert(offsetof(boot_param_page, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_param_page, scrub_marker) == 0x1ef);
static_assert(offsetof(boot_param_page, setup_header) == 0x1f1);
static_assert(offsetof(boot_param_page, setup_header.payload_offset) == 0x248);
static_assert(offsetof(boot_param_page, setup_header.extra_data_head) == 0x250);
static_assert(offsetof(boot_param_page, kept_290) == 0x290);
static_assert(offsetof(boot_param_page, memory_ranges) == 0x2d0);
static_assert(offsetof(boot_param_page, kept_d00) == 0xd00);

inline constexpr uint32_t BOOT_PARAM_EXTENDED_MEMORY_KIB = 0x8000;  // 32 MiB

// ---- extra_data_node and its record types ---------------------------------------------------

// The 16-byte node header; `length` bytes of data follow it.
struct extra_data_node {
  uint64_t next;  // physical address of the next node, 0 at the end
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(extra_data_node) == 16);
static_assert(offsetof(extra_data_node, type) == 8);
static_assert(offsetof(extra_data_node, length) == 12);

inline constexpr uint32_t EXTRA_DATA_MEMORY_RANGES = 1;  // further e820_entry records
inline constexpr uint32_t EXTRA_DATA_PCI_ROM = 3;
inline constexpr uint32_t EXTRA_DATA_FIRMWARE_TABLES = 4;
inline constexpr uint32_t EXTRA_DATA_DEVICE_PROPERTIES = 5;
inline constexpr uint32_t EXTRA_DATA_CC_BLOB = 7;
inline constexpr uint32_t EXTRA_DATA_PLACEMENT_RANGES = 10;
inline constexpr uint32_t EXTRA_DATA_INDIRECT = 0x80000000;

// Data of a type-3 node; the ROM image follows.
struct pci_rom_record {
  uint16_t vendor;
  uint16_t devid;
  uint32_t zero;
  uint64_t rom_size;
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
};
static_assert(sizeof(pci_rom_record) == 48);
static_assert(offsetof(pci_rom_record, rom_size) == 8);
static_assert(offsetof(pci_rom_record, segment) == 16);
static_assert(offsetof(pci_rom_record, function) == 40);

// Data of a type-4 node: only the third field is read.
struct extra_data_firmware_tables {
  uint64_t unused_0;
  uint64_t unused_8;
  uint64_t configuration_table;  // replaces the system table's own array
};
static_assert(offsetof(extra_data_firmware_tables, configuration_table) == 16);

// Data of a type-7 node.
struct extra_data_cc_blob {
  uint32_t cc_blob_address;  // 0 means none
};
static_assert(sizeof(extra_data_cc_blob) == 4);

// Data of a type-10 node: an array of placement_range somewhere in memory.
struct extra_data_placement_ranges {
  uint64_t unused_0;
  uint64_t unused_8;
  uint64_t ranges_address;
  uint64_t ranges_size;  // bytes; ranges = size / 16
};
struct placement_range {
  uint64_t start;
  uint64_t size;
};
static_assert(sizeof(extra_data_placement_ranges) == 32);
static_assert(offsetof(extra_data_placement_ranges, ranges_address) == 16);
static_assert(offsetof(extra_data_placement_ranges, ranges_size) == 24);
static_assert(sizeof(placement_range) == 16);

// Data of an indirect node: a block elsewhere in memory.
struct extra_data_indirect {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;
  uint64_t address;
};
static_assert(sizeof(extra_data_indirect) == 24);
static_assert(offsetof(extra_data_indirect, length) == 8);
static_assert(offsetof(extra_data_indirect, address) == 16);
