"""Hardware-ID selection on OVMF, whose machine has no devicetree of its own: QEMU's SMBIOS system
and baseboard strings give the machine's IDs, which this test computes on its own (chid.py). A
".hwids" table names a devicetree compatible and a firmware id for some of those IDs; of two
".dtbauto" blobs (made by dtc) and two ".efifw" blobs, exactly the matching one of each is chosen
and measured into PCR 11, the other never, and the chosen devicetree is the one the kernel (the
probe) finds. On a machine the table does not name, neither is chosen. Before a firmware with a
devicetree of its own (the launcher plays one), that devicetree's compatible chooses the
".dtbauto" instead of the table."""

from __future__ import annotations

import subprocess

import pytest

import chid
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120

# QEMU's -smbios keys; the blanks and leading zeros are trimmed before hashing.
SYSTEM = {"manufacturer": "Corvane Labs", "product": "Kestrel 14", "family": "Kestrel", "sku": "0042"}
BASEBOARD = {"manufacturer": "Corvane", "product": "KB-1"}
# The table is written for SYSTEM on BASEBOARD; this machine shares no ID it lists.
OTHER_SYSTEM = {"manufacturer": "Elsewhere Inc", "product": "Kestrel 14", "family": "Kestrel", "sku": "42"}

DTS = """/dts-v1/;
/ {{
    compatible = "{compatible}", "corvane,generic";
    model = "{compatible}";
    #address-cells = <1>;
    #size-cells = <1>;
    memory@0 {{ device_type = "memory"; reg = <0x0 0x1000>; }};
}};
"""


def smbios_args(system: dict, baseboard: dict) -> list[str]:
    args = []
    for kind, strings in (("1", system), ("2", baseboard)):
        for value in strings.values():
            assert "," not in value, "a comma would end the QEMU value"
        args += ["-smbios", f"type={kind}," + ",".join(f"{key}={value}" for key, value in strings.items())]
    return args


def dtb(compatible: str) -> bytes:
    done = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", "-"], input=DTS.format(compatible=compatible).encode(),
                          capture_output=True, check=True)
    blob = done.stdout
    assert chid.fdt_root_compatible(blob) == compatible.encode()
    return blob


def hwids_for(chids: list[bytes]) -> bytes:
    # Listed first but less specific: CHID 11 (manufacturer, family) loses to CHID 3 for both types.
    return chid.hwids_table([
        (chid.HWIDS_ENTRY_DEVICETREE, chids[11], "Kestrel family", "corvane,board-a"),
        (chid.HWIDS_ENTRY_FIRMWARE, chids[11], "Kestrel family", "corvane-fw-a"),
        (chid.HWIDS_ENTRY_DEVICETREE, chids[3], "Kestrel 14 on KB-1", "corvane,board-b"),
        (chid.HWIDS_ENTRY_FIRMWARE, chids[3], "Kestrel 14 on KB-1", "corvane-fw-b"),
    ])


# (machine, firmware devicetree's compatible or None, the ".dtbauto" chosen, the ".efifw" chosen)
ROWS = {
    "named-machine": (SYSTEM, None, "b", "b"),
    "other-machine": (OTHER_SYSTEM, None, None, None),
    "firmware-devicetree-decides": (SYSTEM, "corvane,board-a", "a", "b"),
}


@pytest.mark.parametrize("system,firmware_compatible,chosen_dtb,chosen_fw", ROWS.values(), ids=ROWS.keys())
def test_the_blobs_matching_the_machine_are_chosen_and_measured(boot, launcher_efi, stub_efi, probe_efi, tmp_path,
                                                                system, firmware_compatible, chosen_dtb, chosen_fw):
    table_ids = chid.machine_chids(chid.machine_fields(SYSTEM, BASEBOARD))
    machine_ids = chid.machine_chids(chid.machine_fields(system, BASEBOARD))
    blobs = {".dtbauto": {"a": dtb("corvane,board-a"), "b": dtb("corvane,board-b")},
             ".efifw": {"a": chid.efifw_blob("corvane-fw-a", b"payload A"),
                        "b": chid.efifw_blob("corvane-fw-b", b"payload B")}}
    chosen = {".dtbauto": chosen_dtb, ".efifw": chosen_fw}
    firmware_devicetree = dtb(firmware_compatible) if firmware_compatible else None
    uki = assemble_uki(stub_efi, tmp_path, [
        (".osrel", b"ID=corvane-test\n"),
        (".hwids", hwids_for(table_ids)),
        (".dtbauto", blobs[".dtbauto"]["a"]), (".dtbauto", blobs[".dtbauto"]["b"]),
        (".efifw", blobs[".efifw"]["a"]), (".efifw", blobs[".efifw"]["b"]),
        (".kivar", probe_efi.read_bytes()),
    ])
    result = boot(tcg.launcher_files(launcher_efi, uki, devicetree=firmware_devicetree), timeout=BOOT_TIMEOUT,
                  qemu_args=smbios_args(system, BASEBOARD))
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == [], report.errors
    kernel = probe.parse_report(result.lines)
    assert kernel.began and kernel.done and kernel.errors == [], kernel.errors

    # The model, reading the same bytes, picks the named blob of each or none; the log and the
    # TPM agree with it.
    image = pe.parse(uki.read_bytes())
    expected = tcg.expected_measurements(image, report.load_options, machine_ids, firmware_devicetree)
    modelled = [m.data for m in expected]
    sha256 = tcg.BANK_HASHES["sha256"]
    logged = {e.digests["sha256"] for e in report.events if e.pcr == tcg.PCR_KERNEL_IMAGE}
    for section, choices in blobs.items():
        for name, blob in choices.items():
            assert (blob in modelled) == (name == chosen[section]), f"{section} {name} in the model"
            assert (sha256(blob).digest() in logged) == (name == chosen[section]), f"{section} {name} in the log"
    assert tcg.event_differences(report.events, expected, "sha256", [tcg.PCR_KERNEL_IMAGE]) == []
    for bank in report.log_algorithms:
        replayed = tcg.replay(report.events, bank, [tcg.PCR_KERNEL_IMAGE])
        assert replayed[tcg.PCR_KERNEL_IMAGE] == report.pcrs[bank][tcg.PCR_KERNEL_IMAGE], bank

    # The kernel is handed the chosen devicetree (no fixup protocol: unchanged), else the
    # firmware's own or none.
    assert kernel.devicetree_reported
    if chosen_dtb is not None:
        assert kernel.devicetree is not None and kernel.devicetree.data == blobs[".dtbauto"][chosen_dtb]
        assert kernel.devicetree.memory_type == probe.EFI_ACPI_RECLAIM_MEMORY
    elif firmware_devicetree is not None:
        assert kernel.devicetree is not None and kernel.devicetree.data == firmware_devicetree
    else:
        assert kernel.devicetree is None
