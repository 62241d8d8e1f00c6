"""The kernel image's EFI side as the end-to-end tests expect it, computed from its inputs alone:
the 8-bit command line it makes of UTF-16 load options, the PCR 9 events it logs for the load
options and the initrd, and a reader of the crypto-agile event log it copies for the kernel
proper (the configuration table the test kernel proper reports)."""

from __future__ import annotations

import struct
from typing import Optional, Sequence

import tcg

PCR_KERNEL_INITRD = 9
TAG_ID_INITRD = 0x8F3B22EC
TAG_ID_LOAD_OPTIONS = 0x8F3B22ED
INITRD_DESCRIPTION = "Kivar initrd"
LOAD_OPTIONS_DESCRIPTION = "LOADED_IMAGE::LoadOptions"
CMDLINE_MAX = 2047

# TPM algorithm identifiers of the log's digests, by the names tcg.py uses.
ALGORITHM_NAMES = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512", 0x0012: "sm3_256"}
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
LOG_FORMAT_TCG_2 = 2


class LogError(ValueError):
    """A copied event log that does not parse."""


def kernel_tagged_event(data: bytes, tag: int, description: str) -> tcg.Measurement:
    """A tagged event of the kernel image: its description is 8-bit text with the NUL (the stub's
    are UTF-16)."""
    text = description.encode("ascii") + b"\0"
    return tcg.Measurement(PCR_KERNEL_INITRD, tcg.EV_EVENT_TAG, data, struct.pack("<II", tag, len(text)) + text)


def pcr9_measurements(load_options: Optional[bytes], initrd: Optional[bytes]) -> list[tcg.Measurement]:
    """The kernel image's events in PCR 9, in order: the raw load options (when there are any),
    then the whole initrd (when it has bytes)."""
    events = []
    if load_options:
        events.append(kernel_tagged_event(load_options, TAG_ID_LOAD_OPTIONS, LOAD_OPTIONS_DESCRIPTION))
    if initrd:
        events.append(kernel_tagged_event(initrd, TAG_ID_INITRD, INITRD_DESCRIPTION))
    return events


def _is_high_surrogate(unit: int) -> bool:
    return 0xD800 <= unit <= 0xDBFF


def _is_low_surrogate(unit: int) -> bool:
    return 0xDC00 <= unit <= 0xDFFF


