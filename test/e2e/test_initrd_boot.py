"""The initrd and command line a kernel in ".kivar" receives, on OVMF with a software TPM: the probe,
started by the stub's own loader, reads through LoadFile2 on the initrd vendor-media path exactly
the bytes an independent Python rendering gives (the image's ".ucode" and ".initrd", the sidecar
archives of credential and extension files from the ESP, the archives of the image's text
sections, joined with 4-byte padding, or one part as it is). Its load options are the image's
".cmdline" or the passed line, with the console option for the serial port. PCR 11, 12 and 13
replay from the image's bytes and the archives, the "StubPcr*" variables name only the PCRs whose
measurements all happened, and once the probe has returned the stub has withdrawn the initrd and
hands back the probe's status. A system extension too large to be joined on a 512 MiB machine is
left out with a warning, unmeasured, and the kernel gets the rest."""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping, Optional

import pytest

import cmdline_model
import cpio
import harness
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
BANKS_CHECKED = ("sha256", "sha1")
PCR_SYSEXTS = 13
MEASURED_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS, PCR_SYSEXTS]
EFI_ABORTED = tcg.EFI_ERROR_BIT | 21
EFI_NOT_FOUND = tcg.EFI_NOT_FOUND
EFI_VARIABLE_BOOTSERVICE_RUNTIME = 0x6

UKI_PATH = tcg.DEFAULT_UKI_PATH
EXTRA_DIRECTORY = UKI_PATH + ".extra.d"  # the image's companion directory
GLOBAL_CREDENTIALS = r"\loader\credentials"
GLOBAL_EXTENSIONS = r"\loader\extensions"
# OVMF's serial console is COM1 on this machine, and there is no VirtIO console or screen.
MACHINE_CONSOLES = cmdline_model.Consoles(serial_index=0)


# Targets of the archives the image itself carries (test inputs, not the stub's).
MICROCODE = cpio.Target("kernel/x86/microcode", 0o755, 0o644, None)
BASE_INITRD = cpio.Target("etc", 0o755, 0o644, None)


def _pattern(length: int, seed: int) -> bytes:
    return bytes((i * 37 + seed) & 0xFF for i in range(length))


@dataclass(frozen=True)
class Case:
    sections: list  # (name, bytes) in the UKI, ".kivar" appended
    options: Optional[str]  # what the launcher passes; None: no load options
    files: Mapping[str, bytes] = field(default_factory=dict)  # ESP path → contents
    status: int = EFI_NOT_FOUND  # what the probe hands back
    variables: Mapping[str, str] = field(default_factory=dict)  # the "StubPcr*" ones


EVERYTHING = Case(
    sections=[
        (".osrel", b"ID=corvane-test\nVERSION_ID=4\n"),
        (".cmdline", probe.probe_options("quiet from-section", EFI_NOT_FOUND).encode()),
        (".ucode", cpio.build_archive(MICROCODE, {"vendor.bin": _pattern(21, 9)})),
        (".initrd", cpio.build_archive(BASE_INITRD, {"init": b"#!/bin/sh\n", "hostname": b"probe\n"})),
        (".pcrsig", b'{"sha256": []}'),
        (".pcrpkey", b"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"),
        (".profile", b"ID=only\nTITLE=Only profile\n"),
    ],
    options=None,
    files={
        EXTRA_DIRECTORY + r"\a.cred": b"lower-case name",
        EXTRA_DIRECTORY + r"\B.cred": _pattern(5, 1),
        EXTRA_DIRECTORY + r"\root.raw": _pattern(1000, 2),
        EXTRA_DIRECTORY + r"\etc.confext.raw": _pattern(7, 3),
        GLOBAL_CREDENTIALS + r"\site.cred": b"",
        GLOBAL_EXTENSIONS + r"\tools.raw": _pattern(513, 4),
        GLOBAL_EXTENSIONS + r"\site.confext.raw": _pattern(6, 5),
    },
    variables={"StubPcrKernelImage": "11", "StubPcrKernelParameters": "12", "StubPcrInitRDSysExts": "13",
               "StubPcrInitRDConfExts": "12"},
)

