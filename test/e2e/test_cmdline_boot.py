"""The command line the stub settles, on OVMF with QEMU's SMBIOS OEM strings: the probe in ".kivar"
receives exactly the line the rules model gives (the passed or embedded text under the Secure Boot
rules, the SMBIOS extra line, the serial and VirtIO console options), and PCR 11 and 12 replay the
model's events. An OEM string sets the log level by its exact name; any other value is refused with
a warning. Both SMBIOS entry-point types are read."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import pytest

import cmdline_model
import pe
import probe
import tcg
from uki import assemble as assemble_uki

BOOT_TIMEOUT = 120
BANKS_CHECKED = ("sha256", "sha1")
MEASURED_PCRS = [tcg.PCR_KERNEL_IMAGE, tcg.PCR_KERNEL_PARAMETERS]
EFI_LOAD_ERROR = tcg.EFI_ERROR_BIT | 1

LOG_LEVEL_PREFIX = "io.corvane.boot.loglevel="
EXTRA_PREFIX = cmdline_model.SMBIOS_EXTRA_PREFIX.decode()
SMBIOS_TABLE_GUID = "eb9d2d31-2d88-11d3-9a16-0090273fc14d"
SMBIOS3_TABLE_GUID = "f2fd1544-9794-4a2c-992e-e5bbcf20e394"
# QEMU's legacy ISA port at 0x3f8 is the firmware's console: port index 0.
SERIAL_CONSOLE = cmdline_model.Consoles(serial_index=0)
VIRTIO_SERIAL_DEVICE = ["-device", "virtio-serial-pci"]
# The probe returns success: the stub reports that as a load error, its last line in every row.
KERNEL_RETURNED = "Error starting kernel image: Load error"


@dataclass(frozen=True)
class Row:
    secure_boot: bool
    embedded: Optional[bytes]  # the ".cmdline" section; None: none
    passed: Optional[str]  # the launcher's load options; None: none
    oem_strings: tuple[str, ...]  # one type-11 structure holding these, in order
    entry_point: int  # smbios-entry-point-type
    log_level: str  # what the OEM strings leave: "info", "debug" or "refused"
    want: str  # the kernel's command line, written out
    virtio_console: bool = False

    @property
    def consoles(self) -> cmdline_model.Consoles:
        return cmdline_model.Consoles(serial_index=SERIAL_CONSOLE.serial_index, virtio=self.virtio_console)

    def smbios_args(self) -> list[str]:
        if not self.oem_strings:
            return []
        for string in self.oem_strings:
            assert "," not in string, "a comma would end the QEMU value"
        return ["-smbios", "type=11," + ",".join(f"value={string}" for string in self.oem_strings)]


ROWS = {
    # Secure Boot off: the passed line wins over the embedded one and is measured; so is the extra.
    # The short first string must not stop the prefix search.
    "off-passed-over-embedded-debug-ep64": Row(
        False, b"quiet", "single rw",
        ("io", LOG_LEVEL_PREFIX + "debug", EXTRA_PREFIX + "extra.one=1 extra.two"), 64, "debug",
        "single rw extra.one=1 extra.two console=uart,io,0x3f8"),
    # No passed line: the embedded one, unmeasured; the extra line still is. "Debug" is no level name.
    "off-embedded-bad-level-ep32": Row(
        False, b"quiet splash", None,
        (LOG_LEVEL_PREFIX + "Debug", EXTRA_PREFIX + "from-smbios"), 32, "refused",
        "quiet splash from-smbios console=uart,io,0x3f8"),
    # Neither: the extra line, sanitised, starts the line; a VirtIO console adds its option after the UART's.
    "off-nothing-extra-virtio-debug-ep32": Row(
        False, None, None,
        (EXTRA_PREFIX + "  lone\textra ", LOG_LEVEL_PREFIX + "debug"), 32, "debug",
        "lone extra console=uart,io,0x3f8 console=hvc0", virtio_console=True),
    # An empty passed line counts as none; without OEM strings the level stays at info.
    "off-empty-passed-no-strings-ep64": Row(False, b"ro quiet", "", (), 64, "info", "ro quiet console=uart,io,0x3f8"),
    # Secure Boot on: the signed image's own line holds, the passed one is dropped unmeasured.
    "on-embedded-holds-debug-ep64": Row(
        True, b"quiet", "single init=/bin/sh",
        (LOG_LEVEL_PREFIX + "debug", EXTRA_PREFIX + "sb.extra"), 64, "debug",
        "quiet sb.extra console=uart,io,0x3f8"),
    # Secure Boot on without an embedded line (and no confidential VM): the passed one is used and
    # measured; it names a console already, so none is added.
    "on-no-embedded-passed-debug-ep32": Row(
        True, None, "console=ttyS0 single", (LOG_LEVEL_PREFIX + "debug",), 32, "debug",
        "console=ttyS0 single"),
}


def _stub_messages(result, launcher) -> list[str]:
    """The stub's log lines during the image's run, each without its "file:line@function: " prefix."""
    messages = []
    for line in launcher.image_lines(result.lines):
        match = tcg.STUB_LINE.fullmatch(line)
        if match:
            messages.append(match.group("message"))
    return messages


def _boot_row(boot, request, tmp_path, row: Row, uki):
    launcher_efi = request.getfixturevalue("launcher_efi")
    if row.secure_boot:
        key = request.getfixturevalue("signing_key")
        launcher_efi = key.sign(launcher_efi, tmp_path / "launcher-signed.efi")
        uki = key.sign(uki, tmp_path / "uki-signed.efi")
    qemu_args = row.smbios_args() + (VIRTIO_SERIAL_DEVICE if row.virtio_console else [])
    result = boot(tcg.launcher_files(launcher_efi, uki, row.passed), secure_boot=row.secure_boot,
                  timeout=BOOT_TIMEOUT, qemu_args=qemu_args,
                  machine_options=[f"smbios-entry-point-type={row.entry_point}"])
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0, f"load status {launcher.load_status:#x}"
    return result, launcher, probe.parse_report(result.lines), uki


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_command_line_reaching_the_kernel_follows_the_rules(boot, request, stub_efi, probe_efi, tmp_path, row):
    sections = [(".osrel", b"ID=corvane-test\n")]
    if row.embedded is not None:
        sections.append((".cmdline", row.embedded))
    sections.append((".kivar", probe_efi.read_bytes()))
    uki = assemble_uki(stub_efi, tmp_path, sections)
    result, launcher, report, uki = _boot_row(boot, request, tmp_path, row, uki)

    smbios_extra = cmdline_model.smbios_extra_value(row.oem_strings)
    measurements, line = cmdline_model.uki_boot(pe.parse(uki.read_bytes()), row.passed, row.secure_boot,
                                                smbios_extra=smbios_extra, consoles=row.consoles)
    assert line is not None and line.text == row.want, "the model disagrees with the row"

    # The probe got exactly the model's line, as its load options.
    assert report.began and report.done and report.errors == []
    assert report.load_options == line.load_options()
    assert report.loaded_image_options_size == len(line.load_options())
    assert launcher.start_status == EFI_LOAD_ERROR

    # PCR 11 and 12, event by event and as the TPM holds them, are the model's replay.
    expected = measurements + line.measurements
    for bank in BANKS_CHECKED:
        assert bank in launcher.log_algorithms, f"no {bank} bank in the log"
        assert tcg.event_differences(launcher.events, expected, bank, MEASURED_PCRS) == []
        replayed = tcg.replay_measurements(expected, bank, MEASURED_PCRS)
        for pcr in MEASURED_PCRS:
            assert launcher.pcrs[bank][pcr] == replayed[pcr], f"{bank} PCR {pcr}"
    # A refused passed line leaves no trace in PCR 12.
    measured_texts = [event.data for event in launcher.events if event.pcr == tcg.PCR_KERNEL_PARAMETERS]
    if row.passed and row.secure_boot and row.embedded is not None:
        assert tcg.utf16z(row.passed) not in measured_texts

    # The stub read the OEM strings through the entry point the machine offers: the 32-bit one
    # alone, or the 64-bit one, which the stub tries first (OVMF publishes the 32-bit one beside it).
    tables = report.configuration_tables
    assert (SMBIOS3_TABLE_GUID in tables) == (row.entry_point == 64)
    assert row.entry_point == 64 or SMBIOS_TABLE_GUID in tables

    messages = _stub_messages(result, launcher)
    assert messages[-1] == KERNEL_RETURNED, messages
    warning = "Failed to parse log level 'Debug', ignoring."
    if row.log_level == "debug":
        # Debug lines show: those of the console choice, one per option in append order, or the
        # note that the line names a console already.
        _, without_consoles = cmdline_model.uki_boot(pe.parse(uki.read_bytes()), row.passed, row.secure_boot,
                                                     smbios_extra=smbios_extra)
        options = cmdline_model.console_options(without_consoles.text, row.consoles)
        appended = [m for m in messages if m.startswith("Appending ") and m.endswith(" to kernel command line.")]
        assert appended == [f"Appending {option} to kernel command line." for option in options]
        if not options:
            assert "Kernel command line already contains console=, not adding one." in messages
        assert warning not in messages
    else:
        # Info level: only the kernel's return is reported, and the refused level's warning.
        assert messages == ([warning] if row.log_level == "refused" else []) + [KERNEL_RETURNED]

