"""Computer hardware IDs as the stub must compute them, written independently of the C++ code:
name-based (version 5) UUIDs over SHA-1 of the selected SMBIOS strings and the EDID panel id,
joined by "&" in UTF-16LE, under one fixed namespace. Also the ".hwids" table and ".efifw" blob
layouts, for building images."""

from __future__ import annotations

import hashlib
import struct
import uuid
from typing import Mapping, Optional, Sequence

NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")

# Field names by bit; bits 6-10 are never filled by the stub.
FIELDS = ("manufacturer", "family", "product_name", "product_sku", "baseboard_manufacturer",
          "baseboard_product", "bios_vendor", "bios_version", "bios_major", "bios_minor",
          "enclosure_type", "panel_id")

MASKS = (0x3CF, 0x3C7, 0x3C5, 0x03F, 0x00F, 0x007, 0x039, 0x009, 0x035, 0x005, 0x033, 0x003,
         0x401, 0x031, 0x001, 0x807, 0x803, 0x809)

MATCH_ORDER = (17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11)


def smbios_clean(text: Optional[str]) -> str:
    """Leading blanks, then leading zeros, then trailing blanks go."""
    if text is None:
        return ""
    return text.lstrip(" ").lstrip("0").rstrip(" ")


def panel_id(edid: Optional[bytes]) -> Optional[str]:
    if edid is None or len(edid) < 128 or edid[:8] != b"\x00\xff\xff\xff\xff\xff\xff\x00":
        return None
    manufacturer = int.from_bytes(edid[8:10], "big")
    letters = [(manufacturer >> shift) & 0x1F for shift in (10, 5, 0)]
    if any(value > 26 for value in letters):
        return None
    product = int.from_bytes(edid[10:12], "little")
    return "".join(chr(0x40 + value) for value in letters) + f"{product:04x}"


def chid(fields: Mapping[str, Optional[str]], number: int) -> bytes:
    """CHID `number` in EFI GUID byte order; 16 zero bytes when a selected field is absent."""
    text = []
    for bit, name in enumerate(FIELDS):
        if MASKS[number] & (1 << bit):
            value = fields.get(name)
            if value is None:
                return bytes(16)
            text.append(value)
    digest = hashlib.sha1(NAMESPACE.bytes + "&".join(text).encode("utf-16-le")).digest()
    data = bytearray(digest[:16])
    data[6] = (data[6] & 0x0F) | 0x50
    data[8] = (data[8] & 0x3F) | 0x80
    return uuid.UUID(bytes=bytes(data)).bytes_le


def machine_fields(smbios_type1: Mapping[str, str], smbios_type2: Mapping[str, str],
                   edid: Optional[bytes] = None) -> dict:
    """The CHID fields of a machine from its SMBIOS strings (QEMU's -smbios key names)."""
    return {
        "manufacturer": smbios_clean(smbios_type1.get("manufacturer")),
        "family": smbios_clean(smbios_type1.get("family")),
        "product_name": smbios_clean(smbios_type1.get("product")),
        "product_sku": smbios_clean(smbios_type1.get("sku")),
        "baseboard_manufacturer": smbios_clean(smbios_type2.get("manufacturer")),
        "baseboard_product": smbios_clean(smbios_type2.get("product")),
        "panel_id": panel_id(edid),
    }


HWIDS_ENTRY_DEVICETREE = 1
HWIDS_ENTRY_FIRMWARE = 2


def hwids_table(entries: Sequence[tuple[int, bytes, str, str]]) -> bytes:
    """A ".hwids" section: (type, chid, name, compatible) entries, a zero end entry, then the
    strings. The end entry keeps the last real one inside the size rule."""
    header_size = 28 * (len(entries) + 1)
    strings = bytearray()
    table = bytearray()
    for kind, value, name, compatible in entries:
        name_offset = header_size + len(strings)
        strings += name.encode() + b"\0"
        compatible_offset = header_size + len(strings)
        strings += compatible.encode() + b"\0"
        table += struct.pack("<I16sII", kind << 28, value, name_offset, compatible_offset)
    table += bytes(28)
    return bytes(table + strings)


