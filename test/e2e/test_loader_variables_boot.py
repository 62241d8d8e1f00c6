"""The variables the stub leaves for the operating system, read by the kernel (the probe): every
"Loader" and "Stub" variable volatile, with the bytes the machine gives. The partition GUID is the
ESP's on a GPT disk, and on a CD the GUID of the GPT partition the El Torito boot image is; the
firmware texts follow the system table the probe reads; the PCR bank bitmap follows the algorithms
of the firmware's TPM event log (swtpm's active banks), and is 0x00000000 with no TPM. A persistent
"LoaderDevicePartUUID" that a running system left behind (planted by the launcher) is replaced by
the real one."""

from __future__ import annotations

import re
import struct
import subprocess
from pathlib import Path

import gpt_disk
import harness
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
VOLATILE = 0x6
NV_BS_RT = 0x7  # how a running system leaves a variable behind
ESP_GUID = "3F0D4C1A-9B2E-4E77-8C55-A1B2C3D4E5F6"
BANK_BITS = {"sha1": 0x1, "sha256": 0x2, "sha384": 0x4, "sha512": 0x8, "sm3_256": 0x10}
PROBE_DONE = r"^PROBE: done"
LOADER_NAMES = ("LoaderDevicePartUUID", "LoaderDeviceURL", "LoaderImageIdentifier", "LoaderFirmwareInfo",
                "LoaderFirmwareType", "LoaderTpm2ActivePcrBanks", "LoaderKeyboardLayout")
STUB_NAMES = ("StubInfo", "StubFeatures", "StubProfile", "StubDevicePartUUID", "StubDeviceURL",
              "StubImageIdentifier")


def text(value: str) -> probe.Variable:
    return probe.Variable(VOLATILE, (value + "\0").encode("utf-16-le"))


def stub_version(stub_efi: Path) -> str:
    """The version the stub's own ".cvmagic" marker carries."""
    found = re.search(rb"#### LoaderInfo: corvane-stub ([^ \0]+) ####\0", stub_efi.read_bytes())
    assert found, "the stub carries no .cvmagic marker"
    return found.group(1).decode()


def uki(stub_efi: Path, probe_efi: Path, directory: Path) -> Path:
    return assemble_uki(stub_efi, directory, [(".osrel", b"ID=corvane-test\n"),
                                              (".cmdline", probe.probe_options("quiet").encode()),
                                              (".kivar", probe_efi.read_bytes())])


def probe_report(result: harness.BootResult, tpm: bool = True) -> probe.ProbeReport:
    report = probe.parse_report(result.lines)
    # Without a TPM the probe says it found no TCG2 protocol, which is no fault here.
    errors = [e for e in report.errors if tpm or not e.startswith("error=no-tcg2 ")]
    assert report.began and report.done and errors == []
    assert report.system_table is not None
    return report


def ours(report: probe.ProbeReport) -> dict[str, probe.Variable]:
    return {name: v for name, v in report.variables.items() if name.startswith(("Loader", "Stub"))
            and name in LOADER_NAMES + STUB_NAMES}


def expected(report: probe.ProbeReport, stub_efi: Path, part_uuid: str, image_identifier: str,
             banks: int) -> dict[str, probe.Variable]:
    system = report.system_table
    want = {
        "LoaderDevicePartUUID": text(part_uuid),
        "LoaderImageIdentifier": text(image_identifier),
        "LoaderFirmwareInfo": text(f"{system.vendor} {system.firmware_revision >> 16}."
                                   f"{system.firmware_revision & 0xFFFF:02}"),
        "LoaderFirmwareType": text(f"UEFI {system.revision >> 16}.{system.revision & 0xFFFF:02}"),
        "LoaderTpm2ActivePcrBanks": text(f"0x{banks:08x}"),
        "StubInfo": text(f"corvane-stub {stub_version(stub_efi)}"),
        "StubFeatures": probe.Variable(VOLATILE, struct.pack("<Q", 0x7fff)),
        "StubProfile": text("0"),
        "StubDevicePartUUID": text(part_uuid),
        "StubImageIdentifier": text(image_identifier),
    }
    # The firmware's keyboard layout is its own business; where it has one, the tag is text
    # before a blank, so it has none itself.
    layout = report.variables.get("LoaderKeyboardLayout")
    if layout is not None:
        tag = layout.value.decode("utf-16-le")
        assert layout.attributes == VOLATILE and tag.endswith("\0") and " " not in tag and len(tag) > 1, layout
        want["LoaderKeyboardLayout"] = layout
    return want


