"""The harness's own pieces that need no boot: console parsing, the ESP image and the signing key."""

from __future__ import annotations

import subprocess
import tempfile
from pathlib import Path

import pytest

import harness

CONSOLE_CASES = [
    # (name, serial bytes, complete lines, unfinished text)
    ("firmware-colours-and-screen-set-up",
     b"\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HBdsDxe: starting Boot0001\r\n"
     b"\x1b[1m\x1b[31m\x1b[40msrc/boot/stub.cc:42@run: failed: Unsupported\r\n\x1b[0m\x1b[37m\x1b[40mnext\r\n",
     ["BdsDxe: starting Boot0001", "src/boot/stub.cc:42@run: failed: Unsupported", "next"], ""),
    ("cursor-moves-rewrite-a-line", b"\x1b[09;01HPress 5\x1b[09;01HPress 4\r\n", ["Press 5", "Press 4"], ""),
    ("blank-lines-and-spaces-kept", b"a\r\n\r\n  b \r\n", ["a", "", "  b "], ""),
    ("record-cut-by-end-of-output", b"probe: a=1\r\nprobe: b", ["probe: a=1"], "probe: b"),
    ("lone-carriage-return-and-bell-vanish", b"x\ry\x07\n", ["xy"], ""),
    ("escape-cut-by-end-of-output", b"done\r\n\x1b[3", ["done"], ""),
]


@pytest.mark.parametrize("raw,lines,unfinished", [case[1:] for case in CONSOLE_CASES],
                         ids=[case[0] for case in CONSOLE_CASES])
def test_split_console(raw, lines, unfinished):
    assert harness.split_console(raw) == (lines, unfinished)


def test_records_include_unfinished_line_and_debug_exit_code():
    result = harness.BootResult(outcome="exited", raw=b"probe: a=1\r\nother\r\nprobe: b=2", returncode=0x21, matched=None,
                                qemu_stderr="", elapsed=0.0, line_times=[])
    assert result.records("probe: ") == ["a=1", "b=2"]
    assert result.debug_exit_code == 0x10


def test_esp_holds_bytes_and_host_files(tmp_path):
    host_file = tmp_path / "host.bin"
    host_file.write_bytes(bytes(range(256)) * 40)
    image = harness.build_esp(tmp_path / "esp.img", {r"\EFI\BOOT\BOOTX64.EFI": host_file,
                                                      "EFI/corvane/data.txt": b"\x00record\r\n"})
    for esp_path, want in [("EFI/BOOT/BOOTX64.EFI", host_file.read_bytes()), ("EFI/corvane/data.txt", b"\x00record\r\n")]:
        out = tmp_path / "out"
        subprocess.run(["mcopy", "-n", "-i", str(image), "::/" + esp_path, str(out)], check=True,
                       env={"MTOOLS_SKIP_CHECK": "1", "PATH": "/usr/bin:/bin"})
        assert out.read_bytes() == want, esp_path


@pytest.mark.parametrize("path", ["", "EFI/../x", r"\\"], ids=["empty", "parent", "only-separators"])
def test_bad_esp_paths_are_refused(path):
    with pytest.raises(harness.HarnessError):
        harness.esp_path(path)


def test_esp_refuses_one_file_twice(tmp_path):
    with pytest.raises(harness.HarnessError, match="twice"):
        harness.build_esp(tmp_path / "esp.img", {"EFI/a.txt": b"1", r"\efi\A.TXT": b"2"})


def _processes_mentioning(text: str) -> list[int]:
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if text.encode() in cmdline.read_bytes():
                found.append(int(cmdline.parent.name))
        except OSError:
            pass  # ended while we looked
    return found


def test_timeout_stops_qemu_and_swtpm_and_removes_the_boot_directory(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    # Nothing to boot: the firmware ends up waiting in its shell.
    result = harness.run_boot({"README.TXT": b"nothing to boot\n"}, timeout=3)
    assert result.outcome == "timeout" and result.matched is None
    assert list(tmp_path.iterdir()) == []
    assert _processes_mentioning(str(tmp_path)) == []


def _public_key(args: list[str]) -> bytes:
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def test_signing_key_password_from_settings_matches_certificate(tmp_path, monkeypatch):
    monkeypatch.delenv(harness.KEY_PASSWORD_VARIABLE, raising=False)
    with harness.SigningKey(tmp_path) as key:
        assert key.key.stat().st_mode & 0o077 == 0, "decrypted key readable by others"
        assert _public_key(["pkey", "-in", str(key.key), "-pubout"]) == \
            _public_key(["x509", "-in", str(key.cert), "-noout", "-pubkey"])
    assert not key.key.exists()


def test_signing_key_password_from_environment_wins(tmp_path, monkeypatch):
    monkeypatch.setenv(harness.KEY_PASSWORD_VARIABLE, "not-the-password")
    with pytest.raises(harness.HarnessError, match="openssl"):
        harness.SigningKey(tmp_path)