def efifw_blob(fwid: str, payload: bytes) -> bytes:
    fwid_bytes = fwid.encode() + b"\0"
    return struct.pack("<IIII", 0xFEEDDEAD, 16, len(fwid_bytes), len(payload)) + fwid_bytes + payload


# ---------------------------------------------------------------------------------------------
# What the stub picks by hardware ID: the ".hwids" match, the devicetree's root compatible and the
# ".efifw" firmware id, read here from the bytes on their own.

FDT_MAGIC = 0xD00DFEED
EFIFW_MAGIC = 0xFEEDDEAD


def fdt_root_compatible(blob: bytes) -> Optional[bytes]:
    """The first string of the root node's "compatible", when it comes before any child node."""
    if len(blob) < 40:
        return None
    magic, total, off_struct, off_strings = struct.unpack_from(">IIII", blob, 0)
    size_strings, size_struct = struct.unpack_from(">II", blob, 32)
    if (magic != FDT_MAGIC or not 40 <= total <= len(blob) or off_strings + size_strings > total
            or off_struct % 4 or size_struct % 4 or size_struct < 4 or off_struct + size_struct > off_strings):
        return None
    words = struct.unpack_from(f">{size_struct // 4}I", blob, off_struct)
    strings = blob[off_strings:off_strings + size_strings]
    i = 0
    while i < len(words):
        token = words[i]
        if token == 4:  # no-op
            i += 1
        elif token == 1:  # begin node: only the root, whose name is empty
            if i + 1 >= len(words) or words[i + 1] != 0:
                return None
            i += 2
        elif token == 3:  # property
            if i + 3 >= len(words):
                return None
            length, name_offset = words[i + 1], words[i + 2]
            value_words = (length + 3) // 4
            if strings[name_offset:name_offset + 11] == b"compatible\0" and name_offset + 11 <= size_strings:
                if length == 0 or i + 3 + value_words > len(words):
                    return None
                start = off_struct + 4 * (i + 3)
                value = blob[start:start + length]
                return value.split(b"\0", 1)[0] if value[-1] == 0 else None
            i += 3 + value_words
        else:
            return None
    return None


def efifw_fwid(blob: bytes) -> Optional[bytes]:
    """The firmware id of a valid ".efifw" blob (the section in memory is 8-aligned here)."""
    if len(blob) < 16:
        return None
    magic, header, fwid_length, payload = struct.unpack_from("<IIII", blob, 0)
    if magic != EFIFW_MAGIC or header < 16 or fwid_length == 0 or header + fwid_length + payload > len(blob):
        return None
    fwid = blob[header:header + fwid_length]
    return fwid[:-1] if fwid.index(b"\0") == fwid_length - 1 else None


def hwids_match(section: bytes, chids: Sequence[bytes], wanted_type: int) -> Optional[bytes]:
    """The compatible (or firmware id) text of the entry the stub matches; None when the table is
    empty or bad or nothing matches."""
    entries = []
    k = 0
    while 28 * (k + 1) < len(section):
        descriptor, value, name_offset, compatible_offset = struct.unpack_from("<I16sII", section, 28 * k)
        if descriptor == 0:
            break
        if descriptor >> 28 not in (HWIDS_ENTRY_DEVICETREE, HWIDS_ENTRY_FIRMWARE):
            return None
        for offset in (name_offset, compatible_offset):
            if offset >= len(section) or (offset and b"\0" not in section[offset:]):
                return None
        entries.append((descriptor >> 28, value, compatible_offset))
        k += 1
    for number in MATCH_ORDER:
        for kind, value, compatible_offset in entries:
            if kind == wanted_type and value == chids[number]:
                return section[compatible_offset:].split(b"\0", 1)[0] if compatible_offset else None
    return None


def machine_chids(fields: Mapping[str, Optional[str]]) -> list[bytes]:
    return [chid(fields, number) for number in range(len(MASKS))]
