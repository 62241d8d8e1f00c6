"""Revocation of addons under Secure Boot on OVMF with the test keys, over boots that share one
variable store. The first boot enrolls two unsigned addons by trust on first use and loads them
with a signed one. Then an earlier stage (the launcher) appends the Authenticode digests of one
unsigned and the signed addon to "dbx" by an authenticated update signed with the test KEK, and
lists the other unsigned one in "MokListX": on that boot the stub refuses both unsigned addons,
the firmware refuses the signed one, and none of their command lines reaches the kernel."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
TOKEN = "revocation-test"
LOADER_VENDOR_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
IMAGE_SECURITY_DATABASE_GUID = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
SHIM_VENDOR_GUID = "605dab50-e046-4300-abb6-3dd810dd8b23"
# Non-volatile, boot-service and runtime access, time-based authenticated, appended.
DBX_APPEND_ATTRIBUTES = 0x1 | 0x2 | 0x4 | 0x20 | 0x40
MOK_ATTRIBUTES = 0x1 | 0x2
RECORD_ATTRIBUTES = 0x3

ADDON_DIRECTORY = r"\loader\addons"
ADDONS = {"a.addon.efi": b"addon.a=1", "b.addon.efi": b"addon.b=1", "c.addon.efi": b"addon.c=1"}
SIGNED = "c.addon.efi"
IN_DBX = ("a.addon.efi", "c.addon.efi")
IN_MOKLISTX = "b.addon.efi"
UKI_CMDLINE = b"console=ttyS0 revocation.base=1"


def _revoked(name: str) -> re.Pattern:
    return re.compile(r"src/boot/\S+: Addon '" + re.escape(ADDON_DIRECTORY + "\\" + name) +
                      r"' is revoked by its hash in dbx or MokListX, not trusting it\.")


def _firmware_refused(name: str) -> re.Pattern:
    return re.compile(r"src/boot/\S+: Addon '" + re.escape(name) + r"' carries a signature the firmware rejected")


def _run(arguments: list[str]) -> None:
    done = subprocess.run(arguments, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(arguments)}: {done.stdout.strip()} {done.stderr.strip()}"


def _signature_list(tmp_path: Path, files: list[Path]) -> bytes:
    """The SHA-256 signature lists efitools makes for the files, back to back."""
    lists = b""
    for number, file in enumerate(files):
        out = tmp_path / f"hash-{number}.esl"
        _run(["hash-to-efi-sig-list", str(file), str(out)])
        lists += out.read_bytes()
    return lists


def _dbx_append(tmp_path: Path, signing_key, lists: bytes) -> bytes:
    """An authenticated append to "dbx", signed with the test KEK."""
    esl = tmp_path / "dbx-append.esl"
    esl.write_bytes(lists)
    auth = tmp_path / "dbx-append.auth"
    _run(["sign-efi-sig-list", "-a", "-k", str(signing_key.key), "-c", str(signing_key.cert), "dbx", str(esl),
          str(auth)])
    return auth.read_bytes()


def _boot(boot, files: dict, variables: Path):
    result = boot(files, secure_boot=True, timeout=BOOT_TIMEOUT, variables=variables)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0, f"load status {launcher.load_status:#x}"
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == [], report.errors
    return result, launcher, report


def test_revoked_addons_are_refused_by_the_stub_and_the_firmware(boot, stub_efi, launcher_efi, probe_efi,
                                                                 signing_key, tmp_path):
    addons = {}
    for name, text in ADDONS.items():
        built = assemble_uki(stub_efi, tmp_path, [(".cmdline", text)], name="unsigned-" + name)
        addons[name] = signing_key.sign(built, tmp_path / name) if name == SIGNED else built
    uki = signing_key.sign(assemble_uki(stub_efi, tmp_path, [
        (".osrel", b"ID=corvane-test\n"), (".cmdline", UKI_CMDLINE), (".kivar", probe_efi.read_bytes()),
        (".profile", f"ID=tofu\nTOFU={TOKEN}\n".encode()),
    ]), tmp_path / "uki-signed.efi")
    launcher = signing_key.sign(launcher_efi, tmp_path / "launcher-signed.efi")
    esp = tcg.launcher_files(launcher, uki)
    for name, file in addons.items():
        esp[ADDON_DIRECTORY + "\\" + name] = file
    variables = tmp_path / "vars.fd"

    # First boot: both unsigned addons are enrolled and, with the signed one, loaded.
    result, _, report = _boot(boot, esp, variables)
    line = report.load_options_text
    for text in ADDONS.values():
        assert text.decode() in line, line
    assert report.variables[f"StubTofuRecord-{TOKEN}"].attributes == RECORD_ATTRIBUTES
    assert not any(_revoked(name).search(text) for name in ADDONS for text in result.lines)

    # Second boot: the launcher revokes before the UKI starts.
    dbx = _dbx_append(tmp_path, signing_key, _signature_list(tmp_path, [addons[name] for name in IN_DBX]))
    moklistx = _signature_list(tmp_path, [addons[IN_MOKLISTX]])
    esp = tcg.launcher_files(launcher, uki, variables=[
        tcg.variable_file(IMAGE_SECURITY_DATABASE_GUID, "dbx", DBX_APPEND_ATTRIBUTES, dbx),
        tcg.variable_file(SHIM_VENDOR_GUID, "MokListX", MOK_ATTRIBUTES, moklistx),
    ])
    for name, file in addons.items():
        esp[ADDON_DIRECTORY + "\\" + name] = file
    result, launcher_report, report = _boot(boot, esp, variables)
    assert launcher_report.variable_sets == [0, 0], [f"{s:#x}" for s in launcher_report.variable_sets]

    lines = result.lines
    for name in ("a.addon.efi", IN_MOKLISTX):
        assert sum(1 for text in lines if _revoked(name).search(text)) == 1, name
    # The firmware's own check refuses the signed addon; the stub does not trust it on first use.
    assert any(_firmware_refused(SIGNED).search(text) for text in lines), lines
    assert not any(_revoked(SIGNED).search(text) for text in lines)
    line = report.load_options_text
    assert UKI_CMDLINE.decode() in line
    for text in ADDONS.values():
        assert text.decode() not in line, line
