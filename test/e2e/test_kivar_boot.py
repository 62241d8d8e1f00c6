"""The stub's own PE loader on OVMF: with the probe in ".kivar", the probe runs from a copy in
pages of the stub's, with the stub's loaded image describing it (its pages, the memory-mapped
path of the ".kivar" bytes, the command line as load options), and the stub hands back the
probe's status, a returned success as EFI_LOAD_ERROR; a probe that leaves through Exit of the
stub's handle leaves no initrd registration behind. Bad kernels
are refused with the loader's messages, in the order it checks, before anything runs."""

from __future__ import annotations

import re
import struct
from pathlib import Path

import pytest

import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1
EFI_NOT_FOUND = tcg.EFI_NOT_FOUND
PAGE = 0x1000


def _boot(boot, launcher_efi: Path, uki: Path):
    result = boot(tcg.launcher_files(launcher_efi, uki), timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0
    stub_lines = [line for line in launcher.image_lines(result.lines) if tcg.STUB_LINE.fullmatch(line)]
    return launcher, probe.parse_report(result.lines), stub_lines


def _stub_message(line: str) -> str:
    """A stub line without its file and line number: "function: message"."""
    return re.sub(r"^src/boot/[\w./-]+\.cc:\d+@", "", line)


def test_probe_runs_from_its_copy_with_the_stub_image_describing_it(boot, stub_efi, launcher_efi, probe_efi,
                                                                   tmp_path):
    kernel = probe_efi.read_bytes()
    cmdline = probe.probe_options("console=ttyS0 quiet", EFI_NOT_FOUND)
    uki = assemble_uki(stub_efi, tmp_path, [(".osrel", b"ID=corvane-test\n"), (".cmdline", cmdline.encode()),
                                         (".kivar", kernel)])
    launcher, report, stub_lines = _boot(boot, launcher_efi, uki)

    assert report.began and report.done and report.errors == []
    assert report.load_options == cmdline.encode("utf-16-le") + b"\0\0"
    assert report.loaded_image_options_size == len(report.load_options)
    assert report.image_size == pe.parse(kernel).size_of_image
    # FilePath: the ".kivar" bytes in the stub's image, as a memory-mapped node of loader data.
    path = report.file_path
    assert len(path) == 28 and path[24:] == probe.END_NODE
    start, end = struct.unpack_from("<QQ", path, 8)
    assert path[:8] == bytes([1, 3, 24, 0, 2, 0, 0, 0]) and end - start + 1 == len(kernel)
    # ImageBase: the pages the loader copied the kernel into, not the section itself.
    assert report.image_base % PAGE == 0 and report.image_base != start

    assert report.ending == "return" and launcher.start_status == EFI_NOT_FOUND
    assert _stub_message(stub_lines[-1]) == "kivar_exec_own_loader: Error starting kernel image: Not found"


def test_kernel_returning_success_is_a_load_error(boot, stub_efi, launcher_efi, probe_efi, tmp_path):
    # No status word: the probe returns EFI_SUCCESS, although nothing booted.
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", b"console=ttyS0"), (".kivar", probe_efi.read_bytes())])
    launcher, report, stub_lines = _boot(boot, launcher_efi, uki)

    assert (report.ending, report.status) == ("return", 0)
    assert launcher.start_status == EFI_LOAD_ERROR
    assert _stub_message(stub_lines[-1]) == "kivar_exec_own_loader: Error starting kernel image: Load error"


def test_kernel_leaving_through_exit_leaves_no_initrd_registration(boot, stub_efi, launcher_efi, probe_efi,
                                                                   tmp_path):
    # The probe runs with the stub's handle: its Exit ends the stub, bypassing the stub's return.
    cmdline = probe.probe_options("console=ttyS0", EFI_NOT_FOUND, exit=True)
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", cmdline.encode()), (".initrd", b"corvane initrd\n"),
                                         (".kivar", probe_efi.read_bytes())])
    launcher, report, stub_lines = _boot(boot, launcher_efi, uki)

    assert report.initrd_status == probe.EFI_SUCCESS and report.initrd == b"corvane initrd\n"
    assert (report.ending, report.status) == ("exit", EFI_NOT_FOUND)
    assert launcher.start_status == EFI_NOT_FOUND
    assert launcher.initrd_registered is False
    # Not only unreachable by its path: the registration's handle is gone too.
    before, after = launcher.load_file2_handles
    assert before is not None and after == before
    assert not any("Error starting kernel image" in line for line in stub_lines)


def _patched(kernel: bytes, **fields) -> bytes:
    """The probe with header fields changed: machine, entry, base_relocations (the size of data
    directory 5), last_section_virtual_size."""
    data = bytearray(kernel)
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    optional = e_lfanew + 24
    if "machine" in fields:
        struct.pack_into("<H", data, e_lfanew + 4, fields["machine"])
    if "entry" in fields:
        struct.pack_into("<I", data, optional + 16, fields["entry"])
    if "base_relocations" in fields:
        struct.pack_into("<II", data, optional + 112 + 5 * 8, 0x1000, fields["base_relocations"])
    if "last_section_virtual_size" in fields:
        count, optional_size = struct.unpack_from("<H", data, e_lfanew + 6)[0], struct.unpack_from(
            "<H", data, e_lfanew + 20)[0]
        table = optional + optional_size
        struct.pack_into("<I", data, table + 40 * (count - 1) + 8, fields["last_section_virtual_size"])
    return bytes(data)


BAD = "kivar_exec: Bad kernel image: Load error"
BASE_RELOCATIONS = ("pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do not "
                    "support.")
PAST_THE_END = "kernel_sections_copy: Section virtual size would write outside of memory"


@pytest.mark.parametrize("fields, message", [
    ({"machine": 0x14C}, BAD),
    ({"entry": 0x100000}, BAD),
    ({"base_relocations": 8}, BASE_RELOCATIONS),
    ({"last_section_virtual_size": 0x100000}, PAST_THE_END),
    # Two faults: the check made first speaks.
    ({"machine": 0x14C, "base_relocations": 8}, BAD),
    ({"base_relocations": 8, "last_section_virtual_size": 0x100000}, BASE_RELOCATIONS),
], ids=["wrong-machine", "entry-outside", "base-relocations", "section-past-the-end",
        "wrong-machine-and-relocations", "relocations-and-section-past-the-end"])
def test_bad_kernels_are_refused_before_anything_runs(boot, stub_efi, launcher_efi, probe_efi, tmp_path, fields,
                                                      message):
    kernel = _patched(probe_efi.read_bytes(), **fields)
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", b"quiet"), (".kivar", kernel)])
    launcher, report, stub_lines = _boot(boot, launcher_efi, uki)

    assert not report.began, "the bad kernel ran"
    assert launcher.start_status == EFI_LOAD_ERROR
    assert [_stub_message(line) for line in stub_lines][-1:] == [message]
