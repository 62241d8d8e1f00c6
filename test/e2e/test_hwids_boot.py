"""Hardware-ID selection on OVMF, whose machine has no devicetree of its own: QEMU's SMBIOS system
and baseboard strings give the machine's IDs, which this test computes on its own (chid.py). A
".hwids" table names a devicetree compatible and a firmware id for one of those IDs; of two
".dtbauto" blobs (made by dtc) and two ".efifw" blobs, exactly the matching one of each is chosen
and measured into PCR 11, the other never."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import chid
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1

# QEMU's -smbios keys; the blanks and leading zeros are trimmed before hashing.
SYSTEM = {"manufacturer": "Corvane Labs", "product": "Kestrel 14", "family": "Kestrel", "sku": "0042"}
BASEBOARD = {"manufacturer": "Corvane", "product": "KB-1"}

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


def dtb(tmp_path: Path, compatible: str) -> bytes:
    done = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", "-"], input=DTS.format(compatible=compatible).encode(),
                          capture_output=True, check=True)
    blob = done.stdout
    assert chid.fdt_root_compatible(blob) == compatible.encode()
    return blob


@pytest.fixture(scope="module")
def machine_chids() -> list[bytes]:
    return chid.machine_chids(chid.machine_fields(SYSTEM, BASEBOARD))


def hwids_for(chids: list[bytes]) -> bytes:
    # Listed first but less specific: CHID 11 (manufacturer, family) loses to CHID 3 for both types.
    return chid.hwids_table([
        (chid.HWIDS_ENTRY_DEVICETREE, chids[11], "Kestrel family", "corvane,board-a"),
        (chid.HWIDS_ENTRY_FIRMWARE, chids[11], "Kestrel family", "corvane-fw-a"),
        (chid.HWIDS_ENTRY_DEVICETREE, chids[3], "Kestrel 14 on KB-1", "corvane,board-b"),
        (chid.HWIDS_ENTRY_FIRMWARE, chids[3], "Kestrel 14 on KB-1", "corvane-fw-b"),
    ])


def test_the_blobs_matching_the_machine_are_chosen_and_measured(boot, launcher_efi, stub_efi, probe_efi, tmp_path,
                                                                machine_chids):
    blob_a, blob_b = dtb(tmp_path, "corvane,board-a"), dtb(tmp_path, "corvane,board-b")
    fw_a, fw_b = chid.efifw_blob("corvane-fw-a", b"payload A"), chid.efifw_blob("corvane-fw-b", b"payload B")
    uki = assemble_uki(stub_efi, tmp_path, [
        (".osrel", b"ID=corvane-test\n"),
        (".hwids", hwids_for(machine_chids)),
        (".dtbauto", blob_a), (".dtbauto", blob_b),
        (".efifw", fw_a), (".efifw", fw_b),
        (".kivar", probe_efi.read_bytes()),
    ])
    result = boot(tcg.launcher_files(launcher_efi, uki), timeout=BOOT_TIMEOUT,
                  qemu_args=smbios_args(SYSTEM, BASEBOARD))
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == [], report.errors
    assert probe.parse_report(result.lines).began, "the kernel did not start"

    image = pe.parse(uki.read_bytes())
    expected = tcg.expected_measurements(image, report.load_options, machine_chids)
    # The model, reading the same bytes, picks B of each; the log and the TPM agree with it.
    modelled = [m.data for m in expected]
    assert blob_b in modelled and fw_b in modelled and blob_a not in modelled and fw_a not in modelled

    measured = [e for e in report.events if e.pcr == tcg.PCR_KERNEL_IMAGE]
    digests = {e.digests["sha256"] for e in measured}
    sha256 = tcg.BANK_HASHES["sha256"]
    assert sha256(blob_b).digest() in digests and sha256(fw_b).digest() in digests
    assert sha256(blob_a).digest() not in digests and sha256(fw_a).digest() not in digests
    assert tcg.event_differences(report.events, expected, "sha256", [tcg.PCR_KERNEL_IMAGE]) == []
    for bank in report.log_algorithms:
        replayed = tcg.replay(report.events, bank, [tcg.PCR_KERNEL_IMAGE])
        assert replayed[tcg.PCR_KERNEL_IMAGE] == report.pcrs[bank][tcg.PCR_KERNEL_IMAGE], bank
