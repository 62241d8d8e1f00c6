"""The probe's records read back without a boot: every record kind, the initrd joined from its
pieces, the cpio member list against cpio.py's reader, and malformed records refused."""

from __future__ import annotations

import hashlib

import pytest

import cpio
import probe
from tcg import ReportError


def _hex16(text: str) -> str:
    return text.encode("utf-16-le").hex()


INITRD = cpio.build_archive(cpio.CREDENTIALS, {"a.cred": b"secret", "b.cred": b""}) + \
    cpio.literal_archive(cpio.EMBEDDED, "os-release", b"ID=test\n")
OPTIONS = "quiet probe-status=0x800000000000000e"
FILE_PATH = probe.memory_mapped_path(0x7000_0000, 0x5000)
BLOB = bytes.fromhex("d00dfeed00000030") + bytes(40)


def _console() -> list[str]:
    lines = ["BdsDxe: loading something", "PROBE: begin",
             f"PROBE: load-options present=1 size={2 * len(OPTIONS) + 2} data={_hex16(OPTIONS + chr(0))}",
             f"PROBE: loaded-image image-base=0x0000000001000000 image-size=0x0000000000008000 "
             f"file-path={FILE_PATH.hex()} load-options-size={2 * len(OPTIONS) + 2}",
             f"PROBE: initrd status=0x0000000000000000 size={len(INITRD)} "
             f"sha256={hashlib.sha256(INITRD).hexdigest()}"]
    for offset in range(0, len(INITRD), probe.INITRD_HEX_CHUNK):
        lines.append(f"PROBE: initrd-bytes offset={offset} "
                     f"data={INITRD[offset:offset + probe.INITRD_HEX_CHUNK].hex()}")
    for member in probe.cpio_members_of(INITRD):
        lines.append(f"PROBE: cpio-member archive={member.archive} name={member.name.encode().hex()} "
                     f"mode={member.mode:#010x} size={member.size} sha256={member.sha256.hex()}")
    lines += [f"PROBE: cpio-end archives=2 members=6 offset={len(INITRD)} status=ok",
              f"PROBE: variable name={_hex16('StubInfo')} attributes=0x00000006 value={_hex16('x' + chr(0))}",
              "PROBE: configuration-table guid=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
              "PROBE: random-seed-table size=32 sha256=" + "33" * 32,
              "PROBE: configuration-table guid=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
              "PROBE: random-seed-table size=4096",
              f"PROBE: devicetree present=1 address=0x000000007f000000 memory-type=9 totalsize={len(BLOB)} "
              f"data={BLOB.hex()}",
              "PROBE-TCG2LOG: truncated=0 algorithms=sha256 final-events=0",
              "PROBE-TCG2EVENT: pcr=12 type=0x0000000d digests=sha256:" + "11" * 32 + " event=6869",
              "PROBE-PCR: bank=sha256 index=12 value=" + "22" * 32,
              "TCG2LOG: truncated=0 algorithms=sha1 final-events=3",  # the launcher's, not the probe's
              "PROBE: return status=0x800000000000000e", "PROBE: done"]
    return lines


def test_every_record_kind_is_read():
    report = probe.parse_report(_console())
    assert report.began and report.done and report.errors == []
    assert report.load_options_present and report.load_options_text == OPTIONS
    assert report.load_options_size == report.loaded_image_options_size == 2 * len(OPTIONS) + 2
    assert (report.image_base, report.image_size, report.file_path) == (0x1000000, 0x8000, FILE_PATH)
    assert report.initrd_status == 0 and report.initrd == INITRD
    assert report.cpio_members == probe.cpio_members_of(INITRD)
    assert [m.name for m in report.cpio_members] == [".extra", ".extra/credentials", ".extra/credentials/a.cred",
                                                     ".extra/credentials/b.cred", ".extra", ".extra/os-release"]
    assert report.cpio_end == probe.CpioEnd(2, 6, len(INITRD), "ok")
    assert report.variables == {"StubInfo": probe.Variable(6, "x\0".encode("utf-16-le"))}
    assert report.configuration_tables == ["1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"] * 2
    assert report.devicetree == probe.Devicetree(0x7F000000, probe.EFI_ACPI_RECLAIM_MEMORY, BLOB)
    assert report.random_seed_tables == [probe.RandomSeedTable(32, bytes([0x33] * 32)),
                                         probe.RandomSeedTable(4096, None)]
    # Only the probe's TPM records: the launcher's own are left to tcg.parse_report.
    assert report.tpm.log_algorithms == ("sha256",)
    assert [(e.pcr, e.data) for e in report.tpm.events] == [(12, b"hi")]
    assert report.tpm.pcrs == {"sha256": {12: bytes([0x22]) * 32}}
    assert (report.ending, report.status) == ("return", 0x800000000000000E)


