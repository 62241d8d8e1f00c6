#pragma once
// What the test EFI programs share: records on the serial port, bounded reading of outside data,
// and the report of the TPM's event log and PCR values.
//
// Records go straight to the 16550 at 0x3f8, not through ConOut: the image under test owns the
// console while it runs and may leave it in another mode or attribute (the firmware's terminal
// then writes escape codes around our text), and the report must not depend on anything that
// image can change. The bytes on the wire are exactly the 8-bit records written.
//
// Nothing here holds a pointer in a static initialiser, so a program built from it needs no
// base relocations (the probe is loaded by the stub's own PE loader, which applies none).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

// The C memory and string functions, defined here: the programs link no library.
extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* p, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
void* memchr(const void* p, int c, size_t n);
}

// Set by the program's entry before anything else runs.
extern efi_system_table* ST;
extern efi_boot_services* BS;

// The tag of the program's own records ("LAUNCHER", "PROBE"), defined by each program.
extern const char PROGRAM_TAG[];

void outb(uint16_t port, uint8_t value);
uint8_t inb(uint16_t port);

void put_byte(uint8_t c);
void put(std::string_view text);
void end_line();
void put_hex(std::span<const uint8_t> bytes);
// "0x" and exactly `digits` hex digits.
void put_hex_number(uint64_t value, unsigned digits);
void put_decimal(uint64_t value);
// key=0x and the status in 16 hex digits.
void put_status_field(std::string_view key, efi_status s);
// The usual text form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
void put_guid(const efi_guid& g);

// A fault of the program itself: one record "<tag>: error=<what> status=0x...". Returns false.
bool report_error(std::string_view what, efi_status s);

// Reads fields out of outside data; any read past the end clears ok and yields zeros.
struct byte_reader {
  std::span<const uint8_t> data;
  size_t offset = 0;
  bool ok = true;

  const uint8_t* take(size_t n);
  uint64_t little(size_t n);
  uint64_t big(size_t n);
};

// The TPM's event log, then PCRs 0-15 of every named bank the log describes, as records
//   <prefix>TCG2LOG: truncated=<0|1> algorithms=<name,...> final-events=<n>
//   <prefix>TCG2EVENT: pcr=<n> type=0x<8 hex> digests=<alg>:<hex>,... event=<hex>
//   <prefix>PCR: bank=<alg> index=<n> value=<hex>
// Faults are error records of the program's tag; returns false after any.
bool report_tpm(std::string_view record_prefix);

// Loaders' pieces: pages for a byte count, zeroed pages (AllocatePages of type, with highest as
// its address), a whole file of at most 64 MiB in new zeroed pages below 4 GiB (EFI_NOT_FOUND
// when there is no such file; nothing is left allocated on failure), and one record of two
// values, "<PROGRAM_TAG>: <key1>=<16 hex> <key2>=<16 hex>".
uint64_t pages_for(uint64_t bytes);
efi_status allocate_zeroed_pages(efi_allocate_type type, efi_memory_type kind, uint64_t pages, uint64_t highest,
                                 uint8_t** out);
efi_status read_file_below_4g(efi_file_protocol* root, const char16_t* path, efi_memory_type kind, uint8_t** out,
                              uint64_t* out_size, uint64_t* out_pages);
void record_pair(std::string_view key1, uint64_t value1, std::string_view key2, uint64_t value2);

// The device's path with a file-path node for path appended; pool memory, the caller frees it.
efi_status build_image_path(efi_handle device, std::u16string_view path, efi_device_path_protocol** out_path);
