"""The test kernel image started by OVMF itself as the removable-media program \\EFI\\BOOT\\BOOTX64.EFI
(Secure Boot off, a software TPM, no RNG device): the kernel proper is entered where its EFI side
placed it, relocated for the virtual offset it chose, with the boot parameter page filled as the
PE road fills a fresh page, and an e820 table that is the final EFI memory map converted by the
same rules in Python. The table also agrees with the memory map a test program reads from the
same machine in a boot of its own."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import harness
import kernel_model

BOOT_TIMEOUT = 120
KERNEL_IMAGE = "test-kernel.img"
MEMORY_MAP_PROGRAM = "test-memory-map.efi"
IMAGE_CHECKER = Path("tools") / "kernel-image-check"
MEMORY_MAP_TAG = "MEMMAP: "
PROGRAM_EXIT_VALUE = 0x10

MIB = 1 << 20
PAGE = 4096
KERNEL_LINK_ADDRESS = 16 * MIB
KERNEL_VIRTUAL_BASE = 0xFFFFFFFF80000000
KERNEL_ALIGNMENT = 2 * MIB
KERNEL_MAPPING_SIZE = 1024 * MIB  # the kernel's virtual mapping area
EFI_LOADER_SIGNATURE_64 = 0x34364C45  # "EL64"
LOADER_TYPE_EFI_ENTRY = 0x21
LOAD_FLAG_RANDOMISED = 0x02
SECURE_BOOT_DISABLED = 2
CR4_PAE = 1 << 5
CR4_LA57 = 1 << 12
E820_PAGE_ENTRIES = 128
EXTRA_DATA_MEMORY_RANGES = 1

EFI_LOADER_CODE = 1
EFI_ACPI_RECLAIM = 9

# The e820 type of each EFI memory type (0 to 15; higher types give no entry), and the RAM-like
# types that specific-purpose memory turns into soft-reserved.
E820_OF_EFI = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7, 15: 1}
SOFT_RESERVABLE = {1, 2, 3, 4, 7}
EFI_MEMORY_SP = 0x40000
E820_RAM = 1
E820_ACPI = 3
E820_SOFT_RESERVED = 0xEFFFFFFF


def e820_from_efi(descriptors, soft_reserve: bool = True) -> list[tuple[int, int, int]]:
    """The e820 table of a list of (type, start, pages, attributes): map order, adjacent ranges of
    one type merged, types above 15 left out."""
    table: list[list[int]] = []
    for kind, start, pages, attributes in descriptors:
        if kind not in E820_OF_EFI:
            continue
        e820 = E820_OF_EFI[kind]
        if kind in SOFT_RESERVABLE and soft_reserve and attributes & EFI_MEMORY_SP:
            e820 = E820_SOFT_RESERVED
        size = pages * PAGE
        if table and table[-1][2] == e820 and table[-1][0] + table[-1][1] == start:
            table[-1][1] += size
        else:
            table.append([start, size, e820])
    return [tuple(entry) for entry in table]


def test_the_python_conversion_merges_as_the_kernel_image_does():
    # The same rules as the unit tests of the C++ conversion, so the comparisons below compare
    # like with like.
    map_ = [(7, 0x0, 0x10, 8), (7, 0x10000, 0x10, 8), (4, 0x20000, 0x10, 8), (6, 0x30000, 1, 8),
            (7, 0x31000, 1, EFI_MEMORY_SP | 8), (10, 0x32000, 1, EFI_MEMORY_SP), (16, 0x33000, 1, 0),
            (7, 0x34000, 1, 8)]
    assert e820_from_efi(map_) == [(0x0, 0x30000, 1), (0x30000, 0x1000, 2), (0x31000, 0x1000, E820_SOFT_RESERVED),
                                   (0x32000, 0x1000, 4), (0x34000, 0x1000, 1)]
    assert e820_from_efi(map_, soft_reserve=False)[2] == (0x31000, 0x1000, 1)


def _built(name: str) -> Path:
    path = harness.build_dir() / name
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


def _values(text: str) -> list[int]:
    return [int(item, 16) for item in text.split(",")]


class KernelBoot:
    """One boot of the test kernel image and what its kernel proper reported."""

    def __init__(self, result: harness.BootResult):
        self.result = result
        self.records = kernel_model.KernelRecords(result.lines)

    def listed(self, prefix: str, count: int) -> list[list[int]]:
        return [_values(self.records.values[f"{prefix}{i}"]) for i in range(count)]

    def e820(self) -> list[tuple[int, int, int]]:
        return [tuple(entry) for entry in self.listed("e820_", self.records.number("e820_total"))]

    def efi_memory_map(self) -> list[tuple[int, int, int, int]]:
        count = self.records.number("efi_memmap_size") // self.records.number("efi_memmap_descriptor_size")
        return [tuple(d) for d in self.listed("efi_memmap_", count)]


@pytest.fixture(scope="module")
def kernel_boot() -> KernelBoot:
    image = _built(KERNEL_IMAGE)
    # The firmware starts the image by its PE entry: the checker must find every entry there.
    done = subprocess.run([str(_built(str(IMAGE_CHECKER))), "--require-entries", str(image)],
                          capture_output=True, text=True)
    assert done.returncode == 0, f"{image}: {done.stdout.strip()} {done.stderr.strip()}"
    boot = KernelBoot(harness.boot_image(image, timeout=BOOT_TIMEOUT))
    assert boot.result.outcome == "exited", boot.result.describe()
    assert boot.records.done, boot.result.describe()
    assert boot.result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE, boot.result.describe()
    return boot


@pytest.fixture(scope="module")
def program_memory_map() -> list[tuple[int, int, int, int]]:
    result = harness.boot_image(_built(MEMORY_MAP_PROGRAM), timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited" and result.debug_exit_code == PROGRAM_EXIT_VALUE, result.describe()
    records = result.records(MEMORY_MAP_TAG)
    assert records and records[-1] == "done", result.describe()
    descriptors = [tuple(_values(r[len("descriptor="):])) for r in records if r.startswith("descriptor=")]
    assert descriptors, result.describe()
    return descriptors


def test_the_kernel_proper_runs_where_it_was_placed_and_relocated(kernel_boot):
    r = kernel_boot.records
    entry = r.number("entry")
    # Without an RNG the seed is the random value over the page and the processor's own sources:
    # a 2 MiB slot at or above 16 MiB and a 2 MiB-aligned virtual offset inside the kernel's 1 GiB
    # mapping. The randomisation flag says it was tried.
    assert entry % KERNEL_ALIGNMENT == 0 and entry >= KERNEL_LINK_ADDRESS
    assert r.number("load_flags") & LOAD_FLAG_RANDOMISED
    virtual_offset = r.number("virtual_offset")
    assert virtual_offset % KERNEL_ALIGNMENT == 0 and KERNEL_LINK_ADDRESS <= virtual_offset < KERNEL_MAPPING_SIZE
    assert r.number("relocations_consistent") == 1
    assert r.number("reloc64") == KERNEL_VIRTUAL_BASE + virtual_offset + r.number("marker_offset")
    # The region lies in loader code of the final map.
    final_map = kernel_boot.efi_memory_map()
    holder = [d for d in final_map if d[1] <= entry < d[1] + d[2] * PAGE]
    assert len(holder) == 1 and holder[0][0] == EFI_LOADER_CODE, holder


def test_the_boot_parameter_page_is_the_pe_roads_fresh_page(kernel_boot):
    r = kernel_boot.records
    assert r.number("boot_params") % PAGE == 0
    # Only the handful of fields the PE road sets: the image's header is not copied in.
    assert r.number("loader_type") == LOADER_TYPE_EFI_ENTRY
    assert r.number("header_magic") == 0 and r.number("protocol_version") == 0
    assert r.number("efi_loader_signature") == EFI_LOADER_SIGNATURE_64
    assert r.number("secure_boot_state") == SECURE_BOOT_DISABLED
    # The removable-media boot passes no load options: an empty line, but a line.
    assert r.number("cmdline_address") != 0 and r.text("cmdline") == ""
    assert r.number("initrd_address") == 0 and r.number("initrd_size") == 0
    # The EFI road does not look for the ACPI root pointer: the kernel proper finds it itself.
    assert r.number("acpi_root_pointer") == 0
    # Entered with the firmware's paging: long mode, four levels on a processor without LA57.
    cr4 = r.number("cr4")
    assert cr4 & CR4_PAE and not cr4 & CR4_LA57
    assert r.number("paging_levels") == 4
    # The kernel image copied the TPM's log for the kernel proper.
    assert r.number("tpm_log_format") == kernel_model.LOG_FORMAT_TCG_2
    events = kernel_model.parse_crypto_agile_log(r.data("tpm_log"))
    assert len(r.data("tpm_log")) == r.number("tpm_log_size") and len(events) > 1


def test_the_e820_table_is_the_final_memory_map_converted(kernel_boot):
    r = kernel_boot.records
    e820 = kernel_boot.e820()
    final_map = kernel_boot.efi_memory_map()
    assert r.number("efi_memmap_descriptor_size") >= 40
    assert e820 == e820_from_efi(final_map)
    assert r.number("memory_range_count") == min(len(e820), E820_PAGE_ENTRIES)
    assert r.number("memory_range_count") == len(e820), "an OVMF map merges into fewer than 128 entries"
    assert not any(r.values[k].startswith(f"{EXTRA_DATA_MEMORY_RANGES:#018x},") for k in r.values
                   if k.startswith("extra_data_")), "a memory-range node without need"
    # The final map itself is the kernel proper's now, in ACPI-reclaim memory.
    address = r.number("efi_memmap_address")
    holder = [d for d in final_map if d[1] <= address < d[1] + d[2] * PAGE]
    assert len(holder) == 1 and holder[0][0] == EFI_ACPI_RECLAIM, holder
    for (start, size, _), (next_start, _, _) in zip(e820, e820[1:]):
        assert start + size <= next_start, "e820 entries overlap or are out of order"


def _ranges(table, types) -> list[tuple[int, int]]:
    """The address ranges the entries of these types cover, adjacent ones joined."""
    joined: list[list[int]] = []
    for start, size, kind in sorted(table):
        if kind not in types:
            continue
        if joined and joined[-1][1] == start:
            joined[-1][1] = start + size
        else:
            joined.append([start, start + size])
    return [tuple(r) for r in joined]


def test_the_e820_table_agrees_with_the_map_a_test_program_reads(kernel_boot, program_memory_map):
    kernel = kernel_boot.e820()
    program = e820_from_efi(program_memory_map)
    # Firmware regions the two boots do not touch are the same entries.
    firm = [entry for entry in program if entry[2] not in (E820_RAM, E820_ACPI)]
    assert [entry for entry in kernel if entry[2] not in (E820_RAM, E820_ACPI)] == firm
    # Usable RAM covers the same memory; what the kernel image keeps for the kernel proper in
    # ACPI-reclaim memory (its final map) comes out of it.
    assert _ranges(kernel, {E820_RAM, E820_ACPI}) == _ranges(program, {E820_RAM, E820_ACPI})
    kernel_acpi = _ranges(kernel, {E820_ACPI})
    for start, end in _ranges(program, {E820_ACPI}):
        assert any(s <= start and end <= e for s, e in kernel_acpi), f"ACPI memory {start:#x}-{end:#x} is missing"
