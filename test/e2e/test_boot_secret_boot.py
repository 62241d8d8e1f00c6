"""The boot secret on one machine booted several times (the same GPT disk and variable store): an
earlier stage (the launcher) offers a new random-seed table on every boot, and the kernel (the
probe) finds ".extra/boot-secret" in its initrd. The first boot creates "LoaderBootSecret" with
non-volatile, boot-only attributes and the mixin file; later boots give the same secret whatever
the seed; a deleted mixin is made again from that boot's seed and changes the secret. With the
image on another partition than the ESP, the mixin goes to the image's partition; with no earlier
stage, the stub's own refresh writes the seed to the ESP and the secret is made from its table. The expected
values come from a model of the derivation written here, from the layouts alone; the probe shows
the variable and the member only by their SHA-256, and nothing of them reaches the console."""

from __future__ import annotations

import hashlib
import struct
from pathlib import Path

import gpt_disk
import harness
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
MIXIN = r"\loader\boot-secret-mixin"
LOADER_PLACEHOLDER = r"\loader\keep"  # the directory the mixin goes to: the stub does not make it
SECRET_MEMBER = ".extra/boot-secret"
IMAGE_ID = b"secret-test"
# Non-volatile and boot-service access, and nothing else.
BOOT_ONLY = 0x3
MAKE_SECRET_LABEL = b"corvane boot secret: made from the seed table"
EVOLVE_LABEL = b"corvane boot secret: seed table evolved."
DERIVE_LABEL = b"corvane boot secret: derived secret"


def table(seed: bytes) -> bytes:
    return struct.pack("<I", len(seed)) + seed


def made_from(seed: bytes) -> tuple[bytes, bytes]:
    """A secret made from a seed table, and the seed that table holds afterwards."""
    secret = hashlib.sha256(MAKE_SECRET_LABEL + table(seed)).digest()
    evolved = hashlib.sha256(EVOLVE_LABEL + table(seed)).digest() + seed[32:]
    return secret, evolved


def derived(variable: bytes, mixin: bytes, image_id: bytes) -> bytes:
    return hashlib.sha256(DERIVE_LABEL + variable + mixin + struct.pack("<Q", len(image_id)) + image_id).digest()


def seed_for(boot_number: int) -> bytes:
    return bytes((boot_number * 53 + i * 7) & 0xFF for i in range(32))


class Machine:
    """One machine: its disk and variable store stay from boot to boot. The launcher, its
    configuration and the UKI sit on partition `image_partition`."""

    def __init__(self, boot, directory: Path, disk: gpt_disk.GptDisk, image_partition: int):
        self.boot, self.disk, self.image_partition = boot, disk, image_partition
        self.variables = directory / "vars.fd"
        self.consoles: list[str] = []

    def boot_with_seed(self, number: int) -> probe.ProbeReport:
        self.disk.write_file(self.image_partition, tcg.CONFIG_PATH, tcg.launcher_config(seed=seed_for(number)))
        result = self.boot({}, disk=self.disk.image, variables=self.variables, timeout=BOOT_TIMEOUT)
        self.consoles.append(result.text.lower())
        assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
        launcher = tcg.parse_report(result.lines)
        assert launcher.done and launcher.errors == [] and launcher.seed_table == 32
        report = probe.parse_report(result.lines)
        assert report.began and report.done and report.errors == []
        return report

    def shown(self, value: bytes) -> bool:
        return any(value.hex() in console for console in self.consoles)


def secret_member(report: probe.ProbeReport) -> probe.CpioMember:
    members = [m for m in report.cpio_members if m.name == SECRET_MEMBER]
    assert len(members) == 1, report.cpio_members
    assert (members[0].mode, members[0].size) == (0o100400, 32)
    return members[0]


def _uki(stub_efi: Path, probe_efi: Path, directory: Path) -> Path:
    return assemble_uki(stub_efi, directory, [(".osrel", b"ID=corvane-test\nIMAGE_ID=" + IMAGE_ID + b"\n"),
                                              (".cmdline", probe.probe_options("quiet").encode()),
                                              (".kivar", probe_efi.read_bytes())])


def test_model_labels_have_their_lengths():
    assert (len(MAKE_SECRET_LABEL), len(EVOLVE_LABEL), len(DERIVE_LABEL)) == (45, 40, 35)


