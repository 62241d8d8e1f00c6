"""The Python side of the launcher tests, without a boot: the PE reader, the launcher's records,
PCR replay, and the stub's measurements computed from an image's bytes."""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass
from typing import Optional

import pytest

import chid
import pe
import tcg

# ---------------------------------------------------------------------------------------------
# A PE fixture builder: a valid PE32+ image by default, with the sections asked for.

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
HEADERS_SIZE = 0x400


@dataclass(frozen=True)
class Part:
    name: str
    data: bytes
    virtual_size: Optional[int] = None  # default: len(data)
    virtual_address: Optional[int] = None  # default: the next free page


def _align(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


def build_pe(parts: list[Part], size_of_image: Optional[int] = None) -> bytes:
    table = 0x40 + 4 + 20 + 240
    assert table + 40 * len(parts) <= HEADERS_SIZE
    headers = bytearray(HEADERS_SIZE)
    body = bytearray()
    address = SECTION_ALIGNMENT
    for index, part in enumerate(parts):
        virtual_size = len(part.data) if part.virtual_size is None else part.virtual_size
        virtual_address = address if part.virtual_address is None else part.virtual_address
        raw_size = _align(len(part.data), FILE_ALIGNMENT)
        raw_offset = HEADERS_SIZE + len(body)
        body += part.data + bytes(raw_size - len(part.data))
        struct.pack_into("<8sIIIIIIHHI", headers, table + 40 * index, part.name.encode("latin-1"), virtual_size,
                         virtual_address, raw_size, raw_offset, 0, 0, 0, 0, 0x40000040)
        address = max(address, _align(virtual_address + max(virtual_size, 1), SECTION_ALIGNMENT))
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)
    headers[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, 0x44, pe.MACHINE_X86_64, len(parts), 0, 0, 0, 240, 0x22)
    optional = 0x58
    struct.pack_into("<H", headers, optional, pe.OPTIONAL_MAGIC_PE32_PLUS)
    struct.pack_into("<II", headers, optional + 32, SECTION_ALIGNMENT, FILE_ALIGNMENT)
    struct.pack_into("<II", headers, optional + 56, address if size_of_image is None else size_of_image,
                     HEADERS_SIZE)
    struct.pack_into("<I", headers, optional + 108, 16)
    return bytes(headers + body)


def test_pe_reader_reads_the_built_section_table():
    image = pe.parse(build_pe([Part(".text", b"\xc3"), Part(".cmdline", b"quiet", virtual_address=0x5000)]))
    assert image.machine == pe.MACHINE_X86_64 and image.optional_magic == pe.OPTIONAL_MAGIC_PE32_PLUS
    assert [(s.name, s.virtual_address, s.virtual_size, s.raw_size) for s in image.sections] == \
        [(".text", 0x1000, 1, 0x200), (".cmdline", 0x5000, 5, 0x200)]
    assert image.size_of_image == 0x6000
    assert image.file_contents(image.sections[1]) == b"quiet"


def test_memory_is_zero_padded_past_raw_data_and_cut_at_virtual_size():
    image = pe.parse(build_pe([Part(".kivar", b"K" * 3, virtual_size=0x1800), Part(".osrel", b"ID=x\nmore",
                                                                                    virtual_size=4)]))
    # The raw data is padded to 0x200 bytes in the file; the loader maps those, zeros after.
    assert image.memory(image.sections[0]) == b"KKK" + bytes(0x1800 - 3)
    assert image.memory(image.sections[1]) == b"ID=x"


NAME_CASES = [
    # (name, header name bytes, wanted name, equal)
    ("eight-bytes-no-nul", b".cmdline", ".cmdline", True),
    ("eight-bytes-profile", b".profile", ".profile", True),
    ("nul-padded", b".sbat\0\0\0", ".sbat", True),
    ("header-is-prefix", b".cmd\0\0\0\0", ".cmdl", False),
    ("wanted-is-prefix", b".cmdl\0\0\0", ".cmd", False),
    ("one-more-character", b".sbatx\0\0", ".sbat", False),
]


