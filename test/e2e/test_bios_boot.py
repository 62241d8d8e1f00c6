"""The test kernel image booted without EFI: SeaBIOS starts the BIOS test loader, which loads the
image as a BIOS boot loader does and enters its 32-bit entry with a boot parameter page of its own
making. The decompressor reaches long mode, copies itself, decodes and relocates the kernel proper
and enters it with the page, which still carries the loader's command line, initrd and e820
table."""

from __future__ import annotations

import hashlib

import pytest

import bios_boot
import kernel_model

MIB = 1 << 20
KERNEL_VIRTUAL_DEFAULT = 16 * MIB
LOADER_TYPE_UNDECLARED = 0xFF
LOAD_FLAG_RANDOMISED = 0x02
KERNEL_MAPPING_SPAN = 1 << 30
EXTENDED_LOAD_FLAGS_IMAGE = 0x7F
EXTENDED_LOAD_FLAG_MEM_ENCRYPT = 0x80
E820_RAM = 1


def boot(kernel_image, **kwargs) -> tuple[kernel_model.KernelRecords, dict[str, int]]:
    result = bios_boot.run_bios_boot(kernel_image, **kwargs)
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE, result.describe()
    return records, bios_boot.loader_numbers(result)


def test_seabios_boots_the_image_through_the_32_bit_entry(kernel_image):
    initrd = bytes(range(256)) * 40 + b"the initrd's tail"
    cmdline = "console=ttyS0 corvane.test=bios nokaslr"
    records, loader = boot(kernel_image, cmdline=cmdline, initrd=initrd)

    assert records.text("cmdline") == cmdline
    assert records.number("initrd_address") == loader["initrd_address"]
    assert records.number("initrd_size") == len(initrd)
    assert records.data("initrd_sha256") == hashlib.sha256(initrd).digest()
    # The loader's page came through: its loader type and the e820 table from the memory map,
    # with the RAM above 1 MiB that the kernel runs in.
    assert records.number("loader_type") == LOADER_TYPE_UNDECLARED
    assert records.number("memory_range_count") == loader["e820_count"]
    assert records.number("e820_total") == loader["e820_count"]
    ram = [tuple(int(v, 16) for v in records.values[f"e820_{i}"].split(","))
           for i in range(records.number("e820_total"))]
    assert any(start <= MIB < start + size and kind == E820_RAM for start, size, kind in ram), ram
    # Loaded at 1 MiB and not randomised: decoded at 16 MiB, for the default virtual offset, and
    # relocated.
    assert loader["load_address"] == MIB
    assert records.number("entry") == 16 * MIB
    assert records.number("virtual_offset") == KERNEL_VIRTUAL_DEFAULT
    assert records.number("relocations_consistent") == 1
    assert records.number("extended_load_flags") == EXTENDED_LOAD_FLAGS_IMAGE
    assert records.number("paging_levels") == 4
    assert records.number("load_flags") & LOAD_FLAG_RANDOMISED == 0
    # The ACPI root pointer is the one SeaBIOS published in its areas below 1 MiB.
    assert loader["rsdp"] != 0
    assert records.number("acpi_root_pointer") == loader["rsdp"]


def test_the_placement_differs_between_boots(kernel_image):
    places = set()
    for _ in range(3):
        records, _ = boot(kernel_image, cmdline="console=ttyS0")
        assert records.number("load_flags") & LOAD_FLAG_RANDOMISED
        entry, offset = records.number("entry"), records.number("virtual_offset")
        assert entry % (2 * MIB) == 0 and offset % (2 * MIB) == 0
        assert 16 * MIB <= offset < KERNEL_MAPPING_SPAN
        assert records.number("relocations_consistent") == 1
        places.add((entry, offset))
    assert len(places) > 1, places


@pytest.mark.parametrize("option, allowed", [
    ("mem=96M", lambda entry: entry + 2 * MIB <= 96 * MIB),
    # RAM ends below 512 MiB: only the 16 MiB below the reserved range and what lies above it.
    ("memmap=448M$32M", lambda entry: entry + 2 * MIB <= 32 * MIB or entry >= 480 * MIB),
], ids=["mem", "memmap"])
def test_the_placement_honours_the_memory_limits(kernel_image, option, allowed):
    for _ in range(3):
        records, _ = boot(kernel_image, cmdline=f"console=ttyS0 {option}")
        assert records.number("load_flags") & LOAD_FLAG_RANDOMISED
        assert allowed(records.number("entry")), hex(records.number("entry"))


