"""The test kernel image on 32-bit UEFI firmware (Debian's 32-bit OVMF on qemu-system-x86_64,
which will not start an x86-64 image itself). A 32-bit loader of ours reads the image from the
ESP and calls either the entry its ".compat" record names or its 32-bit handover entry with a
boot parameter page it built: both reach the test kernel proper through mixed mode, with the
32-bit loader signature in the page, the command line the loader gave and four-level paging
(no paging switch is prepared on 32-bit firmware, whatever the processor offers). The 32-bit
RNG, TCG2, LoadFile2 and file protocols are called too: the random-seed table holds RNG bytes,
the initrd the loader offers through LoadFile2, or the "initrd=" file of the command line,
reaches the kernel proper, and the copied TPM event log holds its PCR 9 event (on the ".compat"
road, where the command line comes from load options, theirs first). On a processor without long mode the ".compat" entry returns EFI_UNSUPPORTED to
its caller."""

from __future__ import annotations

import hashlib

import pytest

import harness
import kernel_model
import tcg

BOOT_TIMEOUT = 120
LOADER_ESP_PATH = r"\EFI\BOOT\BOOTIA32.EFI"
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
LF2_INITRD_ESP_PATH = r"\lf2-initrd.img"
FILE_INITRD_ESP_PATH = r"\initrd.img"
OPTIONS_ESP_PATH = r"\options.txt"
# Bytes that are no text and no archive; more than one page.
INITRD = bytes((i * 29 + 3) & 0xFF for i in range(20 << 10))
LOADER_OPTIONS = "console=ttyS0 mixed32"
EFI_LOADER_SIGNATURE_32 = 0x32334C45  # "EL32"
EFI_UNSUPPORTED_32 = 0x80000003
RNG_SEED_BYTES = 32
WARNING = "EFI stub: WARNING: 32-bit firmware: only the loaded-image, LoadFile2, RNG, TCG2, file-system"


def _loader(entry: str):
    path = harness.build_dir() / f"test-mixed32-{entry}.efi"
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


def _boot(entry: str, kernel_image) -> harness.BootResult:
    files = {LOADER_ESP_PATH: _loader(entry), KERNEL_ESP_PATH: kernel_image, LF2_INITRD_ESP_PATH: INITRD}
    return harness.run_boot(files, fw=harness.firmware32(), timeout=BOOT_TIMEOUT,
                            qemu_args=["-cpu", "max", "-device", "virtio-rng-pci"])


@pytest.mark.parametrize("entry", ["compat", "handover"])
def test_both_32_bit_entries_reach_the_kernel_proper(kernel_image, entry):
    result = _boot(entry, kernel_image)
    assert result.outcome == "exited", result.describe()
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE, result.describe()
    assert records.number("efi_loader_signature") == EFI_LOADER_SIGNATURE_32
    assert records.text("cmdline") == kernel_model.shown_text(LOADER_OPTIONS.encode())
    assert records.number("paging_levels") == 4
    assert any(line.startswith(WARNING) for line in result.lines), result.describe()
    assert not result.records("MIXED32: returned"), result.describe()
    assert records.number("random_seed_size") == RNG_SEED_BYTES
    assert records.data("random_seed") != bytes(RNG_SEED_BYTES)
    assert records.number("initrd_size") == len(INITRD)
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()
    assert records.number("initrd_table_size") == len(INITRD)
    load_options = tcg.load_options_bytes(LOADER_OPTIONS) if entry == "compat" else None
    kernel_model.assert_pcr9_replays(records, load_options, INITRD)


def test_an_initrd_file_of_the_command_line_is_read_on_32_bit_firmware(kernel_image):
    # With the PCI bus masters stopped before the exit too, which walks the PCI I/O handles.
    options = r"console=ttyS0 initrd=\initrd.img efi=disable_early_pci_dma"
    files = {LOADER_ESP_PATH: _loader("compat"), KERNEL_ESP_PATH: kernel_image, FILE_INITRD_ESP_PATH: INITRD,
             OPTIONS_ESP_PATH: options.encode()}
    result = harness.run_boot(files, fw=harness.firmware32(), timeout=BOOT_TIMEOUT, qemu_args=["-cpu", "max"])
    assert result.outcome == "exited", result.describe()
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert records.text("cmdline") == kernel_model.shown_text(options.encode())
    assert records.number("initrd_size") == len(INITRD)
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()
    kernel_model.assert_pcr9_replays(records, tcg.load_options_bytes(options), INITRD)
    assert not [line for line in result.lines if line.startswith("EFI stub: ERROR")], result.describe()


# Without the long-mode bit, and without the extended leaf that would hold it at all.
@pytest.mark.parametrize("cpu", ["qemu32,-lm", "qemu32,xlevel=0x80000000"], ids=["no-lm", "no-leaf-0x80000001"])
def test_the_compat_entry_refuses_a_processor_without_long_mode(kernel_image, cpu):
    # The loader reports what the entry returned and ends; the firmware then goes on to its
    # next boot option, so the boot is stopped at the report.
    files = {LOADER_ESP_PATH: _loader("compat"), KERNEL_ESP_PATH: kernel_image}
    result = harness.run_boot(files, fw=harness.firmware32(), timeout=BOOT_TIMEOUT, tpm=False,
                              qemu_args=["-cpu", cpu], stop_at=r"MIXED32: returned=")
    assert result.outcome == "matched", result.describe()
    assert result.lines[result.matched] == f"MIXED32: returned=0x{EFI_UNSUPPORTED_32:08x}"
    assert not any(line.startswith("corvane-test-kernel:") for line in result.lines)