@pytest.mark.parametrize("raw,wanted,equal", [case[1:] for case in NAME_CASES], ids=[case[0] for case in NAME_CASES])
def test_section_name_equal(raw, wanted, equal):
    assert pe.section_name_equal(raw, wanted) is equal


def _truncated_table() -> bytes:
    image = bytearray(build_pe([Part(".text", b"x")]))
    struct.pack_into("<H", image, 0x46, 200)  # 200 sections do not fit the file
    return bytes(image)


def _bad_signature() -> bytes:
    image = bytearray(build_pe([Part(".text", b"x")]))
    image[0x40:0x44] = b"PX\0\0"
    return bytes(image)


@pytest.mark.parametrize("data,message", [
    (b"MZ", "no DOS header"),
    (b"ZM" + bytes(100), "no DOS header"),
    (_bad_signature(), "no PE signature"),
    (_truncated_table(), "section table"),
], ids=["short", "no-mz", "no-pe-signature", "table-past-end"])
def test_pe_reader_refuses_bad_headers(data, message):
    with pytest.raises(pe.PeError, match=message):
        pe.parse(data)


def test_section_data_past_the_file_end_is_refused():
    data = build_pe([Part(".initrd", b"x" * 0x300)])
    image = pe.parse(data[:-0x200])
    with pytest.raises(pe.PeError, match="past the end"):
        image.memory(image.sections[0])


# ---------------------------------------------------------------------------------------------
# Load options and profiles


def _options(text: str) -> bytes:
    return text.encode("utf-16-le") + b"\0\0"


PROFILE_OPTION_CASES = [
    ("profile-and-command-line", _options("@2 quiet splash"), 2),
    ("profile-alone", _options("@2"), 2),
    ("largest-profile", _options("@4294967294"), 4294967294),
    ("reserved-value", _options("@4294967295"), 0),
    ("overflow", _options("@18446744073709551616"), 0),
    ("digits-then-letter", _options("@2x quiet"), 0),
    ("blank-before-number", _options("@ 2"), 0),
    ("tab-ignores-all", _options("@2 quiet\tsplash"), 0),
    ("delete-and-above-accepted", _options("@2 \x7f\u00e9"), 2),
    ("zero", _options("@0 quiet"), 0),
    ("no-options", None, 0),
    ("one-byte", b"@", 0),
    ("no-terminating-nul", "@3 quiet".encode("utf-16-le"), 3),
    ("stops-at-nul", _options("@5") + _options("\tafter"), 5),
]


@pytest.mark.parametrize("options,profile", [case[1:] for case in PROFILE_OPTION_CASES],
                         ids=[case[0] for case in PROFILE_OPTION_CASES])
def test_profile_from_load_options(options, profile):
    assert tcg.profile_from_load_options(options) == profile


def test_launcher_config_and_load_options():
    assert tcg.launcher_config(options="quiet ü") == "image=\\EFI\\corvane\\uki.efi\noptions=quiet ü\n".encode()
    assert tcg.launcher_config(r"\a.efi") == b"image=\\a.efi\n"
    assert tcg.load_options_bytes("a\U0001F427") == b"a\0" + "\U0001F427".encode("utf-16-le") + b"\0\0"
    with pytest.raises(ValueError):
        tcg.launcher_config(options="two\nlines")
    assert tcg.launcher_config(r"\a.efi", devicetree_path=r"\b.dtb", dt_fixup_room=20000) == \
        b"image=\\a.efi\ndevicetree=\\b.dtb\ndt-fixup-room=20000\n"


# ---------------------------------------------------------------------------------------------
# Expected measurements


def _name_event(name: str) -> tuple:
    return (tcg.PCR_KERNEL_IMAGE, tcg.EV_IPL, name.encode() + b"\0", name.encode("utf-16-le") + b"\0\0")


def _content_event(name: str, data: bytes) -> tuple:
    return (tcg.PCR_KERNEL_IMAGE, tcg.EV_IPL, data, name.encode("utf-16-le") + b"\0\0")


