// PE/COFF image structures and constants, written from the published format: the headers our
// tools write and the boot code reads. Definitions only, for firmware and host code alike.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t PE_DOS_MAGIC = 0x5a4d;      // "MZ"
inline constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t PE_OPTIONAL_HEADER32_MAGIC = 0x10b;
inline constexpr uint16_t PE_OPTIONAL_HEADER64_MAGIC = 0x20b;
inline constexpr size_t PE_NUMBEROF_DIRECTORY_ENTRIES = 16;
inline constexpr size_t PE_SECTION_NAME_SIZE = 8;

// Machine
inline constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x14c;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xaa64;

// File header Characteristics
inline constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr uint16_t IMAGE_FILE_LINE_NUMS_STRIPPED = 0x0004;
inline constexpr uint16_t IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008;
inline constexpr uint16_t IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
inline constexpr uint16_t IMAGE_FILE_32BIT_MACHINE = 0x0100;
inline constexpr uint16_t IMAGE_FILE_DEBUG_STRIPPED = 0x0200;
inline constexpr uint16_t IMAGE_FILE_DLL = 0x2000;

// Subsystem
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_ROM = 13;

// DllCharacteristics
inline constexpr uint16_t IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020;
inline constexpr uint16_t IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
inline constexpr uint16_t IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;
inline constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

// Data directory indices
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_SECURITY = 4;  // the certificate table; a file offset
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr size_t IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// Section Characteristics
inline constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr uint32_t IMAGE_SCN_MEM_NOT_CACHED = 0x04000000;
inline constexpr uint32_t IMAGE_SCN_MEM_NOT_PAGED = 0x08000000;
inline constexpr uint32_t IMAGE_SCN_MEM_SHARED = 0x10000000;
inline constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// Base relocation entry types (the high 4 bits of each 16-bit entry)
inline constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr uint16_t IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

struct pe_dos_header {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;  // file offset of the PE signature
};

struct pe_file_header {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct pe_data_directory_entry {
  uint32_t VirtualAddress;  // an RVA, except for the certificate table, where it is a file offset
  uint32_t Size;
};

struct pe_optional_header32 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;  // PE32 only
  uint32_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint32_t SizeOfStackReserve;
  uint32_t SizeOfStackCommit;
  uint32_t SizeOfHeapReserve;
  uint32_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  pe_data_directory_entry DataDirectory[PE_NUMBEROF_DIRECTORY_ENTRIES];
};

struct pe_optional_header64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  pe_data_directory_entry DataDirectory[PE_NUMBEROF_DIRECTORY_ENTRIES];
};

// Signature, file header and PE32+ optional header as they follow each other at e_lfanew.
struct pe_image_headers64 {
  uint32_t Signature;
  pe_file_header FileHeader;
  pe_optional_header64 OptionalHeader;
};

struct pe_section_header {
  uint8_t Name[PE_SECTION_NAME_SIZE];  // NUL-padded; a name of exactly 8 bytes has no NUL
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};

// One block of the base relocation table: the page RVA, then (SizeOfBlock - 8) / 2 entries of
// 16 bits, each the type in the high 4 bits and the offset within the page in the low 12.
struct pe_base_relocation_block {
  uint32_t VirtualAddress;
  uint32_t SizeOfBlock;
};

constexpr uint16_t pe_base_relocation_entry(uint16_t type, uint32_t page_offset) {
  return static_cast<uint16_t>((static_cast<uint32_t>(type) << 12) | (page_offset & 0xfffu));
}
constexpr uint16_t pe_base_relocation_entry_type(uint16_t entry) {
  return static_cast<uint16_t>(entry >> 12);
}
constexpr uint32_t pe_base_relocation_entry_offset(uint16_t entry) {
  return entry & 0xfffu;
}

static_assert(sizeof(pe_dos_header) == 64);
static_assert(offsetof(pe_dos_header, e_lfanew) == 0x3c);

static_assert(sizeof(pe_file_header) == 20);
static_assert(offsetof(pe_file_header, NumberOfSections) == 2);
static_assert(offsetof(pe_file_header, TimeDateStamp) == 4);
static_assert(offsetof(pe_file_header, SizeOfOptionalHeader) == 16);
static_assert(offsetof(pe_file_header, Characteristics) == 18);

static_assert(sizeof(pe_data_directory_entry) == 8);

static_assert(sizeof(pe_optional_header32) == 224);
static_assert(offsetof(pe_optional_header32, AddressOfEntryPoint) == 16);
static_assert(offsetof(pe_optional_header32, ImageBase) == 28);
static_assert(offsetof(pe_optional_header32, SizeOfImage) == 56);
static_assert(offsetof(pe_optional_header32, SizeOfHeaders) == 60);
static_assert(offsetof(pe_optional_header32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(pe_optional_header32, DataDirectory) == 96);

static_assert(sizeof(pe_optional_header64) == 240);
static_assert(offsetof(pe_optional_header64, AddressOfEntryPoint) == 16);
static_assert(offsetof(pe_optional_header64, BaseOfCode) == 20);
static_assert(offsetof(pe_optional_header64, ImageBase) == 24);
static_assert(offsetof(pe_optional_header64, SectionAlignment) == 32);
static_assert(offsetof(pe_optional_header64, FileAlignment) == 36);
static_assert(offsetof(pe_optional_header64, SizeOfImage) == 56);
static_assert(offsetof(pe_optional_header64, SizeOfHeaders) == 60);
static_assert(offsetof(pe_optional_header64, CheckSum) == 64);
static_assert(offsetof(pe_optional_header64, Subsystem) == 68);
static_assert(offsetof(pe_optional_header64, DllCharacteristics) == 70);
static_assert(offsetof(pe_optional_header64, SizeOfStackReserve) == 72);
static_assert(offsetof(pe_optional_header64, LoaderFlags) == 104);
static_assert(offsetof(pe_optional_header64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(pe_optional_header64, DataDirectory) == 112);

static_assert(sizeof(pe_image_headers64) == 264);
static_assert(offsetof(pe_image_headers64, FileHeader) == 4);
static_assert(offsetof(pe_image_headers64, OptionalHeader) == 24);
static_assert(offsetof(pe_image_headers64, OptionalHeader.SizeOfImage) == 80);
static_assert(offsetof(pe_image_headers64, OptionalHeader.SizeOfHeaders) == 84);
static_assert(offsetof(pe_image_headers64, OptionalHeader.NumberOfRvaAndSizes) == 132);
static_assert(offsetof(pe_image_headers64, OptionalHeader.DataDirectory) == 136);

static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, VirtualSize) == 8);
static_assert(offsetof(pe_section_header, VirtualAddress) == 12);
static_assert(offsetof(pe_section_header, SizeOfRawData) == 16);
static_assert(offsetof(pe_section_header, PointerToRawData) == 20);
static_assert(offsetof(pe_section_header, PointerToRelocations) == 24);
static_assert(offsetof(pe_section_header, Characteristics) == 36);

static_assert(sizeof(pe_base_relocation_block) == 8);
static_assert(pe_base_relocation_entry(IMAGE_REL_BASED_DIR64, 0x123) == 0xa123);
