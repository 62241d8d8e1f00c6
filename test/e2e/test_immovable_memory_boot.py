"""The randomised placement on a machine with NUMA memory nodes and hot-pluggable memory, booted
without EFI: SeaBIOS publishes an affinity table that names both nodes' RAM as fixed and the
memory-device area from 4 GiB as hot-pluggable; a 1 GiB memory device sits there, and the BIOS
test loader lists it in the e820 table as RAM. The decompressor places the kernel proper only in
the fixed memory."""

from __future__ import annotations

import pytest

import bios_boot
import kernel_model

MIB = 1 << 20
GIB = 1 << 30
DEVICE_START = 4 * GIB
DEVICE_SIZE = GIB
NODE_MEMORY = 512 * MIB
DEFAULT_ENTRY = 16 * MIB
NO_SLOT = "Physical KASLR disabled: no suitable memory region!"
# Two nodes of 256 MiB, room for two memory devices up to 4 GiB in all, and one device plugged
# into node 1 at boot.
MACHINE = [
    "-m", "512M,slots=2,maxmem=4G",
    "-object", "memory-backend-ram,id=node0,size=256M", "-numa", "node,nodeid=0,memdev=node0",
    "-object", "memory-backend-ram,id=node1,size=256M", "-numa", "node,nodeid=1,memdev=node1",
    "-object", "memory-backend-ram,id=device0,size=1G", "-device", "pc-dimm,id=dimm0,memdev=device0,node=1",
]
# Every slot of the nodes' RAM above the kernel's default address kept out.
NODE_RAM_KEPT_OUT = f"memmap={NODE_MEMORY - DEFAULT_ENTRY:#x}${DEFAULT_ENTRY:#x}"


def boot(kernel_image, cmdline):
    result = bios_boot.run_bios_boot(kernel_image, cmdline=cmdline, qemu_args=MACHINE,
                                     image_words=f"ram={DEVICE_START:#x}+{DEVICE_SIZE:#x}")
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, result.describe()
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE, result.describe()
    ram = [tuple(int(v, 16) for v in records.values[f"e820_{i}"].split(","))
           for i in range(records.number("e820_total"))]
    assert (DEVICE_START, DEVICE_SIZE, 1) in ram
    return result, records


def test_the_placement_stays_in_the_nodes_memory(kernel_image):
    _, records = boot(kernel_image, "console=ttyS0")
    entry = records.number("entry")
    assert DEFAULT_ENTRY <= entry < NODE_MEMORY, hex(entry)
    assert records.number("relocations_consistent") == 1


@pytest.mark.parametrize("option, in_device", [
    # Only the hot-pluggable memory is left: no slot, the kernel proper stays where it was.
    ("", False),
    # Without ACPI the whole e820 RAM counts, and the device is all there is.
    (" acpi=off", True),
], ids=["affinity-table", "acpi-off"])
def test_hot_pluggable_memory_is_never_chosen(kernel_image, option, in_device):
    # The decompressor's console shows whether it found a slot.
    result, records = boot(kernel_image, f"earlyprintk=serial,ttyS0,115200 {NODE_RAM_KEPT_OUT}{option}")
    entry = records.number("entry")
    if in_device:
        assert DEVICE_START <= entry < DEVICE_START + DEVICE_SIZE, hex(entry)
        assert NO_SLOT not in result.lines, result.describe()
    else:
        assert entry == DEFAULT_ENTRY, hex(entry)
        assert NO_SLOT in result.lines, result.describe()
    assert records.number("relocations_consistent") == 1
