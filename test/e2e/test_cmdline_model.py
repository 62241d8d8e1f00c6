"""The Python model of the kernel command-line rules, without a boot: it must give every row of
the C++ unit test's tables (read from test/unit/boot/cmdline-test.cc, so the two cannot drift
apart), and the rules' own edge cases."""

from __future__ import annotations

import ast
import itertools
import re
from pathlib import Path

import pytest

import cmdline_model
import tcg

CPP_TABLES = Path(__file__).resolve().parents[1] / "unit" / "boot" / "cmdline-test.cc"

# The literals a table row may hold, after blanks and line comments.
_TOKEN = re.compile(r'(?:\s|//[^\n]*)*(?:(?P<string>u?"(?:[^"\\]|\\.)*")|(?P<word>nullptr|true|false|-?\d+)'
                    r'|(?P<punct>[{},]))')


_WORDS = {"nullptr": None, "true": True, "false": False}
TABLE_ERRORS: list[str] = []


def _literal(token: str) -> str:
    # The tables use only escapes C and Python share (\t, \n, \xNN, \uNNNN). An 8-bit
    # literal's \xNN comes back as the code point NN: _c_text turns it back into the byte.
    return ast.literal_eval(token[1:] if token.startswith("u") else token)


def _parse_rows(name: str) -> list[list]:
    """The rows of `constexpr <type> <name>[] = {...};` as lists of Python values: strings,
    None for nullptr, booleans, ints, and lists for nested braces."""
    # A missing file or table gives no rows, so collection goes on and test_the_tables_were_read
    # fails instead.
    if not CPP_TABLES.is_file():
        return []
    source = CPP_TABLES.read_text(encoding="utf-8")
    start = source.find(f" {name}[] = {{")
    if start < 0:
        TABLE_ERRORS.append(f"table {name} not found in {CPP_TABLES}")
        return []
    position = source.index("{", start)
    stack: list[list] = []
    result = None
    while result is None:
        match = _TOKEN.match(source, position)
        if not match:
            TABLE_ERRORS.append(f"{name}: cannot read the table at {source[position:position + 40]!r}")
            return []
        position = match.end()
        if match["string"] is not None:
            stack[-1].append(_literal(match["string"]))
        elif match["word"] is not None:
            word = match["word"]
            stack[-1].append(_WORDS[word] if word in _WORDS else int(word))
        elif match["punct"] == "{":
            stack.append([])
        elif match["punct"] == "}":
            done = stack.pop()
            if stack:
                stack[-1].append(done)
            else:
                result = done
    return result


def _c_text(value):
    """An 8-bit C literal's bytes: Python read the \\xNN escapes as code points below 256."""
    return None if value is None else value.encode("latin-1")


def _events(texts) -> list[tcg.Measurement]:
    return [tcg.ipl_event(tcg.PCR_KERNEL_PARAMETERS, tcg.utf16z(text), text) for text in texts]


def _ids(rows) -> list[str]:
    # Test ids become CTest names: letters, digits and hyphens only.
    return [re.sub(r"[^A-Za-z0-9]+", "-", row[0]).strip("-") for row in rows]


RULES_ROWS = _parse_rows("RULES_ROWS")
CONSOLE_ROWS = _parse_rows("CONSOLE_ROWS")
EXTRAS_ROWS = _parse_rows("EXTRAS_ROWS")


def test_the_tables_were_read():
    assert CPP_TABLES.is_file(), f"{CPP_TABLES} is missing"
    assert TABLE_ERRORS == []
    # Every combination of Secure Boot, confidential VM, embedded line and passed line has a row.
    combinations = {(row[1], row[2], row[3] is not None, bool(row[4])) for row in RULES_ROWS}
    assert combinations == set(itertools.product((False, True), repeat=4))
    assert all(len(row) == 8 for row in RULES_ROWS)
    assert CONSOLE_ROWS and all(len(row) == 6 for row in CONSOLE_ROWS)
    assert EXTRAS_ROWS and all(len(row) == 6 for row in EXTRAS_ROWS)


@pytest.mark.parametrize("row", RULES_ROWS, ids=_ids(RULES_ROWS))
def test_rules_rows(row):
    _, secure_boot, confidential_vm, embedded, passed, smbios_extra, want, want_measured = row
    result = cmdline_model.kernel_command_line(secure_boot, confidential_vm, _c_text(embedded), passed,
                                               smbios_extra=_c_text(smbios_extra))
    assert result.text == want
    assert result.measurements == _events(want_measured)


@pytest.mark.parametrize("row", CONSOLE_ROWS, ids=_ids(CONSOLE_ROWS))
def test_console_rows(row):
    _, base, serial_index, virtio, graphics, want = row
    consoles = cmdline_model.Consoles(None if serial_index < 0 else serial_index, virtio, graphics)
    result = cmdline_model.append_extras(cmdline_model.CommandLine(base), False, consoles=consoles)
    assert result.text == want
    assert result.measurements == []  # console options come from the machine, not from outside input


@pytest.mark.parametrize("row", EXTRAS_ROWS, ids=_ids(EXTRAS_ROWS))
def test_extras_rows(row):
    _, base, addons, smbios_extra, want, want_measured = row
    result = cmdline_model.append_extras(cmdline_model.CommandLine(base), False, addons=addons,
                                         smbios_extra=_c_text(smbios_extra))
    assert result.text == want
    assert result.measurements == _events(want_measured)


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
