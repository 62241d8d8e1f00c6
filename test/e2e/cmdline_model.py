"""The kernel command line the stub must hand over, and the PCR 12 events it must log for it,
computed from the rules alone (never from the C++ code).

The base text is the passed command line or the image's ".cmdline": under Secure Boot a passed
line gives way to an embedded one, and without an embedded one it is still refused in a
confidential VM. A passed line that is used is measured. Then come, each measured and appended
after one blank: the addons' text, the SMBIOS extra line (never read in a confidential VM), and
the console options for the serial port and the VirtIO console the machine has.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Iterable, Optional, Union

import pe
import tcg

SMBIOS_EXTRA_PREFIX = b"io.corvane.stub.kernel-cmdline-extra="

# By serial port index: the legacy I/O ports of COM1 to COM4.
SERIAL_CONSOLE_OPTIONS = ("console=uart,io,0x3f8", "console=uart,io,0x2f8", "console=uart,io,0x3e8",
                          "console=uart,io,0x2e8")
VIRTIO_CONSOLE_OPTION = "console=hvc0"
GRAPHICS_CONSOLE_OPTION = "console=tty0"


@dataclass(frozen=True)
class Consoles:
    """What console detection finds on the machine."""
    serial_index: Optional[int] = None  # the serial console's port index; None: no serial console
    virtio: bool = False  # exactly one VirtIO console PCI device
    graphics: bool = False  # a graphics output protocol


@dataclass
class CommandLine:
    text: Optional[str]  # None: the kernel gets no command line
    measurements: list[tcg.Measurement] = field(default_factory=list)  # PCR 12, in log order

    def load_options(self) -> Optional[bytes]:
        """The text as the kernel's UTF-16 load options, with the NUL."""
        return None if self.text is None else tcg.utf16z(self.text)


def _text_bytes(text: Union[bytes, str]) -> bytes:
    return text.encode("utf-8") if isinstance(text, str) else text


def decode_utf8(data: bytes) -> str:
    """The stub's UTF-8 decoding: the text ends at a NUL byte or at a sequence cut short; bad
    sequences (the whole announced length), surrogates and code points above U+FFFF are dropped;
    overlong forms keep the value they encode, and one that encodes 0 ends the text."""
    end = data.find(b"\0")
    data = data if end < 0 else data[:end]
    units = []
    position = 0
    while position < len(data):
        lead = data[position]
        if lead < 0x80:
            units.append(chr(lead))
            position += 1
            continue
        for length, mask in ((2, 0xE0), (3, 0xF0), (4, 0xF8), (5, 0xFC), (6, 0xFE)):
            if lead & mask == (mask << 1) & 0xFF:
                break
        else:  # a stray continuation byte, 0xFE or 0xFF
            position += 1
            continue
        if len(data) - position < length:
            break
        value = lead & (0xFF >> (length + 1))
        valid = True
        for byte in data[position + 1 : position + length]:
            valid = valid and byte & 0xC0 == 0x80
            value = value << 6 | byte & 0x3F
        position += length
        if not valid or 0xD800 <= value <= 0xDFFF or value > 0xFFFF:
            continue
        if value == 0:
            break
        units.append(chr(value))
    return "".join(units)


def sanitize(text: str) -> str:
    """Control characters, the blank and DEL become blanks; blanks at both ends go."""
    return "".join(" " if ord(c) <= 0x20 or ord(c) == 0x7F else c for c in text).strip(" ")


def _measured(text: str) -> tcg.Measurement:
    # The load-options event: the text with its NUL is both the data and the description.
    return tcg.ipl_event(tcg.PCR_KERNEL_PARAMETERS, tcg.utf16z(text), text)


def _append(base: Optional[str], piece: str) -> str:
    return piece if not base else f"{base} {piece}"


def settle(secure_boot: bool, confidential_vm: bool, embedded: Optional[bytes],
           passed: Optional[str]) -> CommandLine:
    """The base text. `embedded` is the ".cmdline" section's bytes (None: no such section);
    `passed` the command line the stub was started with, as its argument parsing left it."""
    if passed:
        refused = secure_boot and (embedded is not None or confidential_vm)
        if not refused:
            return CommandLine(passed, [_measured(passed)])
    if embedded is None:
        return CommandLine(None)
    # Covered by the section's own measurement.
    return CommandLine(sanitize(decode_utf8(embedded)))


