"""scripts/demo.sh on the images of this build (--no-build): a good boot ends with status 0 and a
short summary (what booted, the command line, the initrd, the PCRs the stub extended), the test
kernel proper's full record dump shows only with --verbose, and a boot that does not reach the
kernel proper's end fails."""

from __future__ import annotations

import os
import re
import subprocess

import pytest

import harness
import kernel_model

DEMO = harness.REPO_DIR / "scripts" / "demo.sh"
# The demo's boots are short; the script's own limit must end the failing case, not this one.
RUN_TIMEOUT = 240

SUMMARY = [
    re.compile(r'Demo booted in [0-9.]+ s: corvane demo \(uki\.efi, Secure Boot off\): firmware -> corvane-stub '
               r'-> kernel image from "\.kivar" -> test kernel proper, which is done\.'),
    re.compile(r"  command line:  demo\.greeting=hello efi=debug( .*)?"),
    re.compile(r"  initrd:        [1-9][0-9]* bytes, sha256 [0-9a-f]{64}"),
    re.compile(r"  PCR 11:        [1-9][0-9]* event\(s\) by the stub, sha256 [0-9a-f]{64}"),
]
RECORD = "  | " + kernel_model.KERNEL_RECORD_TAG


def _demo(*options: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, CORVANE_BUILD_DIR=str(harness.build_dir()))
    return subprocess.run(["bash", str(DEMO), "--no-build", *options], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)


@pytest.mark.parametrize("verbose", [False, True], ids=["summary", "verbose"])
def test_a_good_boot_ends_with_the_summary_and_status_0(stub_efi, kernel_image, verbose):
    done = _demo(*(["--verbose"] if verbose else []))
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    for pattern in SUMMARY:
        assert any(pattern.fullmatch(line) for line in lines), f"no line matches {pattern.pattern}\n{done.stdout}"
    records = [line for line in lines if line.startswith(RECORD)]
    assert records[-1] == RECORD + "done"
    if verbose:
        assert RECORD + 'cmdline="demo.greeting=hello efi=debug' in done.stdout
        assert any(line.startswith(RECORD + "tpm_log=") for line in records)
    else:
        assert records == [RECORD + "done"]


def test_a_boot_that_does_not_reach_the_kernel_proper_fails(stub_efi, kernel_image):
    done = _demo("--timeout", "1")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Demo FAILED after" in done.stdout
    assert "the test kernel proper did not report that it is done" in done.stdout
    assert "Demo booted" not in done.stdout
