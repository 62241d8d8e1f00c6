"""The stub measures the machine's SMBIOS identity into PCR 1 on OVMF with a software TPM: the
system, baseboard and OEM-string structures QEMU builds from its -smbios options become one tagged
event each, as a walk of the table the probe read computes them; PCR 1 replays from the log; and a
second start of the UKI in the same boot measures nothing more, the volatile flag having said it
was done."""

from __future__ import annotations

import struct

import pytest

import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 150
PCR_SMBIOS = 1
BANKS_CHECKED = ("sha256", "sha1")
TAGS = {1: (0xD5CB7CBC, "smbios:type1"), 2: (0xE0D47BC8, "smbios:type2"), 11: (0xC0B3BD23, "smbios:type11")}
WAKE_UP_TYPE = 24
VOLATILE = 0x6

SYSTEM = {"manufacturer": "Corvane Test Works", "product": "Measured Machine", "version": "1.2",
          "serial": "SN-0042", "sku": "SKU-9", "family": "Test Family"}
BASEBOARD = {"manufacturer": "Board Maker", "product": "Board One", "serial": "BB-7"}
OEM_STRINGS = ["io.corvane.test.first=1", "second string"]


def _smbios_args() -> list[str]:
    def options(fields: dict) -> str:
        return ",".join(f"{key}={value}" for key, value in fields.items())
    return ["-smbios", "type=1," + options(SYSTEM), "-smbios", "type=2," + options(BASEBOARD),
            "-smbios", "type=11," + ",".join(f"value={text}" for text in OEM_STRINGS)]


def structures(table: bytes) -> list[bytes]:
    """The structures of a table up to the end-of-table one, each from its type byte to the next:
    the formatted area (its length in byte 1), then strings up to two NULs in a row."""
    out = []
    offset = 0
    while len(table) - offset > 3 and table[offset] != 127:
        end = offset + table[offset + 1]
        while end + 1 < len(table) and table[end:end + 2] != b"\0\0":
            end += 1
        if end + 1 >= len(table):
            break
        out.append(table[offset:end + 2])
        offset = end + 2
    return out


def strings_of(structure: bytes) -> list[str]:
    return [s.decode("latin-1") for s in structure[structure[1]:].split(b"\0") if s]


def expected_events(table: bytes) -> list[tcg.Measurement]:
    """The stub's events for a table: types 1, 2 and 11 in table order, type 1 with its Wake-up
    Type zeroed when the formatted area reaches it."""
    events = []
    for structure in structures(table):
        if structure[0] not in TAGS:
            continue
        data = structure
        if structure[0] == 1 and structure[1] > WAKE_UP_TYPE:
            data = structure[:WAKE_UP_TYPE] + b"\0" + structure[WAKE_UP_TYPE + 1:]
        tag, description = TAGS[structure[0]]
        events.append(tcg.tagged_event(PCR_SMBIOS, data, tag, description))
    return events


def _runs(lines: list[str]) -> list[list[str]]:
    """The console lines of each start of the UKI, from its "starting" record to its status."""
    starts = [index for index, line in enumerate(lines) if line == "LAUNCHER: starting"]
    return [lines[start:next_start] for start, next_start in zip(starts, starts[1:] + [len(lines)])]


def _tagged(events) -> list[tcg.Event]:
    return [event for event in events if event.pcr == PCR_SMBIOS and event.type == tcg.EV_EVENT_TAG]


@pytest.fixture(scope="module")
def smbios_uki(stub_efi, probe_efi, launcher_efi, tmp_path_factory):
    uki = assemble_uki(stub_efi, tmp_path_factory.mktemp("smbios-uki"),
                       [(".osrel", b"ID=corvane-test\n"), (".kivar", probe_efi.read_bytes())])
    return uki


def test_pcr1_holds_the_smbios_structures_once_per_boot(boot, launcher_efi, smbios_uki):
    result = boot(tcg.launcher_files(launcher_efi, smbios_uki, starts=2), timeout=BOOT_TIMEOUT,
                  qemu_args=_smbios_args(), machine_options=["smbios-entry-point-type=64"])
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    runs = _runs(result.lines)
    assert len(runs) == 2
    first, second = (probe.parse_report(run) for run in runs)
    for report in (first, second):
        assert report.began and report.done and report.errors == []

    # The table the stub walked, as the probe read it; QEMU's strings are in its structures.
    table = first.smbios_tables[64]
    by_type = {}
    for structure in structures(table):
        by_type.setdefault(structure[0], []).append(structure)
    assert set(SYSTEM.values()) <= set(strings_of(by_type[1][0]))
    assert set(BASEBOARD.values()) <= set(strings_of(by_type[2][0]))
    assert strings_of(by_type[11][0]) == OEM_STRINGS
    assert by_type[1][0][1] > WAKE_UP_TYPE and by_type[1][0][WAKE_UP_TYPE] != 0  # the copy matters here

    expected = expected_events(table)
    assert [m.event[:4] for m in expected] == [struct.pack("<I", TAGS[t][0]) for t in (1, 2, 11)]
    events = launcher.events
    for bank in BANKS_CHECKED:
        assert bank in launcher.log_algorithms, f"no {bank} bank in the log"
        # One event per structure, in table order, over both starts: the second start skipped.
        assert tcg.event_differences(_tagged(events), expected, bank, [PCR_SMBIOS]) == []
        # PCR 1 as the TPM holds it replays from the log...
        assert tcg.replay(events, bank, [PCR_SMBIOS])[PCR_SMBIOS] == launcher.pcrs[bank][PCR_SMBIOS], bank
        # ...and from the firmware's own PCR 1 events followed by the model's, computed from the
        # table alone.
        firmware = [event for event in events if event.pcr == PCR_SMBIOS and event.type != tcg.EV_EVENT_TAG]
        modelled = firmware + [tcg.Event(m.pcr, m.type, {bank: m.digest(bank)}, m.event) for m in expected]
        assert tcg.replay(modelled, bank, [PCR_SMBIOS])[PCR_SMBIOS] == launcher.pcrs[bank][PCR_SMBIOS], bank

    # The first start measured and said so in a volatile flag; the second found it and added
    # nothing: the log the second probe saw already held every SMBIOS event.
    flag = probe.Variable(VOLATILE, "1\0".encode("utf-16-le"))
    assert first.variables.get("LoaderPcrSMBIOS") == flag
    assert second.variables.get("LoaderPcrSMBIOS") == flag
    assert len(_tagged(first.tpm.events)) == len(expected) == len(_tagged(second.tpm.events))
