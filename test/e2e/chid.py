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
