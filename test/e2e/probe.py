"""The probe's serial records: what the EFI program that stands in for the kernel in ".kivar"
(programs/probe.cc) was handed, read back from the console.

The probe prints, in order (hex is lower-case, two digits per byte):

    PROBE: begin
    PROBE: load-options present=<0|1> size=<LoadOptionsSize> data=<hex of those bytes>
    PROBE: loaded-image image-base=0x<16> image-size=0x<16> file-path=<hex|none> load-options-size=<n>
    PROBE: initrd status=0x<16> [size=<n> sha256=<hex>]
    PROBE: initrd-bytes offset=<n> data=<hex>           (every 1024 bytes, when the initrd is small
                                                        and carries no boot secret)
    PROBE: cpio-member archive=<n> name=<hex> mode=0x<8> size=<n> sha256=<hex>
    PROBE: cpio-end archives=<n> members=<n> offset=<n> status=<word>
    PROBE: variable name=<hex of UTF-16LE> attributes=0x<8> value=<hex>
                                                        (the SHA-256 of "LoaderBootSecret"'s value)
    PROBE: system-table vendor=<hex of UTF-16LE> firmware-revision=0x<8> revision=0x<8>
    PROBE: configuration-table guid=<guid>
    PROBE: devicetree present=0   or   present=1 address=0x<16> memory-type=<n|none> totalsize=<n> data=<hex>
    PROBE: smbios-table entry=<64|32> size=<n> data=<hex>
                                                        (the structure table an SMBIOS entry point names)
    PROBE: random-seed-table size=<n> [sha256=<hex>]    (the seed's hash, for sizes up to 512)
    PROBE-TCG2LOG: / PROBE-TCG2EVENT: / PROBE-PCR:       (the launcher's TPM records, see tcg.py)
    PROBE: return status=0x<16>    or    PROBE: exit status=0x<16>
    PROBE: done
    PROBE: error=<what> status=0x<16>                    (faults of the probe itself)

The probe returns the status of the last load-options word "probe-status=0x<hex>" (EFI_SUCCESS
without one); the word "probe-exit" makes it leave through Exit instead, and "probe-hold" makes it
wait 30 s after "done" (the screen can be looked at meanwhile).
"""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

import cpio
import harness
import tcg
from tcg import ReportError

PROBE_FILE_NAME = "test-probe.efi"
TAG = "PROBE"
TPM_PREFIX = "PROBE-"
INITRD_HEX_MAX = 64 << 10
INITRD_HEX_CHUNK = 1024
LOADER_VENDOR_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"

EFI_SUCCESS = 0
EFI_NOT_FOUND = tcg.EFI_NOT_FOUND

# Device-path nodes the tests compare against.
HARDWARE_DEVICE_PATH, HW_MEMMAP_DP = 0x01, 0x03
END_NODE = bytes([0x7F, 0xFF, 0x04, 0x00])
EFI_LOADER_DATA = 2
EFI_ACPI_RECLAIM_MEMORY = 9


def probe_path() -> Path:
    return harness.build_dir() / PROBE_FILE_NAME


def probe_options(text: str = "", status: Optional[int] = None, exit: bool = False, hold: bool = False) -> str:
    """A command line for the probe: `text`, then the words that choose its status and ending."""
    words = [text] if text else []
    if status is not None:
        words.append(f"probe-status={status:#x}")
    if exit:
        words.append("probe-exit")
    if hold:
        words.append("probe-hold")
    return " ".join(words)


def memory_mapped_path(start: int, length: int, memory_type: int = EFI_LOADER_DATA) -> bytes:
    """A memory-mapped device node of [start, start + length) and the end node."""
    return struct.pack("<BBHIQQ", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, memory_type, start,
                       start + length - 1) + END_NODE


@dataclass(frozen=True)
class CpioMember:
    archive: int  # index of the archive in the initrd's row of archives
    name: str
    mode: int
    size: int
    sha256: bytes


@dataclass(frozen=True)
class CpioEnd:
    archives: int
    members: int
    offset: int
    status: str


@dataclass(frozen=True)
class Variable:
    attributes: int
    value: bytes


@dataclass(frozen=True)
class SystemTable:
    vendor: str  # FirmwareVendor
    firmware_revision: int
    revision: int  # of the table's header


@dataclass(frozen=True)
class Devicetree:
    address: int
    memory_type: Optional[int]  # of the memory-map entry holding it; None when no entry does
    data: bytes  # the blob's totalsize bytes


@dataclass(frozen=True)
class RandomSeedTable:
    size: int  # the table's own size field
    sha256: Optional[bytes]  # of the seed bytes; None when the size was beyond what the probe reads


