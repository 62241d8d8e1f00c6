"""cpio "newc" archives as the stub puts them into the initrd: built from a dict of members, and read
back from the initrd bytes a probe reports.

It is written apart from the C++ writer on purpose, from the record layout alone, so the tests
check the stub's archives against a second rendering of the format."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Mapping, Optional

MAGIC = b"070701"
HEADER_SIZE = 110
MODE_DIRECTORY = 0o040000
MODE_REGULAR = 0o100000
ANCESTOR_MODE = 0o555  # every directory above a target's own
NAME_MAX = 255  # longest file name taken from a directory
FILE_SIZE_MAX = 0xFFFFFFFF  # c_filesize holds 32 bits

FIELDS = ("ino", "mode", "uid", "gid", "nlink", "mtime", "filesize", "devmajor", "devminor", "rdevmajor",
          "rdevminor", "namesize", "check")

# The fixed end of every archive: no inode of its own, an upper-case B in its name size.
TRAILER_NAME = "TRAILER!!!"
TRAILER = (MAGIC + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000" +
           TRAILER_NAME.encode() + b"\0" + b"\0" * 3)
assert len(TRAILER) == 124


class CpioError(ValueError):
    """The bytes are not archives this reader accepts."""


@dataclass(frozen=True)
class Target:
    directory: str  # inside the archive, no leading or trailing "/"
    directory_mode: int
    file_mode: int
    pcr: Optional[int]  # None: not measured


CREDENTIALS = Target(".extra/credentials", 0o500, 0o400, 12)
GLOBAL_CREDENTIALS = Target(".extra/global_credentials", 0o500, 0o400, 12)
SYSEXT = Target(".extra/sysext", 0o555, 0o444, 13)
GLOBAL_SYSEXT = Target(".extra/global_sysext", 0o555, 0o444, 13)
CONFEXT = Target(".extra/confext", 0o555, 0o444, 12)
GLOBAL_CONFEXT = Target(".extra/global_confext", 0o555, 0o444, 12)
EMBEDDED = Target(".extra", 0o555, 0o444, None)
BOOT_SECRET = Target(".extra", 0o555, 0o400, None)


@dataclass(frozen=True)
class Sidecar:
    dropin: Optional[str]  # None: the image's extra directory, "<image path>.extra.d"
    match: str
    exclude: Optional[str]
    target: Target
    description: str  # the text of its EV_IPL event


# In initrd order.
SIDECARS = (
    Sidecar(None, ".cred", None, CREDENTIALS, "Credentials initrd"),
    Sidecar("\\loader\\credentials", ".cred", None, GLOBAL_CREDENTIALS, "Global credentials initrd"),
    Sidecar(None, ".raw", ".confext.raw", SYSEXT, "System extension initrd"),
    Sidecar("\\loader\\extensions", ".raw", ".confext.raw", GLOBAL_SYSEXT, "Global system extension initrd"),
    Sidecar(None, ".confext.raw", None, CONFEXT, "Configuration extension initrd"),
    Sidecar("\\loader\\extensions", ".confext.raw", None, GLOBAL_CONFEXT, "Global configuration extension initrd"),
)

# Image sections copied into the initrd under ".extra" (EMBEDDED), in initrd order.
EMBEDDED_MEMBERS = (
    (".pcrsig", "tpm2-pcr-signature.json"),
    (".pcrpkey", "tpm2-pcr-public-key.pem"),
    (".osrel", "os-release"),
    (".profile", "profile"),
)


def _header(ino: int, mode: int, filesize: int, namesize: int) -> bytes:
    values = (ino, mode, 0, 0, 1, 0, filesize, 0, 0, 0, 0, namesize, 0)
    return MAGIC + b"".join(b"%08x" % value for value in values)


def _pad(out: bytearray) -> None:
    # Padding counts from the start of the archive.
    while len(out) % 4:
        out.append(0)


def prefix_directories(directory: str) -> list[str]:
    """The directory records of a target: each "/" that ends a non-empty component gives one
    ancestor, then the directory itself."""
    paths = [directory[:i] for i, c in enumerate(directory) if c == "/" and i > 0 and directory[i - 1] != "/"]
    return paths + [directory]


def _code_units(name: str) -> list[int]:
    encoded = name.encode("utf-16-le")
    return [int.from_bytes(encoded[i:i + 2], "little") for i in range(0, len(encoded), 2)]


def code_unit_order(names) -> list[str]:
    """Names sorted as UTF-16 code units compare, case-sensitively: upper case before lower."""
    return sorted(names, key=_code_units)


def build_archive(target: Target, members: Mapping[str, bytes]) -> bytes:
    """One archive: the target's directory records, one record per member in code-unit order of the
    names, and the trailer. No members give no archive at all (no directories, no trailer)."""
    if not members:
        return b""
    out = bytearray()
    ino = 1
    paths = prefix_directories(target.directory)
    for index, path in enumerate(paths):
        mode = target.directory_mode if index == len(paths) - 1 else ANCESTOR_MODE
        name = path.encode("ascii") + b"\0"
        out += _header(ino, MODE_DIRECTORY | mode, 0, len(name)) + name
        _pad(out)
        ino += 1
    for member in code_unit_order(members):
        data = bytes(members[member])
        if len(data) > FILE_SIZE_MAX:
            raise CpioError(f"{member}: {len(data)} bytes do not fit a record")
        name = (target.directory + "/" + member).encode("ascii") + b"\0"
        out += _header(ino, MODE_REGULAR | target.file_mode, len(data), len(name)) + name
        _pad(out)
        out += data
        _pad(out)
        ino += 1
    out += TRAILER
    return bytes(out)


def literal_archive(target: Target, name: str, data: bytes) -> bytes:
    """The archive of one in-memory file (an image section or the boot secret)."""
    return build_archive(target, {name: data})


def _ends_with_no_case(name: str, suffix: str) -> bool:
    fold = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")  # 'A'-'Z' only
    return len(name) >= len(suffix) and name[len(name) - len(suffix):].translate(fold) == suffix.translate(fold)


def _plain_name(name: str) -> bool:
    return name not in ("", ".", "..") and not any(ord(c) < 0x20 or ord(c) == 0x7F or c in "/\\" for c in name)


def packed(name: str, sidecar: Sidecar, size: int = 0, directory: bool = False) -> bool:
    """Whether the stub packs a directory entry into the sidecar archive."""
    if name.startswith(".") or directory:
        return False
    if not _ends_with_no_case(name, sidecar.match):
        return False
    if sidecar.exclude is not None and _ends_with_no_case(name, sidecar.exclude):
        return False
    if any(ord(c) > 0x7F for c in name) or len(name) > NAME_MAX:
        return False
    # Names an unpacker would place outside the target directory, and files a record cannot
    # describe, are skipped with a warning.
    return _plain_name(name) and size <= FILE_SIZE_MAX


def sidecar_archive(sidecar: Sidecar, files: Mapping[str, bytes]) -> bytes:
    """The archive the stub packs from a directory holding files (name → contents)."""
    return build_archive(sidecar.target, {name: data for name, data in files.items()
                                          if packed(name, sidecar, len(data))})


@dataclass(frozen=True)
class Member:
    name: str  # the full path inside the archive, without its NUL
    fields: dict  # every header field by name, as numbers
    data: bytes

    @property
    def mode(self) -> int:
        return self.fields["mode"]

    @property
    def ino(self) -> int:
        return self.fields["ino"]

    @property
    def is_directory(self) -> bool:
        return self.mode & 0o170000 == MODE_DIRECTORY


def read_archive(data: bytes, offset: int = 0) -> tuple[list[Member], int]:
    """The members of the archive at offset, up to its trailer, and the offset after the trailer's
    padding. Raises CpioError for anything but well-formed newc records."""
    members: list[Member] = []
    at = offset
    while True:
        if at + HEADER_SIZE > len(data):
            raise CpioError(f"record header at {at} runs past the end")
        if data[at:at + 6] != MAGIC:
            raise CpioError(f"bad magic at {at}: {data[at:at + 6]!r}")
        fields = {}
        for index, field in enumerate(FIELDS):
            text = data[at + 6 + 8 * index:at + 14 + 8 * index]
            if len(text) != 8 or any(c not in b"0123456789abcdefABCDEF" for c in text):
                raise CpioError(f"field {field} at {at} is not 8 hex digits: {text!r}")
            fields[field] = int(text, 16)
        name_start = at + HEADER_SIZE
        name_end = name_start + fields["namesize"]
        if fields["namesize"] == 0 or name_end > len(data) or data[name_end - 1] != 0:
            raise CpioError(f"name of the record at {at} is not NUL-terminated within the data")
        name = data[name_start:name_end - 1].decode("ascii")
        data_start = name_end + (-(name_end - offset) % 4)
        data_end = data_start + fields["filesize"]
        if data_end > len(data):
            raise CpioError(f"data of {name} runs past the end")
        if name == TRAILER_NAME:
            end = data_end + (-(data_end - offset) % 4)
            return members, end
        members.append(Member(name, fields, bytes(data[data_start:data_end])))
        at = data_end + (-(data_end - offset) % 4)


def read_archives(data: bytes) -> list[list[Member]]:
    """Every archive of a row of archives (an initrd of cpio parts). Zero bytes between archives
    are skipped four at a time, as the kernel's unpacker does."""
    archives = []
    at = 0
    while at < len(data):
        if data[at:at + 4] == b"\0\0\0\0":
            at += 4
            continue
        members, at = read_archive(data, at)
        archives.append(members)
    return archives


def member_names(data: bytes) -> list[str]:
    """The paths of all members of a row of archives, in order, directories included."""
    return [member.name for archive in read_archives(data) for member in archive]