def _as_tuples(measurements: list[tcg.Measurement]) -> list[tuple]:
    return [(m.pcr, m.type, m.data, m.event) for m in measurements]


def test_sections_are_measured_in_stub_order_name_then_memory_contents():
    image = pe.parse(build_pe([
        Part(".sbat", b"sbat,1\n"), Part(".cmdline", b"quiet"), Part(".pcrsig", b"{}"), Part(".text", b"\xc3"),
        Part(".kivar", b"MZkernel", virtual_size=0x2100), Part(".osrel", b"ID=test\n"),
    ]))
    assert _as_tuples(tcg.expected_measurements(image, None)) == [
        _name_event(".kivar"), _content_event(".kivar", b"MZkernel" + bytes(0x2100 - 8)),
        _name_event(".osrel"), _content_event(".osrel", b"ID=test\n"),
        _name_event(".cmdline"), _content_event(".cmdline", b"quiet"),
        _name_event(".sbat"), _content_event(".sbat", b"sbat,1\n"),
    ]


def test_image_without_kivar_measures_nothing():
    image = pe.parse(build_pe([Part(".osrel", b"ID=test\n"), Part(".cmdline", b"quiet")]))
    assert tcg.expected_measurements(image, _options("@1 quiet")) == []
    assert tcg.expected_measurements(image, None) == []


PROFILE_TABLE = [Part(".kivar", b"K"), Part(".profile", b"ID=zero"), Part(".cmdline", b"A"),
                 Part(".profile", b"ID=one"), Part(".cmdline", b"B"), Part(".initrd", b"I")]

PROFILE_CASES = [
    # (name, load options, profile event text or None, [(section, contents)] in measuring order,
    #  or None when nothing is measured)
    ("no-options-takes-profile-0", None, None, [(".kivar", b"K"), (".cmdline", b"A"), (".profile", b"ID=zero")]),
    ("profile-1-overlays-base", "@1 quiet", "1",
     [(".kivar", b"K"), (".cmdline", b"B"), (".initrd", b"I"), (".profile", b"ID=one")]),
    ("malformed-selection-is-profile-0", "@1x", None,
     [(".kivar", b"K"), (".cmdline", b"A"), (".profile", b"ID=zero")]),
    ("missing-profile-stops", "@2", None, None),
]


@pytest.mark.parametrize("options,profile_text,sections", [case[1:] for case in PROFILE_CASES],
                         ids=[case[0] for case in PROFILE_CASES])
def test_profile_overlay_and_profile_event(options, profile_text, sections):
    image = pe.parse(build_pe(PROFILE_TABLE))
    want = []
    if profile_text is not None:
        text = profile_text.encode("utf-16-le") + b"\0\0"
        want.append((tcg.PCR_KERNEL_PARAMETERS, tcg.EV_EVENT_TAG, text,
                     struct.pack("<II", tcg.TAG_ID_PROFILE, len(text)) + text))
    for name, data in sections or []:
        want += [_name_event(name), _content_event(name, data)]
    assert _as_tuples(tcg.expected_measurements(image, tcg.load_options_bytes(options))) == want


def test_profile_event_record_bytes():
    (event,) = [m for m in tcg.expected_measurements(pe.parse(build_pe(PROFILE_TABLE)), _options("@1"))
                if m.pcr == tcg.PCR_KERNEL_PARAMETERS]
    assert event.data == bytes.fromhex("31000000")
    assert event.event == bytes.fromhex("dbd6ae13" "04000000" "31000000")


def test_profile_asked_of_image_without_profiles_stops_but_profile_0_uses_base():
    image = pe.parse(build_pe([Part(".kivar", b"K"), Part(".cmdline", b"A")]))
    assert tcg.expected_measurements(image, _options("@3")) == []
    assert _as_tuples(tcg.expected_measurements(image, _options("@0"))) == [
        _name_event(".kivar"), _content_event(".kivar", b"K"),
        _name_event(".cmdline"), _content_event(".cmdline", b"A"),
    ]


