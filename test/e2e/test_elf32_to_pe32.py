"""The converter of the 32-bit test programs (tools/elf32-to-pe32.py): a built loader becomes a
PE32 image whose headers a second reader accepts, with each loadable segment as one section at
its own address; an ELF it cannot carry is refused with a reason."""

from __future__ import annotations

import importlib.util
import struct
from pathlib import Path

import pytest

import harness
import pe

CONVERTER = Path(__file__).resolve().parents[2] / "tools" / "elf32-to-pe32.py"
MACHINE_I386 = 0x14C
OPTIONAL_MAGIC_PE32 = 0x10B


def _converter():
    spec = importlib.util.spec_from_file_location("elf32_to_pe32", CONVERTER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def loader_elf() -> bytes:
    path = harness.build_dir() / "test-mixed32-compat.elf"
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first")
    return path.read_bytes()


def _segments(elf: bytes):
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, _, _ = struct.unpack_from("<8I", elf, phoff + i * phentsize)
        if p_type == 1:
            yield p_vaddr, elf[p_offset:p_offset + p_filesz] + bytes(p_memsz - p_filesz)


def test_a_loader_becomes_a_pe32_image_with_its_segments_as_sections(loader_elf):
    image = pe.parse(_converter().convert(loader_elf))
    assert image.machine == MACHINE_I386
    assert image.optional_magic == OPTIONAL_MAGIC_PE32
    segments = list(_segments(loader_elf))
    assert [(s.virtual_address, image.memory(s)) for s in image.sections] == segments
    assert image.size_of_image >= segments[-1][0] + len(segments[-1][1])
    entry, = struct.unpack_from("<I", loader_elf, 24)
    pe_offset, = struct.unpack_from("<I", image.data, 0x3C)
    assert struct.unpack_from("<I", image.data, pe_offset + 24 + 16) == (entry,)
    # Base relocations: none, and the image is not marked as unable to move.
    characteristics, = struct.unpack_from("<H", image.data, pe_offset + 4 + 18)
    assert not characteristics & 0x0001
    assert struct.unpack_from("<II", image.data, pe_offset + 24 + 96 + 5 * 8) == (0, 0)


def _with_relocation(elf: bytes) -> bytes:
    # The first section header after the null one becomes a non-empty SHT_REL section.
    data = bytearray(elf)
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, = struct.unpack_from("<H", data, 46)
    struct.pack_into("<I", data, shoff + shentsize + 4, 9)
    return bytes(data)


@pytest.mark.parametrize("change, reason", [
    (_with_relocation, "relocations"),
    (lambda elf: elf[:4] + b"\x02" + elf[5:], "32-bit"),
    (lambda elf: elf[:18] + struct.pack("<H", 0x3E) + elf[20:], "i386"),
    (lambda elf: b"\0" * len(elf), "not an ELF"),
    (lambda elf: elf[:60], "ends inside"),
], ids=["relocation", "64-bit-class", "other-machine", "no-elf", "truncated"])
def test_an_elf_it_cannot_carry_is_refused(loader_elf, change, reason):
    converter = _converter()
    with pytest.raises(converter.ConversionError, match=reason):
        converter.convert(change(loader_elf))