@pytest.mark.parametrize("load, base", [
    (0x1234000, 20 * MIB),  # 208 KiB above 18 MiB: rounded up to the 2 MiB load alignment
    (0x3000000, 48 * MIB),  # already aligned
], ids=["unaligned", "aligned"])
def test_the_kernel_proper_is_decoded_at_the_aligned_load_address(kernel_image, load, base):
    records, loader = boot(kernel_image, cmdline="console=ttyS0 nokaslr", image_words=f"load={load:#x}")
    assert loader["load_address"] == load
    assert records.number("entry") == base
    assert records.number("relocations_consistent") == 1


def test_a_page_copied_whole_is_scrubbed_and_the_encryption_request_noted(kernel_image):
    # The scrub marker set and a stray ACPI root pointer: the decompressor keeps only what its
    # list names, so the stray pointer gives way to the one the BIOS published, and the header,
    # command line and table stay.
    cmdline = "mem_encrypt=off nokaslr mem_encrypt=on"
    records, loader = boot(kernel_image, cmdline=cmdline, image_words="dirty", initrd=b"x" * 100)
    assert records.number("acpi_root_pointer") == loader["rsdp"] != 0
    assert records.text("cmdline") == cmdline
    assert records.number("initrd_size") == 100
    assert records.number("memory_range_count") == loader["e820_count"]
    # The later "on" wins.
    assert records.number("extended_load_flags") == EXTENDED_LOAD_FLAGS_IMAGE | EXTENDED_LOAD_FLAG_MEM_ENCRYPT


@pytest.mark.parametrize("cpu, option, levels", [
    ("max", "", 5),  # TCG offers LA57: the 64-bit entry switches to five levels
    ("max", "no5lvl", 4),
    ("qemu64", "", 4),  # no LA57: four levels whatever the options
], ids=["la57", "la57-no5lvl", "no-la57"])
def test_the_kernel_proper_runs_the_paging_depth_asked_for(kernel_image, cpu, option, levels):
    # A page copied whole as well: the switch reads the command line of the scrubbed page.
    records, loader = boot(kernel_image, cmdline=f"console=ttyS0 {option}".rstrip(), cpu=cpu, image_words="dirty")
    assert records.number("paging_levels") == levels
    assert records.number("acpi_root_pointer") == loader["rsdp"]
    assert records.number("relocations_consistent") == 1


@pytest.mark.parametrize("cpu", ["qemu64,-lm", "qemu64,-sse2", "qemu32"], ids=["no-long-mode", "no-sse2", "32-bit"])
def test_a_processor_the_image_cannot_run_on_stops_it_silently(kernel_image, cpu):
    # No console exists yet: the 32-bit entry halts, and nothing follows the loader's last line.
    result = bios_boot.run_bios_boot(kernel_image, cmdline="console=ttyS0", cpu=cpu, timeout=5)
    assert result.outcome == "timeout", result.describe()
    assert result.lines[-1] == bios_boot.LOADER_TAG + "entering the 32-bit entry", result.describe()
    assert not result.records(kernel_model.KERNEL_RECORD_TAG)


@pytest.mark.parametrize("cpu, levels", [(None, 4), ("max", 5)], ids=["four-levels", "five-levels"])
def test_a_kernel_placed_above_4_gib_is_reached_through_the_identity_map_page_faults_extend(kernel_image, cpu,
                                                                                           levels):
    # 6 GiB: RAM up to 3 GiB and from 4 GiB on; everything between 16 MiB and 3 GiB reserved, so
    # the kernel proper goes above 4 GiB, which the 32-bit entry's map does not reach.
    records, _ = boot(kernel_image, cmdline="console=ttyS0 memmap=3056M$16M", initrd=b"high" * 1000, cpu=cpu,
                      qemu_args=["-m", "6G"])
    assert records.number("entry") >= 4 << 30
    assert records.number("relocations_consistent") == 1
    assert records.number("initrd_size") == 4000
    assert records.number("paging_levels") == levels


@pytest.mark.parametrize("words, report", [
    ("nmi", ["Spurious early NMIs ignored: 1"]),
    ("", []),
], ids=["nmi-pending", "no-nmi"])
def test_an_nmi_inside_the_decompressor_is_counted_and_reported(kernel_image, words, report):
    # The loader enters the image with an NMI held until the next iret: the first return from a
    # page fault, as the kernel proper placed above 4 GiB is written. The serial console of the
    # decompressor shows the count before the jump into the kernel proper.
    result = bios_boot.run_bios_boot(kernel_image, cmdline="earlyprintk=serial,ttyS0,115200 memmap=3056M$16M",
                                     image_words=words, qemu_args=["-m", "6G"])
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert records.number("entry") >= 4 << 30
    assert [line for line in result.lines if line.startswith("Spurious")] == report, result.describe()
    first_kernel_line = next(i for i, line in enumerate(result.lines) if line.startswith(kernel_model.KERNEL_RECORD_TAG))
    assert all(result.lines.index(line) < first_kernel_line for line in report)