def test_boot_secret_is_stable_across_boots_and_follows_the_mixin(boot, stub_efi, launcher_efi, probe_efi,
                                                                 tmp_path):
    files = tcg.launcher_files(launcher_efi, _uki(stub_efi, probe_efi, tmp_path))
    files[LOADER_PLACEHOLDER] = b""
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [gpt_disk.Partition(files)])
    machine = Machine(boot, tmp_path, disk, 1)

    # First boot: the variable from the seed as offered, the mixin from the seed evolved once.
    first = machine.boot_with_seed(1)
    variable, evolved_once = made_from(seed_for(1))
    mixin, _ = made_from(evolved_once)
    assert first.variables["LoaderBootSecret"] == probe.Variable(BOOT_ONLY, hashlib.sha256(variable).digest())
    assert disk.read_file(1, MIXIN) == mixin
    secret = derived(variable, mixin, IMAGE_ID)
    assert secret_member(first).sha256 == hashlib.sha256(secret).digest()

    # Another seed, the same secret; nothing rewritten.
    second = machine.boot_with_seed(2)
    assert second.variables["LoaderBootSecret"] == first.variables["LoaderBootSecret"]
    assert disk.read_file(1, MIXIN) == mixin
    assert secret_member(second).sha256 == secret_member(first).sha256

    # Without the mixin file a new one comes from this boot's seed as offered (the variable
    # exists, so nothing evolved the table first), and the secret changes.
    disk.delete_file(1, MIXIN)
    third = machine.boot_with_seed(3)
    new_mixin, _ = made_from(seed_for(3))
    assert disk.read_file(1, MIXIN) == new_mixin
    assert third.variables["LoaderBootSecret"] == first.variables["LoaderBootSecret"]
    assert secret_member(third).sha256 == hashlib.sha256(derived(variable, new_mixin, IMAGE_ID)).digest()
    assert secret_member(third).sha256 != secret_member(first).sha256

    for value in (variable, mixin, new_mixin, secret):
        assert not machine.shown(value)


def test_the_mixin_goes_to_the_image_partition_not_the_esp(boot, stub_efi, launcher_efi, probe_efi, tmp_path):
    files = tcg.launcher_files(launcher_efi, _uki(stub_efi, probe_efi, tmp_path))
    files[LOADER_PLACEHOLDER] = b""
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition(files, size_mib=40, type_guid=gpt_disk.OS_DATA_TYPE, name="image"),
        gpt_disk.Partition({LOADER_PLACEHOLDER: b""}),
    ])
    machine = Machine(boot, tmp_path, disk, 1)
    report = machine.boot_with_seed(1)
    variable, evolved_once = made_from(seed_for(1))
    mixin, _ = made_from(evolved_once)
    assert disk.read_file(1, MIXIN) == mixin
    assert disk.read_file(2, MIXIN) is None
    assert secret_member(report).sha256 == hashlib.sha256(derived(variable, mixin, IMAGE_ID)).digest()
    assert not machine.shown(mixin) and not machine.shown(variable)


def test_the_stub_refreshes_the_seed_on_the_esp_and_keeps_the_mixin_on_the_image_partition(boot, stub_efi, probe_efi,
                                                                                          tmp_path):
    # No earlier stage this time: the stub's own refresh makes the table the secret is made from.
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [
        gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: _uki(stub_efi, probe_efi, tmp_path), LOADER_PLACEHOLDER: b""},
                           size_mib=40, type_guid=gpt_disk.OS_DATA_TYPE, name="image"),
        gpt_disk.Partition({LOADER_PLACEHOLDER: b""}),
    ])
    result = boot({}, disk=disk.image, variables=tmp_path / "vars.fd", qemu_args=("-device", "virtio-rng-pci"),
                  stop_at="PROBE: done", timeout=BOOT_TIMEOUT)
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == [], report.errors
    seed_path = r"\loader\random-seed"
    assert disk.read_file(2, seed_path) is not None and disk.read_file(1, seed_path) is None
    mixin = disk.read_file(1, MIXIN)
    assert mixin is not None and len(mixin) == 32 and disk.read_file(2, MIXIN) is None
    secret_member(report)
    assert report.variables["LoaderBootSecret"].attributes == BOOT_ONLY
    assert mixin.hex() not in result.text.lower()
