"""GPT disk images for the end-to-end tests, made without root or loop devices: sgdisk writes
the partition table into a plain file, each partition's FAT file system is built on its own
(harness.build_esp: mkfs.vfat and mtools) and copied in at its offset. Files on a partition are
read back with mtools at that offset, so a test can see what a boot left there."""

from __future__ import annotations

import os
import subprocess
import tempfile
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

import harness

SECTOR_SIZE = 512
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
# A partition type that is not the ESP: the generic data type of the OS.
OS_DATA_TYPE = "0FC63DAF-8483-4772-8E79-3D697D477DE4"
# Partitions start on MiB boundaries, as partitioning tools lay them out; the last MiB holds
# the backup table.
ALIGNMENT_SECTORS = (1 << 20) // SECTOR_SIZE


@dataclass(frozen=True)
class Partition:
    """One partition to make: its FAT contents ({path: bytes or host file}), size and GUIDs."""
    files: harness.EspFiles = field(default_factory=dict)
    size_mib: int = harness.ESP_SIZE_MIB
    type_guid: str = ESP_TYPE
    unique_guid: Optional[str] = None  # a fresh random one when not given
    name: str = "ESP"


@dataclass(frozen=True)
class PlacedPartition:
    number: int  # 1-based, as the table numbers it
    first_lba: int
    last_lba: int
    type_guid: str
    unique_guid: str  # upper case, as the firmware's text and the stub's variables show it


@dataclass(frozen=True)
class GptDisk:
    image: Path
    partitions: tuple[PlacedPartition, ...]

    def _mtools_image(self, number: int) -> str:
        return f"{self.image}@@{self.partitions[number - 1].first_lba * SECTOR_SIZE}"

    def read_file(self, number: int, path: str) -> Optional[bytes]:
        """A file's bytes from partition `number`, or None when it is not there."""
        with tempfile.TemporaryDirectory(prefix="gpt-read-") as scratch:
            target = Path(scratch) / "file"
            done = subprocess.run([harness.tool("mcopy"), "-n", "-i", self._mtools_image(number),
                                   "::/" + harness.esp_path(path), str(target)],
                                  env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True)
            return target.read_bytes() if done.returncode == 0 and target.is_file() else None

    def write_file(self, number: int, path: str, data: bytes) -> None:
        """Writes (or replaces) a file on partition `number`; its directory must exist."""
        with tempfile.TemporaryDirectory(prefix="gpt-write-") as scratch:
            source = Path(scratch) / "file"
            source.write_bytes(data)
            harness.run_tool([harness.tool("mcopy"), "-o", "-i", self._mtools_image(number), str(source),
                              "::/" + harness.esp_path(path)], dict(os.environ, MTOOLS_SKIP_CHECK="1"))

    def delete_file(self, number: int, path: str) -> None:
        harness.run_tool([harness.tool("mdel"), "-i", self._mtools_image(number), "::/" + harness.esp_path(path)],
                     dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def build_gpt_disk(image: Path, partitions: Sequence[Partition]) -> GptDisk:
    """Writes a disk image at `image` with a GPT holding `partitions` in order, each with a FAT
    file system of its files."""
    if not partitions:
        raise harness.HarnessError("a GPT disk needs at least one partition")
    sgdisk = harness.tool("sgdisk")
    placed: list[PlacedPartition] = []
    arguments = [sgdisk, "--clear"]
    next_lba = ALIGNMENT_SECTORS
    for number, partition in enumerate(partitions, 1):
        sectors = partition.size_mib * ((1 << 20) // SECTOR_SIZE)
        unique = (partition.unique_guid or str(uuid.uuid4())).upper()
        placed.append(PlacedPartition(number, next_lba, next_lba + sectors - 1, partition.type_guid.upper(), unique))
        arguments += [f"--new={number}:{next_lba}:{next_lba + sectors - 1}",
                      f"--typecode={number}:{partition.type_guid}", f"--partition-guid={number}:{unique}",
                      f"--change-name={number}:{partition.name}"]
        next_lba += sectors
    total_sectors = next_lba + ALIGNMENT_SECTORS
    with open(image, "wb") as disk:
        disk.truncate(total_sectors * SECTOR_SIZE)
    harness.run_tool(arguments + [str(image)])

    with tempfile.TemporaryDirectory(prefix="gpt-parts-", dir=image.parent) as scratch:
        for partition, where in zip(partitions, placed):
            fat = harness.build_esp(Path(scratch) / f"part-{where.number}.img", partition.files, partition.size_mib)
            with open(fat, "rb") as source, open(image, "r+b") as disk:
                disk.seek(where.first_lba * SECTOR_SIZE)
                while chunk := source.read(1 << 20):
                    disk.write(chunk)
    return GptDisk(image, tuple(placed))