def test_first_acceptable_header_wins():
    image = pe.parse(build_pe([
        Part(".kivar", b"K"),
        Part(".cmdline", b"past the end", virtual_address=0x10000),  # beyond SizeOfImage: passed over
        Part(".cmdline", b"second", virtual_address=0x3000),
        Part(".osrel", b"", virtual_size=0, virtual_address=0x4000),  # taken, and empty means absent
        Part(".osrel", b"later", virtual_address=0x5000),
    ], size_of_image=0x8000))
    assert _as_tuples(tcg.expected_measurements(image, None)) == [
        _name_event(".kivar"), _content_event(".kivar", b"K"),
        _name_event(".cmdline"), _content_event(".cmdline", b"second"),
    ]


def test_hardware_id_sections_are_not_modelled():
    image = pe.parse(build_pe([Part(".kivar", b"K"), Part(".dtbauto", b"\xd0\x0d\xfe\xed")]))
    with pytest.raises(tcg.NotModelledError):
        tcg.expected_measurements(image, None)


# ---------------------------------------------------------------------------------------------
# Replay


def _event(pcr: int, data: bytes, kind: int = tcg.EV_IPL, banks=("sha256",)) -> tcg.Event:
    return tcg.Event(pcr, kind, {bank: tcg.BANK_HASHES[bank](data).digest() for bank in banks}, b"")


def test_replay_extends_in_log_order_from_zero():
    events = [_event(11, b"a"), _event(12, b"c"), _event(11, b"b")]
    a, b = hashlib.sha256(b"a").digest(), hashlib.sha256(b"b").digest()
    want_11 = hashlib.sha256(hashlib.sha256(bytes(32) + a).digest() + b).digest()
    values = tcg.replay(events, "sha256", [11, 13])
    assert values == {11: want_11, 13: bytes(32)}


def test_replay_skips_no_action_events_and_honours_startup_locality():
    locality = tcg.Event(0, tcg.EV_NO_ACTION, {"sha1": bytes(20)}, b"StartupLocality\0\x03")
    spec_id = tcg.Event(0, tcg.EV_NO_ACTION, {"sha1": bytes(20)}, b"Spec ID Event03\0")
    measured = _event(0, b"crtm", banks=("sha1",))
    start = bytes(19) + b"\x03"
    assert tcg.replay([spec_id, locality, measured], "sha1", [0]) == \
        {0: hashlib.sha1(start + hashlib.sha1(b"crtm").digest()).digest()}
    assert tcg.replay([spec_id], "sha1", [0, 17]) == {0: bytes(20), 17: b"\xff" * 20}


def test_replay_needs_a_digest_of_the_bank():
    with pytest.raises(tcg.ReplayError, match="no sha256 digest"):
        tcg.replay([_event(11, b"a", banks=("sha1",))], "sha256", [11])
    with pytest.raises(tcg.ReplayError):
        tcg.extend(bytes(32), bytes(20), "sha256")


def test_measurements_replay_and_compare_with_logged_events():
    image = pe.parse(build_pe(PROFILE_TABLE))
    measurements = tcg.expected_measurements(image, _options("@1"))
    logged = [tcg.Event(m.pcr, m.type, {"sha256": m.digest("sha256")}, m.event) for m in measurements]
    noise = tcg.Event(4, 0x80000003, {"sha256": bytes(32)}, b"app")
    assert tcg.event_differences([noise] + logged, measurements, "sha256", [11, 12]) == []
    assert tcg.replay(logged, "sha256", [11, 12]) == tcg.replay_measurements(measurements, "sha256", [11, 12])

    changed = logged[:3] + [tcg.Event(logged[3].pcr, logged[3].type, {"sha256": bytes(32)}, logged[3].data)]
    differences = tcg.event_differences(changed + logged[4:], measurements, "sha256", [11, 12])
    assert len(differences) == 1 and differences[0].startswith("event 3:")
    assert tcg.event_differences(logged[:-1], measurements, "sha256", [11, 12]) == \
        [f"event {len(logged) - 1}: missing, expected PCR 11 type 0xd event {measurements[-1].event.hex()}"]


# ---------------------------------------------------------------------------------------------
# The launcher's records

