"""The test launcher's serial records, PCR replay from the event log, and the stub's measurements
as they must be, computed from the UKI's own bytes.

The launcher (programs/launcher.cc) prints one record per line:

    LAUNCHER: image=<ESP path of the UKI>
    LAUNCHER: options=<hex of the UTF-8 options>          (only when the configuration has some)
    LAUNCHER: load-options=<hex of the UTF-16 LoadOptions> (only when the configuration has some)
    LAUNCHER: variable-set=0x<SetVariable status>           (one per configured variable file)
    LAUNCHER: load=0x<LoadImage status, 16 hex digits>
    LAUNCHER: load-file2-handles-before=<n>                (handles with a LoadFile2, just before the start)
    LAUNCHER: starting                                     (then the UKI runs)
    LAUNCHER: status=0x<StartImage status>
    LAUNCHER: exit-data=<hex>                              (only when the image left exit data)
    LAUNCHER: initrd-registered=<0|1>                      (a LoadFile2 initrd left on the vendor media path)
    LAUNCHER: load-file2-handles-after=<n>                 (handles with a LoadFile2, after the return)
    TCG2LOG: truncated=<0|1> algorithms=<name,...> final-events=<n>
    TCG2EVENT: pcr=<n> type=0x<8 hex> digests=<alg>:<hex>,... event=<hex>
    PCR: bank=<alg> index=<n> value=<hex>
    LAUNCHER: error=<what> status=0x<status>               (each fault of the launcher itself)
    LAUNCHER: done

and then leaves QEMU through isa-debug-exit with LAUNCHER_EXIT_SUCCESS or LAUNCHER_EXIT_FAILURE.
"""

from __future__ import annotations

import hashlib
import re
import struct
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Mapping, Optional, Sequence, Union

import chid
import harness
import pe

LAUNCHER_FILE_NAME = "test-launcher.efi"
CONFIG_PATH = r"\launcher.conf"
DEFAULT_UKI_PATH = r"\EFI\corvane\uki.efi"
# The values the launcher writes to isa-debug-exit (harness.BootResult.debug_exit_code).
LAUNCHER_EXIT_SUCCESS = 0x10
LAUNCHER_EXIT_FAILURE = 0x11

# TPM algorithm names as the launcher prints them, with their hashlib constructors.
BANK_HASHES = {"sha1": hashlib.sha1, "sha256": hashlib.sha256, "sha384": hashlib.sha384, "sha512": hashlib.sha512}

EV_NO_ACTION = 0x3
EV_EVENT_TAG = 0x6
EV_IPL = 0xD

PCR_KERNEL_IMAGE = 11
PCR_KERNEL_PARAMETERS = 12
TAG_ID_PROFILE = 0x13AED6DB

# The payload sections the stub looks for, in the order it measures them.
UKI_SECTION_NAMES = (".kivar", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                     ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".efifw")
UNMEASURED_SECTIONS = frozenset({".pcrsig"})
# Chosen by hardware-ID matching: modelled only when the machine's IDs are given.
HWID_SELECTED_SECTIONS = frozenset({".dtbauto", ".efifw"})
PROFILE_MAX = 4294967294

STARTUP_LOCALITY_SIGNATURE = b"StartupLocality\0"


class ReportError(ValueError):
    """A launcher record that does not parse."""


class ReplayError(ValueError):
    """The event log cannot be replayed for the asked bank."""


class NotModelledError(ValueError):
    """The image holds something whose measurement this model does not compute."""


# ---------------------------------------------------------------------------------------------
# The launcher's ESP


def launcher_path() -> Path:
    return harness.build_dir() / LAUNCHER_FILE_NAME


FIRMWARE_DEVICETREE_PATH = r"\firmware.dtb"
LOADER_INITRD_PATH = r"\loader-initrd.img"


