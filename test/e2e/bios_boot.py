"""Boots the kernel image without EFI: SeaBIOS starts the BIOS test loader as a multiboot kernel,
with the kernel image and an initrd as its modules; the loader builds the boot parameter page and
enters the image's 32-bit entry. The serial console is read as harness.run_boot reads it."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional, Sequence

import harness

SEABIOS = Path("/usr/share/seabios/bios.bin")
LOADER_FILE_NAME = "test-bios-loader.elf"
LOADER_TAG = "corvane-bios-loader: "
DEFAULT_TIMEOUT = 120.0


def loader_path() -> Path:
    return harness.build_dir() / LOADER_FILE_NAME


def run_bios_boot(image: Path, *, cmdline: str = "", initrd: Optional[bytes] = None, image_words: str = "",
                  cpu: Optional[str] = None, stop_at: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT,
                  qemu_args: Sequence[str] = ()) -> harness.BootResult:
    """Boots a fresh SeaBIOS machine into the loader with `image` (and `initrd`, when given) until
    QEMU ends, a console line matches `stop_at`, or `timeout` passes. `image_words` go to the
    loader with the image module ("load=0x...", "dirty")."""
    for needed in (SEABIOS, loader_path(), image):
        if not Path(needed).is_file():
            raise harness.HarnessError(f"{needed} is missing: run scripts/setup.sh and build the project")
    if "," in image_words:
        raise harness.HarnessError("the multiboot module list cannot carry commas")
    workdir = Path(tempfile.mkdtemp(prefix="corvane-bios-"))
    processes: list[subprocess.Popen] = []
    line_times: list[float] = []
    started = time.monotonic()
    try:
        if "," in str(workdir) or "," in str(image):
            raise harness.HarnessError(f"QEMU options cannot hold {workdir} or {image}: use paths without commas")
        modules = f"{image} {image_words}".rstrip()
        if initrd is not None:
            (workdir / "initrd.img").write_bytes(initrd)
            modules += f",{workdir / 'initrd.img'}"
        args = [harness.tool("qemu-system-x86_64"), "-nodefaults", "-accel", "tcg", "-m", str(harness.MEMORY_MIB),
                "-smp", "1", "-display", "none", "-nic", "none", "-no-reboot", "-bios", str(SEABIOS),
                "-kernel", str(loader_path()), "-initrd", modules, "-append", cmdline,
                "-chardev", f"file,id=serial0,path={workdir / 'serial.log'}", "-serial", "chardev:serial0",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if cpu:
            args += ["-cpu", cpu]
        args += list(qemu_args)
        lifetime = timeout + harness._LIFETIME_MARGIN_SECONDS
        try:
            with open(workdir / "qemu.stderr", "wb") as stderr:
                qemu = harness._spawn(args, lifetime, subprocess.DEVNULL, stderr)
            processes.append(qemu)
            outcome, matched = harness._watch(qemu, workdir / "serial.log", harness._as_pattern(stop_at), timeout,
                                              None, line_times)
        finally:
            for process in reversed(processes):
                harness._stop(process)
        return harness.BootResult(
            outcome=outcome,
            raw=harness._read(workdir / "serial.log"),
            returncode=qemu.returncode if outcome == "exited" else None,
            matched=matched,
            qemu_stderr=harness._QEMU_TERMINATED.sub("", harness._read(workdir / "qemu.stderr").decode(errors="replace")),
            elapsed=time.monotonic() - started,
            line_times=line_times,
        )
    finally:
        if os.environ.get("CORVANE_E2E_KEEP") == "1":
            print(f"kept boot directory {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def loader_numbers(result: harness.BootResult) -> dict[str, int]:
    """The loader's "key=0x..." records."""
    numbers = {}
    for text in result.records(LOADER_TAG):
        key, separator, value = text.partition("=")
        if separator and value.startswith("0x"):
            numbers[key] = int(value, 16)
    return numbers
