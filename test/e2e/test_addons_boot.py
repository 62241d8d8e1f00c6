"""Addons on OVMF with Secure Boot on: signed addons in "\\loader\\addons" and in the image's
".extra.d" directory add their command line (measured into PCR 12), initrd and devicetree, and an
unsigned one is refused, changing nothing. A profile with "TOFU=<token>" enrolls the unsigned
addons on its first boot (the record written NV+BS, the notice on the console) and admits them;
the next boot on the same variable store admits them again, and a changed file is refused. A
record with runtime access is damaged and admits nothing."""

from __future__ import annotations

import hashlib
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import cmdline_model
import harness
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
BANKS_CHECKED = ("sha256", "sha1")
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1
TAG_ID_DTB_ADDON = 0x6C46F751
TAG_ID_INITRD_ADDON = 0x49DFFE0F
TAG_ID_UNSIGNED_ADDON = 0x7A0F3B51
NV_BS = 0x3
BS_RT = 0x6
GLOBAL_DIR = r"\loader\addons"
# The launcher starts the UKI from tcg.DEFAULT_UKI_PATH, so this is the image's own directory.
EXTRA_DIR = tcg.DEFAULT_UKI_PATH + ".extra.d"
BASE_CMDLINE = "console=ttyS0"
BASE_INITRD = b"BASE-INITRD"
TOKEN = "test-token_1"
NOTICE_WAIT_SECONDS = 2.0
NOTICE_SLACK_SECONDS = 0.4
# The firmware's refusal, as the stub reports it.
REFUSED = re.compile(r"Failed to read '(?P<name>[^']+)', ignoring: (?:Security violation|Access denied)")


def _pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


def _utf16z(text: str) -> bytes:
    return text.encode("utf-16-le") + b"\0\0"