def test_every_variable_on_a_gpt_disk_and_a_planted_partition_replaced(boot, stub_efi, launcher_efi, probe_efi,
                                                                      tmp_path):
    files = tcg.launcher_files(launcher_efi, uki(stub_efi, probe_efi, tmp_path))
    # What a running system could leave to lie about the boot partition.
    files[tcg.CONFIG_PATH] = tcg.launcher_config(
        loader_variable=("LoaderDevicePartUUID", NV_BS_RT, "00000000-0000-0000-0000-000000000BAD\0".encode("utf-16-le")))
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [gpt_disk.Partition(files, unique_guid=ESP_GUID)])
    result = boot({}, disk=disk.image, variables=tmp_path / "vars.fd", timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    report = probe_report(result)

    algorithms = launcher.log_algorithms or ()
    assert algorithms, "the firmware keeps no crypto-agile TPM log"
    banks = sum(BANK_BITS[name] for name in algorithms)
    assert ours(report) == expected(report, stub_efi, ESP_GUID, tcg.DEFAULT_UKI_PATH, banks)


def test_without_a_tpm_the_bank_bitmap_is_zero(boot, stub_efi, probe_efi, tmp_path):
    files = {harness.REMOVABLE_MEDIA_PATH: uki(stub_efi, probe_efi, tmp_path)}
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [gpt_disk.Partition(files, unique_guid=ESP_GUID)])
    result = boot({}, disk=disk.image, tpm=False, stop_at=PROBE_DONE, timeout=BOOT_TIMEOUT)
    assert result.outcome == "matched"
    report = probe_report(result, tpm=False)
    assert ours(report) == expected(report, stub_efi, ESP_GUID, harness.REMOVABLE_MEDIA_PATH, 0)


def gpt_partitions(image: Path) -> dict[int, tuple[str, str]]:
    """Number -> (type code, unique GUID) of each partition sgdisk finds in the image's GPT."""
    sgdisk = harness.tool("sgdisk")
    listing = subprocess.run([sgdisk, "--print", str(image)], capture_output=True, text=True, check=True).stdout
    found = {}
    for number in re.findall(r"^\s+(\d+)\s+\d+\s+\d+", listing, re.MULTILINE):
        info = subprocess.run([sgdisk, f"--info={number}", str(image)], capture_output=True, text=True,
                              check=True).stdout
        type_guid = re.search(r"Partition GUID code: (\S+)", info).group(1)
        unique = re.search(r"Partition unique GUID: (\S+)", info).group(1)
        found[int(number)] = (type_guid.upper(), unique.upper())
    return found


def test_from_a_cd_the_partition_is_the_esp_the_el_torito_image_is(boot, stub_efi, probe_efi, tmp_path):
    # The boot image is the ESP itself, appended as a GPT partition of the medium: the stub finds
    # it through the El Torito road.
    # FAT16 of 16 MiB: an El Torito image is counted in 16 bits of 512-byte sectors.
    esp = tmp_path / "esp.img"
    harness.run_tool([harness.tool("mkfs.vfat"), "-C", "-n", "ESP", str(esp), str(16 * 1024)])
    mtools_env = {"MTOOLS_SKIP_CHECK": "1", "PATH": "/usr/bin:/bin"}
    for directory in ("::/EFI", "::/EFI/BOOT"):
        harness.run_tool([harness.tool("mmd"), "-i", str(esp), directory], mtools_env)
    harness.run_tool([harness.tool("mcopy"), "-i", str(esp), str(uki(stub_efi, probe_efi, tmp_path)),
                      "::/EFI/BOOT/BOOTX64.EFI"], mtools_env)
    root = tmp_path / "cd-root"
    root.mkdir()
    (root / "readme.txt").write_text("corvane test medium\n")
    cd = tmp_path / "cd.iso"
    harness.run_tool([harness.tool("xorriso"), "-as", "mkisofs", "-o", str(cd), "-V", "CORVANE",
                      "-append_partition", "2", "0xef", str(esp), "-appended_part_as_gpt",
                      "-e", "--interval:appended_partition_2:all::", "-no-emul-boot", str(root)])
    esps = [unique for type_guid, unique in gpt_partitions(cd).values() if type_guid == gpt_disk.ESP_TYPE]
    assert len(esps) == 1, gpt_partitions(cd)

    result = boot({}, tpm=False, stop_at=PROBE_DONE, timeout=BOOT_TIMEOUT,
                  qemu_args=["-drive", f"if=none,id=cd,media=cdrom,format=raw,readonly=on,file={cd}",
                             "-device", "ide-cd,drive=cd,bus=ide.0,bootindex=0"])
    assert result.outcome == "matched"
    report = probe_report(result, tpm=False)
    assert report.variables.get("LoaderDevicePartUUID") == text(esps[0])
    assert report.variables.get("StubDevicePartUUID") == text(esps[0])