# Each group of archives misses one directory, so no group publishes its PCR; the names show the
# filters: case-blind suffixes, code-unit order, hidden files, directories and excluded suffixes.
PASSED_LINE = Case(
    sections=[(".cmdline", b"console=ttyS0 from-section"),
              (".initrd", cpio.build_archive(BASE_INITRD, {"machine-id": _pattern(33, 6)}))],
    options=probe.probe_options("quiet passed", EFI_ABORTED),
    files={
        GLOBAL_CREDENTIALS + r"\b.cred": b"second",
        GLOBAL_CREDENTIALS + r"\A.CRED": b"first",
        GLOBAL_CREDENTIALS + r"\.hidden.cred": b"never packed",
        GLOBAL_CREDENTIALS + r"\d.cred\inner.cred": b"inside a directory",
        GLOBAL_CREDENTIALS + r"\notes.txt": b"wrong suffix",
        EXTRA_DIRECTORY + r"\usr.RAW": _pattern(64, 7),
        EXTRA_DIRECTORY + r"\etc.confext.raw": _pattern(9, 8),
    },
    status=EFI_ABORTED,
    variables={"StubPcrKernelImage": "11"},
)

# The join alone: 3 and 5 bytes give 12, with 1 and 3 zero bytes after them.
UCODE_AND_INITRD = Case(
    sections=[(".cmdline", probe.probe_options("quiet", EFI_NOT_FOUND).encode()), (".ucode", b"\x01\x02\x03"),
              (".initrd", b"ABCDE")],
    options=None,
    variables={"StubPcrKernelImage": "11"},
)

# One part is handed over as it is: not copied, not padded.
INITRD_ALONE = Case(
    sections=[(".cmdline", probe.probe_options("quiet", EFI_NOT_FOUND).encode()), (".initrd", b"ABCDE")],
    options=None,
    variables={"StubPcrKernelImage": "11"},
)


def _directory_files(files: Mapping[str, bytes], directory: str) -> dict[str, bytes]:
    """The plain files directly in an ESP directory (FAT names ignore case)."""
    prefix = directory.lower() + "\\"
    return {path[len(prefix):]: data for path, data in files.items()
            if path.lower().startswith(prefix) and "\\" not in path[len(prefix):]}


def sidecar_archives(files: Mapping[str, bytes]) -> list[tuple[cpio.Sidecar, bytes]]:
    """Each sidecar archive the ESP gives, in slot order; empty ones left out."""
    archives = []
    for sidecar in cpio.SIDECARS:
        archive = cpio.sidecar_archive(sidecar, _directory_files(files, sidecar.dropin or EXTRA_DIRECTORY))
        if archive:
            archives.append((sidecar, archive))
    return archives


def join(parts: list[bytes]) -> bytes:
    """The initrd of its parts: one part as it is; several each padded with zeros to 4 bytes."""
    if len(parts) == 1:
        return parts[0]
    return b"".join(part + bytes(-len(part) % 4) for part in parts)


def expected_initrd(sections: Mapping[str, bytes], files: Mapping[str, bytes]) -> bytes:
    """The initrd of the image's sections (name → bytes in memory) and the ESP's files."""
    parts = [sections[name] for name in (".ucode", ".initrd") if name in sections]
    parts += [archive for _, archive in sidecar_archives(files)]
    parts += [cpio.literal_archive(cpio.EMBEDDED, member, sections[name])
              for name, member in cpio.EMBEDDED_MEMBERS if name in sections]
    return join(parts)


def expected_measurements(image: pe.PeImage, case: Case, line: cmdline_model.CommandLine) -> list[tcg.Measurement]:
    """PCR 11, 12 and 13 events in log order: sections, the command line's, then the archives."""
    return (tcg.expected_measurements(image, tcg.load_options_bytes(case.options)) + line.measurements +
            [tcg.ipl_event(sidecar.target.pcr, archive, sidecar.description)
             for sidecar, archive in sidecar_archives(case.files)])


