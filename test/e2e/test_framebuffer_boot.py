"""The test kernel image started by the launcher on a machine with QEMU's standard VGA: the display
description the kernel proper receives in its boot parameter page is, byte for byte, the one the
graphics output's mode gives that the firmware reports once it has switched to it (a test program
reads every mode in a boot of its own), for "video=efifb:<W>x<H>", "video=efifb:auto" and no
request, and the EDID block holds the output's EDID; "video=efifb:list" names every mode the
program saw, waits out its 10 seconds and keeps the mode. A network card with an option ROM of ours
gives an extra-data node with its ids and the ROM's bytes, beside the node of the display's ROM."""

from __future__ import annotations

from dataclasses import dataclass

import pytest

import harness
import kernel_model
import tcg

BOOT_TIMEOUT = 240
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
GOP_PROGRAM = "test-gop-report.efi"
GOP_TAG = "GOP: "
PROGRAM_EXIT_VALUE = 0x10
DISPLAY = ["-device", "VGA"]

VIDEO_KIND_EFI_FRAMEBUFFER = 0x70
EXTRA_DATA_PCI_ROM = 3
VGA_IDS = (0x1234, 0x1111)
E1000_IDS = (0x8086, 0x100E)
ROM_BLOCK = 512


@dataclass(frozen=True)
class GopMode:
    number: int
    width: int
    height: int
    pixel_format: int
    masks: tuple[int, int, int, int]
    line: int
    base: int = 0  # the frame buffer once switched to this mode


def _fields(record: str) -> dict[str, str]:
    return dict(item.split("=", 1) for item in record.split())


@pytest.fixture(scope="module")
def gop_report() -> tuple[int, dict[int, GopMode], bytes]:
    """The mode the firmware starts in, every mode (with its frame buffer once set), the EDID."""
    program = harness.build_dir() / GOP_PROGRAM
    result = harness.boot_image(program, timeout=BOOT_TIMEOUT, qemu_args=DISPLAY)
    assert result.outcome == "exited" and result.debug_exit_code == PROGRAM_EXIT_VALUE, result.describe()
    records = result.records(GOP_TAG)
    assert records and records[-1] == "done", result.describe()
    head = _fields(records[0])
    modes: dict[int, GopMode] = {}
    edid = b""
    for record in records[1:-1]:
        f = _fields(record)
        if "mode" in f:
            masks = tuple(int(m, 16) for m in f["masks"].split(","))
            modes[int(f["mode"])] = GopMode(int(f["mode"]), int(f["width"]), int(f["height"]), int(f["format"]),
                                            masks, int(f["line"]))
        elif "set" in f:
            number = int(f["set"])
            assert int(f["status"], 16) == 0 and int(f["current"]) == number, record
            m = modes[number]
            # The mode record after the switch is the mode the query described.
            assert (int(f["width"]), int(f["height"]), int(f["format"]), int(f["line"])) == (
                m.width, m.height, m.pixel_format, m.line), record
            modes[number] = GopMode(m.number, m.width, m.height, m.pixel_format, m.masks, m.line, int(f["base"], 16))
        elif "edid" in f:
            edid = bytes.fromhex(f["edid"])
    # The display's own output, a console output device, besides the console splitter's.
    assert int(head["console"]) == 1 and len(modes) > 1, result.describe()
    return int(head["current"]), modes, edid


def _span(mask: int) -> tuple[int, int]:
    """The lowest set bit and the number of bits from it to the highest, 0 and 0 for none."""
    if mask == 0:
        return 0, 0
    low = (mask & -mask).bit_length() - 1
    return low, mask.bit_length() - low


def bits_per_pixel(mode: GopMode) -> int:
    if mode.pixel_format != 2:
        return 32
    return _span(mode.masks[0] | mode.masks[1] | mode.masks[2] | mode.masks[3])[1]


