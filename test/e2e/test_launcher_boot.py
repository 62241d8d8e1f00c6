"""The test launcher on OVMF: it starts the stub as a UKI with load options from its configuration
file; the stub's console line and the launcher agree on the status the stub returned; the PCRs
the launcher reads from the TPM replay from the event log it prints; and under Secure Boot the
firmware's verdict on the UKI applies."""

from __future__ import annotations

from pathlib import Path

import pytest

import harness
import pe
import tcg
from uki import assemble as assemble_uki

# Non-ASCII, with a character past U+FFFF: the UTF-8 to UTF-16 road needs a surrogate pair.
OPTIONS = "quiet ünï \U0001F427"
REPLAYED_PCRS = range(16)
EFI_ACCESS_DENIED = tcg.EFI_ERROR_BIT | 15
EFI_SECURITY_VIOLATION = tcg.EFI_ERROR_BIT | 26
EFI_NOT_FOUND = tcg.EFI_NOT_FOUND
BOOT_TIMEOUT = 120
# Payload without ".kivar": whatever the stub's version, it stops in section discovery, before
# it measures anything, so this test does not change as the stub grows.
PAYLOAD = {".osrel": b"ID=corvane-test\n", ".cmdline": b"console=ttyS0"}


@pytest.fixture(scope="session")
def uki(stub_efi, tmp_path_factory) -> Path:
    """The stub with payload sections, assembled by the project's UKI assembler."""
    path = assemble_uki(stub_efi, tmp_path_factory.mktemp("uki"), PAYLOAD.items())
    image = pe.parse(path.read_bytes())
    for name, data in PAYLOAD.items():
        assert [image.file_contents(s) for s in image.find(name)] == [data], f"{name} of the assembled UKI"
    return path


def _launch(boot, files: dict, secure_boot: bool) -> tuple[harness.BootResult, tcg.LauncherReport]:
    result = boot(files, secure_boot=secure_boot, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    report = tcg.parse_report(result.lines)
    assert report.done, "no 'LAUNCHER: done' record"
    assert report.errors == []
    assert result.debug_exit_code == tcg.LAUNCHER_EXIT_SUCCESS
    return result, report


def _assert_pcrs_replay(report: tcg.LauncherReport) -> None:
    assert report.log_truncated is False
    assert "sha256" in report.log_algorithms
    for bank in report.log_algorithms:
        assert sorted(report.pcrs.get(bank, {})) == list(REPLAYED_PCRS), f"{bank} PCRs read"
        replayed = tcg.replay(report.events, bank, REPLAYED_PCRS)
        wrong = [index for index in REPLAYED_PCRS if replayed[index] != report.pcrs[bank][index]]
        assert wrong == [], f"{bank}: PCRs {wrong} do not replay from the event log"


@pytest.mark.parametrize("secure_boot", [False, True], ids=["secure-boot-off", "secure-boot-on-signed"])
def test_launcher_starts_uki_and_reports_its_status_and_the_tpm(request, boot, launcher_efi, uki, tmp_path,
                                                                secure_boot):
    launcher, image = launcher_efi, uki
    if secure_boot:
        key = request.getfixturevalue("signing_key")
        launcher = key.sign(launcher_efi, tmp_path / "launcher-signed.efi")
        image = key.sign(uki, tmp_path / "uki-signed.efi")
    result, report = _launch(boot, tcg.launcher_files(launcher, image, OPTIONS), secure_boot)

    assert report.image == tcg.DEFAULT_UKI_PATH
    assert report.options == OPTIONS.encode()
    assert report.load_options == tcg.load_options_bytes(OPTIONS)
    assert report.load_status == 0
    stub_lines = [line for line in report.image_lines(result.lines) if tcg.STUB_LINE.fullmatch(line)]
    assert stub_lines, "the UKI printed no stub line"
    stub_status = tcg.stub_reported_status(stub_lines[-1])
    assert stub_status is not None, f"cannot tell the status of {stub_lines[-1]!r}: add its message to tcg.py"
    assert report.start_status == stub_status

    _assert_pcrs_replay(report)
    # Nothing of the UKI's is measured before section discovery succeeds.
    expected = tcg.expected_measurements(pe.parse(image.read_bytes()), report.load_options)
    assert expected == []
    assert tcg.event_differences(report.events, expected, "sha256",
                                 [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]) == []


def test_secure_boot_refuses_an_unsigned_uki(boot, launcher_efi, uki, signing_key, tmp_path):
    launcher = signing_key.sign(launcher_efi, tmp_path / "launcher-signed.efi")
    result, report = _launch(boot, tcg.launcher_files(launcher, uki, OPTIONS), secure_boot=True)
    assert report.load_status in (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION), f"load status {report.load_status:#x}"
    assert report.started_line is None and report.start_status is None
    assert not any(tcg.STUB_LINE.fullmatch(line) for line in result.lines), "the unsigned UKI ran"
    _assert_pcrs_replay(report)


def test_launcher_reports_a_uki_it_cannot_load(boot, launcher_efi):
    # A refused or missing UKI is a result to report, not a fault of the launcher.
    files = {harness.REMOVABLE_MEDIA_PATH: launcher_efi, tcg.CONFIG_PATH: tcg.launcher_config(r"\EFI\corvane\absent.efi")}
    _, report = _launch(boot, files, secure_boot=False)
    assert report.image == r"\EFI\corvane\absent.efi"
    assert report.load_status == EFI_NOT_FOUND and report.start_status is None
    _assert_pcrs_replay(report)


def test_launcher_without_configuration_fails(boot, launcher_efi, uki):
    result = boot({harness.REMOVABLE_MEDIA_PATH: launcher_efi, tcg.DEFAULT_UKI_PATH: uki}, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited"
    report = tcg.parse_report(result.lines)
    assert result.debug_exit_code == tcg.LAUNCHER_EXIT_FAILURE
    assert report.errors == [f"error=config-read status={EFI_NOT_FOUND:#018x}"]
    assert report.done and report.load_status is None
