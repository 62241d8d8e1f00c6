"""The cpio model of cpio.py, without a boot: against archives the stub's C++ writer produced, and
on the rules the stub packs by. The lead's end-to-end tests use the same model on the initrd a
probe receives."""

from __future__ import annotations

import pytest

import cpio

# Written by the stub's writer (pack_cpio over a fake volume holding a.cred = "hello", B.cred
# empty and c.txt; pack_cpio_literal for the other two), pasted as hex.
STUB_CREDENTIALS = (
    "3037303730313030303030303031303030303431366430303030303030303030"
    "3030303030303030303030303031303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "30303030303730303030303030302e6578747261000000003037303730313030"
    "3030303030323030303034313430303030303030303030303030303030303030"
    "3030303030313030303030303030303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303031333030"
    "3030303030302e65787472612f63726564656e7469616c730000000030373037"
    "3031303030303030303330303030383130303030303030303030303030303030"
    "3030303030303030303130303030303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "316130303030303030302e65787472612f63726564656e7469616c732f422e63"
    "7265640030373037303130303030303030343030303038313030303030303030"
    "3030303030303030303030303030303030313030303030303030303030303030"
    "3035303030303030303030303030303030303030303030303030303030303030"
    "3030303030303030316130303030303030302e65787472612f63726564656e74"
    "69616c732f612e637265640068656c6c6f000000303730373031303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "3031303030303030303030303030303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303042303030303030"
    "3030545241494c455221212100000000"
)
STUB_OS_RELEASE = (
    "3037303730313030303030303031303030303431366430303030303030303030"
    "3030303030303030303030303031303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "30303030303730303030303030302e6578747261000000003037303730313030"
    "3030303030323030303038313234303030303030303030303030303030303030"
    "3030303030313030303030303030303030303030313830303030303030303030"
    "3030303030303030303030303030303030303030303030303030303031323030"
    "3030303030302e65787472612f6f732d72656c656173650049443d636f727661"
    "6e650a56455253494f4e5f49443d310a30373037303130303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030313030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030304230303030303030305452"
    "41494c455221212100000000"
)
STUB_BOOT_SECRET = (
    "3037303730313030303030303031303030303431366430303030303030303030"
    "3030303030303030303030303031303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "30303030303730303030303030302e6578747261000000003037303730313030"
    "3030303030323030303038313030303030303030303030303030303030303030"
    "3030303030313030303030303030303030303030323030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303031333030"
    "3030303030302e65787472612f626f6f742d7365637265740000000001020304"
    "05060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2030373037"
    "3031303030303030303030303030303030303030303030303030303030303030"
    "3030303030303030303130303030303030303030303030303030303030303030"
    "3030303030303030303030303030303030303030303030303030303030303030"
    "30423030303030303030545241494c455221212100000000"
)


OS_RELEASE_TEXT = b"ID=corvane\nVERSION_ID=1\n"
SECRET = bytes(range(1, 33))


@pytest.mark.parametrize("built, stub_hex", [
    pytest.param(lambda: cpio.sidecar_archive(cpio.SIDECARS[0], {"a.cred": b"hello", "B.cred": b"", "c.txt": b"no"}),
                 STUB_CREDENTIALS, id="credentials"),
    pytest.param(lambda: cpio.literal_archive(cpio.EMBEDDED, "os-release", OS_RELEASE_TEXT), STUB_OS_RELEASE,
                 id="os-release"),
    pytest.param(lambda: cpio.literal_archive(cpio.BOOT_SECRET, "boot-secret", SECRET), STUB_BOOT_SECRET,
                 id="boot-secret"),
])
def test_model_builds_the_bytes_the_stub_writes(built, stub_hex):
    assert built().hex() == stub_hex


def test_read_back_gives_names_modes_inodes_and_data():
    initrd = bytes.fromhex(STUB_CREDENTIALS + STUB_OS_RELEASE + STUB_BOOT_SECRET)
    archives = cpio.read_archives(initrd)
    got = [[(m.name, oct(m.mode), m.ino, m.data) for m in archive] for archive in archives]
    assert got == [
        [(".extra", "0o40555", 1, b""), (".extra/credentials", "0o40500", 2, b""),
         (".extra/credentials/B.cred", "0o100400", 3, b""), (".extra/credentials/a.cred", "0o100400", 4, b"hello")],
        [(".extra", "0o40555", 1, b""), (".extra/os-release", "0o100444", 2, OS_RELEASE_TEXT)],
        [(".extra", "0o40555", 1, b""), (".extra/boot-secret", "0o100400", 2, SECRET)],
    ]
    fixed = {"uid": 0, "gid": 0, "nlink": 1, "mtime": 0, "devmajor": 0, "devminor": 0, "rdevmajor": 0,
             "rdevminor": 0, "check": 0}
    for archive in archives:
        for member in archive:
            assert {key: member.fields[key] for key in fixed} == fixed
    assert cpio.member_names(initrd)[-1] == ".extra/boot-secret"


