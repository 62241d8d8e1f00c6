"""Turns the converted probe into the kernel stand-in the tests put into ".kivar": sets
MajorImageVersion to 1 (a kernel with version 0 has no usable PE entry and would be started
through the handover road), and checks what the stub's own PE loader demands of a kernel: no
base relocations, no section with more raw data than memory.

    probe-image.py INPUT.efi OUTPUT.efi
"""

import struct
import sys

OPTIONAL_HEADER = 24
MAJOR_IMAGE_VERSION = OPTIONAL_HEADER + 44
BASE_RELOCATION_SIZE = OPTIONAL_HEADER + 112 + 5 * 8 + 4  # PE32+ data directory 5


def main(source: str, target: str) -> int:
    data = bytearray(open(source, "rb").read())
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[e_lfanew:e_lfanew + 4] != b"PE\0\0":
        print(f"{source}: not a PE image", file=sys.stderr)
        return 1
    if struct.unpack_from("<I", data, e_lfanew + BASE_RELOCATION_SIZE)[0] != 0:
        print(f"{source}: has base relocations (a pointer in a static initialiser?)", file=sys.stderr)
        return 1
    sections, optional_size = struct.unpack_from("<H", data, e_lfanew + 6)[0], \
        struct.unpack_from("<H", data, e_lfanew + 20)[0]
    table = e_lfanew + OPTIONAL_HEADER + optional_size
    for index in range(sections):
        name, virtual_size, _, raw_size = struct.unpack_from("<8sIII", data, table + 40 * index)
        if raw_size > virtual_size:
            print(f"{source}: section {name.rstrip(bytes(1)).decode()} has {raw_size:#x} bytes of raw data "
                  f"for {virtual_size:#x} of memory", file=sys.stderr)
            return 1
    struct.pack_into("<HH", data, e_lfanew + MAJOR_IMAGE_VERSION, 1, 0)
    open(target, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