def launcher_config(uki_path: str = DEFAULT_UKI_PATH, options: Optional[str] = None,
                    devicetree_path: Optional[str] = None, dt_fixup_room: Optional[int] = None,
                    seed: Optional[bytes] = None, initrd_path: Optional[str] = None,
                    loader_variable: Optional[tuple[str, int, bytes]] = None, starts: Optional[int] = None,
                    variable_paths: Sequence[str] = ()) -> bytes:
    """The launcher's configuration: one KEY=VALUE per line, UTF-8. `seed` becomes the random-seed
    table the launcher installs before it starts the UKI; `loader_variable` (name, attributes,
    value) a variable under the loader vendor it writes before that; `starts` starts the UKI that
    often; `variable_paths` name variable_file() records it writes before the start."""
    lines = [f"image={uki_path}"]
    if options is not None:
        if "\n" in options or "\r" in options or "\0" in options:
            raise ValueError("load options in the configuration cannot hold line breaks or NUL")
        lines.append(f"options={options}")
    if devicetree_path is not None:
        lines.append(f"devicetree={devicetree_path}")
    if dt_fixup_room is not None:
        lines.append(f"dt-fixup-room={dt_fixup_room}")
    if seed is not None:
        lines.append(f"seed={seed.hex()}")
    if initrd_path is not None:
        lines.append(f"initrd={initrd_path}")
    if starts is not None:
        lines.append(f"starts={starts}")
    lines += [f"variable={path}" for path in variable_paths]
    if loader_variable is not None:
        name, attributes, value = loader_variable
        lines.append(f"loader-variable={name},{attributes:08x},{value.hex()}")
    return ("\n".join(lines) + "\n").encode("utf-8")


def launcher_files(launcher: Union[Path, bytes], uki: Union[Path, bytes], options: Optional[str] = None,
                   uki_path: str = DEFAULT_UKI_PATH, devicetree: Optional[bytes] = None,
                   dt_fixup_room: Optional[int] = None, seed: Optional[bytes] = None,
                   loader_initrd: Optional[bytes] = None,
                   loader_variable: Optional[tuple[str, int, bytes]] = None, starts: Optional[int] = None,
                   variables: Sequence[bytes] = ()) -> dict:
    """The ESP of a launcher boot: the launcher as the removable-media program, the UKI and the
    configuration naming it. With `devicetree` the launcher installs those bytes as the
    firmware's devicetree table, with `dt_fixup_room` it offers a fixup protocol that needs that
    much room, with `seed` a random-seed table of that seed, with `loader_initrd` it serves those
    bytes as a boot loader's LoadFile2 initrd, with `variables` (variable_file() records) those
    SetVariable calls, all before it starts the UKI; `starts` starts the UKI that many times in
    the one boot."""
    files = {harness.REMOVABLE_MEDIA_PATH: launcher, uki_path: uki}
    devicetree_path = None
    if devicetree is not None:
        devicetree_path = FIRMWARE_DEVICETREE_PATH
        files[devicetree_path] = devicetree
    initrd_path = None
    if loader_initrd is not None:
        initrd_path = LOADER_INITRD_PATH
        files[initrd_path] = loader_initrd
    variable_paths = []
    for number, record in enumerate(variables):
        variable_paths.append(f"\\launcher-variable-{number}.bin")
        files[variable_paths[-1]] = record
    files[CONFIG_PATH] = launcher_config(uki_path, options, devicetree_path, dt_fixup_room, seed, initrd_path,
                                         loader_variable, starts=starts, variable_paths=variable_paths)
    return files


