"""Secure Boot under shim: a signed stand-in (test-shim-lock.efi) installs a shim lock protocol and
starts a signed UKI whose ".kivar" is the unsigned probe. With shim's lock protocol and the
firmware's two security protocols present, the kernel must be judged through the firmware's
loader; the stub may not run it on its own PE loader, so the probe never runs. The launch through
the firmware loader is not built yet: the stub says so and returns Unsupported."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import harness
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
PROGRAM_FILE_NAME = "test-shim-lock.efi"
TAG = "SHIMLOCK: "
EFI_UNSUPPORTED = tcg.EFI_ERROR_BIT | 3
FIRMWARE_LOADER_MESSAGE = ("kivar_exec: Secure Boot with shim needs the kernel launch through the firmware "
                           "loader, which is not available yet: Unsupported")


@pytest.fixture(scope="session")
def shim_lock_efi() -> Path:
    path = harness.build_dir() / PROGRAM_FILE_NAME
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


def _records(result: harness.BootResult) -> dict[str, str]:
    records = {}
    for line in result.lines:
        if line.startswith(TAG):
            key, _, value = line[len(TAG):].partition("=")
            records[key] = value
    return records


def test_an_unsigned_kivar_does_not_run_under_shim(boot, stub_efi, shim_lock_efi, probe_efi, signing_key, tmp_path):
    kernel = probe_efi.read_bytes()
    uki = assemble_uki(stub_efi, tmp_path, [(".osrel", b"ID=corvane-test\n"),
                                         (".cmdline", probe.probe_options("console=ttyS0").encode()),
                                         (".kivar", kernel)])
    files = {harness.REMOVABLE_MEDIA_PATH: signing_key.sign(shim_lock_efi, tmp_path / "shim-lock-signed.efi"),
             tcg.DEFAULT_UKI_PATH: signing_key.sign(uki, tmp_path / "uki-signed.efi")}
    result = boot(files, secure_boot=True, timeout=BOOT_TIMEOUT)

    assert result.outcome == "exited", "QEMU did not end through the stand-in's exit"
    records = _records(result)
    assert "done" in records and "error" not in records
    assert int(records["installed"], 16) == 0
    assert int(records["load"], 16) == 0, "the firmware refused the signed UKI"

    report = probe.parse_report(result.lines)
    assert not report.began, "the unsigned probe ran"
    assert not any(line.startswith(probe.TAG) for line in result.lines)
    assert int(records["status"], 16) == EFI_UNSUPPORTED
    assert "verify-called" not in records
    stub_messages = [re.sub(r"^src/boot/[\w./-]+\.cc:\d+@", "", line) for line in result.lines
                     if tcg.STUB_LINE.fullmatch(line)]
    assert stub_messages[-1:] == [FIRMWARE_LOADER_MESSAGE]