def display_description(mode: GopMode) -> bytes:
    """The 64-byte block the kernel proper should get for a mode."""
    block = bytearray(64)

    def put(offset: int, value: int, size: int) -> None:
        block[offset:offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")

    if mode.pixel_format == 2:
        layout = []
        for mask in mode.masks:
            position, size = _span(mask)
            layout += [size, position]
        depth = sum(layout[0::2])
        line_bytes = (depth * mode.line) // 8
    else:
        layout = [8, 0, 8, 8, 8, 16, 8, 24] if mode.pixel_format == 0 else [8, 16, 8, 8, 8, 0, 8, 24]
        depth = 32
        line_bytes = mode.line * 4
    block[0x0F] = VIDEO_KIND_EFI_FRAMEBUFFER
    put(0x12, mode.width, 2)
    put(0x14, mode.height, 2)
    put(0x16, depth, 2)
    put(0x18, mode.base, 4)
    put(0x1C, (line_bytes & 0xFFFF) * (mode.height & 0xFFFF), 4)
    put(0x24, line_bytes, 2)
    block[0x26:0x2E] = bytes(layout)
    put(0x32, 1, 2)
    put(0x36, 1 | (2 if mode.base >> 32 else 0), 4)
    put(0x3A, mode.base >> 32, 4)
    return bytes(block)


def _boot_kernel(boot, launcher_efi, kernel_image, options: str, qemu_args: list[str]) -> kernel_model.KernelRecords:
    files = tcg.launcher_files(launcher_efi, kernel_image, options, uki_path=KERNEL_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=qemu_args)
    assert result.outcome == "exited", "QEMU did not end"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, "the kernel proper did not report to its end"
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE
    assert not [line for line in result.lines if line.startswith("EFI stub: ERROR")]
    return records


def _wanted_mode(request: str, start: int, modes: dict[int, GopMode]) -> GopMode:
    usable = [m for m in modes.values() if m.pixel_format <= 2]
    if request == "":
        return modes[start]
    if request == "auto":
        return min(usable, key=lambda m: (-(m.width * m.height), -bits_per_pixel(m), m.number))
    width, height = (int(n) for n in request.split("x"))
    current = modes[start]
    if (current.width, current.height) == (width, height):
        return current
    return min((m for m in usable if (m.width, m.height) == (width, height)), key=lambda m: m.number)


@pytest.mark.parametrize("request_text", ["1024x768", "auto", ""], ids=["resolution", "auto", "no-request"])
def test_the_display_description_is_the_mode_the_firmware_switched_to(boot, launcher_efi, kernel_image, gop_report,
                                                                       request_text):
    start, modes, edid = gop_report
    wanted = _wanted_mode(request_text, start, modes)
    if request_text:
        # A request that changes nothing would show nothing.
        assert wanted.number != start
    options = "console=ttyS0" + (f" video=efifb:{request_text}" if request_text else "")
    records = _boot_kernel(boot, launcher_efi, kernel_image, options, DISPLAY)
    assert records.data("display_info") == display_description(wanted)
    assert records.data("display_edid") == (edid[:128] if len(edid) >= 128 else bytes(128))


def _option_rom(size: int, vendor: int, device: int) -> bytes:
    """A PCI expansion ROM of one image: the 0xaa55 header, its data structure, a zero byte sum."""
    rom = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    rom[0:3] = bytes([0x55, 0xAA, size // ROM_BLOCK])
    rom[0x18:0x1A] = (0x40).to_bytes(2, "little")
    pcir = b"PCIR" + vendor.to_bytes(2, "little") + device.to_bytes(2, "little") + bytes(2) + \
        (0x18).to_bytes(2, "little") + bytes([0, 0, 0, 2]) + (size // ROM_BLOCK).to_bytes(2, "little") + \
        bytes(2) + bytes([0, 0x80]) + bytes(2)
    rom[0x40:0x40 + len(pcir)] = pcir
    rom[-1] = (-sum(rom[:-1])) & 0xFF
    return bytes(rom)


def _rom_nodes(records: kernel_model.KernelRecords) -> dict[tuple[int, int], bytes]:
    """The option-ROM nodes by (vendor, device): the ROM bytes, after their record was checked."""
    nodes = {}
    index = 0
    while records.has(f"extra_data_{index}"):
        kind, length = (int(v, 16) for v in records.values[f"extra_data_{index}"].split(","))
        data = records.data(f"extra_data_bytes_{index}")
        assert len(data) == length
        if kind == EXTRA_DATA_PCI_ROM:
            vendor = int.from_bytes(data[0:2], "little")
            device = int.from_bytes(data[2:4], "little")
            assert data[4:8] == bytes(4)
            rom_size = int.from_bytes(data[8:16], "little")
            assert length == 48 + rom_size
            nodes[(vendor, device)] = data[48:]
        index += 1
    return nodes


def test_a_card_with_an_option_rom_gets_a_node_beside_the_display(boot, launcher_efi, kernel_image, tmp_path):
    rom = _option_rom(8192, *E1000_IDS)
    rom_file = tmp_path / "e1000-test.rom"
    rom_file.write_bytes(rom)
    if "," in str(rom_file):
        pytest.skip("QEMU options cannot hold a path with a comma")
    records = _boot_kernel(boot, launcher_efi, kernel_image, "console=ttyS0",
                           DISPLAY + ["-device", f"e1000,romfile={rom_file}"])
    nodes = _rom_nodes(records)
    assert nodes.get(E1000_IDS) == rom
    display_rom = nodes.get(VGA_IDS)
    assert display_rom is not None and display_rom[:2] == b"\x55\xaa"


def test_the_listing_names_every_mode_and_keeps_the_current_one(boot, launcher_efi, kernel_image, gop_report):
    start, modes, _ = gop_report
    files = tcg.launcher_files(launcher_efi, kernel_image, "console=ttyS0 video=efifb:list", uki_path=KERNEL_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=DISPLAY)
    assert result.outcome == "exited"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done
    names = {0: "rgb", 1: "bgr", 2: "", 3: "blt"}
    wanted = [f"Available graphics modes are 0-{max(modes)}", "  * = current mode", "  - = unusable mode"]
    for number in sorted(modes):
        m = modes[number]
        depth = bits_per_pixel(m) if m.pixel_format == 2 else 0
        wanted.append(f"Mode {number:3d} {'*' if number == start else ' '}{'-' if m.pixel_format >= 3 else ' '}: "
                      f"Resolution {m.width}x{m.height}-{names.get(m.pixel_format, 'xxx')}{depth or ''}")
    wanted += ["", "Press any key to continue (or wait 10 seconds)"]
    at = result.lines.index(wanted[0])
    assert result.lines[at:at + len(wanted)] == wanted
    # No key came: the wait ran out, and the mode the firmware started in stays.
    assert records.data("display_info") == display_description(modes[start])
