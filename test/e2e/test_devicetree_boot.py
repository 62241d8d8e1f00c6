"""The stub's devicetree on OVMF, with blobs made by dtc: the image's ".dtb" reaches the kernel (the
probe) as the devicetree table, byte for byte, in EfiACPIReclaimMemory, and PCR 11 holds the
section as a replay of the image's bytes says. Before a firmware that has a devicetree and a
fixup protocol (the launcher plays one), the fixup moves the blob once into the room it asks for,
and after the kernel returns every configuration table is what it was before the stub ran."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

import cmdline_model
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
BANKS_CHECKED = ("sha256", "sha1")
MEASURED_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]
DEVICETREE_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
EFI_BUFFER_TOO_SMALL = tcg.EFI_ERROR_BIT | 5
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1
FIXUP_FLAGS = 3  # apply fixups, reserve memory
PAGE = 0x1000


def _dtb(directory: Path, name: str, compatible: str) -> bytes:
    """A blob that dtc compiles from a small source whose root carries `compatible`."""
    dtc = shutil.which("dtc")
    if not dtc:
        pytest.fail("dtc not found: run scripts/setup.sh (Debian: device-tree-compiler)")
    source = directory / f"{name}.dts"
    source.write_text("/dts-v1/;\n/ {\n"
                      f'\tmodel = "{name}";\n\tcompatible = "{compatible}", "acme,soc";\n'
                      "\t#address-cells = <2>;\n\t#size-cells = <2>;\n"
                      "\tmemory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0 0x10000000>; };\n"
                      "};\n")
    output = directory / f"{name}.dtb"
    done = subprocess.run([dtc, "-I", "dts", "-O", "dtb", "-o", str(output), str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return output.read_bytes()


def _uki(stub_efi: Path, probe_efi: Path, directory: Path, blob: bytes) -> Path:
    return assemble_uki(stub_efi, directory, [(".osrel", b"ID=corvane-test\n"), (".cmdline", b"console=ttyS0"),
                                              (".dtb", blob), (".kivar", probe_efi.read_bytes())])


def _boot(boot, files):
    result = boot(files, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == [], report.errors
    assert report.devicetree_reported
    # The probe returned success, which the stub hands back as a kernel that did not boot.
    assert launcher.start_status == EFI_LOAD_ERROR
    return launcher, report


def _devicetree_tables(tables) -> list[int]:
    return [address for guid, address in tables if guid == DEVICETREE_TABLE_GUID]


def test_embedded_devicetree_reaches_the_kernel_and_is_measured(boot, stub_efi, launcher_efi, probe_efi, tmp_path):
    blob = _dtb(tmp_path, "board-a", "acme,board-a")
    uki = _uki(stub_efi, probe_efi, tmp_path, blob)
    launcher, report = _boot(boot, tcg.launcher_files(launcher_efi, uki))

    # No fixup protocol: the copy is the blob unchanged, in pages of its own.
    table = report.devicetree
    assert table is not None and table.data == blob
    assert table.memory_type == probe.EFI_ACPI_RECLAIM_MEMORY
    assert table.address % PAGE == 0
    assert launcher.dt_fixup_calls == []

    # PCR 11: the section among the others, each name then contents, replayed from the image.
    image = pe.parse(uki.read_bytes())
    (section,) = image.find(".dtb")
    assert image.memory(section) == blob
    expected, _ = cmdline_model.uki_boot(image, None, secure_boot=False)
    assert tcg.ipl_event(tcg.PCR_KERNEL_IMAGE, blob, ".dtb") in expected
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(launcher.events, expected, bank, [tcg.PCR_KERNEL_IMAGE]) == []
        replayed = tcg.replay_measurements(expected, bank, [tcg.PCR_KERNEL_IMAGE])
        assert launcher.pcrs[bank][tcg.PCR_KERNEL_IMAGE] == replayed[tcg.PCR_KERNEL_IMAGE], bank

    # The firmware had no devicetree: after the return it has none again.
    assert _devicetree_tables(launcher.tables_before) == []
    assert launcher.tables_after == launcher.tables_before


def test_fixup_moves_the_blob_and_the_earlier_table_is_back_after_the_kernel(boot, stub_efi, launcher_efi,
                                                                            probe_efi, tmp_path):
    firmware_blob = _dtb(tmp_path, "firmware", "acme,firmware")
    blob = _dtb(tmp_path, "board-a", "acme,board-a")
    assert len(blob) < PAGE
    room = 5 * PAGE - 100  # five pages, which the stub must round up to
    uki = _uki(stub_efi, probe_efi, tmp_path, blob)
    files = tcg.launcher_files(launcher_efi, uki, devicetree=firmware_blob, dt_fixup_room=room)
    launcher, report = _boot(boot, files)

    (earlier,) = _devicetree_tables(launcher.tables_before)
    # The first call offers the one page of the copy; the answer moves it to five new pages, and
    # the second call fixes it up there.
    calls = launcher.dt_fixup_calls
    assert [(c.buffer_size, c.flags, c.status) for c in calls] == \
        [(PAGE, FIXUP_FLAGS, EFI_BUFFER_TOO_SMALL), (5 * PAGE, FIXUP_FLAGS, 0)]
    assert calls[0].fdt != calls[1].fdt and calls[0].fdt % PAGE == 0 and calls[1].fdt % PAGE == 0
    assert earlier not in (calls[0].fdt, calls[1].fdt)

    # The kernel finds the moved copy of the image's blob, not the firmware's.
    assert report.devicetree == probe.Devicetree(calls[1].fdt, probe.EFI_ACPI_RECLAIM_MEMORY, blob)

    # After a kernel that returns, the configuration table is exactly what it was before.
    assert launcher.tables_after == launcher.tables_before
