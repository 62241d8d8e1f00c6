"""The Python model of the kernel command-line rules, without a boot: it must give every row of
the rule tables the C++ unit test reads too (test/data/cmdline-rules.tsv, so the two cannot drift
apart), and the rules' own edge cases."""

from __future__ import annotations

import itertools
import re
from pathlib import Path
from typing import Optional

import pytest

import cmdline_model
import tcg

RULES_FILE = Path(__file__).resolve().parents[1] / "data" / "cmdline-rules.tsv"

# The columns each table must have, as the file's column lines name them.
COLUMNS = {
    "rules": ["name:text", "secure_boot:bool", "confidential_vm:bool", "embedded:bytes", "passed:text",
              "smbios_extra:bytes", "want:text", "want_measured_1:text", "want_measured_2:text"],
    "consoles": ["name:text", "base:text", "serial_index:int", "virtio:bool", "graphics:bool", "want:text"],
    "extras": ["name:text", "base:text", "addons:text", "smbios_extra:bytes", "want:text", "want_measured_1:text",
               "want_measured_2:text"],
}
TABLE_ERRORS: list[str] = []
_ESCAPE = re.compile(rb"\\(?:x([0-9a-fA-F]{2})|(.))", re.DOTALL)
_SIMPLE_ESCAPES = {b"t": b"\t", b"n": b"\n", b"\\": b"\\"}


def _unescape(field: bytes) -> Optional[bytes]:
    """A bytes or text field as its bytes; None for "-", no value."""
    if field == b"-":
        return None

    def one(match: re.Match) -> bytes:
        if match[1] is not None:
            return bytes([int(match[1], 16)])
        if match[2] not in _SIMPLE_ESCAPES:
            raise ValueError(f"unknown escape \\{match[2].decode()}")
        return _SIMPLE_ESCAPES[match[2]]

    return _ESCAPE.sub(one, field)


def _value(field: bytes, kind: str):
    if kind == "bool":
        return {b"true": True, b"false": False}[field]
    if kind == "int":
        return int(field)
    raw = _unescape(field)
    if kind == "bytes" or raw is None:
        return raw
    return raw.decode("utf-8")


def _read_tables() -> dict[str, list[dict]]:
    """Every table of the rule file as rows of {column: value}. A fault in the file is recorded in
    TABLE_ERRORS and gives no rows, so collection goes on and test_the_tables_were_read fails."""
    if not RULES_FILE.is_file():
        TABLE_ERRORS.append(f"{RULES_FILE} is missing")
        return {}
    tables: dict[str, list[dict]] = {}
    name = None
    columns: list[str] = []
    for number, line in enumerate(RULES_FILE.read_bytes().split(b"\n"), 1):
        try:
            if not line or line.startswith(b"#"):
                continue
            if line.startswith(b"[") and line.endswith(b"]"):
                name = line[1:-1].decode()
                if name not in COLUMNS or name in tables:
                    raise ValueError(f"unknown or repeated table {name}")
                tables[name] = []
                columns = []
            elif name is None:
                raise ValueError("a row before any table")
            elif not columns:
                columns = line.decode().split("\t")
                if columns != COLUMNS[name]:
                    raise ValueError(f"columns {columns}, want {COLUMNS[name]}")
            else:
                fields = line.split(b"\t")
                if len(fields) != len(columns):
                    raise ValueError(f"{len(fields)} fields for {len(columns)} columns")
                tables[name].append({column.split(":")[0]: _value(field, column.split(":")[1])
                                     for column, field in zip(columns, fields)})
        except (ValueError, KeyError, IndexError, UnicodeDecodeError) as error:
            TABLE_ERRORS.append(f"{RULES_FILE}:{number}: {error!r}")
    return tables


def _events(texts) -> list[tcg.Measurement]:
    return [tcg.ipl_event(tcg.PCR_KERNEL_PARAMETERS, tcg.utf16z(text), text) for text in texts]


def _ids(rows) -> list[str]:
    # Test ids become CTest names: letters, digits and hyphens only.
    return [re.sub(r"[^A-Za-z0-9]+", "-", row["name"]).strip("-") for row in rows]


def _measured(row) -> list[str]:
    return [text for text in (row["want_measured_1"], row["want_measured_2"]) if text is not None]


TABLES = _read_tables()
RULES_ROWS = TABLES.get("rules", [])
CONSOLE_ROWS = TABLES.get("consoles", [])
EXTRAS_ROWS = TABLES.get("extras", [])


def test_the_tables_were_read():
    assert TABLE_ERRORS == []
    assert sorted(TABLES) == sorted(COLUMNS)
    # Every combination of Secure Boot, confidential VM, embedded line and passed line has a row.
    combinations = {(row["secure_boot"], row["confidential_vm"], row["embedded"] is not None, bool(row["passed"]))
                    for row in RULES_ROWS}
    assert combinations == set(itertools.product((False, True), repeat=4))
    assert CONSOLE_ROWS and EXTRAS_ROWS


