"""The stub on OVMF: the one line it prints, the status that reaches the boot manager, and Secure
Boot's verdict on a signed and an unsigned stub."""

from __future__ import annotations

import re

import pytest

import harness

# A stub without payload sections finds its own section table but no kernel.
STUB_LINE = re.compile(r"src/boot/stub\.cc:\d+@find_sections: Image lacks \.kivar section\.")
STARTING = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4}) "[^"]*" from .+')
START_FAILED = re.compile(r'BdsDxe: failed to start (Boot[0-9A-F]{4}) "[^"]*" from .+: Not Found')
LOAD_DENIED = re.compile(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "[^"]*" from .+: Access Denied')
# The stub pauses 2.5 s after its one message; a little slack for the serial poll.
PAUSE_SECONDS = 2.5
PAUSE_SLACK_SECONDS = 0.3


def _stopping_line(result: harness.BootResult) -> int:
    """Index of the console line that matched stop_at."""
    assert result.outcome == "matched", "the boot manager never reported the boot option's failure"
    return result.matched


@pytest.mark.parametrize("secure_boot", [False, True], ids=["secure-boot-off", "secure-boot-on-signed"])
def test_stub_without_kernel_prints_one_error_and_returns_not_found(request, boot, stub_efi, tmp_path, secure_boot):
    image = stub_efi
    if secure_boot:
        image = request.getfixturevalue("signing_key").sign(stub_efi, tmp_path / "stub-signed.efi")
    result = boot({harness.REMOVABLE_MEDIA_PATH: image}, secure_boot=secure_boot,
                  stop_at=harness.BOOT_OPTION_FAILED)
    lines = result.lines
    failed = _stopping_line(result)
    failure = START_FAILED.fullmatch(lines[failed])
    assert failure, f"not the report of a Not Found return: {lines[failed]!r}"

    # Between the boot manager starting the option and reporting its return, the stub printed
    # exactly its one line, and nowhere else.
    starts = [index for index in range(failed) if STARTING.fullmatch(lines[index])]
    assert starts, "no 'BdsDxe: starting' line before the failure"
    start = starts[-1]
    assert STARTING.fullmatch(lines[start]).group(1) == failure.group(1)
    stub_output = lines[start + 1 : failed]
    assert len(stub_output) == 1 and STUB_LINE.fullmatch(stub_output[0]), stub_output
    assert sum(1 for line in lines if STUB_LINE.search(line)) == 1

    paused = result.line_times[failed] - result.line_times[start + 1]
    assert paused >= PAUSE_SECONDS - PAUSE_SLACK_SECONDS, f"returned {paused:.2f} s after its message"


def test_secure_boot_refuses_unsigned_stub(boot, stub_efi):
    result = boot({harness.REMOVABLE_MEDIA_PATH: stub_efi}, secure_boot=True, stop_at=harness.BOOT_OPTION_FAILED)
    failed = _stopping_line(result)
    assert LOAD_DENIED.fullmatch(result.lines[failed]), f"not a refusal: {result.lines[failed]!r}"
    assert not any("src/boot/" in line for line in result.lines), "the unsigned stub ran"
