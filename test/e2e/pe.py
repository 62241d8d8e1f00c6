"""A small PE/COFF reader for the end-to-end tests: the headers and section table of an image file,
and each section's bytes as the firmware's loader maps them into memory.

It is written apart from the C++ parser on purpose, so that the tests check the stub against a
second reading of the same bytes."""

from __future__ import annotations

import struct
from dataclasses import dataclass

DOS_MAGIC = b"MZ"
PE_SIGNATURE = b"PE\0\0"
OPTIONAL_MAGIC_PE32 = 0x10B
OPTIONAL_MAGIC_PE32_PLUS = 0x20B
MACHINE_X86_64 = 0x8664

DOS_HEADER_SIZE = 64
FILE_HEADER_SIZE = 20  # after the 4-byte signature
SECTION_HEADER_SIZE = 40
# Offsets of SizeOfImage and SizeOfHeaders in the optional header; the same in both formats.
OPTIONAL_SIZE_OF_IMAGE = 56
OPTIONAL_SIZE_OF_HEADERS = 60
# The optional header must reach SizeOfHeaders for us to read it.
OPTIONAL_MINIMUM = OPTIONAL_SIZE_OF_HEADERS + 4


class PeError(ValueError):
    """The bytes are not a PE image this reader accepts."""


@dataclass(frozen=True)
class Section:
    index: int  # position in the section table
    raw_name: bytes  # the header's 8 name bytes, NUL padding included
    virtual_size: int
    virtual_address: int
    raw_size: int  # SizeOfRawData
    raw_offset: int  # PointerToRawData
    characteristics: int

    @property
    def name(self) -> str:
        return self.raw_name.split(b"\0", 1)[0].decode("latin-1")

    def name_equals(self, wanted: str) -> bool:
        return section_name_equal(self.raw_name, wanted)


@dataclass(frozen=True)
class PeImage:
    data: bytes
    machine: int
    optional_magic: int
    size_of_image: int
    size_of_headers: int
    sections: tuple[Section, ...]

    def memory(self, section: Section) -> bytes:
        """The VirtualSize bytes at the section's address once loaded: the raw data as far as it
        goes, zeros after it."""
        mapped = min(section.raw_size, section.virtual_size)
        if section.raw_offset > len(self.data) or mapped > len(self.data) - section.raw_offset:
            raise PeError(f"section {section.name!r} raw data ends past the end of the file")
        raw = self.data[section.raw_offset : section.raw_offset + mapped]
        return raw + bytes(section.virtual_size - mapped)

    def file_contents(self, section: Section) -> bytes:
        """The section's bytes in the file, min(SizeOfRawData, VirtualSize) of them."""
        return self.memory(section)[: min(section.raw_size, section.virtual_size)]

    def find(self, wanted: str) -> list[Section]:
        return [section for section in self.sections if section.name_equals(wanted)]


def section_name_equal(raw_name: bytes, wanted: str) -> bool:
    """Equal when the bytes agree up to a NUL both have at the same place, or for all 8 bytes: an
    8-byte header name has no NUL and matches an 8-character wanted name."""
    if len(raw_name) != 8:
        raise PeError(f"a section header name has 8 bytes, not {len(raw_name)}")
    want = wanted.encode("latin-1")
    for position in range(8):
        have = raw_name[position]
        expected = want[position] if position < len(want) else 0
        if have != expected:
            return False
        if have == 0:
            return True
    return True


def _field(data: bytes, offset: int, fmt: str, what: str) -> int:
    size = struct.calcsize(fmt)
    if offset < 0 or offset > len(data) or size > len(data) - offset:
        raise PeError(f"the file ends inside the {what}")
    return struct.unpack_from(fmt, data, offset)[0]


def parse(data: bytes) -> PeImage:
    """Reads the headers and the section table. Only what the reading needs is checked; a section
    whose raw data lies outside the file is reported when its bytes are asked for."""
    data = bytes(data)
    if len(data) < DOS_HEADER_SIZE or data[:2] != DOS_MAGIC:
        raise PeError("no DOS header")
    pe_offset = _field(data, 0x3C, "<I", "DOS header")
    if pe_offset < DOS_HEADER_SIZE:
        raise PeError(f"PE header offset {pe_offset} lies inside the DOS header")
    if data[pe_offset : pe_offset + 4] != PE_SIGNATURE:
        raise PeError("no PE signature")
    file_header = pe_offset + 4
    machine = _field(data, file_header, "<H", "file header")
    count = _field(data, file_header + 2, "<H", "file header")
    optional_size = _field(data, file_header + 16, "<H", "file header")
    optional = file_header + FILE_HEADER_SIZE
    magic = _field(data, optional, "<H", "optional header")
    if magic not in (OPTIONAL_MAGIC_PE32, OPTIONAL_MAGIC_PE32_PLUS):
        raise PeError(f"unknown optional header magic {magic:#x}")
    if optional_size < OPTIONAL_MINIMUM:
        raise PeError(f"optional header of {optional_size} bytes is too short")
    size_of_image = _field(data, optional + OPTIONAL_SIZE_OF_IMAGE, "<I", "optional header")
    size_of_headers = _field(data, optional + OPTIONAL_SIZE_OF_HEADERS, "<I", "optional header")
    table = optional + optional_size
    if table > len(data) or count * SECTION_HEADER_SIZE > len(data) - table:
        raise PeError("the section table ends past the end of the file")
    sections = []
    for index in range(count):
        name, virtual_size, virtual_address, raw_size, raw_offset, characteristics = struct.unpack_from(
            "<8sIIII12xI", data, table + index * SECTION_HEADER_SIZE)
        sections.append(Section(index, name, virtual_size, virtual_address, raw_size, raw_offset, characteristics))
    return PeImage(data, machine, magic, size_of_image, size_of_headers, tuple(sections))
