#pragma once
// The stub's entry point, stack guard and main flow.

#include <cstdint>
#include <span>

#include "platform/efi/system-table.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

// The guard word the compiler's stack protector compares against; seeded at build time and
// reseeded at entry.
extern "C" uint64_t stack_canary;

extern "C" efi_status EFIAPI stub_pe_entry(efi_handle image, efi_system_table* system_table);

struct efi_loaded_image_protocol;
struct devicetree_install_state;
struct addon_results;

// The profile asked for (0 when none) and the passed command line (nothing when none) from the
// shell arguments, or else from the load options. Never fails.
void process_arguments(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, uint32_t* out_profile,
                       pool_ptr<char16_t>* out_cmdline);
// The shell road: argv[1] may select a profile ("@N"); the rest joined by single blanks.
void parse_profile_from_argument(char16_t* const* argv, size_t argc, uint32_t* out_profile,
                                 pool_ptr<char16_t>* out_cmdline);
// The load-options road: a leading "@N" followed by a blank or the end selects a profile and is
// cut off the text *cmdline holds.
void parse_profile_from_cmdline(pool_ptr<char16_t>* cmdline, uint32_t* out_profile);

// Where the payload sections of the running image lie: the base part of the section table,
// overlaid by the chosen profile's part. Logs and returns EFI_LOAD_ERROR for a bad table and
// EFI_NOT_FOUND for a missing part or a missing ".kivar".
efi_status find_sections(efi_loaded_image_protocol* loaded_image, uint32_t profile,
                         std::span<located_section, UKI_SECTION_COUNT> sections);

// Measures the name and the contents of every present section but ".pcrsig" into PCR 11.
// *out_sections_measured: -1 nothing measured, 0 some event not measured, 1 all measured.
void measure_sections(efi_loaded_image_protocol* loaded_image,
                      std::span<const located_section, UKI_SECTION_COUNT> sections, int* out_sections_measured);

// The main flow. Returns only if starting the kernel failed or the kernel returned.
efi_status run(efi_handle stub_image);

// Installs the addons' devicetrees in load order, each one measured into PCR 12 once installed. A
// failed installation is logged and skipped; a failed measurement is logged and ends the loop.
void install_addon_devicetrees(devicetree_install_state* devicetree, const addon_results* addons,
                               int* parameters_measured);

void stack_canary_init();

extern "C" [[noreturn]] void stack_check_failed();