def console_options(text: Optional[str], consoles: Consoles) -> list[str]:
    """The console options appended to `text`, in order."""
    if text is not None and (text.startswith("console=") or " console=" in text):
        return []
    options = []
    if consoles.serial_index is not None and 0 <= consoles.serial_index < len(SERIAL_CONSOLE_OPTIONS):
        options.append(SERIAL_CONSOLE_OPTIONS[consoles.serial_index])
    if consoles.virtio:
        options.append(VIRTIO_CONSOLE_OPTION)
    # A screen alone adds nothing; with another console it must be named too.
    if options and consoles.graphics:
        options.append(GRAPHICS_CONSOLE_OPTION)
    return options


def append_extras(base: CommandLine, confidential_vm: bool, addons: Optional[str] = None,
                  smbios_extra: Optional[Union[bytes, str]] = None,
                  consoles: Consoles = Consoles()) -> CommandLine:
    """`base` with the addons' text, the SMBIOS extra value (the OEM string after its prefix,
    None: no such string) and the console options appended."""
    text = base.text
    measurements = list(base.measurements)
    pieces = []
    if addons:
        pieces.append(sanitize(addons))
    if smbios_extra is not None and not confidential_vm:
        pieces.append(sanitize(decode_utf8(_text_bytes(smbios_extra))))
    for piece in pieces:
        if piece:
            measurements.append(_measured(piece))
            text = _append(text, piece)
    for option in console_options(text, consoles):
        text = _append(text, option)
    return CommandLine(text, measurements)


def kernel_command_line(secure_boot: bool, confidential_vm: bool, embedded: Optional[Union[bytes, str]],
                        passed: Optional[str], smbios_extra: Optional[Union[bytes, str]] = None,
                        consoles: Consoles = Consoles(), addons: Optional[str] = None) -> CommandLine:
    """The command line the kernel receives and the PCR 12 events logged for it."""
    base = settle(secure_boot, confidential_vm, None if embedded is None else _text_bytes(embedded), passed)
    return append_extras(base, confidential_vm, addons, smbios_extra, consoles)


def smbios_extra_value(oem_strings: Iterable[Union[bytes, str]]) -> Optional[bytes]:
    """The value of the first OEM string that begins with the extra-line prefix, as QEMU's
    `-smbios type=11,value=...` options give them, in order; None when there is none."""
    for string in oem_strings:
        string = _text_bytes(string)
        if string.startswith(SMBIOS_EXTRA_PREFIX):
            return string[len(SMBIOS_EXTRA_PREFIX) :]
    return None


def passed_from_load_options(options: Optional[str]) -> Optional[str]:
    """The passed command line the stub keeps from LoadOptions (no shell parameters): none when
    they hold a control character, without a leading profile selection ("@" and a number up to
    the largest profile, then a blank or the end; "@0" too), sanitised."""
    if options is None:
        return None
    text = options.split("\0", 1)[0]
    if any(ord(c) < 0x20 for c in text):
        return None
    digits = 0
    while text[1 + digits : 2 + digits].isascii() and text[1 + digits : 2 + digits].isdigit():
        digits += 1
    end = 1 + digits
    if text.startswith("@") and digits and int(text[1:end]) <= tcg.PROFILE_MAX and text[end : end + 1] in ("", " "):
        text = text[end + 1 :]
    return sanitize(text)


def uki_boot(image: pe.PeImage, options: Optional[str], secure_boot: bool, confidential_vm: bool = False,
             smbios_extra: Optional[Union[bytes, str]] = None,
             consoles: Consoles = Consoles()) -> tuple[list[tcg.Measurement], Optional[CommandLine]]:
    """What the stub in `image`, started with the launcher's `options`, measures while it finds its
    sections (PCR 11, the profile in PCR 12), and the command line it settles with its PCR 12
    events; (no events, None) when it stops before measuring."""
    load_options = tcg.load_options_bytes(options)
    measurements = tcg.expected_measurements(image, load_options)
    if not measurements:
        return [], None
    sections = tcg.locate_sections(image, tcg.profile_from_load_options(load_options))
    embedded = image.memory(sections[".cmdline"]) if ".cmdline" in sections else None
    line = kernel_command_line(secure_boot, confidential_vm, embedded, passed_from_load_options(options),
                               smbios_extra=smbios_extra, consoles=consoles)
    return measurements, line