@pytest.mark.parametrize("row", RULES_ROWS, ids=_ids(RULES_ROWS))
def test_rules_rows(row):
    result = cmdline_model.kernel_command_line(row["secure_boot"], row["confidential_vm"], row["embedded"],
                                               row["passed"], smbios_extra=row["smbios_extra"])
    assert result.text == row["want"]
    assert result.measurements == _events(_measured(row))


@pytest.mark.parametrize("row", CONSOLE_ROWS, ids=_ids(CONSOLE_ROWS))
def test_console_rows(row):
    serial_index = row["serial_index"]
    consoles = cmdline_model.Consoles(None if serial_index < 0 else serial_index, row["virtio"], row["graphics"])
    result = cmdline_model.append_extras(cmdline_model.CommandLine(row["base"]), False, consoles=consoles)
    assert result.text == row["want"]
    assert result.measurements == []  # console options come from the machine, not from outside input


@pytest.mark.parametrize("row", EXTRAS_ROWS, ids=_ids(EXTRAS_ROWS))
def test_extras_rows(row):
    result = cmdline_model.append_extras(cmdline_model.CommandLine(row["base"]), False, addons=row["addons"],
                                         smbios_extra=row["smbios_extra"])
    assert result.text == row["want"]
    assert result.measurements == _events(_measured(row))


def test_a_confidential_vm_reads_no_smbios_extra_and_keeps_addon_text():
    result = cmdline_model.append_extras(cmdline_model.CommandLine("x"), True, addons="a", smbios_extra=b"b")
    assert result.text == "x a"
    assert result.measurements == _events(["a"])


def test_measured_event_is_the_load_options_record():
    (event,) = cmdline_model.kernel_command_line(False, False, None, "quiet").measurements
    assert (event.pcr, event.type) == (12, tcg.EV_IPL)
    assert event.data == event.event == "quiet".encode("utf-16-le") + b"\0\0"


@pytest.mark.parametrize("data, want", [
    pytest.param(bytes.fromhex("41c3a9"), "A\u00e9", id="two-byte"),
    pytest.param(bytes.fromhex("f09f988041"), "A", id="above-ffff-dropped"),
    pytest.param(bytes.fromhex("e2414243"), "C", id="bad-sequence-takes-its-length"),
    pytest.param(bytes.fromhex("41c3"), "A", id="cut-short-at-the-end"),
    pytest.param(bytes.fromhex("41c08042"), "A", id="overlong-nul-ends-the-text"),
    pytest.param(bytes.fromhex("41eda08042"), "AB", id="surrogate-dropped"),
    pytest.param(bytes.fromhex("4180fe42ff"), "AB", id="stray-bytes-skipped"),
    pytest.param(b"quiet\0splash", "quiet", id="nul-ends-the-text"),
])
def test_utf8_decoding(data, want):
    assert cmdline_model.decode_utf8(data) == want


def test_sanitize():
    assert cmdline_model.sanitize("\ta\n\nb \x7f") == "a  b"


def test_embedded_line_is_decoded_and_sanitised():
    result = cmdline_model.kernel_command_line(True, False, "\tcaf\u00e9  x\n", "single")
    assert result.text == "caf\u00e9  x"
    assert result.measurements == []


@pytest.mark.parametrize("options, want", [
    pytest.param(None, None, id="none"),
    pytest.param("@2 quiet splash", "quiet splash", id="profile-and-text"),
    pytest.param("@2", "", id="profile-alone"),
    pytest.param("@0  quiet", "quiet", id="profile-0-and-blanks"),
    pytest.param("@2x quiet", "@2x quiet", id="no-profile-digits-then-letter"),
    pytest.param("@ 2", "@ 2", id="no-profile-blank-after-at"),
    pytest.param("@4294967295", "@4294967295", id="no-profile-base-part-number"),
    pytest.param("a\tb", None, id="control-character"),
    pytest.param("  quiet \x7f", "quiet", id="sanitised"),
])
def test_passed_from_load_options(options, want):
    assert cmdline_model.passed_from_load_options(options) == want


def test_smbios_extra_value_is_the_first_match():
    strings = ["io.corvane.boot.loglevel=debug", "io.corvane.stub.kernel-cmdline-extra=a=1",
               "io.corvane.stub.kernel-cmdline-extra=b=2"]
    assert cmdline_model.smbios_extra_value(strings) == b"a=1"
    assert cmdline_model.smbios_extra_value(["io.corvane.stub.kernel-cmdline-extra"]) is None


def test_load_options_of_the_result():
    assert cmdline_model.kernel_command_line(False, False, b"quiet", None).load_options() == tcg.utf16z("quiet")
    assert cmdline_model.kernel_command_line(True, True, None, "single").load_options() is None
