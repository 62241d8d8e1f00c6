"""The boot splash on QEMU's screen: a UKI with a ".splash" picture boots with a VGA display, and a
screendump taken while the kernel (the probe) runs shows the picture centred on the black
background, pixel for pixel as Python's PIL renders the same file, for a 24-bit picture, an 8-bit
palette picture and a 32-bit bitfields picture with alpha. The alpha is laid over the background as
the stub blends it: each colour (c x a + background x (255 - a)) >> 8."""

from __future__ import annotations

import io
import socket
import struct
import time
from pathlib import Path

import pytest
from PIL import Image

import gpt_disk
import harness
import probe
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
PROBE_DONE = r"^PROBE: done"
BACKGROUND = (0, 0, 0)


def pixel_at(x: int, y: int) -> tuple[int, int, int, int]:
    """A pattern with every channel varying; alpha runs through all of 0..255."""
    return ((x * 37 + y * 11) & 0xFF, (x * 5 + y * 53) & 0xFF, (x * 101 ^ y * 7) & 0xFF, (x * 9 + y * 23) & 0xFF)


def bmp(width: int, height: int, bits: int) -> bytes:
    """A BMP of our own writing: 24 bits plain, 8 bits with a full palette, 32 bits with a 124-byte
    header whose masks include alpha. Rows bottom-up, padded to 4 bytes."""
    palette = b""
    if bits == 8:
        palette = b"".join(bytes([(i * 3) & 0xFF, (i * 7) & 0xFF, (255 - i) & 0xFF, 0]) for i in range(256))
    header_size = 124 if bits == 32 else 40
    compression = 3 if bits == 32 else 0
    row_size = (width * bits + 31) // 32 * 4
    rows = b""
    for r in range(height):
        y = height - 1 - r
        row = bytearray()
        for x in range(width):
            red, green, blue, alpha = pixel_at(x, y)
            if bits == 24:
                row += bytes([blue, green, red])
            elif bits == 8:
                row.append((red ^ blue) & 0xFF)
            else:
                row += struct.pack("<I", alpha << 24 | red << 16 | green << 8 | blue)
        rows += bytes(row) + bytes(row_size - len(row))
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(rows), 2835, 2835, 0, 0)
    if bits == 32:
        info += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
        info += b"sRGB"[::-1] + bytes(header_size - len(info) - 4)
    assert len(info) == header_size
    offset = 14 + header_size + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset) + info + palette + rows


def rendered(picture: bytes) -> list[tuple[int, int, int]]:
    """The picture as PIL decodes it, laid over the background as the screen shows it."""
    image = Image.open(io.BytesIO(picture))
    if image.mode == "RGBA":
        # Every 32-bit pixel goes through the blend, an opaque one too: 255 becomes 254.
        def blend(c: int, a: int, under: int) -> int:
            return (c * a + under * (255 - a)) >> 8

        return [tuple(blend(c, p[3], u) for c, u in zip(p[:3], BACKGROUND)) for p in image.getdata()]
    return list(image.convert("RGB").getdata())


class Monitor:
    """QEMU's human monitor on a Unix socket: one command at a time, each answered up to the next
    prompt."""

    def __init__(self, path: Path):
        self.path = path
        self.connection = None

    def command(self, text: str, timeout: float = 30) -> str:
        if self.connection is None:
            self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.connection.connect(str(self.path))
            self._until_prompt(timeout)
        self.connection.sendall(text.encode() + b"\n")
        return self._until_prompt(timeout)

    def _until_prompt(self, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        data = b""
        self.connection.settimeout(timeout)
        while not data.endswith(b"(qemu) "):
            if time.monotonic() > deadline:
                raise harness.HarnessError(f"no monitor prompt after {data!r}")
            chunk = self.connection.recv(4096)
            if not chunk:
                raise harness.HarnessError("the monitor closed")
            data += chunk
        return data.decode(errors="replace")

    def close(self) -> None:
        if self.connection is not None:
            self.connection.close()


@pytest.mark.parametrize("bits,width,height", [(24, 37, 23), (8, 41, 17), (32, 29, 19)])
def test_the_splash_on_screen_is_the_picture_as_pil_renders_it(boot, stub_efi, probe_efi, tmp_path, bits, width,
                                                              height):
    picture = bmp(width, height, bits)
    uki = assemble_uki(stub_efi, tmp_path, [(".osrel", b"ID=corvane-test\n"),
                                            (".cmdline", probe.probe_options("quiet", hold=True).encode()),
                                            (".splash", picture), (".kivar", probe_efi.read_bytes())])
    disk = gpt_disk.build_gpt_disk(tmp_path / "disk.img", [gpt_disk.Partition({harness.REMOVABLE_MEDIA_PATH: uki})])
    monitor_path = tmp_path / "monitor.sock"
    screen = tmp_path / "screen.ppm"
    monitor = Monitor(monitor_path)

    def on_line(line: str) -> None:
        # The probe holds the machine after its last record: the screen is still the boot's.
        if line.startswith("PROBE: done") and not screen.exists():
            monitor.command(f"screendump {screen}")

    try:
        result = boot({}, disk=disk.image, tpm=False, stop_at=PROBE_DONE, timeout=BOOT_TIMEOUT, on_line=on_line,
                      qemu_args=["-device", "VGA", "-monitor", f"unix:{monitor_path},server=on,wait=off"])
    finally:
        monitor.close()
    assert result.outcome == "matched"
    assert screen.is_file(), "no screendump was taken"

    shot = Image.open(screen).convert("RGB")
    screen_width, screen_height = shot.size
    x0, y0 = (screen_width - width) // 2, (screen_height - height) // 2
    want = rendered(picture)
    got = list(shot.getdata())
    wrong = []
    for y in range(screen_height):
        for x in range(screen_width):
            inside = x0 <= x < x0 + width and y0 <= y < y0 + height
            expected = want[(y - y0) * width + (x - x0)] if inside else BACKGROUND
            if got[y * screen_width + x] != expected:
                wrong.append((x, y, got[y * screen_width + x], expected))
    assert not wrong, f"{len(wrong)} pixels differ on the {screen_width}x{screen_height} screen, first {wrong[:5]}"
