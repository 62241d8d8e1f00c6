"""The stub measures its payload on OVMF with a software TPM: PCR 11 and 12 as read from the TPM
equal a replay computed from the UKI's own bytes, event by event, with and without profiles,
and with Secure Boot on for a signed UKI. A profile that does not exist ends the boot before
anything is measured."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import cmdline_model
import pe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
BANKS_CHECKED = ("sha256", "sha1")
MEASURED_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1

# The payload of a UKI without profiles; ".kivar" is not a kernel yet, the stub stops before
# starting it. ".pcrsig" is present to show that it is never measured.
BASE_SECTIONS = [
    (".osrel", b"ID=corvane-test\nVERSION_ID=1\n"),
    (".cmdline", b"console=ttyS0 quiet"),
    (".initrd", bytes(range(256)) * 17),
    (".uname", b"6.1.0-test"),
    (".pcrsig", b'{"sha256": []}'),
    (".kivar", b"MZ not a kernel yet" + bytes(5000)),
]
PROFILE_SECTIONS = [
    (".profile", b"ID=first\n"),
    (".cmdline", b"first profile"),
    (".profile", b"ID=second\n"),
    (".cmdline", b"second profile"),
    (".initrd", b"second initrd"),
]
PROFILE_MISSING = re.compile(
    r"src/boot/stub\.cc:\d+@find_sections: Unable to locate embedded per-profile PE sections: Not found")
# ".kivar" here is no kernel: the launch refuses it, after everything was measured.
KERNEL_REFUSED = re.compile(r"src/boot/kivar\.cc:\d+@kivar_exec: Bad kernel image: Load error")


@pytest.fixture(scope="session")
def plain_uki(stub_efi, tmp_path_factory) -> Path:
    return assemble_uki(stub_efi, tmp_path_factory.mktemp("plain-uki"), BASE_SECTIONS)


@pytest.fixture(scope="session")
def profile_uki(stub_efi, tmp_path_factory) -> Path:
    return assemble_uki(stub_efi, tmp_path_factory.mktemp("profile-uki"), BASE_SECTIONS + PROFILE_SECTIONS)


def _launch(boot, launcher: Path, uki: Path, options, secure_boot: bool = False):
    result = boot(tcg.launcher_files(launcher, uki, options), secure_boot=secure_boot, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == [], report.errors
    assert report.load_status == 0, f"load status {report.load_status:#x}"
    return result, report


def _stub_lines(result, report) -> list[str]:
    return [line for line in report.image_lines(result.lines) if tcg.STUB_LINE.fullmatch(line)]


def expected_events(uki: Path, options, secure_boot: bool = False, smbios_extra=None) -> list[tcg.Measurement]:
    """The stub's PCR 11 and 12 events in log order: the profile and the sections, then the
    command line's (the passed line, the SMBIOS extra line)."""
    measurements, line = cmdline_model.uki_boot(pe.parse(uki.read_bytes()), options, secure_boot,
                                                smbios_extra=smbios_extra)
    return measurements + line.measurements if line else []


def _assert_measured_as_replayed(report, uki: Path, expect_events: bool, options=None, secure_boot=False,
                                 smbios_extra=None) -> None:
    expected = expected_events(uki, options, secure_boot, smbios_extra)
    assert bool(expected) == expect_events
    for bank in BANKS_CHECKED:
        assert bank in report.log_algorithms, f"no {bank} bank in the log"
        # The stub's events, one for one, against the model of the image's bytes...
        assert tcg.event_differences(report.events, expected, bank, MEASURED_PCRS) == []
        # ...and the TPM's registers against a replay of the model alone: nothing but the stub
        # extends PCR 11 and 12 before the launcher reads them.
        replayed = tcg.replay_measurements(expected, bank, MEASURED_PCRS)
        for pcr in MEASURED_PCRS:
            assert report.pcrs[bank][pcr] == replayed[pcr], f"{bank} PCR {pcr}"


@pytest.mark.parametrize("secure_boot", [False, True], ids=["secure-boot-off", "secure-boot-on-signed"])
def test_sections_of_an_image_without_profiles(request, boot, launcher_efi, plain_uki, tmp_path, secure_boot):
    launcher, uki = launcher_efi, plain_uki
    if secure_boot:
        key = request.getfixturevalue("signing_key")
        launcher = key.sign(launcher_efi, tmp_path / "launcher-signed.efi")
        uki = key.sign(plain_uki, tmp_path / "uki-signed.efi")
    result, report = _launch(boot, launcher, uki, None, secure_boot)

    lines = _stub_lines(result, report)
    assert len(lines) == 1 and KERNEL_REFUSED.fullmatch(lines[0]), lines
    assert report.start_status == EFI_LOAD_ERROR
    _assert_measured_as_replayed(report, uki, expect_events=True, secure_boot=secure_boot)
    # No profile and no passed line: nothing goes into PCR 12.
    assert not any(event.pcr == tcg.PCR_KERNEL_PARAMETERS for event in report.events)
    # ".pcrsig" is never measured: no event names it.
    assert not any(event.data == tcg.utf16z(".pcrsig") for event in report.events)


def test_profile_one_of_two_is_measured_and_overlaid(boot, launcher_efi, profile_uki):
    result, report = _launch(boot, launcher_efi, profile_uki, "@1 quiet")
    lines = _stub_lines(result, report)
    assert len(lines) == 1 and KERNEL_REFUSED.fullmatch(lines[0]), lines
    _assert_measured_as_replayed(report, profile_uki, expect_events=True, options="@1 quiet")

    # The profile number, then the passed line that is left after the selection.
    profile_events = [event for event in report.events if event.pcr == tcg.PCR_KERNEL_PARAMETERS]
    assert len(profile_events) == 2
    assert profile_events[0].type == tcg.EV_EVENT_TAG
    assert profile_events[1].data == tcg.utf16z("quiet")
    assert profile_events[0].data == tcg.tagged_event(12, b"", tcg.TAG_ID_PROFILE, "1").event
    # The overlay: profile 1's own ".cmdline" and ".initrd" were measured, the base's were not.
    image = pe.parse(profile_uki.read_bytes())
    base_cmdline, _, second_cmdline = image.find(".cmdline")
    base_initrd, second_initrd = image.find(".initrd")
    for section in (second_cmdline, second_initrd):
        assert report_event_is(report, tcg.PCR_KERNEL_IMAGE, image.memory(section), "sha256")
    for section in (base_cmdline, base_initrd):
        assert not report_event_is(report, tcg.PCR_KERNEL_IMAGE, image.memory(section), "sha256")


def report_event_is(report, pcr: int, data: bytes, bank: str) -> bool:
    """Whether the log holds an event of `pcr` whose digest is that of `data`."""
    digest = tcg.ipl_event(pcr, data, "").digest(bank)
    return any(event.pcr == pcr and event.digests.get(bank) == digest for event in report.events)


def test_missing_profile_ends_the_boot_unmeasured(boot, launcher_efi, profile_uki):
    result, report = _launch(boot, launcher_efi, profile_uki, "@3")
    lines = _stub_lines(result, report)
    assert len(lines) == 1 and PROFILE_MISSING.fullmatch(lines[0]), lines
    assert report.start_status == tcg.EFI_NOT_FOUND
    _assert_measured_as_replayed(report, profile_uki, expect_events=False, options="@3")
    assert not any(event.pcr in MEASURED_PCRS for event in report.events)
