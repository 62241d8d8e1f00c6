"""The test kernel image booted directly from OVMF (started by the launcher with load options,
no boot loader in between, a software TPM): the command line the kernel proper receives is the
load options' text, the initrd comes from the "initrd=" file (none with "noinitrd"), and the PCR 9
events in the event log the kernel image copied are, byte for byte, those a replay computes from
the load options and the initrd; the Secure Boot state and the random-seed table are recorded."""

from __future__ import annotations

import hashlib

import pytest

import kernel_model
import tcg

BOOT_TIMEOUT = 180
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
INITRD_ESP_PATH = r"\initrd.img"
# An entropy source for the firmware's RNG protocol: the random-seed table then has RNG bytes.
RNG_DEVICE = ["-device", "virtio-rng-pci"]
SECURE_BOOT_DISABLED = 2
RNG_SEED_BYTES = 32

# Bytes that are no text and no archive; 40 KiB, so the file read takes more than one page.
INITRD = bytes((i * 131 + 7) & 0xFF for i in range(40 << 10))


def _boot_kernel(boot, launcher_efi, kernel_image, options: str):
    files = tcg.launcher_files(launcher_efi, kernel_image, options, uki_path=KERNEL_ESP_PATH)
    files[INITRD_ESP_PATH] = INITRD
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=RNG_DEVICE)
    assert result.outcome == "exited", "QEMU did not end"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, "the kernel proper did not report to its end"
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE
    launcher = tcg.parse_report(result.lines)
    assert launcher.load_status == 0 and launcher.start_status is None, "the kernel image returned"
    return result, records, launcher.load_options


@pytest.mark.parametrize("options", [
    "console=ttyS0 initrd=\\initrd.img efi=debug ünï",
    "initrd=/initrd.img console=ttyS0",
], ids=["backslash-debug", "slash-quiet-log"])
def test_initrd_file_and_command_line_reach_the_kernel_proper(boot, launcher_efi, kernel_image, options):
    result, records, load_options = _boot_kernel(boot, launcher_efi, kernel_image, options)
    assert load_options == tcg.load_options_bytes(options)

    cmdline = kernel_model.cmdline_from_load_options(load_options)
    assert cmdline == options.encode("utf-8")
    assert records.text("cmdline") == kernel_model.shown_text(cmdline)

    assert records.number("initrd_size") == len(INITRD)
    assert records.number("initrd_address") != 0
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()
    # The configuration table names the same bytes.
    assert records.number("initrd_table_base") == records.number("initrd_address")
    assert records.number("initrd_table_size") == len(INITRD)
    kernel_model.assert_pcr9_replays(records, load_options, INITRD)

    stub_lines = [line for line in result.lines if line.startswith("EFI stub: ")]
    if "efi=debug" in options:
        assert "EFI stub: Loaded initrd from command line option" in stub_lines
        assert "EFI stub: Measured initrd data into PCR 9" in stub_lines
    else:
        assert stub_lines == [], "info messages show below the debug threshold"

    assert records.number("secure_boot_state") == SECURE_BOOT_DISABLED
    # Booted directly: no earlier stage left a seed, the firmware has no "RandomSeed" variable.
    assert records.number("random_seed_size") == RNG_SEED_BYTES
    seed = records.data("random_seed")
    assert len(seed) == RNG_SEED_BYTES and seed != bytes(RNG_SEED_BYTES)


@pytest.mark.parametrize("options", ["noinitrd initrd=\\initrd.img", "console=ttyS0"], ids=["noinitrd", "no-option"])
def test_no_initrd_is_loaded_and_only_the_options_are_measured(boot, launcher_efi, kernel_image, options):
    _, records, load_options = _boot_kernel(boot, launcher_efi, kernel_image, options)
    assert records.text("cmdline") == kernel_model.shown_text(options.encode())
    assert records.number("initrd_size") == 0 and records.number("initrd_address") == 0
    assert records.number("initrd_table") == 0
    kernel_model.assert_pcr9_replays(records, load_options, b"")


def test_a_missing_initrd_file_ends_the_image_with_pcr_9_replaying(boot, launcher_efi, kernel_image):
    # The kernel image leaves through Exit after measuring its load options: the launcher then
    # reads PCR 9 from the TPM itself, which must hold exactly the load-options event.
    options = "console=ttyS0 initrd=\\missing.img"
    files = tcg.launcher_files(launcher_efi, kernel_image, options, uki_path=KERNEL_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == []
    assert report.start_status == tcg.EFI_NOT_FOUND
    image_lines = report.image_lines(result.lines)
    assert "EFI stub: ERROR: Failed to open file: missing.img" in image_lines
    assert f"EFI stub: ERROR: Failed to load initrd: {tcg.EFI_NOT_FOUND:#x}" in image_lines

    expected = kernel_model.pcr9_measurements(report.load_options, b"")
    assert tcg.event_differences(report.events, expected, "sha256", [kernel_model.PCR_KERNEL_INITRD]) == []
    for bank in report.log_algorithms:
        replayed = tcg.replay_measurements(expected, bank, [kernel_model.PCR_KERNEL_INITRD])
        assert report.pcrs[bank][kernel_model.PCR_KERNEL_INITRD] == replayed[kernel_model.PCR_KERNEL_INITRD], bank