SHA256_A = hashlib.sha256(b"a").hexdigest()
REPORT_LINES = [
    "BdsDxe: starting Boot0001 \"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0)",
    "",
    r"LAUNCHER: image=\EFI\corvane\uki.efi",
    "LAUNCHER: options=7175696574",
    "LAUNCHER: load-options=710075006900650074000000",
    "LAUNCHER: load=0x0000000000000000",
    "LAUNCHER: configuration-table stage=before guid=b1b621d5-f19c-41a5-830b-d9152c69aae0 address=0x000000007e000000",
    "LAUNCHER: starting",
    "src/boot/stub.cc:194@find_sections: Image lacks .kivar section.",
    "LAUNCHER: status=0x800000000000000e",
    "LAUNCHER: configuration-table stage=after guid=b1b621d5-f19c-41a5-830b-d9152c69aae0 address=0x000000007e000000",
    "LAUNCHER: dt-fixup call=0 fdt=0x000000007d000000 buffer-size=4096 flags=3 status=0x8000000000000005",
    "TCG2LOG: truncated=0 algorithms=sha1,sha256 final-events=0",
    "TCG2EVENT: pcr=0 type=0x00000003 digests=sha1:" + "00" * 20 + " event=5370656320494420",
    f"TCG2EVENT: pcr=11 type=0x0000000d digests=sha256:{SHA256_A},sha1:{hashlib.sha1(b'a').hexdigest()} event=",
    "PCR: bank=sha256 index=11 value=" + hashlib.sha256(bytes(32) + bytes.fromhex(SHA256_A)).hexdigest(),
    "PCR: bank=sha256 index=12 value=" + "00" * 32,
    "LAUNCHER: done",
]


def test_report_parses_and_replays():
    report = tcg.parse_report(REPORT_LINES)
    assert (report.image, report.options, report.load_options) == \
        (r"\EFI\corvane\uki.efi", b"quiet", tcg.load_options_bytes("quiet"))
    assert (report.load_status, report.start_status, report.done, report.errors) == (0, tcg.EFI_NOT_FOUND, True, [])
    assert report.image_lines(REPORT_LINES) == ["src/boot/stub.cc:194@find_sections: Image lacks .kivar section."]
    assert (report.log_truncated, report.log_algorithms, report.final_events) == (False, ("sha1", "sha256"), 0)
    assert [(e.pcr, e.type, sorted(e.digests), e.data) for e in report.events] == \
        [(0, 3, ["sha1"], b"Spec ID "), (11, 0xD, ["sha1", "sha256"], b"")]
    assert tcg.replay(report.events, "sha256", [11, 12]) == report.pcrs["sha256"]
    table = ("b1b621d5-f19c-41a5-830b-d9152c69aae0", 0x7E000000)
    assert (report.tables_before, report.tables_after) == ([table], [table])
    assert report.dt_fixup_calls == [tcg.DtFixupCall(0x7D000000, 4096, 3, tcg.EFI_ERROR_BIT | 5)]


BAD_RECORDS = [
    ("status-not-16-digits", "LAUNCHER: status=0x8000000e"),
    ("status-with-sign", "LAUNCHER: load=0x-000000000000001"),
    ("unknown-launcher-record", "LAUNCHER: colour=blue"),
    ("two-fields", "LAUNCHER: load=0x0000000000000000 status=0x0000000000000000"),
    ("event-missing-field", "TCG2EVENT: pcr=11 type=0x0000000d digests=sha256:00"),
    ("event-bad-hex", "TCG2EVENT: pcr=11 type=0x0000000d digests=sha256:0g event="),
    ("event-repeated-bank", "TCG2EVENT: pcr=11 type=0x0000000d digests=sha1:00,sha1:00 event="),
    ("pcr-not-decimal", "PCR: bank=sha256 index=0x1 value=00"),
    ("log-truncated-word", "TCG2LOG: truncated=no algorithms=sha256 final-events=0"),
    ("table-stage", "LAUNCHER: configuration-table stage=during guid=x address=0x0000000000000000"),
    ("fixup-call-skipped",
     "LAUNCHER: dt-fixup call=1 fdt=0x0000000000001000 buffer-size=1 flags=3 status=0x0000000000000000"),
]


