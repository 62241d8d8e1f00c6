"""GPT disks made by gpt_disk: a table that sgdisk finds sound, with the partitions laid out as
asked and files that read back and delete; and the UKI booted from one, where the firmware finds
the ESP as the second partition (after a data partition), starts the UKI from it (its measured
device path names that partition), and the test kernel proper reports to its end, with the disk
and the variable store kept for a next boot."""

from __future__ import annotations

import struct
import subprocess
import uuid

import gpt_disk
import harness
import kernel_model
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
ESP_GUID = "5C1E0DD2-7A0B-4C63-9A5E-0123456789AB"


def test_gpt_disk_has_a_sound_table_and_files_that_read_back(tmp_path):
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({r"\loader\random-seed": b"s" * 32, "other.txt": b"x"}, size_mib=33, unique_guid=ESP_GUID),
        gpt_disk.Partition(size_mib=34, type_guid=gpt_disk.OS_DATA_TYPE, name="data"),
    ])
    sgdisk = harness.tool("sgdisk")
    verified = subprocess.run([sgdisk, "--verify", str(disk.image)], capture_output=True, text=True)
    assert verified.returncode == 0 and "No problems found" in verified.stdout, verified.stdout
    for placed in disk.partitions:
        info = subprocess.run([sgdisk, f"--info={placed.number}", str(disk.image)], capture_output=True,
                              text=True).stdout
        assert f"Partition GUID code: {placed.type_guid}" in info
        assert f"Partition unique GUID: {placed.unique_guid}" in info
        assert f"First sector: {placed.first_lba} " in info and f"Last sector: {placed.last_lba} " in info
    assert disk.partitions[0].unique_guid == ESP_GUID and disk.partitions[0].first_lba == 2048
    assert disk.read_file(1, r"\LOADER\RANDOM-SEED") == b"s" * 32
    disk.delete_file(1, r"\loader\random-seed")
    assert disk.read_file(1, r"\loader\random-seed") is None
    assert disk.read_file(1, "other.txt") == b"x"
    assert disk.read_file(2, "other.txt") is None


def test_uki_boots_from_the_esp_partition_of_a_gpt_disk(boot, stub_efi, kernel_image, tmp_path):
    uki = assemble_uki(stub_efi, tmp_path, [(".osrel", b"ID=corvane-test\n"), (".cmdline", b"gpt.marker=1"),
                                         (".kivar", kernel_image.read_bytes())])
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({"data/readme.txt": b"not the ESP\n"}, size_mib=40, type_guid=gpt_disk.OS_DATA_TYPE,
                           name="data"),
        gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: uki}, unique_guid=ESP_GUID),
    ])
    esp = disk.partitions[1]
    assert (esp.number, esp.type_guid, esp.unique_guid) == (2, gpt_disk.ESP_TYPE, ESP_GUID)
    assert esp.first_lba == disk.partitions[0].last_lba + 1

    variables = tmp_path / "vars.fd"
    result = boot({}, disk=disk.image, variables=variables, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done and result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE
    # The firmware measured the image it started with its device path: through the hard-drive
    # node of partition 2, with the range and unique GUID of the table.
    node = (bytes([4, 1, 42, 0]) + struct.pack("<IQQ", 2, esp.first_lba, esp.last_lba - esp.first_lba + 1)
            + uuid.UUID(ESP_GUID).bytes_le + bytes([2, 2]))
    assert node in records.data("tpm_log")
    assert "gpt.marker=1" in records.text("cmdline")
    # Both the disk and the variable store stay for a next boot: the store was made from the
    # firmware's template and written to in place.
    template = harness.firmware(secure_boot=False).vars_template.read_bytes()
    assert variables.is_file() and len(variables.read_bytes()) == len(template)
    assert variables.read_bytes() != template
    assert disk.read_file(2, harness.REMOVABLE_MEDIA_PATH) == uki.read_bytes()