def _boot(boot, launcher_efi: Path, uki: Path, case: Case):
    files = tcg.launcher_files(launcher_efi, uki, case.options, uki_path=UKI_PATH)
    files.update(case.files)
    result = boot(files, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == []
    return launcher, report


def test_launcher_reports_whether_an_initrd_stays_registered():
    for value, registered in (("0", False), ("1", True)):
        lines = ["LAUNCHER: status=0x0000000000000000", f"LAUNCHER: initrd-registered={value}"]
        assert tcg.parse_report(lines).initrd_registered is registered
    assert tcg.parse_report(["LAUNCHER: done"]).initrd_registered is None
    with pytest.raises(tcg.ReportError):
        tcg.parse_report(["LAUNCHER: initrd-registered=yes"])


def test_expected_initrds_hold_their_parts_in_slot_order():
    # The model itself, against plain lists: what the boots below compare the probe's bytes to.
    members = [(m.name, m.mode) for archive in cpio.read_archives(expected_initrd(dict(EVERYTHING.sections),
                                                                                  EVERYTHING.files))
               for m in archive]
    directory, readonly, private, open_directory, plain = 0o040555, 0o100444, 0o100400, 0o040755, 0o100644
    assert members == [
        ("kernel", directory), ("kernel/x86", directory), ("kernel/x86/microcode", open_directory),
        ("kernel/x86/microcode/vendor.bin", plain),
        ("etc", open_directory), ("etc/hostname", plain), ("etc/init", plain),
        (".extra", directory), (".extra/credentials", 0o040500), (".extra/credentials/B.cred", private),
        (".extra/credentials/a.cred", private),
        (".extra", directory), (".extra/global_credentials", 0o040500),
        (".extra/global_credentials/site.cred", private),
        (".extra", directory), (".extra/sysext", directory), (".extra/sysext/root.raw", readonly),
        (".extra", directory), (".extra/global_sysext", directory), (".extra/global_sysext/tools.raw", readonly),
        (".extra", directory), (".extra/confext", directory), (".extra/confext/etc.confext.raw", readonly),
        (".extra", directory), (".extra/global_confext", directory),
        (".extra/global_confext/site.confext.raw", readonly),
        (".extra", directory), (".extra/tpm2-pcr-signature.json", readonly),
        (".extra", directory), (".extra/tpm2-pcr-public-key.pem", readonly),
        (".extra", directory), (".extra/os-release", readonly),
        (".extra", directory), (".extra/profile", readonly),
    ]
    passed = cpio.member_names(expected_initrd(dict(PASSED_LINE.sections), PASSED_LINE.files))
    assert passed == ["etc", "etc/machine-id", ".extra", ".extra/global_credentials",
                      ".extra/global_credentials/A.CRED", ".extra/global_credentials/b.cred", ".extra",
                      ".extra/sysext", ".extra/sysext/usr.RAW", ".extra", ".extra/confext",
                      ".extra/confext/etc.confext.raw"]
    assert expected_initrd(dict(UCODE_AND_INITRD.sections), {}) == b"\x01\x02\x03\0ABCDE\0\0\0"
    assert expected_initrd(dict(INITRD_ALONE.sections), {}) == b"ABCDE"


@pytest.mark.parametrize("case", [EVERYTHING, PASSED_LINE, UCODE_AND_INITRD, INITRD_ALONE],
                         ids=["everything-cmdline-section", "passed-line-some-sidecars", "ucode-3-initrd-5",
                              "initrd-alone"])
def test_kernel_receives_initrd_and_command_line(boot, stub_efi, launcher_efi, probe_efi, tmp_path, case):
    uki = assemble_uki(stub_efi, tmp_path, case.sections + [(".kivar", probe_efi.read_bytes())])
    image = pe.parse(uki.read_bytes())
    sections = tcg.locate_sections(image, tcg.profile_from_load_options(tcg.load_options_bytes(case.options)))
    launcher, report = _boot(boot, launcher_efi, uki, case)

    # The initrd, byte for byte, and its archives as the probe read them.
    initrd = expected_initrd({name: image.memory(section) for name, section in sections.items()}, case.files)
    assert report.initrd_status == probe.EFI_SUCCESS
    assert report.initrd == initrd
    if initrd.startswith(cpio.MAGIC):
        assert report.cpio_members == probe.cpio_members_of(initrd)
        assert report.cpio_end == probe.CpioEnd(len(cpio.read_archives(initrd)), len(report.cpio_members),
                                                len(initrd), "ok")
    else:
        # Raw parts: the probe finds no archive to list.
        assert report.cpio_members == [] and report.cpio_end.status != "ok"

    # The command line: the passed one with Secure Boot off, else ".cmdline"; then the console.
    embedded = image.memory(sections[".cmdline"])
    line = cmdline_model.kernel_command_line(False, False, embedded, cmdline_model.passed_from_load_options(
        case.options), consoles=MACHINE_CONSOLES)
    assert report.load_options == line.load_options()
    assert report.loaded_image_options_size == len(line.load_options())

    # PCR 11, 12 and 13: the stub's events one for one, and the TPM's registers after it returned.
    expected = expected_measurements(image, case, line)
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(launcher.events, expected, bank, MEASURED_PCRS) == [], bank
        replayed = tcg.replay_measurements(expected, bank, MEASURED_PCRS)
        for pcr in MEASURED_PCRS:
            assert launcher.pcrs[bank][pcr] == replayed[pcr], f"{bank} PCR {pcr}"

    stub_pcrs = {name: variable for name, variable in report.variables.items() if name.startswith("StubPcr")}
    assert stub_pcrs == {name: probe.Variable(EFI_VARIABLE_BOOTSERVICE_RUNTIME, tcg.utf16z(value))
                         for name, value in case.variables.items()}

    # The probe saw the initrd; after it returned the registration is gone and its status came back.
    assert (report.ending, report.status) == ("return", case.status)
    assert launcher.start_status == case.status
    assert launcher.initrd_registered is False


# A system extension too large to be joined on this machine: its archive fits into memory, a
# second copy beside it does not. The ESP must hold it.
LARGE_EXTENSION = GLOBAL_EXTENSIONS + r"\large.raw"
LARGE_EXTENSION_MIB = 300
LARGE_ESP_MIB = 400
LARGE_BOOT_TIMEOUT = 240
HALTED = re.compile(r"Assertion '.*' failed")
LEFT_OUT = re.compile(r"Not enough memory for an initrd of \d+ bytes, leaving out the Global system extension "
                      r"initrd \((\d+) bytes\)\.")
# The rest still joins: ".initrd" and two archives of the image's own directory.
WITHOUT_LARGE = Case(
    sections=[(".cmdline", probe.probe_options("quiet", EFI_NOT_FOUND).encode()),
              (".initrd", cpio.build_archive(BASE_INITRD, {"init": b"#!/bin/sh\n"}))],
    options=None,
    files={EXTRA_DIRECTORY + r"\a.cred": b"kept", EXTRA_DIRECTORY + r"\root.raw": _pattern(100, 2)},
    # The system extension group lost an archive, so it promises nothing.
    variables={"StubPcrKernelImage": "11"},
)


def test_sidecar_archive_too_large_to_join_is_left_out(boot, stub_efi, launcher_efi, probe_efi, tmp_path,
                                                        monkeypatch):
    assert harness.MEMORY_MIB == 512
    monkeypatch.setattr(harness, "build_esp", functools.partial(harness.build_esp, size_mib=LARGE_ESP_MIB))
    large = tmp_path / "large.raw"
    with open(large, "wb") as f:
        f.truncate(LARGE_EXTENSION_MIB << 20)
    case = WITHOUT_LARGE
    uki = assemble_uki(stub_efi, tmp_path, case.sections + [(".kivar", probe_efi.read_bytes())])
    image = pe.parse(uki.read_bytes())
    sections = tcg.locate_sections(image, 0)

    files = tcg.launcher_files(launcher_efi, uki, case.options, uki_path=UKI_PATH)
    files.update(case.files)
    files[LARGE_EXTENSION] = large
    # A halt ends the boot at once rather than at the timeout.
    result = boot(files, timeout=LARGE_BOOT_TIMEOUT, stop_at=HALTED)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    report = probe.parse_report(result.lines)
    # The kernel started, after one warning naming what was left out.
    assert report.began and report.done and report.errors == []
    warnings = [m for m in map(LEFT_OUT.search, result.lines) if m]
    assert len(warnings) == 1, result.lines
    assert int(warnings[0].group(1)) > LARGE_EXTENSION_MIB << 20

    # It got the rest, and only the rest is in the event log.
    assert report.initrd_status == probe.EFI_SUCCESS
    assert report.initrd == expected_initrd({name: image.memory(section) for name, section in sections.items()},
                                            case.files)
    line = cmdline_model.kernel_command_line(False, False, image.memory(sections[".cmdline"]), None,
                                             consoles=MACHINE_CONSOLES)
    expected = expected_measurements(image, case, line)
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(launcher.events, expected, bank, MEASURED_PCRS) == [], bank
    stub_pcrs = {name: variable for name, variable in report.variables.items() if name.startswith("StubPcr")}
    assert stub_pcrs == {name: probe.Variable(EFI_VARIABLE_BOOTSERVICE_RUNTIME, tcg.utf16z(value))
                         for name, value in case.variables.items()}