def cmdline_from_load_options(load_options: Optional[bytes]) -> bytes:
    """The command line the kernel image makes of plain-text load options: floor(size / 2) units,
    up to a NUL or line feed, a trailing lone high surrogate dropped, unpaired surrogates as
    U+FFFD, and beyond 2047 bytes cut at the last blank outside double quotes."""
    if not load_options:
        return b""
    units = struct.unpack(f"<{len(load_options) // 2}H", load_options[: len(load_options) // 2 * 2])
    out = bytearray()
    cut = 0
    in_quotes = False
    i = 0
    while i < len(units):
        unit = units[i]
        if unit in (0, 0x0A):
            break
        taken = 1
        if unit == 0x22:
            in_quotes = not in_quotes
            character = '"'
        elif _is_high_surrogate(unit):
            if i + 1 == len(units):
                break
            if _is_low_surrogate(units[i + 1]):
                character = chr(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00))
                taken = 2
            else:
                character = "\ufffd"
        elif _is_low_surrogate(unit):
            character = "\ufffd"
        else:
            if unit in (0x09, 0x0B, 0x0C, 0x0D, 0x20) and not in_quotes:
                cut = len(out)
            character = chr(unit)
        out += character.encode("utf-8")
        if len(out) > CMDLINE_MAX:
            return bytes(out[:cut])
        i += taken
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# The copied event log


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.position = 0

    def take(self, size: int, what: str) -> bytes:
        if size > len(self.data) - self.position:
            raise LogError(f"{what} at offset {self.position} runs past the log's {len(self.data)} bytes")
        chunk = self.data[self.position : self.position + size]
        self.position += size
        return chunk

    def u16(self, what: str) -> int:
        return struct.unpack("<H", self.take(2, what))[0]

    def u32(self, what: str) -> int:
        return struct.unpack("<I", self.take(4, what))[0]

    def done(self) -> bool:
        return self.position == len(self.data)


def parse_crypto_agile_log(log: bytes) -> list[tcg.Event]:
    """The events of a crypto-agile log, the identifier event first (as EV_NO_ACTION, without
    digests). Raises LogError for anything that does not parse to the last byte."""
    r = _Reader(log)
    pcr, kind = r.u32("identifier PCR"), r.u32("identifier type")
    if r.take(20, "identifier digest") != bytes(20):
        raise LogError("the identifier event's digest is not zero")
    data = r.take(r.u32("identifier size"), "identifier data")
    if (pcr, kind) != (0, tcg.EV_NO_ACTION) or not data.startswith(SPEC_ID_SIGNATURE) or len(data) < 28:
        raise LogError("the log does not open with a specification-identifier event")
    count = struct.unpack_from("<I", data, 24)[0]
    if count == 0 or len(data) < 28 + 4 * count:
        raise LogError(f"the identifier event lists {count} algorithms in {len(data)} bytes")
    sizes = {}
    for i in range(count):
        algorithm, size = struct.unpack_from("<HH", data, 28 + 4 * i)
        sizes[algorithm] = size
    events = [tcg.Event(0, tcg.EV_NO_ACTION, {}, data)]
    while not r.done():
        pcr, kind = r.u32("PCR"), r.u32("type")
        digest_count = r.u32("digest count")
        if digest_count != count:
            raise LogError(f"event {len(events)} has {digest_count} digests, the identifier lists {count}")
        digests = {}
        for _ in range(digest_count):
            algorithm = r.u16("algorithm")
            if algorithm not in sizes:
                raise LogError(f"event {len(events)} has a digest of unlisted algorithm {algorithm:#x}")
            digests[ALGORITHM_NAMES.get(algorithm, f"{algorithm:#x}")] = r.take(sizes[algorithm], "digest")
        events.append(tcg.Event(pcr, kind, digests, r.take(r.u32("event size"), "event data")))
    return events


def replay_pcr9(events: Sequence[tcg.Event], bank: str = "sha256") -> bytes:
    return tcg.replay(events, bank, [PCR_KERNEL_INITRD])[PCR_KERNEL_INITRD]


def copied_log(records: "KernelRecords") -> list[tcg.Event]:
    """The events of the log the kernel image copied for the kernel proper, as it reported it."""
    if records.number("tpm_log_format") != LOG_FORMAT_TCG_2:
        raise LogError(f"the copied log has format {records.number('tpm_log_format')}")
    log = records.data("tpm_log")
    if len(log) != records.number("tpm_log_size"):
        raise LogError(f"{len(log)} log bytes shown of {records.number('tpm_log_size')}")
    return parse_crypto_agile_log(log)


def assert_pcr9_replays(records: "KernelRecords", load_options: Optional[bytes], initrd: Optional[bytes]) -> None:
    """The copied log's PCR 9 events are, one for one, those of the load options and the initrd,
    and replay to what the model replays to."""
    events = copied_log(records)
    expected = pcr9_measurements(load_options, initrd)
    assert expected, "the case measures nothing"
    assert tcg.event_differences(events, expected, "sha256", [PCR_KERNEL_INITRD]) == []
    replayed = tcg.replay_measurements(expected, "sha256", [PCR_KERNEL_INITRD])
    assert replay_pcr9(events) == replayed[PCR_KERNEL_INITRD]
    # The TPM's own PCR 9, read by the kernel proper after the firmware is gone, when it reports it.
    if records.has("pcr9_sha256"):
        assert records.data("pcr9_sha256") == replayed[PCR_KERNEL_INITRD]


# ---------------------------------------------------------------------------------------------
# The test kernel proper's records

KERNEL_RECORD_TAG = "corvane-test-kernel: "
# What the test kernel proper writes to isa-debug-exit once it has reported everything.
KERNEL_EXIT_VALUE = 0x10


class KernelRecords:
    """The "corvane-test-kernel: key=value" lines of one boot: numbers as 0x-hex, texts quoted,
    byte strings as bare hex."""

    def __init__(self, lines: Sequence[str]):
        self.values: dict[str, str] = {}
        self.done = False
        for line in lines:
            if not line.startswith(KERNEL_RECORD_TAG):
                continue
            text = line[len(KERNEL_RECORD_TAG):]
            if text == "done":
                self.done = True
                continue
            key, separator, value = text.partition("=")
            if not separator or key in self.values:
                raise tcg.ReportError(f"bad or repeated kernel record {line!r}")
            self.values[key] = value

    def has(self, key: str) -> bool:
        return key in self.values

    def number(self, key: str) -> int:
        value = self.values[key]
        if not value.startswith("0x"):
            raise tcg.ReportError(f"kernel record {key}={value!r} is no number")
        return int(value, 16)

    def text(self, key: str) -> str:
        value = self.values[key]
        if len(value) < 2 or value[0] != '"' or value[-1] != '"':
            raise tcg.ReportError(f"kernel record {key}={value!r} is no text")
        return value[1:-1]

    def data(self, key: str) -> bytes:
        try:
            return bytes.fromhex(self.values[key])
        except ValueError:
            raise tcg.ReportError(f"kernel record {key} is not hex") from None


def shown_text(text: bytes) -> str:
    """A text as the test kernel proper prints it: printable ASCII but '"' and '\\', others '?'."""
    return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "?" for b in text)
