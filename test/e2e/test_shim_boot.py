"""Secure Boot under Debian's real shim: shimx64.efi, signed with the test key, is the
removable-media program and starts its second stage, the signed UKI as \\EFI\\BOOT\\grubx64.efi.
With shim's lock protocol and image loader there, the stub starts the kernel image through the
firmware loader, which shim has taken over: a signed kernel image boots into the kernel proper
with the command line and initrd the stub settled, and the stub's PCR 11 and 12 events are those
of a boot without shim.

With shim's image loader there the stub installs no override of its own: whether the kernel image
needs a signature of its own is shim's decision (".kivar" is covered by the UKI's signature, which
shim checked). Debian's shim 16.1 starts an unsigned one too, so no test here expects a refusal."""

from __future__ import annotations

import hashlib
from pathlib import Path

import pytest

import cmdline_model
import harness
import kernel_model
import pe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 240
SHIM_PACKAGE_PATH = Path("/usr/lib/shim/shimx64.efi")
SECOND_STAGE_PATH = r"\EFI\BOOT\grubx64.efi"
BANKS_CHECKED = ("sha256", "sha1")
STUB_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]
MACHINE_CONSOLES = cmdline_model.Consoles(serial_index=0)
SECURE_BOOT_ENABLED = 3

INITRD = bytes((i * 13 + 5) & 0xFF for i in range((16 << 10) + 1))
SHIM_CMDLINE = b"quiet mem=480M shim.marker=1"


@pytest.fixture(scope="session")
def signed_shim(signing_key, tmp_path_factory) -> Path:
    if not SHIM_PACKAGE_PATH.is_file():
        pytest.fail(f"{SHIM_PACKAGE_PATH} does not exist: run scripts/setup.sh (package shim-unsigned)")
    return signing_key.sign(SHIM_PACKAGE_PATH, tmp_path_factory.mktemp("shim") / "shimx64-signed.efi")


def _boot_under_shim(boot, stub_efi, signed_shim, signing_key, kernel: Path, tmp_path):
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", SHIM_CMDLINE), (".initrd", INITRD),
                                         (".kivar", kernel.read_bytes())])
    files = {harness.REMOVABLE_MEDIA_PATH: signed_shim,
             SECOND_STAGE_PATH: signing_key.sign(uki, tmp_path / "uki-signed.efi")}
    return uki, boot(files, secure_boot=True, timeout=BOOT_TIMEOUT)


def test_the_signed_kernel_image_boots_under_shim_as_the_stub_settled(boot, stub_efi, signed_shim, signing_key,
                                                                     kernel_image, tmp_path):
    signed_kernel = signing_key.sign(kernel_image, tmp_path / "kernel-signed.img")
    uki, result = _boot_under_shim(boot, stub_efi, signed_shim, signing_key, signed_kernel, tmp_path)
    assert result.outcome == "exited", "QEMU did not end"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, "the kernel proper did not report to its end"
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE
    assert records.number("secure_boot_state") == SECURE_BOOT_ENABLED

    # The command line the stub settled, with Secure Boot on, reached the kernel proper.
    image = pe.parse(uki.read_bytes())
    measurements, line = cmdline_model.uki_boot(image, None, secure_boot=True, consoles=MACHINE_CONSOLES)
    assert line is not None
    assert line.text == f"{SHIM_CMDLINE.decode()} console=uart,io,0x3f8", "the model disagrees"
    assert records.text("cmdline") == line.text

    # Only ".initrd", as it is.
    assert records.number("initrd_size") == len(INITRD) and records.number("initrd_address") != 0
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()

    # Shim measures into PCRs of its own: PCR 11 and 12 hold the stub's events, one for one.
    events = kernel_model.copied_log(records)
    expected = measurements + line.measurements
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(events, expected, bank, STUB_PCRS) == [], bank
        assert tcg.replay(events, bank, STUB_PCRS) == tcg.replay_measurements(expected, bank, STUB_PCRS), bank