@pytest.mark.parametrize("line", [case[1] for case in BAD_RECORDS], ids=[case[0] for case in BAD_RECORDS])
def test_bad_records_are_refused(line):
    with pytest.raises(tcg.ReportError):
        tcg.parse_report(["firmware text", line])


def test_pcr_reported_twice_is_refused():
    line = "PCR: bank=sha256 index=3 value=" + "00" * 32
    with pytest.raises(tcg.ReportError, match="twice"):
        tcg.parse_report([line, line])


def test_errors_and_missing_return_are_reported():
    report = tcg.parse_report(["LAUNCHER: error=pcr-read status=0x8000000000000007", "LAUNCHER: starting"])
    assert report.errors == ["error=pcr-read status=0x8000000000000007"] and not report.done
    with pytest.raises(tcg.ReportError, match="start and the return"):
        report.image_lines([])


STUB_STATUS_CASES = [
    ("src/boot/stub.cc:260@run: Boot steps after section measurement are not built yet: Unsupported",
     tcg.EFI_ERROR_BIT | 3),
    ("src/boot/stub.cc:194@find_sections: Image lacks .kivar section.", tcg.EFI_NOT_FOUND),
    ("src/boot/stub.cc:180@find_sections: Unable to locate PE section table: Load error", tcg.EFI_ERROR_BIT | 1),
    ("src/boot/util.cc:9@f: Something: Buffer too small", tcg.EFI_ERROR_BIT | 5),
    ("src/boot/stub.cc:1@run: A message without a status.", None),
    ("BdsDxe: failed to start Boot0001: Unsupported", None),
]


@pytest.mark.parametrize("line,status", STUB_STATUS_CASES, ids=["status-text", "fixed-status", "load-error",
                                                             "error-not-warning", "no-status", "not-the-stub"])
def test_stub_reported_status(line, status):
    assert tcg.stub_reported_status(line) == status


def _dtb(compatible: bytes) -> bytes:
    """A devicetree with the root compatible and nothing else, laid out by hand."""
    strings = b"compatible\0"
    value = compatible + b"\0"
    padded = value + bytes(-len(value) % 4)
    structure = struct.pack(">II", 1, 0) + struct.pack(">III", 3, len(value), 0) + padded + struct.pack(">II", 2, 9)
    off_struct = 40
    off_strings = off_struct + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(">10I", 0xD00DFEED, total, off_struct, off_strings, 40, 17, 16, 0, len(strings),
                         len(structure))
    return header + structure + strings


def test_hardware_id_sections_follow_the_machine_ids_in_each_part():
    ids = [bytes([number + 1]) * 16 for number in range(18)]
    hwids = chid.hwids_table([(chid.HWIDS_ENTRY_DEVICETREE, ids[11], "", "b"),
                              (chid.HWIDS_ENTRY_DEVICETREE, ids[4], "", "c"),
                              (chid.HWIDS_ENTRY_FIRMWARE, ids[9], "", "fw-b")])
    image = pe.parse(build_pe([
        Part(".kivar", b"K"), Part(".hwids", hwids),
        Part(".dtbauto", _dtb(b"a")), Part(".dtbauto", _dtb(b"c")), Part(".dtbauto", _dtb(b"b")),
        Part(".efifw", chid.efifw_blob("fw-a", b"")), Part(".efifw", chid.efifw_blob("fw-b", b"x")),
        # Profile 0 has its own table, which lists nothing: the base part's choice stays.
        Part(".profile", b"ID=one\n"), Part(".hwids", bytes(28)), Part(".dtbauto", _dtb(b"b")),
    ]))
    sections = tcg.locate_sections(image, 0, ids)
    assert sections[".dtbauto"].index == 3  # CHID 4 wins over CHID 11, listed first
    assert sections[".efifw"].index == 6
    assert ".dtbauto" not in tcg.locate_sections(image, 0, [bytes(16)] * 18)