def _dtb(directory: Path, name: str) -> bytes:
    dtc = shutil.which("dtc")
    if not dtc:
        pytest.fail("dtc not found: run scripts/setup.sh (Debian: device-tree-compiler)")
    source = directory / f"{name}.dts"
    source.write_text("/dts-v1/;\n/ {\n"
                      f'\tmodel = "{name}";\n\tcompatible = "acme,{name}";\n'
                      "\t#address-cells = <2>;\n\t#size-cells = <2>;\n"
                      "};\n")
    output = directory / f"{name}.dtb"
    done = subprocess.run([dtc, "-I", "dts", "-O", "dtb", "-o", str(output), str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return output.read_bytes()


def _addon(stub_efi: Path, directory: Path, name: str, sections, key=None) -> bytes:
    """An addon: the stub's image with payload sections, signed with the test key when given."""
    path = assemble_uki(stub_efi, directory, sections, name=name)
    if key is not None:
        path = key.sign(path, directory / f"signed-{name}")
    return path.read_bytes()


def _uki(stub_efi: Path, probe_efi: Path, directory: Path, key, profile: bytes = b"") -> bytes:
    sections = [(".osrel", b"ID=corvane-test\n"), (".cmdline", BASE_CMDLINE.encode()), (".initrd", BASE_INITRD),
                (".kivar", probe_efi.read_bytes())]
    if profile:
        sections.append((".profile", profile))
    path = assemble_uki(stub_efi, directory, sections)
    return key.sign(path, directory / "uki-signed.efi").read_bytes()


def _boot(boot, launcher: bytes, uki: bytes, addons: dict, variables=None, loader_variable=None):
    files = tcg.launcher_files(launcher, uki, loader_variable=loader_variable)
    files.update(addons)
    result = boot(files, secure_boot=True, timeout=BOOT_TIMEOUT, variables=variables)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == [], report.errors
    assert report.load_status == 0, "the firmware refused the signed UKI"
    kernel = probe.parse_report(result.lines)
    assert kernel.began and kernel.done and kernel.errors == [], kernel.errors
    assert report.start_status == EFI_LOAD_ERROR
    return result, report, kernel


def _stub_messages(result) -> list[str]:
    return [tcg.STUB_LINE.fullmatch(line).group("message") for line in result.lines if tcg.STUB_LINE.fullmatch(line)]


def _pcr12_as_replayed(report, expected) -> None:
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(report.events, expected, bank, [tcg.PCR_KERNEL_PARAMETERS]) == [], bank
        replayed = tcg.replay_measurements(expected, bank, [tcg.PCR_KERNEL_PARAMETERS])
        assert report.pcrs[bank][tcg.PCR_KERNEL_PARAMETERS] == replayed[tcg.PCR_KERNEL_PARAMETERS], bank


@pytest.fixture
def signed_launcher(launcher_efi, signing_key, tmp_path) -> bytes:
    return signing_key.sign(launcher_efi, tmp_path / "launcher-signed.efi").read_bytes()


def test_signed_addons_add_their_parts_and_an_unsigned_one_changes_nothing(boot, stub_efi, probe_efi, signing_key,
                                                                          signed_launcher, tmp_path):
    blob = _dtb(tmp_path, "addon-board")
    global_addon = _addon(stub_efi, tmp_path, "a.addon.efi",
                          [(".cmdline", b"addon-global"), (".initrd", b"INITRD-GLOBAL"), (".dtb", blob)], signing_key)
    image_addon = _addon(stub_efi, tmp_path, "b.addon.efi", [(".cmdline", b"addon-image")], signing_key)
    unsigned = _addon(stub_efi, tmp_path, "c.addon.efi", [(".cmdline", b"addon-unsigned"),
                                                          (".initrd", b"INITRD-UNSIGNED")])
    uki = _uki(stub_efi, probe_efi, tmp_path, signing_key)
    addons = {GLOBAL_DIR + r"\a.addon.efi": global_addon, GLOBAL_DIR + r"\c.addon.efi": unsigned,
              EXTRA_DIR + r"\b.addon.efi": image_addon}
    result, report, kernel = _boot(boot, signed_launcher, uki, addons)

    # The command line: the image's own, then the addons' texts in source order.
    line = cmdline_model.kernel_command_line(True, False, BASE_CMDLINE.encode(), None,
                                             addons="addon-global addon-image")
    assert kernel.load_options == line.load_options()
    assert "addon-unsigned" not in kernel.load_options.decode("utf-16-le")
    refused = [REFUSED.fullmatch(message) for message in _stub_messages(result)]
    assert [m.group("name") for m in refused if m] == ["c.addon.efi"], _stub_messages(result)

    # The initrd: the addon's part comes after the image's own parts; the unsigned one's is absent.
    initrd = kernel.initrd
    assert initrd is not None and initrd.startswith(_pad4(BASE_INITRD))
    assert initrd.endswith(_pad4(b"INITRD-GLOBAL"))
    assert b"INITRD-UNSIGNED" not in initrd
    assert kernel.devicetree is not None and kernel.devicetree.data == blob

    # PCR 12: the addon text, the devicetree, the initrd part; nothing of the unsigned addon.
    expected = line.measurements + [
        tcg.tagged_event(tcg.PCR_KERNEL_PARAMETERS, blob, TAG_ID_DTB_ADDON, "a.addon.efi"),
        tcg.tagged_event(tcg.PCR_KERNEL_PARAMETERS, b"INITRD-GLOBAL", TAG_ID_INITRD_ADDON, "a.addon.efi"),
    ]
    _pcr12_as_replayed(report, expected)
    assert "StubTofuState" not in kernel.variables and "StubTofuAddons" not in kernel.variables


def test_trust_on_first_use_enrolls_then_admits_only_the_enrolled_files(boot, stub_efi, probe_efi, signing_key,
                                                                       signed_launcher, tmp_path):
    first_addon = _addon(stub_efi, tmp_path, "u1.addon.efi", [(".cmdline", b"tofu-global")])
    second_addon = _addon(stub_efi, tmp_path, "u2.addon.efi", [(".cmdline", b"tofu-image")])
    changed = _addon(stub_efi, tmp_path, "u2-changed.addon.efi", [(".cmdline", b"tofu-image-changed")])
    uki = _uki(stub_efi, probe_efi, tmp_path, signing_key, profile=f"ID=tofu\nTOFU={TOKEN}\n".encode())
    first_path = GLOBAL_DIR + r"\u1.addon.efi"
    second_path = EXTRA_DIR + r"\u2.addon.efi"
    variables = tmp_path / "vars.fd"
    record_name = f"StubTofuRecord-{TOKEN}"
    digests = [hashlib.sha256(first_addon).digest(), hashlib.sha256(second_addon).digest()]

    def unsigned_events(files: list[tuple[str, bytes]]):
        return [tcg.tagged_event(tcg.PCR_KERNEL_PARAMETERS, data, TAG_ID_UNSIGNED_ADDON, name)
                for name, data in files]

    # First boot: both files enrolled, the notice shown, then both loaded.
    result, report, kernel = _boot(boot, signed_launcher, uki, {first_path: first_addon, second_path: second_addon},
                                   variables)
    record = kernel.variables[record_name]
    assert record == probe.Variable(NV_BS, b"TOFU\x01\0\0\0" + b"".join(digests))
    found = [f"Found unsigned addon '{path}' to trust on first use (SHA256 {digest[:8].hex()}...)."
             for path, digest in zip((first_path, second_path), digests)]
    lines = result.lines
    for text in found:
        assert text in lines, lines
    notice = lines.index("Trusting 2 unsigned addon(s) on first use from now on.")
    waited = result.line_times[notice + 1] - result.line_times[notice]
    assert waited >= NOTICE_WAIT_SECONDS - NOTICE_SLACK_SECONDS, f"went on after {waited:.2f} s"
    line = cmdline_model.kernel_command_line(True, False, BASE_CMDLINE.encode(), None, addons="tofu-global tofu-image")
    assert kernel.load_options == line.load_options()
    assert kernel.variables["StubTofuState"] == probe.Variable(BS_RT, _utf16z("enrolled"))
    assert kernel.variables["StubTofuAddons"] == probe.Variable(BS_RT, _utf16z(first_path) + _utf16z(second_path))
    _pcr12_as_replayed(report, unsigned_events([("u1.addon.efi", first_addon), ("u2.addon.efi", second_addon)])
                       + line.measurements)

    # Second boot on the same store: admitted again, without a notice; the record is unchanged.
    result, report, kernel = _boot(boot, signed_launcher, uki, {first_path: first_addon, second_path: second_addon},
                                   variables)
    assert not any(line.startswith("Found unsigned addon") for line in result.lines)
    assert kernel.load_options == line.load_options()
    assert kernel.variables[record_name] == record
    assert kernel.variables["StubTofuState"] == probe.Variable(BS_RT, _utf16z("verified"))

    # Third boot with the second file changed: refused, and it changes nothing.
    result, report, kernel = _boot(boot, signed_launcher, uki, {first_path: first_addon, second_path: changed},
                                   variables)
    assert f"Addon '{second_path}' is not signed and not trusted on first use, ignoring." in _stub_messages(result)
    only_first = cmdline_model.kernel_command_line(True, False, BASE_CMDLINE.encode(), None, addons="tofu-global")
    assert kernel.load_options == only_first.load_options()
    assert kernel.variables[record_name] == record
    assert kernel.variables["StubTofuAddons"] == probe.Variable(BS_RT, _utf16z(first_path))
    _pcr12_as_replayed(report, unsigned_events([("u1.addon.efi", first_addon)]) + only_first.measurements)


def test_a_record_the_running_system_could_write_is_damaged_and_admits_nothing(boot, stub_efi, probe_efi,
                                                                              signing_key, signed_launcher,
                                                                              tmp_path):
    unsigned = _addon(stub_efi, tmp_path, "u1.addon.efi", [(".cmdline", b"tofu-global")])
    uki = _uki(stub_efi, probe_efi, tmp_path, signing_key, profile=f"ID=tofu\nTOFU={TOKEN}\n".encode())
    record_name = f"StubTofuRecord-{TOKEN}"
    # The right contents, listing the file, but with runtime access: the running system could have
    # written it.
    planted = b"TOFU\x01\0\0\0" + hashlib.sha256(unsigned).digest()
    result, report, kernel = _boot(boot, signed_launcher, uki, {GLOBAL_DIR + r"\u1.addon.efi": unsigned},
                                   loader_variable=(record_name, NV_BS | 0x4, planted))
    messages = _stub_messages(result)
    assert "TOFU record EFI variable has unexpected attributes, not trusting any unsigned addon." in messages
    assert (f"Addon '{GLOBAL_DIR}\\u1.addon.efi' is not signed, and no addons are trusted on first use on this "
            "boot, ignoring.") in messages
    assert not any(line.startswith("Found unsigned addon") for line in result.lines)
    line = cmdline_model.kernel_command_line(True, False, BASE_CMDLINE.encode(), None)
    assert kernel.load_options == line.load_options()
    assert kernel.variables[record_name] == probe.Variable(NV_BS | 0x4, planted), "never repaired"
    assert kernel.variables["StubTofuState"] == probe.Variable(BS_RT, _utf16z("damaged"))
    assert "StubTofuAddons" not in kernel.variables
    _pcr12_as_replayed(report, line.measurements)
