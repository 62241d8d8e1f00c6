"""The test kernel image on OVMF with a software TPM, all the way to the kernel proper.

Under the stub: a UKI with the kernel image in ".kivar", an ".initrd" and a ".cmdline", started by
the launcher; the stub starts the kernel image on its own PE loader, and the kernel proper
receives exactly the command line the stub settles (the ".cmdline", the SMBIOS extra line and the
serial console option) and the ".initrd" bytes as they are. PCR 9, 11 and 12 in the event log
the kernel image copied replay to what the models compute from the image's bytes.

Directly, started by the launcher with load options: "quiet" and "efi=debug" move the
"EFI stub: " threshold (by default errors show and info does not, "efi=debug" shows info,
"quiet" holds back errors too), the later one wins, and options the EFI side does not know
change nothing.

Through the 64-bit handover entry, entered by a test loader that built the boot parameter page:
the kernel image keeps that page, its command line and its initrd, and measures nothing."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass

import pytest

import cmdline_model
import harness
import kernel_model
import pe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 180
BANKS_CHECKED = ("sha256", "sha1")
STUB_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]
KERNEL_ESP_PATH = r"\EFI\corvane\kernel.img"
INITRD_ESP_PATH = r"\initrd.img"
# OVMF's serial console is COM1 on this machine, and there is no VirtIO console or screen.
MACHINE_CONSOLES = cmdline_model.Consoles(serial_index=0)
SMBIOS_EXTRA = "chain.extra=1"
EFI_STUB = "EFI stub: "

# 3 bytes past a multiple of 4: a single initrd part is handed over unpadded.
INITRD = bytes((i * 29 + 3) & 0xFF for i in range((24 << 10) + 3))
# "efi=debug" last: it wins over the "quiet" before it.
CHAIN_CMDLINE = b"quiet mem=480M chain.marker=1 efi=debug"

LOADED_FROM_MEDIA = "EFI stub: Loaded initrd from KIVAR_EFI_INITRD_MEDIA_GUID device path"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
MEMORY_OPTION_INFO = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR"
# Steps the kernel image does not have yet, after the option scan (a debug line each): none left.
SKIPPED_DEVICE_STEPS: list[str] = []


def _kernel_records(result) -> kernel_model.KernelRecords:
    assert result.outcome == "exited", "QEMU did not end"
    records = kernel_model.KernelRecords(result.lines)
    assert records.done, "the kernel proper did not report to its end"
    assert result.debug_exit_code == kernel_model.KERNEL_EXIT_VALUE
    launcher = tcg.parse_report(result.lines)
    assert launcher.load_status == 0 and launcher.start_status is None, "the image returned to the launcher"
    return records


def _assert_initrd(records: kernel_model.KernelRecords, initrd: bytes) -> None:
    assert records.number("initrd_size") == len(initrd) and records.number("initrd_address") != 0
    assert records.data("initrd_sha256") == hashlib.sha256(initrd).digest()
    assert records.number("initrd_table_base") == records.number("initrd_address")
    assert records.number("initrd_table_size") == len(initrd)


def test_the_stub_hands_its_command_line_and_initrd_through_the_kernel_image(boot, stub_efi, launcher_efi,
                                                                            kernel_image, tmp_path):
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", CHAIN_CMDLINE), (".initrd", INITRD),
                                         (".kivar", kernel_image.read_bytes())])
    smbios = ["-smbios", f"type=11,value={cmdline_model.SMBIOS_EXTRA_PREFIX.decode()}{SMBIOS_EXTRA}"]
    result = boot(tcg.launcher_files(launcher_efi, uki), timeout=BOOT_TIMEOUT, qemu_args=smbios)
    records = _kernel_records(result)

    image = pe.parse(uki.read_bytes())
    measurements, line = cmdline_model.uki_boot(image, None, secure_boot=False, smbios_extra=SMBIOS_EXTRA,
                                                consoles=MACHINE_CONSOLES)
    assert line is not None
    assert line.text == f"{CHAIN_CMDLINE.decode()} {SMBIOS_EXTRA} console=uart,io,0x3f8", "the model disagrees"
    # The stub's line reached the kernel image as its load options; the kernel proper got it as
    # the 8-bit line the kernel image made of them.
    load_options = line.load_options()
    assert records.text("cmdline") == kernel_model.shown_text(kernel_model.cmdline_from_load_options(load_options))
    assert records.text("cmdline") == line.text

    # Only ".initrd": the section's bytes, unpadded.
    (section,) = image.find(".initrd")
    assert image.memory(section) == INITRD
    _assert_initrd(records, INITRD)

    # PCR 9: the kernel image's own events; PCR 11 and 12: the stub's, one for one.
    kernel_model.assert_pcr9_replays(records, load_options, INITRD)
    events = kernel_model.copied_log(records)
    expected = measurements + line.measurements
    assert any(m.pcr == tcg.PCR_KERNEL_PARAMETERS for m in expected), "the SMBIOS extra line is measured"
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(events, expected, bank, STUB_PCRS) == [], bank
        replayed = tcg.replay_measurements(expected, bank, STUB_PCRS)
        assert tcg.replay(events, bank, STUB_PCRS) == replayed, bank

    # "efi=debug" after "quiet": the info messages show, the memory option's and the vendor-media
    # road's, and so do the debug lines of the steps this image skips, each at its place.
    stub_lines = [text for text in result.lines if text.startswith(EFI_STUB)]
    assert stub_lines == [MEMORY_OPTION_INFO, LOADED_FROM_MEDIA, MEASURED, *SKIPPED_DEVICE_STEPS]


# What the kernel image says, after the option scan, when an "initrd=" file is missing; then it
# leaves through Exit.
MISSING_INITRD_ERRORS = ["EFI stub: ERROR: Failed to open file: missing.img",
                         f"EFI stub: ERROR: Failed to load initrd: {tcg.EFI_NOT_FOUND:#x}",
                         "EFI stub: ERROR: efi_stub_entry() failed!"]


@dataclass(frozen=True)
class ThresholdCase:
    options: str  # what the launcher passes
    shown: list  # the "EFI stub: " lines, in order


THRESHOLD_CASES = {
    # Names the EFI side does not know, or knows only in another case or with a value: the
    # threshold stays at its start, which lets errors through and holds info back.
    "unknown-options-ignored": ThresholdCase(
        "Quiet debug efi efi=Debug,verbose loglevel=7 mem=480M initrd=\\missing.img", MISSING_INITRD_ERRORS),
    # "quiet" after "efi=debug": not even errors show.
    "quiet-after-debug": ThresholdCase("efi=debug mem=480M initrd=\\missing.img quiet", []),
}


@pytest.mark.parametrize("case", THRESHOLD_CASES.values(), ids=THRESHOLD_CASES.keys())
def test_quiet_and_efi_debug_move_the_efi_stub_threshold(boot, launcher_efi, kernel_image, case):
    # The info message of the memory option (placement) and the errors of the missing file
    # (initrd loading) both come after the option scan.
    files = tcg.launcher_files(launcher_efi, kernel_image, case.options, uki_path=KERNEL_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited"
    report = tcg.parse_report(result.lines)
    assert report.done and report.errors == []
    assert report.start_status == tcg.EFI_NOT_FOUND
    assert [text for text in report.image_lines(result.lines) if text.startswith(EFI_STUB)] == case.shown

    # Only the load options were measured before the image left.
    expected = kernel_model.pcr9_measurements(report.load_options, b"")
    assert tcg.event_differences(report.events, expected, "sha256", [kernel_model.PCR_KERNEL_INITRD]) == []
    for bank in report.log_algorithms:
        replayed = tcg.replay_measurements(expected, bank, [kernel_model.PCR_KERNEL_INITRD])
        assert report.pcrs[bank][kernel_model.PCR_KERNEL_INITRD] == replayed[kernel_model.PCR_KERNEL_INITRD], bank


# The handover road: a test loader builds the boot parameter page and enters the 64-bit handover
# entry; the kernel image uses that page as it is.
HANDOVER_PROGRAM = "test-handover.efi"
HANDOVER_ESP_PATH = r"\EFI\corvane\handover.efi"
HANDOVER_TAG = "HANDOVER: "
HEADER_MAGIC = 0x53726448  # "HdrS"
LOADER_TYPE_BOOT_STUB = 0xFF
SECURE_BOOT_DISABLED = 2


def _handover_records(result) -> dict[str, int]:
    values = {}
    for record in result.records(HANDOVER_TAG):
        for field in record.split(" "):
            key, _, value = field.partition("=")
            assert key not in values, f"repeated handover record {record!r}"
            values[key] = int(value, 16) if value.startswith("0x") else value
    return values


def test_the_handover_entry_takes_the_loaders_page(boot, launcher_efi, kernel_image):
    program = harness.build_dir() / HANDOVER_PROGRAM
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    # Units from 0x7f up reach the kernel as blanks; "efi=debug" is scanned on this road too.
    options = "console=ttyS0 handover.marker=1 ünï mem=480M efi=debug"
    files = tcg.launcher_files(launcher_efi, program, options, uki_path=HANDOVER_ESP_PATH)
    files[KERNEL_ESP_PATH] = kernel_image
    files[INITRD_ESP_PATH] = INITRD
    result = boot(files, timeout=BOOT_TIMEOUT)
    records = _kernel_records(result)
    loader = _handover_records(result)
    assert "refused" not in loader and "returned" not in loader, loader

    # The kernel proper got the loader's page, with the image's header copied in.
    assert records.number("boot_params") == loader["page"]
    header = kernel_image.read_bytes()[0x1F1:0x268]
    assert records.number("header_magic") == HEADER_MAGIC == int.from_bytes(header[0x11:0x15], "little")
    assert records.number("protocol_version") == int.from_bytes(header[0x15:0x17], "little")
    assert records.number("loader_type") == LOADER_TYPE_BOOT_STUB
    assert records.number("cmdline_address") == loader["cmdline"]
    assert records.text("cmdline") == "console=ttyS0 handover.marker=1  n  mem=480M efi=debug"

    # The initrd stays where the loader put it: no LoadFile2, no loaded image to read "initrd="
    # files with, no configuration table, nothing measured.
    assert records.number("initrd_address") == loader["initrd"]
    assert records.number("initrd_size") == len(INITRD) == loader["size"]
    assert records.data("initrd_sha256") == hashlib.sha256(INITRD).digest()
    assert records.number("initrd_table") == 0
    events = kernel_model.copied_log(records)
    assert not [event for event in events if event.pcr == kernel_model.PCR_KERNEL_INITRD]

    assert records.number("secure_boot_state") == SECURE_BOOT_DISABLED
    assert records.number("memory_range_count") > 0
    assert [text for text in result.lines if text.startswith(EFI_STUB)] == [MEMORY_OPTION_INFO,
                                                                             *SKIPPED_DEVICE_STEPS]


# The stub's handover road: a kernel image whose MajorImageVersion is 0 has no PE entry for the
# stub, which builds the page itself and enters the 64-bit handover entry.
MAJOR_IMAGE_VERSION_OFFSET = 4 + 20 + 44  # from e_lfanew: signature, file header, then the field
LOADER_INITRD = bytes((i * 7 + 1) & 0xFF for i in range(1001))  # not a multiple of 4 either


def _without_pe_entry(kernel: bytes) -> bytes:
    at = int.from_bytes(kernel[0x3C:0x40], "little") + MAJOR_IMAGE_VERSION_OFFSET
    assert int.from_bytes(kernel[at:at + 2], "little") != 0, "the image already has MajorImageVersion 0"
    return kernel[:at] + b"\0\0" + kernel[at + 2:]


def _padded(part: bytes) -> bytes:
    return part + bytes(-len(part) % 4)


@pytest.mark.parametrize("loader_initrd", [None, LOADER_INITRD], ids=["stub-initrd", "with-boot-loader-initrd"])
def test_the_stub_enters_a_kernel_without_a_pe_entry_through_its_handover_entry(boot, stub_efi, launcher_efi,
                                                                               kernel_image, tmp_path,
                                                                               loader_initrd):
    kernel = _without_pe_entry(kernel_image.read_bytes())
    uki = assemble_uki(stub_efi, tmp_path, [(".cmdline", CHAIN_CMDLINE), (".initrd", INITRD), (".kivar", kernel)])
    smbios = ["-smbios", f"type=11,value={cmdline_model.SMBIOS_EXTRA_PREFIX.decode()}{SMBIOS_EXTRA}"]
    files = tcg.launcher_files(launcher_efi, uki, loader_initrd=loader_initrd)
    result = boot(files, timeout=BOOT_TIMEOUT, qemu_args=smbios)
    records = _kernel_records(result)

    # The page is the stub's, with the image's header in it.
    assert records.number("loader_type") == LOADER_TYPE_BOOT_STUB
    assert records.number("header_magic") == HEADER_MAGIC
    assert records.number("protocol_version") == int.from_bytes(kernel[0x206:0x208], "little")

    # The command line the stub settled, as 8-bit text in the page.
    image = pe.parse(uki.read_bytes())
    measurements, line = cmdline_model.uki_boot(image, None, secure_boot=False, smbios_extra=SMBIOS_EXTRA,
                                                consoles=MACHINE_CONSOLES)
    assert line is not None
    assert records.text("cmdline") == line.text == f"{CHAIN_CMDLINE.decode()} {SMBIOS_EXTRA} console=uart,io,0x3f8"

    # The whole joined initrd through the page: the boot loader's part first, each padded; a
    # single part as it is. The kernel image did not take the boot loader's registration instead.
    joined = INITRD if loader_initrd is None else _padded(loader_initrd) + _padded(INITRD)
    assert records.number("initrd_size") == len(joined) and records.number("initrd_address") != 0
    assert records.data("initrd_sha256") == hashlib.sha256(joined).digest()
    assert records.number("initrd_table") == 0
    assert [text for text in result.lines if text.startswith(EFI_STUB)] == [MEMORY_OPTION_INFO,
                                                                             *SKIPPED_DEVICE_STEPS]

    # PCR 11 and 12 hold the stub's events as on the other roads.
    events = kernel_model.copied_log(records)
    expected = measurements + line.measurements
    for bank in BANKS_CHECKED:
        assert tcg.event_differences(events, expected, bank, STUB_PCRS) == [], bank
