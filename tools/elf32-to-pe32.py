#!/usr/bin/python3
"""Turns a static position-independent i386 ELF that needs no relocation into a PE32 EFI image.

The 32-bit test programs are built this way: every address they compute is relative to the
program counter, so the image runs wherever the firmware loads it and carries no base-relocation
entries. Each PT_LOAD segment becomes one section at its own address (the link places segments
page-aligned, the first page left to the headers). An ELF with any relocation, or anything but a
32-bit little-endian x86 ELF, is refused.

Usage: elf32-to-pe32.py INPUT.elf OUTPUT.efi
"""
from __future__ import annotations

import struct
import sys

EM_386 = 3
ET_DYN = 3
PT_LOAD = 1
SHT_RELA = 4
SHT_REL = 9
PF_X, PF_W, PF_R = 1, 2, 4

MACHINE_I386 = 0x14C
OPTIONAL_MAGIC_PE32 = 0x10B
SUBSYSTEM_EFI_APPLICATION = 10
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
# Executable image, 32-bit machine; relocations not stripped, so a loader may place it anywhere.
FILE_CHARACTERISTICS = 0x0002 | 0x0100
CODE, INITIALIZED_DATA = 0x20, 0x40
MEM_EXECUTE, MEM_READ, MEM_WRITE = 0x20000000, 0x40000000, 0x80000000
DATA_DIRECTORIES = 16
OPTIONAL_HEADER_SIZE = 96 + 8 * DATA_DIRECTORIES
PE_OFFSET = 0x40
SECTION_HEADER_SIZE = 40


class ConversionError(ValueError):
    """The ELF is not one this converter turns into a PE32 image."""


def _align(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


def _unpack(fmt: str, data: bytes, offset: int):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise ConversionError(f"the ELF ends inside a header at {offset:#x}")
    return struct.unpack_from(fmt, data, offset)


def convert(elf: bytes) -> bytes:
    if elf[:4] != b"\x7fELF" or len(elf) < 52:
        raise ConversionError("not an ELF file")
    if elf[4] != 1 or elf[5] != 1:
        raise ConversionError("not a 32-bit little-endian ELF")
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, _, _, e_phentsize, e_phnum, e_shentsize,
     e_shnum, _) = _unpack("<HHIIIIIHHHHHH", elf, 16)
    if e_machine != EM_386 or e_type != ET_DYN:
        raise ConversionError("not a position-independent i386 executable")
    for i in range(e_shnum):
        sh_type, = _unpack("<I", elf, e_shoff + i * e_shentsize + 4)
        sh_size, = _unpack("<I", elf, e_shoff + i * e_shentsize + 20)
        if sh_type in (SHT_REL, SHT_RELA) and sh_size:
            raise ConversionError("the ELF has relocations, which this converter does not carry")
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, p_flags, _ = _unpack("<IIIIIIII", elf,
                                                                             e_phoff + i * e_phentsize)
        if p_type != PT_LOAD or p_memsz == 0:
            continue
        if p_vaddr % SECTION_ALIGNMENT or p_vaddr < SECTION_ALIGNMENT:
            raise ConversionError(f"a segment at {p_vaddr:#x} is not page-aligned above the headers")
        if p_filesz > p_memsz or p_offset + p_filesz > len(elf):
            raise ConversionError(f"the segment at {p_vaddr:#x} lies outside the file")
        segments.append((p_vaddr, p_memsz, elf[p_offset:p_offset + p_filesz], p_flags))
    if not segments:
        raise ConversionError("no loadable segment")
    segments.sort()
    for (a, size, _, _), (b, _, _, _) in zip(segments, segments[1:]):
        if a + size > b:
            raise ConversionError(f"the segments at {a:#x} and {b:#x} overlap")

    headers_size = _align(PE_OFFSET + 4 + 20 + OPTIONAL_HEADER_SIZE + SECTION_HEADER_SIZE * len(segments),
                          FILE_ALIGNMENT)
    if headers_size > segments[0][0]:
        raise ConversionError("no room for the headers below the first segment")
    image_size = _align(segments[-1][0] + segments[-1][1], SECTION_ALIGNMENT)
    if not any(v <= e_entry < v + s and f & PF_X for v, s, _, f in segments):
        raise ConversionError(f"the entry {e_entry:#x} is not in executable code")

    body = bytearray()
    section_headers = bytearray()
    size_of_code = size_of_data = 0
    base_of_code = base_of_data = 0
    for index, (vaddr, memsz, data, flags) in enumerate(segments):
        raw_size = _align(len(data), FILE_ALIGNMENT)
        raw_offset = headers_size + len(body) if raw_size else 0
        body += data + bytes(raw_size - len(data))
        characteristics = MEM_READ
        if flags & PF_X:
            characteristics |= CODE | MEM_EXECUTE
            size_of_code += raw_size
            base_of_code = base_of_code or vaddr
        else:
            characteristics |= INITIALIZED_DATA
            size_of_data += raw_size
            base_of_data = base_of_data or vaddr
        if flags & PF_W:
            characteristics |= MEM_WRITE
        name = (b".text" if flags & PF_X else b".data" if flags & PF_W else b".rdata") + str(index).encode()
        section_headers += struct.pack("<8sIIIIIIHHI", name[:8], memsz, vaddr, raw_size, raw_offset, 0, 0, 0, 0,
                                       characteristics)

    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", OPTIONAL_MAGIC_PE32, 0, 0, size_of_code,
                           size_of_data, 0, e_entry, base_of_code, base_of_data, 0x400000, SECTION_ALIGNMENT,
                           FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0, 0, image_size, headers_size, 0,
                           SUBSYSTEM_EFI_APPLICATION, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, DATA_DIRECTORIES)
    optional += bytes(8 * DATA_DIRECTORIES)
    file_header = struct.pack("<HHIIIHH", MACHINE_I386, len(segments), 0, 0, 0, OPTIONAL_HEADER_SIZE,
                              FILE_CHARACTERISTICS)
    dos = bytearray(PE_OFFSET)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, PE_OFFSET)
    headers = bytes(dos) + b"PE\0\0" + file_header + optional + bytes(section_headers)
    return headers + bytes(headers_size - len(headers)) + bytes(body)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            pe = convert(f.read())
    except (OSError, ConversionError) as error:
        print(f"elf32-to-pe32: {argv[1]}: {error}", file=sys.stderr)
        return 1
    with open(argv[2], "wb") as f:
        f.write(pe)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
