"""The test kernel image started by the launcher with load options on a processor that offers
five-level paging (QEMU's TCG with "-cpu max"; OVMF itself runs four levels): the kernel proper
is entered with five levels, through the EFI side's trampoline, unless "no5lvl" is on the command
line; a processor without LA57 stays at four levels whatever the options say."""

from __future__ import annotations

import pytest

import kernel_model
import tcg

BOOT_TIMEOUT = 180
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
CR4_PAE = 1 << 5
CR4_LA57 = 1 << 12


@pytest.mark.parametrize("cpu, options, levels", [
    ("max", "console=ttyS0", 5),
    ("max", "console=ttyS0 no5lvl", 4),
    ("qemu64", "console=ttyS0", 4),
], ids=["la57", "la57-no5lvl", "no-la57"])
def test_the_kernel_proper_runs_the_paging_depth_the_options_ask_for(boot, launcher_efi, kernel_image, cpu, options,
                                                                     levels):
    files = tcg.launcher_files(launcher_efi, kernel_image, options, uki_path=KERNEL_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=["-cpu", cpu])
    assert result.outcome == "exited", result.describe()
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE, result.describe()
    assert records.text("cmdline") == kernel_model.shown_text(options.encode())
    cr4 = records.number("cr4")
    assert cr4 & CR4_PAE
    assert bool(cr4 & CR4_LA57) == (levels == 5)
    assert records.number("paging_levels") == levels
