"""The Python side of the kernel image's end-to-end tests, without a boot: the command line made
of load options, the PCR 9 events, and the reader of the copied crypto-agile log."""

from __future__ import annotations

import hashlib
import struct

import pytest

import kernel_model
import tcg


def utf16(text: str, terminated: bool = True) -> bytes:
    return text.encode("utf-16-le", "surrogatepass") + (b"\0\0" if terminated else b"")


@pytest.mark.parametrize("options, want", [
    (b"", b""),
    (utf16("quiet splash"), b"quiet splash"),
    (utf16("nokaslr", terminated=False), b"nokaslr"),
    (utf16("ab\0cd"), b"ab"),
    (utf16("ab\ncd"), b"ab"),
    (utf16("abcd", terminated=False)[:-1], b"abc"),
    (utf16("\u00e9\U0001F427"), "\u00e9\U0001F427".encode()),
    (utf16("a\ud83d", terminated=False), b"a"),
    (utf16("\ud83dx"), b"\xef\xbf\xbdx"),
    (utf16("a" * 2000 + " " + "b" * 999), b"a" * 2000),
    (utf16("a" * 3000), b""),
    (utf16("a" * 2000 + ' "' + "q" * 20 + " " + "q" * 100 + '"'), b"a" * 2000),
], ids=["empty", "plain", "unterminated", "nul", "line-feed", "odd-size", "non-ascii", "lone-high-last",
        "lone-high", "cut-at-blank", "no-blank", "quoted-blank"])
def test_cmdline_from_load_options(options, want):
    assert kernel_model.cmdline_from_load_options(options) == want


def test_pcr9_events_are_the_load_options_then_the_initrd():
    options, initrd = utf16("initrd=\\a.img"), b"initrd bytes"
    events = kernel_model.pcr9_measurements(options, initrd)
    assert [(m.pcr, m.type, m.data) for m in events] == [(9, tcg.EV_EVENT_TAG, options), (9, tcg.EV_EVENT_TAG, initrd)]
    assert events[0].event == struct.pack("<II", 0x8F3B22ED, 26) + b"LOADED_IMAGE::LoadOptions\0"
    assert events[1].event == struct.pack("<II", 0x8F3B22EC, 13) + b"Kivar initrd\0"
    assert kernel_model.pcr9_measurements(b"", b"") == []


def _spec_id_event(algorithms) -> bytes:
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algorithms))
    data += b"".join(struct.pack("<HH", a, s) for a, s in algorithms) + b"\0"
    return struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(data)) + data


def _event(pcr, kind, digests, data) -> bytes:
    body = struct.pack("<III", pcr, kind, len(digests)) + b"".join(struct.pack("<H", a) + d for a, d in digests)
    return body + struct.pack("<I", len(data)) + data


def test_reads_and_replays_a_copied_log():
    measurement = kernel_model.kernel_tagged_event(b"initrd", kernel_model.TAG_ID_INITRD, "Kivar initrd")
    digest = measurement.digest("sha256")
    log = _spec_id_event([(0x000B, 32)]) + _event(9, tcg.EV_EVENT_TAG, [(0x000B, digest)], measurement.event)
    events = kernel_model.parse_crypto_agile_log(log)
    assert len(events) == 2 and events[0].type == tcg.EV_NO_ACTION
    assert measurement.matches(events[1], "sha256")
    assert kernel_model.replay_pcr9(events) == hashlib.sha256(bytes(32) + digest).digest()


@pytest.mark.parametrize("log", [
    b"",
    _spec_id_event([(0x000B, 32)])[:-1],
    _spec_id_event([(0x000B, 32)]) + _event(9, 6, [(0x0004, bytes(20))], b""),
    _spec_id_event([(0x000B, 32)]) + _event(9, 6, [(0x000B, bytes(32))], b"xy")[:-1],
], ids=["empty", "short-identifier", "unlisted-algorithm", "cut-event"])
def test_a_malformed_log_is_refused(log):
    with pytest.raises(kernel_model.LogError):
        kernel_model.parse_crypto_agile_log(log)
