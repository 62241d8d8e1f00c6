"""The random seed refresh on OVMF, with the probe standing in for the kernel: the seed file on
the ESP of the stub's own GPT disk and the seed table the probe receives are new on every boot of
the same disk and variable store; without firmware entropy under Secure Boot nothing is written
and the boot goes on; a disk without a partition table gets no seed file."""

from __future__ import annotations

import hashlib

import gpt_disk
import harness
import probe
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
PROBE_DONE = "PROBE: done"
SEED_PATH = r"\loader\random-seed"
RNG_DEVICE = ("-device", "virtio-rng-pci")
SEED_SIZE = 32


def _uki(stub, probe_efi, tmp_path):
    return assemble_uki(stub, tmp_path, [(".osrel", b"ID=corvane-test\n"), (".kivar", probe_efi.read_bytes())])


def _probe_boot(boot, **kwargs) -> probe.ProbeReport:
    result = boot({}, stop_at=PROBE_DONE, timeout=BOOT_TIMEOUT, **kwargs)
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == [], report.errors
    return report


def test_seed_file_and_table_are_new_on_every_boot(boot, stub_efi, probe_efi, tmp_path):
    # A data partition first: the seed goes to the ESP, found by its type.
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({"data/readme.txt": b"not the ESP\n"}, size_mib=40, type_guid=gpt_disk.OS_DATA_TYPE,
                           name="data"),
        gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: _uki(stub_efi, probe_efi, tmp_path)}),
    ])
    variables = tmp_path / "vars.fd"
    files, tables = [], []
    for _ in range(2):
        report = _probe_boot(boot, disk=disk.image, variables=variables, qemu_args=RNG_DEVICE)
        assert [t.size for t in report.random_seed_tables] == [SEED_SIZE]
        tables.append(report.random_seed_tables[0].sha256)
        files.append(disk.read_file(2, SEED_PATH))
        assert disk.read_file(1, SEED_PATH) is None
    assert all(seed is not None and len(seed) == SEED_SIZE for seed in files)
    assert files[0] != files[1] and tables[0] != tables[1]
    # The file and the table come from one mix with different final bytes: never the same seed.
    assert not {hashlib.sha256(seed).digest() for seed in files} & set(tables)


def test_a_longer_seed_file_keeps_its_length_with_a_zeroed_tail(boot, stub_efi, probe_efi, tmp_path):
    old = bytes(range(100))
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: _uki(stub_efi, probe_efi, tmp_path), SEED_PATH: old}),
    ])
    report = _probe_boot(boot, disk=disk.image, qemu_args=RNG_DEVICE)
    assert [t.size for t in report.random_seed_tables] == [SEED_SIZE]
    seed = disk.read_file(1, SEED_PATH)
    assert len(seed) == len(old) and seed[:SEED_SIZE] != old[:SEED_SIZE]
    assert seed[SEED_SIZE:] == bytes(len(old) - SEED_SIZE)


def test_without_firmware_entropy_under_secure_boot_nothing_is_written(boot, stub_efi, probe_efi, signing_key,
                                                                      tmp_path):
    uki = signing_key.sign(_uki(stub_efi, probe_efi, tmp_path), tmp_path / "uki-signed.efi")
    old = bytes(range(64))
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: uki, SEED_PATH: old}),
    ])
    report = _probe_boot(boot, disk=disk.image, secure_boot=True)
    assert report.random_seed_tables == []
    assert probe.RANDOM_SEED_TABLE_GUID not in report.configuration_tables
    assert disk.read_file(1, SEED_PATH) == old


def test_a_disk_without_a_partition_table_gets_no_seed_file(boot, stub_efi, probe_efi, tmp_path):
    image = harness.build_esp(tmp_path / "whole-disk.img",
                              {harness.REMOVABLE_MEDIA_PATH: _uki(stub_efi, probe_efi, tmp_path)})
    report = _probe_boot(boot, disk=image, qemu_args=RNG_DEVICE)
    assert report.random_seed_tables == []
    # The FAT file system starts at the first byte: read it as one partition from LBA 0.
    whole = gpt_disk.GptDisk(image, (gpt_disk.PlacedPartition(1, 0, 0, "", ""),))
    assert whole.read_file(1, SEED_PATH) is None
    assert whole.read_file(1, harness.REMOVABLE_MEDIA_PATH) is not None