def test_absent_things_and_faults():
    lines = ["PROBE: begin", "PROBE: load-options present=0 size=0 data=",
             "PROBE: loaded-image image-base=0x0000000000001000 image-size=0x0000000000001000 file-path=none "
             "load-options-size=0",
             "PROBE: initrd status=0x800000000000000e",
             "PROBE: error=variable-walk status=0x8000000000000007",
             "PROBE: devicetree present=0",
             "PROBE: exit status=0x0000000000000000", "PROBE: done"]
    report = probe.parse_report(lines)
    assert report.load_options is None and report.load_options_text is None
    assert report.file_path_reported and report.file_path is None
    assert report.initrd_status == probe.EFI_NOT_FOUND and report.initrd is None
    assert report.errors == ["error=variable-walk status=0x8000000000000007"]
    assert report.devicetree_reported and report.devicetree is None
    assert (report.ending, report.status) == ("exit", 0)


@pytest.mark.parametrize("bad, why", [
    ("PROBE: load-options present=1 size=4 data=61", "size and data disagree"),
    ("PROBE: load-options present=2 size=0 data=", "present is not 0 or 1"),
    ("PROBE: initrd status=0x800000000000000e size=3", "a failed initrd with a size"),
    ("PROBE: initrd status=0x0", "status not 16 digits"),
    ("PROBE: variable name=610 attributes=0x00000006 value=", "name not whole bytes"),
    ("PROBE: cpio-member archive=0 name=61 mode=0x1 size=0 sha256=00", "mode not 8 digits"),
    ("PROBE: devicetree present=1 address=0x0000000000001000 memory-type=9 totalsize=3 data=00", "short data"),
    ("PROBE: devicetree present=0 address=0x0000000000001000", "absent with an address"),
    ("PROBE: devicetree present=1 address=0x1000 memory-type=none totalsize=1 data=00", "address not 16 digits"),
    ("PROBE: random-seed-table size=32 seed=00", "a field other than the hash"),
    ("PROBE: whatever x=1", "unknown record"),
], ids=lambda value: value if " " in value else None)
def test_malformed_records_are_refused(bad, why):
    with pytest.raises(ReportError):
        probe.parse_report(["PROBE: begin", bad])


def test_initrd_pieces_must_join_into_the_reported_bytes():
    data = bytes(range(10))
    head = f"PROBE: initrd status=0x0000000000000000 size=10 sha256={hashlib.sha256(data).hexdigest()}"
    gap = probe.parse_report([head, f"PROBE: initrd-bytes offset=0 data={data[:4].hex()}",
                              f"PROBE: initrd-bytes offset=5 data={data[5:].hex()}"])
    with pytest.raises(ReportError, match="does not follow"):
        gap.initrd
    wrong = probe.parse_report([head, f"PROBE: initrd-bytes offset=0 data={bytes(10).hex()}"])
    with pytest.raises(ReportError, match="SHA-256"):
        wrong.initrd
    whole = probe.parse_report([head, f"PROBE: initrd-bytes offset=0 data={data[:4].hex()}",
                                f"PROBE: initrd-bytes offset=4 data={data[4:].hex()}"])
    assert whole.initrd == data


def test_probe_options_and_memory_mapped_path():
    assert probe.probe_options("quiet", 0x8000000000000015, exit=True) == \
        "quiet probe-status=0x8000000000000015 probe-exit"
    assert probe.probe_options() == ""
    path = probe.memory_mapped_path(0x1000, 0x20)
    assert len(path) == 28 and path[:4] == bytes([1, 3, 24, 0])
    assert int.from_bytes(path[16:24], "little") == 0x101F and path[24:] == probe.END_NODE
