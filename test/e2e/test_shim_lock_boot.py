"""Secure Boot under shim: a signed stand-in (test-shim-lock.efi) installs a shim lock protocol,
without shim's image loader, and starts a signed UKI whose ".kivar" is the unsigned probe. With
shim's lock protocol and the firmware's two security protocols present, the stub hands the kernel
buffer to the firmware's LoadImage, its security override accepting that buffer as part of the
signed UKI, and starts it with StartImage: the probe runs with the command line and the initrd,
shim's Verify is never asked, and the security functions are the firmware's own again after."""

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
EFI_NOT_FOUND = tcg.EFI_NOT_FOUND
FIRMWARE_LOADER_MESSAGE = "load_via_boot_services: Error starting kernel image with shim: Not found"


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


def test_kivar_is_started_by_the_firmware_loader_with_the_override(boot, stub_efi, shim_lock_efi, probe_efi,
                                                                   signing_key, tmp_path):
    kernel = probe_efi.read_bytes()
    cmdline = probe.probe_options("console=ttyS0 quiet", EFI_NOT_FOUND)
    uki = assemble_uki(stub_efi, tmp_path, [(".osrel", b"ID=corvane-test\n"), (".cmdline", cmdline.encode()),
                                         (".initrd", b"ABCDE"), (".kivar", kernel)])
    files = {harness.REMOVABLE_MEDIA_PATH: signing_key.sign(shim_lock_efi, tmp_path / "shim-lock-signed.efi"),
             tcg.DEFAULT_UKI_PATH: signing_key.sign(uki, tmp_path / "uki-signed.efi")}
    result = boot(files, secure_boot=True, timeout=BOOT_TIMEOUT)

    assert result.outcome == "exited", "QEMU did not end through the stand-in's exit"
    records = _records(result)
    assert "done" in records and "error" not in records
    assert int(records["installed"], 16) == 0
    assert int(records["load"], 16) == 0, "the firmware refused the signed UKI"

    # The firmware loaded the probe: its own image, not the stub's, with the command line as its
    # load options and the initrd served to it.
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == []
    assert report.load_options == cmdline.encode("utf-16-le") + b"\0\0"
    assert report.loaded_image_options_size == len(report.load_options)
    # The joined initrd: ".initrd" first, then the archives the stub adds of its own.
    assert report.initrd_status == 0 and report.initrd.startswith(b"ABCDE\0\0\0")
    assert report.ending == "return"

    # The override accepted the kernel buffer: shim was not asked, and LoadImage's judges are the
    # firmware's own again.
    assert "verify-called" not in records
    assert records["security-slots"] == "same"
    assert int(records["status"], 16) == EFI_NOT_FOUND
    stub_messages = [re.sub(r"^src/boot/[\w./-]+\.cc:\d+@", "", line) for line in result.lines
                     if tcg.STUB_LINE.fullmatch(line)]
    assert stub_messages[-1:] == [FIRMWARE_LOADER_MESSAGE]