@dataclass
class ProbeReport:
    began: bool = False
    load_options_present: Optional[bool] = None
    load_options_size: Optional[int] = None
    load_options: Optional[bytes] = None  # None when LoadOptions was null
    image_base: Optional[int] = None
    image_size: Optional[int] = None
    file_path: Optional[bytes] = None  # None when FilePath was null or not reported
    file_path_reported: bool = False
    loaded_image_options_size: Optional[int] = None
    initrd_status: Optional[int] = None
    initrd_size: Optional[int] = None
    initrd_sha256: Optional[bytes] = None
    initrd_chunks: dict[int, bytes] = field(default_factory=dict)
    cpio_members: list[CpioMember] = field(default_factory=list)
    cpio_end: Optional[CpioEnd] = None
    variables: dict[str, Variable] = field(default_factory=dict)
    system_table: Optional[SystemTable] = None
    configuration_tables: list[str] = field(default_factory=list)
    devicetree_reported: bool = False
    devicetree: Optional[Devicetree] = None  # the first devicetree table, None when there is none
    random_seed_tables: list[RandomSeedTable] = field(default_factory=list)
    smbios_tables: dict[int, bytes] = field(default_factory=dict)  # by entry point: 64 or 32
    tpm: tcg.LauncherReport = field(default_factory=tcg.LauncherReport)
    ending: Optional[str] = None  # "return" or "exit"
    status: Optional[int] = None
    done: bool = False
    errors: list[str] = field(default_factory=list)

    @property
    def initrd(self) -> Optional[bytes]:
        """The initrd's bytes when the probe printed them all, else None (too large, or withheld for
        the boot secret in it). Raises ReportError when the pieces do not join into exactly the
        reported size."""
        if self.initrd_size is None or self.initrd_size > INITRD_HEX_MAX or (self.initrd_size and not self.initrd_chunks):
            return None
        data = b""
        for offset in sorted(self.initrd_chunks):
            if offset != len(data):
                raise ReportError(f"initrd piece at {offset} does not follow the {len(data)} bytes before it")
            data += self.initrd_chunks[offset]
        if len(data) != self.initrd_size:
            raise ReportError(f"initrd pieces hold {len(data)} bytes, the size is {self.initrd_size}")
        if hashlib.sha256(data).digest() != self.initrd_sha256:
            raise ReportError("initrd pieces do not match the reported SHA-256")
        return data

    @property
    def load_options_text(self) -> Optional[str]:
        """The load options as UTF-16 up to their first NUL."""
        if self.load_options is None:
            return None
        units = self.load_options[: len(self.load_options) // 2 * 2].decode("utf-16-le", errors="strict")
        return units.split("\0", 1)[0]


def cpio_members_of(data: bytes) -> list[CpioMember]:
    """What the probe must report for an initrd of well-formed archives: read with cpio.py's own
    reader, which is written apart from the probe."""
    return [CpioMember(index, m.name, m.mode, len(m.data), hashlib.sha256(m.data).digest())
            for index, archive in enumerate(cpio.read_archives(data)) for m in archive]


def _utf16_name(value: bytes) -> str:
    if len(value) % 2:
        raise ReportError(f"variable name of {len(value)} bytes is not UTF-16")
    return value.decode("utf-16-le")


def _record(report: ProbeReport, text: str) -> None:
    if text in ("begin", "done"):
        setattr(report, "began" if text == "begin" else "done", True)
        return
    kind, _, rest = text.partition(" ")
    if kind.startswith("error="):
        report.errors.append(text)
        return
    fields = tcg._fields(rest) if rest else {}
    if kind == "load-options":
        present, size, data = tcg._take(fields, "present", "size", "data")
        if present not in ("0", "1"):
            raise ReportError(f"present is {present!r}")
        report.load_options_present = present == "1"
        report.load_options_size = tcg._number(size, "load options size")
        report.load_options = tcg._hex(data, "load options") if present == "1" else None
        if report.load_options is not None and len(report.load_options) != report.load_options_size:
            raise ReportError("load options data and size disagree")
    elif kind == "loaded-image":
        base, size, path, options_size = tcg._take(fields, "image-base", "image-size", "file-path",
                                                    "load-options-size")
        report.image_base = tcg._number(base, "image base", hex_digits=16)
        report.image_size = tcg._number(size, "image size", hex_digits=16)
        report.file_path = None if path == "none" else tcg._hex(path, "file path")
        report.file_path_reported = True
        report.loaded_image_options_size = tcg._number(options_size, "load options size")
    elif kind == "initrd":
        report.initrd_status = tcg._number(fields.pop("status", ""), "initrd status", hex_digits=16)
        if report.initrd_status == EFI_SUCCESS:
            size, digest = tcg._take(fields, "size", "sha256")
            report.initrd_size = tcg._number(size, "initrd size")
            report.initrd_sha256 = tcg._hex(digest, "initrd sha256")
        elif fields:
            raise ReportError(f"a failed initrd record with fields {sorted(fields)}")
    elif kind == "initrd-bytes":
        offset, data = tcg._take(fields, "offset", "data")
        number = tcg._number(offset, "offset")
        if number in report.initrd_chunks:
            raise ReportError(f"initrd piece at {number} given twice")
        report.initrd_chunks[number] = tcg._hex(data, "initrd bytes")
    elif kind == "cpio-member":
        archive, name, mode, size, digest = tcg._take(fields, "archive", "name", "mode", "size", "sha256")
        report.cpio_members.append(CpioMember(tcg._number(archive, "archive"),
                                              tcg._hex(name, "name").decode("latin-1"),
                                              tcg._number(mode, "mode", hex_digits=8), tcg._number(size, "size"),
                                              tcg._hex(digest, "member sha256")))
    elif kind == "cpio-end":
        archives, members, offset, status = tcg._take(fields, "archives", "members", "offset", "status")
        report.cpio_end = CpioEnd(tcg._number(archives, "archives"), tcg._number(members, "members"),
                                  tcg._number(offset, "offset"), status)
    elif kind == "variable":
        name, attributes, value = tcg._take(fields, "name", "attributes", "value")
        key = _utf16_name(tcg._hex(name, "variable name"))
        if key in report.variables:
            raise ReportError(f"variable {key!r} given twice")
        report.variables[key] = Variable(tcg._number(attributes, "attributes", hex_digits=8),
                                         tcg._hex(value, "variable value"))
    elif kind == "system-table":
        vendor, firmware_revision, revision = tcg._take(fields, "vendor", "firmware-revision", "revision")
        report.system_table = SystemTable(_utf16_name(tcg._hex(vendor, "firmware vendor")),
                                          tcg._number(firmware_revision, "firmware revision", hex_digits=8),
                                          tcg._number(revision, "revision", hex_digits=8))
    elif kind == "random-seed-table":
        size = tcg._number(fields.pop("size", ""), "random seed table size")
        digest = fields.pop("sha256", None)
        if fields:
            raise ReportError(f"a random seed table record with fields {sorted(fields)}")
        report.random_seed_tables.append(RandomSeedTable(size, None if digest is None else
                                                         tcg._hex(digest, "random seed sha256")))
    elif kind == "smbios-table":
        entry, size, data = tcg._take(fields, "entry", "size", "data")
        bits = tcg._number(entry, "entry point")
        table = tcg._hex(data, "smbios table")
        if bits not in (32, 64) or bits in report.smbios_tables or len(table) != tcg._number(size, "size"):
            raise ReportError(f"smbios table entry={entry} size={size} with {len(table)} bytes")
        report.smbios_tables[bits] = table
    elif kind == "configuration-table":
        (guid,) = tcg._take(fields, "guid")
        report.configuration_tables.append(guid)
    elif kind == "devicetree":
        if report.devicetree_reported:
            raise ReportError("devicetree given twice")
        report.devicetree_reported = True
        present = fields.pop("present", "")
        if present == "1":
            address, memory_type, totalsize, data = tcg._take(fields, "address", "memory-type", "totalsize", "data")
            blob = tcg._hex(data, "devicetree data")
            if len(blob) != tcg._number(totalsize, "totalsize"):
                raise ReportError("devicetree data and totalsize disagree")
            report.devicetree = Devicetree(tcg._number(address, "address", hex_digits=16),
                                           None if memory_type == "none" else tcg._number(memory_type, "memory type"),
                                           blob)
        elif present != "0" or fields:
            raise ReportError(f"devicetree present={present!r} with fields {sorted(fields)}")
    elif kind in ("return", "exit"):
        (status,) = tcg._take(fields, "status")
        if report.ending is not None:
            raise ReportError("the probe ended twice")
        report.ending = kind
        report.status = tcg._number(status, "status", hex_digits=16)
    else:
        raise ReportError(f"unknown probe record {text!r}")


def parse_report(lines: Sequence[str]) -> ProbeReport:
    """The probe's records out of the console lines; other lines are ignored, a record of ours
    that does not parse raises ReportError."""
    report = ProbeReport()
    tpm_lines = []
    for index, line in enumerate(lines):
        tag, separator, text = line.partition(": ")
        if not separator:
            continue
        if tag.startswith(TPM_PREFIX) and tag[len(TPM_PREFIX):] in ("TCG2LOG", "TCG2EVENT", "PCR"):
            tpm_lines.append(line[len(TPM_PREFIX):])
            continue
        if tag != TAG:
            continue
        try:
            _record(report, text)
        except ReportError as error:
            raise ReportError(f"console line {index} {line!r}: {error}") from None
    report.tpm = tcg.parse_report(tpm_lines)
    return report