def test_one_five_byte_credential_has_the_layout_of_the_format():
    archive = cpio.build_archive(cpio.CREDENTIALS, {"a.cred": b"12345"})
    assert archive[:120].endswith(b".extra\0\0\0\0")  # 110 + 7, padded to 120
    assert archive[120 + 14:120 + 22] == b"00004140"  # ".extra/credentials", 0500
    file_record = archive[252:]
    assert file_record[14:22] == b"00008100"
    assert file_record[94:102] == b"0000001a"  # 26: no padding after the name (110 + 26 = 136)
    assert file_record[136:144] == b"12345\0\0\0"
    assert archive[396:] == cpio.TRAILER
    assert len(archive) % 4 == 0


def test_no_members_give_no_archive_and_targets_give_their_prefixes():
    assert cpio.build_archive(cpio.CREDENTIALS, {}) == b""
    assert cpio.sidecar_archive(cpio.SIDECARS[0], {"a.txt": b"x"}) == b""
    assert cpio.prefix_directories(".extra/credentials") == [".extra", ".extra/credentials"]
    assert cpio.prefix_directories("/a//b/c") == ["/a", "/a//b", "/a//b/c"]


# Sidecar rows: 0 credentials, 2 system extensions, 3 global system extensions, 4 configuration
# extensions.
@pytest.mark.parametrize("name, sidecar, size, directory, want", [
    pytest.param("a.cred", 0, 0, False, True, id="match"),
    pytest.param("x.CRED", 0, 0, False, True, id="suffix-ignores-case"),
    pytest.param(".hidden.cred", 0, 0, False, False, id="hidden"),
    pytest.param("d.cred", 0, 0, True, False, id="directory"),
    pytest.param("notes.txt", 0, 0, False, False, id="other-suffix"),
    pytest.param("L" * 250 + ".cred", 0, 0, False, True, id="255-units"),
    pytest.param("L" * 251 + ".cred", 0, 0, False, False, id="256-units"),
    pytest.param("caf\u00e9.cred", 0, 0, False, False, id="above-0x7f"),
    pytest.param("sub/x.cred", 0, 0, False, False, id="slash"),
    pytest.param("sub\\x.cred", 0, 0, False, False, id="backslash"),
    pytest.param("ctl\x01.cred", 0, 0, False, False, id="control-unit"),
    pytest.param("del\x7f.cred", 0, 0, False, False, id="delete-unit"),
    pytest.param("big.cred", 0, 1 << 32, False, False, id="too-large-for-a-record"),
    pytest.param("largest.cred", 0, 0xFFFFFFFF, False, True, id="largest-record"),
    pytest.param("x.raw", 2, 0, False, True, id="sysext"),
    pytest.param("x.confext.raw", 2, 0, False, False, id="sysext-excludes-confext"),
    pytest.param("x.confext.raw", 4, 0, False, True, id="confext"),
    pytest.param("x.RAW", 3, 0, False, True, id="global-sysext-ignores-case"),
])
def test_which_directory_entries_are_packed(name, sidecar, size, directory, want):
    assert cpio.packed(name, cpio.SIDECARS[sidecar], size, directory) is want


def test_members_are_packed_in_code_unit_order():
    assert cpio.code_unit_order(["a.cred", "B.cred", "x.CRED", "_.cred"]) == ["B.cred", "_.cred", "a.cred", "x.CRED"]


@pytest.mark.parametrize("mangle, message", [
    pytest.param(lambda a: b"070702" + a[6:], "bad magic", id="magic"),
    pytest.param(lambda a: a[:14] + b"0000416g" + a[22:], "not 8 hex digits", id="field-not-hex"),
    pytest.param(lambda a: a[:-124], "runs past the end", id="no-trailer"),
    pytest.param(lambda a: a[:-20], "runs past the end", id="trailer-cut"),
    pytest.param(lambda a: a[:94] + b"00000006" + a[102:], "not NUL-terminated", id="name-size-misses-nul"),
])
def test_reader_refuses_what_is_not_a_newc_archive(mangle, message):
    archive = bytes.fromhex(STUB_OS_RELEASE)
    with pytest.raises(cpio.CpioError, match=message):
        cpio.read_archives(mangle(archive))