def variable_file(vendor: str, name: str, attributes: int, data: bytes) -> bytes:
    """A file the launcher writes into a firmware variable: the vendor GUID (registry text) as the
    firmware stores it, the attributes, the name's length in UTF-16 units with its NUL, the name,
    the data."""
    encoded = utf16z(name)
    return uuid.UUID(vendor).bytes_le + struct.pack("<IH", attributes, len(encoded) // 2) + encoded + data


def load_options_bytes(options: Optional[str]) -> Optional[bytes]:
    """What the launcher puts into the UKI's LoadOptions for `options`: UTF-16 with its NUL."""
    return None if options is None else options.encode("utf-16-le") + b"\0\0"


# ---------------------------------------------------------------------------------------------
# The stub's console

# A stub log line: the call site, then the message.
STUB_LINE = re.compile(r"src/boot/[\w./-]+\.cc:\d+@\w+: (?P<message>.*)")
EFI_ERROR_BIT = 1 << 63
EFI_NOT_FOUND = EFI_ERROR_BIT | 14
# How the stub's "%m" names a status: warnings by value, errors by value without the error bit.
STUB_WARNING_TEXTS = ("Success", "Unknown glyph", "Delete failure", "Write failure", "Buffer too small",
                      "Stale data", "File system", "Reset required")
STUB_ERROR_TEXTS = (None, "Load error", "Invalid parameter", "Unsupported", "Bad buffer size", "Buffer too small",
                    "Not ready", "Device error", "Write protected", "Out of resources", "Volume corrupt",
                    "Volume full", "No media", "Media changed", "Not found", "Access denied", "No response",
                    "No mapping", "Time out", "Not started", "Already started", "Aborted", "ICMP error",
                    "TFTP error", "Protocol error", "Incompatible version", "Security violation", "CRC error",
                    "End of media", None, None, "End of file", "Invalid language", "Compromised data",
                    "IP address conflict", "HTTP error")
# Messages the stub logs with a fixed status and no status text.
STUB_FIXED_STATUS_MESSAGES = {"Image lacks .kivar section.": EFI_NOT_FOUND}


def stub_reported_status(line: str) -> Optional[int]:
    """The status a stub log line reports: from its trailing status text, or from the fixed status
    of its message; None when the line does not tell."""
    match = STUB_LINE.fullmatch(line)
    if not match:
        return None
    message = match.group("message")
    if message in STUB_FIXED_STATUS_MESSAGES:
        return STUB_FIXED_STATUS_MESSAGES[message]
    _, separator, text = message.rpartition(": ")
    if not separator:
        return None
    # "Buffer too small" names a warning and an error alike; what ends the stub is the error.
    if text in STUB_ERROR_TEXTS:
        return EFI_ERROR_BIT | STUB_ERROR_TEXTS.index(text)
    if text in STUB_WARNING_TEXTS:
        return STUB_WARNING_TEXTS.index(text)
    return None


# ---------------------------------------------------------------------------------------------
# Records


@dataclass(frozen=True)
class Event:
    pcr: int
    type: int
    digests: Mapping[str, bytes]
    data: bytes


@dataclass(frozen=True)
class DtFixupCall:
    fdt: int
    buffer_size: int
    flags: int
    status: int


@dataclass
class LauncherReport:
    image: Optional[str] = None
    options: Optional[bytes] = None  # UTF-8, as the configuration held them
    load_options: Optional[bytes] = None  # UTF-16, as handed to the image
    load_status: Optional[int] = None
    start_status: Optional[int] = None
    exit_data: Optional[bytes] = None
    initrd_registered: Optional[bool] = None  # after the image returned
    load_file2_handles: tuple[Optional[int], Optional[int]] = (None, None)  # before the start, after the return
    seed_table: Optional[int] = None  # the seed size of the random-seed table installed before the start
    variable_sets: list[int] = field(default_factory=list)  # SetVariable's status for each variable file
    # Indices into the console lines of "starting" and of the status record: the image's own
    # output lies between them.
    started_line: Optional[int] = None
    returned_line: Optional[int] = None
    log_truncated: Optional[bool] = None
    log_algorithms: Optional[tuple[str, ...]] = None
    final_events: Optional[int] = None
    events: list[Event] = field(default_factory=list)
    pcrs: dict[str, dict[int, bytes]] = field(default_factory=dict)
    # (guid, address) of every configuration table just before the start and after the return,
    # and the calls of the fixup protocol the launcher offers when configured to.
    tables_before: list[tuple[str, int]] = field(default_factory=list)
    tables_after: list[tuple[str, int]] = field(default_factory=list)
    dt_fixup_calls: list[DtFixupCall] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    done: bool = False

    def image_lines(self, lines: Sequence[str]) -> list[str]:
        """The console lines the started image printed."""
        if self.started_line is None or self.returned_line is None:
            raise ReportError("the launcher did not report both the start and the return of the image")
        return list(lines[self.started_line + 1 : self.returned_line])


def _fields(text: str) -> dict[str, str]:
    fields: dict[str, str] = {}
    for part in text.split(" "):
        key, separator, value = part.partition("=")
        if not separator or not key:
            raise ReportError(f"not a key=value field: {part!r}")
        if key in fields:
            raise ReportError(f"field {key!r} given twice")
        fields[key] = value
    return fields


def _take(fields: dict[str, str], *keys: str) -> list[str]:
    if sorted(fields) != sorted(keys):
        raise ReportError(f"fields {sorted(fields)}, expected {sorted(keys)}")
    return [fields[key] for key in keys]


def _hex(text: str, what: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise ReportError(f"{what} is not hex: {text!r}") from None


def _number(text: str, what: str, *, hex_digits: Optional[int] = None) -> int:
    if hex_digits is not None:
        if len(text) != 2 + hex_digits or not text.startswith("0x"):
            raise ReportError(f"{what} is not 0x and {hex_digits} hex digits: {text!r}")
        digits, allowed, base = text[2:], "0123456789abcdefABCDEF", 16
    else:
        digits, allowed, base = text, "0123456789", 10
    # int() would also take signs, blanks and underscores.
    if not digits or any(c not in allowed for c in digits):
        raise ReportError(f"{what} is not a number: {text!r}")
    return int(digits, base)


def _digests(text: str) -> dict[str, bytes]:
    digests: dict[str, bytes] = {}
    for part in text.split(","):
        name, separator, value = part.partition(":")
        if not separator or name in digests:
            raise ReportError(f"bad digest list {text!r}")
        digests[name] = _hex(value, f"{name} digest")
    return digests


def _launcher_record(report: LauncherReport, text: str, index: int) -> None:
    if text == "starting":
        report.started_line = index
        return
    if text == "done":
        report.done = True
        return
    kind, _, rest = text.partition(" ")
    if kind == "configuration-table":
        stage, guid, address = _take(_fields(rest), "stage", "guid", "address")
        if stage not in ("before", "after"):
            raise ReportError(f"stage is {stage!r}")
        tables = report.tables_before if stage == "before" else report.tables_after
        tables.append((guid, _number(address, "table address", hex_digits=16)))
        return
    if kind == "dt-fixup":
        call, fdt, size, flags, status = _take(_fields(rest), "call", "fdt", "buffer-size", "flags", "status")
        if _number(call, "call") != len(report.dt_fixup_calls):
            raise ReportError(f"fixup call {call} out of order")
        report.dt_fixup_calls.append(DtFixupCall(_number(fdt, "fdt", hex_digits=16), _number(size, "buffer size"),
                                                 _number(flags, "flags"), _number(status, "status", hex_digits=16)))
        return
    fields = _fields(text)
    if "error" in fields:
        report.errors.append(text)
        return
    if len(fields) != 1:
        raise ReportError(f"unknown launcher record {text!r}")
    ((key, value),) = fields.items()
    if key == "image":
        report.image = value
    elif key == "options":
        report.options = _hex(value, "options")
    elif key == "load-options":
        report.load_options = _hex(value, "load options")
    elif key == "load":
        report.load_status = _number(value, "load status", hex_digits=16)
    elif key == "status":
        report.start_status = _number(value, "start status", hex_digits=16)
        report.returned_line = index
    elif key == "exit-data":
        report.exit_data = _hex(value, "exit data")
    elif key == "variable-set":
        report.variable_sets.append(_number(value, "variable-set status", hex_digits=16))
    elif key == "seed-table":
        report.seed_table = _number(value, "seed table size")
    elif key == "initrd-registered":
        if value not in ("0", "1"):
            raise ReportError(f"initrd-registered is {value!r}")
        report.initrd_registered = value == "1"
    elif key == "load-file2-handles-before":
        report.load_file2_handles = (_number(value, "load-file2 handles"), report.load_file2_handles[1])
    elif key == "load-file2-handles-after":
        report.load_file2_handles = (report.load_file2_handles[0], _number(value, "load-file2 handles"))
    else:
        raise ReportError(f"unknown launcher record {text!r}")


def parse_report(lines: Sequence[str]) -> LauncherReport:
    """Reads the launcher's records out of the console lines; other lines are ignored, a record of
    ours that does not parse raises ReportError."""
    report = LauncherReport()
    for index, line in enumerate(lines):
        tag, separator, text = line.partition(": ")
        if not separator or tag not in ("LAUNCHER", "TCG2LOG", "TCG2EVENT", "PCR"):
            continue
        try:
            if tag == "LAUNCHER":
                _launcher_record(report, text, index)
            elif tag == "TCG2LOG":
                truncated, algorithms, final = _take(_fields(text), "truncated", "algorithms", "final-events")
                if truncated not in ("0", "1"):
                    raise ReportError(f"truncated is {truncated!r}")
                report.log_truncated = truncated == "1"
                report.log_algorithms = tuple(algorithms.split(",")) if algorithms else ()
                report.final_events = _number(final, "final events")
            elif tag == "TCG2EVENT":
                pcr, kind, digests, data = _take(_fields(text), "pcr", "type", "digests", "event")
                report.events.append(Event(_number(pcr, "pcr"), _number(kind, "event type", hex_digits=8),
                                           _digests(digests), _hex(data, "event data")))
            else:
                bank, pcr, value = _take(_fields(text), "bank", "index", "value")
                values = report.pcrs.setdefault(bank, {})
                number = _number(pcr, "pcr")
                if number in values:
                    raise ReportError(f"PCR {bank}:{number} reported twice")
                values[number] = _hex(value, "PCR value")
        except ReportError as error:
            raise ReportError(f"console line {index} {line!r}: {error}") from None
    return report


# ---------------------------------------------------------------------------------------------
# Replay


def _hash(bank: str):
    try:
        return BANK_HASHES[bank]
    except KeyError:
        raise ReplayError(f"no hash for bank {bank!r}") from None


def initial_value(pcr: int, bank: str, events: Iterable[Event] = ()) -> bytes:
    """A PCR's value at TPM start-up: zeros, or for PCR 0 the start-up locality in the last byte
    when the log records one."""
    size = _hash(bank)().digest_size
    if 17 <= pcr <= 22:  # the dynamic-launch PCRs reset to all ones
        return b"\xff" * size
    if pcr == 0:
        for event in events:
            if (event.pcr == 0 and event.type == EV_NO_ACTION and len(event.data) == 17
                    and event.data.startswith(STARTUP_LOCALITY_SIGNATURE)):
                return bytes(size - 1) + event.data[-1:]
    return bytes(size)


def extend(value: bytes, digest: bytes, bank: str) -> bytes:
    algorithm = _hash(bank)
    if len(digest) != algorithm().digest_size or len(value) != len(digest):
        raise ReplayError(f"{bank}: a digest of {len(digest)} bytes cannot extend a PCR of {len(value)}")
    return algorithm(value + digest).digest()


def replay(events: Sequence[Event], bank: str, pcrs: Iterable[int]) -> dict[int, bytes]:
    """Each PCR of `pcrs` as the events, extended in log order into its start value, leave it.
    EV_NO_ACTION events are logged but never extended."""
    values = {pcr: initial_value(pcr, bank, events) for pcr in pcrs}
    for number, event in enumerate(events):
        if event.pcr not in values or event.type == EV_NO_ACTION:
            continue
        if bank not in event.digests:
            raise ReplayError(f"event {number} (PCR {event.pcr}) has no {bank} digest")
        values[event.pcr] = extend(values[event.pcr], event.digests[bank], bank)
    return values


# ---------------------------------------------------------------------------------------------
# The stub's measurements, from the image's own bytes


@dataclass(frozen=True)
class Measurement:
    """One event the stub must log: `data` is what it hashes, `event` the log record's event data."""
    pcr: int
    type: int
    data: bytes
    event: bytes

    def digest(self, bank: str) -> bytes:
        return _hash(bank)(self.data).digest()

    def matches(self, event: Event, bank: str) -> bool:
        return (event.pcr, event.type, event.data, event.digests.get(bank)) == \
            (self.pcr, self.type, self.event, self.digest(bank))


def utf16z(text: str) -> bytes:
    return text.encode("utf-16-le") + b"\0\0"


def ipl_event(pcr: int, data: bytes, description: str) -> Measurement:
    return Measurement(pcr, EV_IPL, data, utf16z(description))


def tagged_event(pcr: int, data: bytes, tag: int, description: str) -> Measurement:
    text = utf16z(description)
    return Measurement(pcr, EV_EVENT_TAG, data, struct.pack("<II", tag, len(text)) + text)


def profile_from_load_options(load_options: Optional[bytes]) -> int:
    """The profile a UKI started with these LoadOptions (no shell parameters) selects."""
    if load_options is None or len(load_options) <= 1:
        return 0
    units = struct.unpack(f"<{len(load_options) // 2}H", load_options[: len(load_options) // 2 * 2])
    text = []
    for unit in units:
        if unit == 0:
            break
        if unit < 0x20:  # not a command line: the options are ignored
            return 0
        text.append(unit)
    if len(text) < 2 or text[0] != ord("@") or not ord("0") <= text[1] <= ord("9"):
        return 0
    value = 0
    position = 1
    while position < len(text) and ord("0") <= text[position] <= ord("9"):
        value = value * 10 + text[position] - ord("0")
        if value >= 1 << 64:
            return 0
        position += 1
    if value > PROFILE_MAX or (position < len(text) and text[position] != ord(" ")):
        return 0
    return value


def section_table_part(image: pe.PeImage, profile: Optional[int]) -> Optional[list[pe.Section]]:
    """The base part of the section table (profile None): the headers before the first ".profile";
    or profile n: its ".profile" header and those after it, up to the next ".profile". None when
    the image has no such profile."""
    starts = [section.index for section in image.sections if section.name_equals(".profile")]
    if profile is None:
        return list(image.sections[: starts[0] if starts else len(image.sections)])
    if profile >= len(starts):
        return None
    end = starts[profile + 1] if profile + 1 < len(starts) else len(image.sections)
    return list(image.sections[starts[profile] : end])


def _locate(part: Sequence[pe.Section], image: pe.PeImage,
            machine_chids: Optional[Sequence[bytes]] = None,
            firmware_devicetree: Optional[bytes] = None) -> dict[str, pe.Section]:
    """One part's sections. ".dtbauto" and ".efifw" are chosen through the part's own ".hwids"
    and the machine's hardware IDs; a devicetree of the firmware's own chooses the ".dtbauto"
    by its root compatible instead. Without the IDs they are not modelled."""
    wanted_text = {}
    if machine_chids is not None:
        hwids = next((s for s in part if s.name_equals(".hwids")
                      and s.virtual_address + s.virtual_size <= image.size_of_image), None)
        data = image.memory(hwids) if hwids is not None else b""
        wanted_text = {".dtbauto": chid.hwids_match(data, machine_chids, chid.HWIDS_ENTRY_DEVICETREE),
                       ".efifw": chid.hwids_match(data, machine_chids, chid.HWIDS_ENTRY_FIRMWARE)}
        if firmware_devicetree is not None:
            wanted_text[".dtbauto"] = chid.fdt_root_compatible(firmware_devicetree)
    readers = {".dtbauto": chid.fdt_root_compatible, ".efifw": chid.efifw_fwid}
    located = {}
    for name in UKI_SECTION_NAMES:
        for section in part:
            if not section.name_equals(name) or section.virtual_address + section.virtual_size > image.size_of_image:
                continue
            if name in HWID_SELECTED_SECTIONS:
                if machine_chids is None:
                    raise NotModelledError(f"{name} is chosen by hardware IDs, and no machine was given")
                text = wanted_text[name]
                if text is None or readers[name](image.memory(section)) != text:
                    continue
            # The first acceptable header counts even with VirtualSize 0, which then means absent.
            located[name] = section
            break
    return located


def locate_sections(image: pe.PeImage, profile: int,
                    machine_chids: Optional[Sequence[bytes]] = None,
                    firmware_devicetree: Optional[bytes] = None) -> Optional[dict[str, pe.Section]]:
    """The sections the stub uses: the base part overlaid by the chosen profile's sections. None
    when the stub stops before measuring: an asked-for profile missing, or no ".kivar"."""
    sections = _locate(section_table_part(image, None), image, machine_chids, firmware_devicetree)
    chosen = section_table_part(image, profile)
    if chosen is not None:
        sections.update(_locate(chosen, image, machine_chids, firmware_devicetree))
    elif profile != 0:
        return None
    present = {name: section for name, section in sections.items() if section.virtual_size != 0}
    return present if ".kivar" in present else None


def expected_measurements(image: pe.PeImage, load_options: Optional[bytes],
                          machine_chids: Optional[Sequence[bytes]] = None,
                          firmware_devicetree: Optional[bytes] = None) -> list[Measurement]:
    """The events the stub logs into PCRs 11 and 12 while it finds and measures its sections: the
    profile number (when not 0), then each present section but ".pcrsig" in the stub's order, its
    name as 8-bit text with a NUL, then its bytes in memory."""
    profile = profile_from_load_options(load_options)
    sections = locate_sections(image, profile, machine_chids, firmware_devicetree)
    if sections is None:
        return []
    measurements = []
    if profile != 0:
        text = str(profile)
        measurements.append(tagged_event(PCR_KERNEL_PARAMETERS, utf16z(text), TAG_ID_PROFILE, text))
    for name in UKI_SECTION_NAMES:
        if name in sections and name not in UNMEASURED_SECTIONS:
            measurements.append(ipl_event(PCR_KERNEL_IMAGE, name.encode("latin-1") + b"\0", name))
            measurements.append(ipl_event(PCR_KERNEL_IMAGE, image.memory(sections[name]), name))
    return measurements


def replay_measurements(measurements: Sequence[Measurement], bank: str, pcrs: Iterable[int]) -> dict[int, bytes]:
    """The PCR values the measurements alone give, from the start values."""
    events = [Event(m.pcr, m.type, {bank: m.digest(bank)}, m.event) for m in measurements]
    return replay(events, bank, pcrs)


def event_differences(events: Sequence[Event], measurements: Sequence[Measurement], bank: str,
                      pcrs: Iterable[int]) -> list[str]:
    """Where the logged events of `pcrs` differ from the measurements, one text per difference;
    empty when they agree one to one, in order."""
    wanted = set(pcrs)
    logged = [event for event in events if event.pcr in wanted]
    expected = [m for m in measurements if m.pcr in wanted]
    differences = []
    for number in range(max(len(logged), len(expected))):
        have = logged[number] if number < len(logged) else None
        want = expected[number] if number < len(expected) else None
        if have is None:
            differences.append(f"event {number}: missing, expected PCR {want.pcr} type {want.type:#x} "
                               f"event {want.event.hex()}")
        elif want is None:
            differences.append(f"event {number}: unexpected PCR {have.pcr} type {have.type:#x} "
                               f"event {have.data.hex()}")
        elif not want.matches(have, bank):
            differences.append(f"event {number}: PCR {have.pcr} type {have.type:#x} event {have.data.hex()} "
                               f"{bank} {have.digests.get(bank, b'').hex()}, expected PCR {want.pcr} type "
                               f"{want.type:#x} event {want.event.hex()} {bank} {want.digest(bank).hex()}")
    return differences
