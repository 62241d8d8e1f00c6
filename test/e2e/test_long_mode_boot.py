"""The test kernel image entered at its 64-bit entry by a test EFI program that plays a boot loader
of the decompressor road: it places the image in a region of its own, builds the boot parameter
page with the final EFI memory map and system table, leaves boot services and jumps to the entry
on its own identity map. The decompressor copies itself, decodes and relocates the kernel proper
at the aligned load address and enters it with that page."""

from __future__ import annotations

import hashlib

import pytest

import harness
import kernel_model
import tcg

BOOT_TIMEOUT = 120
PROGRAM = "test-long-mode-loader.efi"
PROGRAM_ESP_PATH = r"\EFI\corvane\long-mode.efi"
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
INITRD_ESP_PATH = r"\initrd.img"
TAG = "LONGMODE: "
EFI_LOADER_SIGNATURE_64 = 0x34364C45  # "EL64"
LOADER_TYPE_BOOT_STUB = 0xFF
MIB = 1 << 20
LOAD_FLAG_RANDOMISED = 0x02
EFI_CONVENTIONAL_MEMORY = 7
INITRD = bytes((i * 13 + 5) & 0xFF for i in range(5000))


def _loader_records(result) -> dict[str, object]:
    values: dict[str, object] = {}
    for record in result.records(TAG):
        for field in record.split(" "):
            key, _, value = field.partition("=")
            values[key] = int(value, 16) if value.startswith("0x") else value
    return values


@pytest.mark.parametrize("cpu, option, levels", [
    (None, "", 4),
    # OVMF runs four levels; with LA57 offered the entry switches to five unless told otherwise.
    ("max", "", 5),
    ("max", " no5lvl", 4),
], ids=["default-cpu", "la57", "la57-no5lvl"])
def test_the_64_bit_entry_boots_on_a_loaders_identity_map(boot, launcher_efi, kernel_image, cpu, option, levels):
    program = harness.build_dir() / PROGRAM
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    options = "console=ttyS0 long.mode=1 nokaslr" + option
    files = tcg.launcher_files(launcher_efi, program, options, uki_path=PROGRAM_ESP_PATH)
    files[KERNEL_ESP_PATH] = kernel_image
    files[INITRD_ESP_PATH] = INITRD
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=["-cpu", cpu] if cpu else [])
    loader = _loader_records(result)
    assert "refused" not in loader and "error" not in loader, result.describe()
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()

    assert records.number("boot_params") == loader["page"]
    assert records.number("loader_type") == LOADER_TYPE_BOOT_STUB
    assert records.text("cmdline") == options
    assert records.number("initrd_address") == loader["initrd"]
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()
    assert records.number("paging_levels") == levels
    # Not randomised: the loader's aligned image address is the base the kernel proper is
    # decoded at.
    assert loader["image"] % (2 * MIB) == 0
    assert records.number("entry") == loader["image"]
    assert records.number("relocations_consistent") == 1
    # The EFI facts the page carries came through: the map and the system table, and the
    # e820 table made from that map.
    assert records.number("efi_loader_signature") == EFI_LOADER_SIGNATURE_64
    assert records.number("efi_memmap_size") == loader["map-size"]
    assert records.number("efi_system_table") != 0
    assert records.number("memory_range_count") > 0
    # The ACPI root pointer came from the firmware's configuration tables through the page: the
    # ACPI 2.0 table the firmware lists.
    assert loader["acpi20"] != 0
    assert records.number("acpi_root_pointer") == loader["acpi20"]


def test_the_placement_follows_the_efi_memory_map_the_page_names(boot, launcher_efi, kernel_image):
    # Randomised: the decompressor takes its slots from the EFI map in the page, so the kernel
    # proper lands in conventional memory of that map (the loader's own pages are loader data).
    program = harness.build_dir() / PROGRAM
    files = tcg.launcher_files(launcher_efi, program, "earlyprintk=serial,ttyS0,115200", uki_path=PROGRAM_ESP_PATH)
    files[KERNEL_ESP_PATH] = kernel_image
    result = boot(files, timeout=BOOT_TIMEOUT)
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert records.number("load_flags") & LOAD_FLAG_RANDOMISED
    assert records.number("relocations_consistent") == 1
    count = records.number("efi_memmap_size") // records.number("efi_memmap_descriptor_size")
    descriptors = [tuple(int(v, 16) for v in records.values[f"efi_memmap_{i}"].split(",")) for i in range(count)]
    entry = records.number("entry")
    assert entry % (2 * MIB) == 0
    assert any(kind == EFI_CONVENTIONAL_MEMORY and start <= entry and entry + 2 * MIB <= start + pages * 4096
               for kind, start, pages, _ in descriptors), hex(entry)
