#pragma once
// The kernel command line: the passed or the embedded base text under the Secure Boot and
// confidential-VM rules, then the addon text, the SMBIOS extra line and console options. Every
// piece that does not come from a measured section of the image is measured into PCR 12 before
// it is used.

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/boot/pe.h"
#include "src/boot/util.h"

struct efi_loaded_image_protocol;

// The SMBIOS OEM string whose value is appended to the command line (never in a confidential VM).
inline constexpr const char SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX[] = "io.corvane.stub.kernel-cmdline-extra=";

// The longest passed command line or SMBIOS extra line taken, in UTF-16 units: no kernel takes a
// longer one, and measuring a much longer one overflows the firmware's event log.
inline constexpr size_t CMDLINE_OUTSIDE_UNITS_MAX = 4096;

// Settles the base text. The line *cmdline holds (empty or null when nothing was passed) is kept
// and measured when it may be used; otherwise (refused under the rules, or longer than
// CMDLINE_OUTSIDE_UNITS_MAX with a warning) it is freed and *cmdline holds the sanitised
// ".cmdline" section instead, or nothing without one. The measurement's outcome is folded into
// *parameters_measured. Never fails.
void settle_command_line(efi_loaded_image_protocol* loaded_image,
                         std::span<const located_section, UKI_SECTION_COUNT> sections, pool_ptr<char16_t>* cmdline,
                         int* parameters_measured);

// Appends, in this order, the sanitised addon text (cmdline_addons, may be null), the SMBIOS
// extra line and the console options. Each non-empty text piece is measured first and its
// outcome folded into *parameters_measured; a failed measurement still appends the piece. An
// extra line longer than CMDLINE_OUTSIDE_UNITS_MAX is left out, unmeasured, with a warning.
// Whenever something is added, *cmdline (may hold nothing) frees its line and holds the longer
// one.
void cmdline_append_extras(const char16_t* cmdline_addons, pool_ptr<char16_t>* cmdline, int* parameters_measured);

// Appends a console= option for the serial port and the VirtIO console the machine has, and
// "console=tty0" too when there is one of them and graphics output. Nothing is added when the
// line *cmdline holds already has a console= option. Logs at debug level.
void cmdline_append_console(pool_ptr<char16_t>* cmdline);

// The firmware has a graphics output protocol.
bool has_graphics_output();
