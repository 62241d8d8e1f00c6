"""Boots EFI programs in QEMU (TCG) with OVMF and a fresh software TPM, and captures the serial console.

Every boot gets its own temporary directory (ESP image, writable firmware variables, TPM state,
serial and TPM logs); QEMU and swtpm are stopped and the directory removed however the boot
ends. Run as a program (`--demo`) it boots the stub with the console shown live.
"""

from __future__ import annotations

import argparse
import configparser
import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Mapping, Optional, Pattern, Sequence, Union

E2E_DIR = Path(__file__).resolve().parent
REPO_DIR = E2E_DIR.parent.parent
SETTINGS_FILE = E2E_DIR / "settings.ini"

STUB_FILE_NAME = "corvane-stub.efi"
REMOVABLE_MEDIA_PATH = r"\EFI\BOOT\BOOTX64.EFI"
KEY_PASSWORD_VARIABLE = "CORVANE_TEST_KEY_PASSWORD"

DEFAULT_TIMEOUT = 120.0
ESP_SIZE_MIB = 64
MEMORY_MIB = 512
POLL_SECONDS = 0.05

# The boot manager's report when a boot option's image returned (start) or was refused (load).
BOOT_OPTION_FAILED = re.compile(r'BdsDxe: failed to (?:start|load) Boot[0-9A-F]{4} "[^"]*" from .*: .+')

EspFiles = Mapping[str, Union[bytes, os.PathLike, str]]
LineCallback = Callable[[str], None]


class HarnessError(RuntimeError):
    """The machine could not be set up (missing tool or file, a helper that would not start)."""


# ---------------------------------------------------------------------------------------------
# Settings and paths


def _settings() -> configparser.ConfigParser:
    # No interpolation: a password may hold '%'.
    parser = configparser.ConfigParser(interpolation=None)
    if not parser.read(SETTINGS_FILE):
        raise HarnessError(f"settings file {SETTINGS_FILE} is missing")
    return parser


def setting(section: str, name: str, variable: Optional[str] = None) -> str:
    """A value from settings.ini; the environment variable `variable`, when set, wins."""
    if variable and os.environ.get(variable):
        return os.environ[variable]
    try:
        return _settings()[section][name]
    except KeyError:
        raise HarnessError(f"{SETTINGS_FILE} has no [{section}] {name}") from None


def build_dir() -> Path:
    return Path(os.environ.get("CORVANE_BUILD_DIR") or REPO_DIR / "build").resolve()


def stub_path() -> Path:
    return build_dir() / STUB_FILE_NAME


@dataclass(frozen=True)
class Firmware:
    code: Path
    vars_template: Path
    secure_boot: bool


def firmware(secure_boot: bool) -> Firmware:
    prefix = "secure_" if secure_boot else ""
    return Firmware(
        code=Path(setting("firmware", prefix + "code")),
        vars_template=Path(setting("firmware", prefix + "vars")),
        secure_boot=secure_boot,
    )


def firmware32() -> Firmware:
    """32-bit OVMF. Debian builds it only with SMM, which needs the machine set-up of the Secure
    Boot builds; its variable store holds no keys, so Secure Boot stays off."""
    return Firmware(
        code=Path(setting("firmware", "code32", "CORVANE_OVMF32_CODE")),
        vars_template=Path(setting("firmware", "vars32", "CORVANE_OVMF32_VARS")),
        secure_boot=True,
    )


def _tool(name: str) -> str:
    # mkfs.vfat lives in /sbin, which a user's PATH may lack.
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not found:
        raise HarnessError(f"{name} not found: run scripts/setup.sh")
    return found


def _run(args: Sequence[str], env: Optional[Mapping[str, str]] = None) -> None:
    done = subprocess.run(list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise HarnessError(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip() or done.stdout.strip()}")


# For the other image builders of the tests (gpt_disk): the same lookup and the same failure report.
tool = _tool
run_tool = _run


# ---------------------------------------------------------------------------------------------
# Console parsing

# CSI sequences (colours, modes such as "ESC[=3h", cursor moves, erases), then two-byte escapes;
# one cut short by the end of the output so far is no text either.
_ESCAPE = re.compile(r"\x1b\[[0-?]*[ -/]*(?:[@-~]|\Z)|\x1b[ -/]*(?:[0-~]|\Z)")
# Cursor placement and screen erase start a new screen line: the shell's countdown, for one,
# rewrites its line in place with cursor moves and no newline.
_BREAKING_CSI_FINALS = "HfJ"
# Control characters other than newline and tab carry no text.
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def decode_serial(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def split_console(raw: bytes) -> tuple[list[str], str]:
    """Complete console lines of `raw`, and the unfinished text after the last line break.

    Escape sequences, carriage returns and other control characters are removed; each line is
    what the program printed between two line breaks, exactly (no trimming)."""
    text = decode_serial(raw)
    lines: list[str] = []
    current = ""

    def add(chunk: str) -> None:
        nonlocal current
        parts = _CONTROL.sub("", chunk.replace("\r", "")).split("\n")
        current += parts[0]
        for part in parts[1:]:
            lines.append(current)
            current = part

    position = 0
    for match in _ESCAPE.finditer(text):
        add(text[position : match.start()])
        sequence = match.group()
        if current and sequence.startswith("\x1b[") and sequence[-1] in _BREAKING_CSI_FINALS:
            lines.append(current)
            current = ""
        position = match.end()
    add(text[position:])
    return lines, current


def console_lines(raw: bytes) -> list[str]:
    """All console lines of `raw`, the unfinished last one included if it holds text."""
    lines, unfinished = split_console(raw)
    return lines + [unfinished] if unfinished else lines


# ---------------------------------------------------------------------------------------------
# ESP image


def esp_path(path: str) -> str:
    """An ESP path as mtools names it: '\\EFI\\BOOT\\BOOTX64.EFI' and 'EFI/BOOT/BOOTX64.EFI' are one file."""
    parts = [part for part in path.replace("\\", "/").split("/") if part]
    if not parts or any(part in (".", "..") for part in parts):
        raise HarnessError(f"bad ESP path {path!r}")
    return "/".join(parts)


def build_esp(image: Path, files: EspFiles, size_mib: int = ESP_SIZE_MIB) -> Path:
    """Writes a FAT32 image at `image` holding `files` ({ESP path: bytes or host file})."""
    mkfs = _tool("mkfs.vfat")
    mmd = _tool("mmd")
    mcopy = _tool("mcopy")
    _run([mkfs, "-C", "-F", "32", "-n", "ESP", str(image), str(size_mib * 1024)])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    made: set[str] = set()
    copied: set[str] = set()
    with tempfile.TemporaryDirectory(prefix="esp-files-", dir=image.parent) as scratch:
        for index, (path, content) in enumerate(files.items()):
            target = esp_path(path)
            # FAT names ignore case: two keys for one file would leave mcopy asking what to do.
            if target.upper() in copied:
                raise HarnessError(f"ESP path {path!r} given twice")
            copied.add(target.upper())
            parents = target.split("/")[:-1]
            for depth in range(1, len(parents) + 1):
                directory = "/".join(parents[:depth])
                if directory.upper() not in made:
                    _run([mmd, "-i", str(image), "::/" + directory], env)
                    made.add(directory.upper())
            if isinstance(content, bytes):
                source = Path(scratch) / f"file-{index}"
                source.write_bytes(content)
            else:
                source = Path(content)
                if not source.is_file():
                    raise HarnessError(f"{source} (for {path}) does not exist")
            _run([mcopy, "-i", str(image), str(source), "::/" + target], env)
    return image


# ---------------------------------------------------------------------------------------------
# Signing


class SigningKey:
    """The test key, decrypted into a private directory for as long as the object is open.

    The password comes from CORVANE_TEST_KEY_PASSWORD or settings.ini and reaches openssl
    through its environment only, never its command line."""

    def __init__(self, directory: Optional[Path] = None):
        self._own_directory = directory is None
        self.directory = Path(tempfile.mkdtemp(prefix="corvane-key-")) if directory is None else Path(directory)
        self.cert = Path(setting("signing", "cert"))
        self.key = self.directory / "signing-key.pem"
        encrypted = Path(setting("signing", "key"))
        for needed in (encrypted, self.cert):
            if not needed.is_file():
                raise HarnessError(f"{needed} is missing: run scripts/setup.sh")
        password = setting("signing", "key_password", KEY_PASSWORD_VARIABLE)
        env = dict(os.environ, **{KEY_PASSWORD_VARIABLE: password})
        old_umask = os.umask(0o077)
        try:
            _run([_tool("openssl"), "pkey", "-in", str(encrypted), "-passin", "env:" + KEY_PASSWORD_VARIABLE,
                  "-out", str(self.key)], env)
        except BaseException:
            self.close()
            raise
        finally:
            os.umask(old_umask)

    def sign(self, image: Path, output: Path) -> Path:
        _run([_tool("sbsign"), "--key", str(self.key), "--cert", str(self.cert), "--output", str(output), str(image)])
        return output

    def close(self) -> None:
        if self._own_directory:
            shutil.rmtree(self.directory, ignore_errors=True)
        else:
            self.key.unlink(missing_ok=True)

    def __enter__(self) -> "SigningKey":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---------------------------------------------------------------------------------------------
# Processes

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
# However the test process ends, a helper outlives a boot's timeout by this much at most.
_LIFETIME_MARGIN_SECONDS = 60


def _die_with_parent() -> None:
    # Should the test process be killed outright (a CTest timeout), `timeout` gets SIGTERM and
    # passes it on to the helper it runs.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _spawn(args: Sequence[str], lifetime: float, stdout, stderr) -> subprocess.Popen:
    """Starts a helper that cannot outlive `lifetime` seconds, even if we are killed without
    a chance to stop it. Its own session keeps a Ctrl-C at the terminal for us alone: we stop
    the helpers in order."""
    capped = [_tool("timeout"), "--kill-after=5", f"{lifetime:.0f}", *args]
    return subprocess.Popen(capped, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            start_new_session=True, preexec_fn=_die_with_parent)


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _start_swtpm(workdir: Path, lifetime: float, processes: list) -> Path:
    state = workdir / "tpm-state"
    state.mkdir()
    socket = workdir / "swtpm.sock"
    log = workdir / "swtpm.log"
    if len(str(socket)) > 100:
        raise HarnessError(f"socket path {socket} is too long for a Unix socket: set TMPDIR to a shorter path")
    process = _spawn([_tool("swtpm"), "socket", "--tpm2", "--tpmstate", f"dir={state}",
                      "--ctrl", f"type=unixio,path={socket}", "--flags", "startup-clear",
                      "--terminate", "--log", f"file={log}"], lifetime, subprocess.DEVNULL, subprocess.STDOUT)
    processes.append(process)
    deadline = time.monotonic() + 10
    while not socket.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            detail = log.read_text(errors="replace") if log.exists() else ""
            raise HarnessError(f"swtpm did not start (status {process.poll()}): {detail.strip()}")
        time.sleep(0.02)
    return socket


# ---------------------------------------------------------------------------------------------
# Booting


@dataclass
class BootResult:
    outcome: str  # "matched" (stop_at seen), "exited" (QEMU ended by itself) or "timeout"
    raw: bytes  # the serial port's bytes as received
    returncode: Optional[int]  # QEMU's exit status when it ended by itself
    matched: Optional[int]  # index in `lines` of the line that matched stop_at
    qemu_stderr: str
    elapsed: float
    # Seconds from QEMU's start until each console line was first seen (poll granularity
    # POLL_SECONDS), in console order, for the lines complete before the boot ended.
    line_times: list[float]

    @property
    def text(self) -> str:
        return decode_serial(self.raw)

    @property
    def lines(self) -> list[str]:
        return console_lines(self.raw)

    @property
    def debug_exit_code(self) -> Optional[int]:
        """The value a guest wrote to isa-debug-exit (QEMU exits with value * 2 + 1), else None."""
        if self.outcome != "exited" or self.returncode is None or self.returncode % 2 == 0:
            return None
        return self.returncode >> 1

    def records(self, tag: str) -> list[str]:
        """In order, the rest of each console line that starts with `tag`: test programs print one
        record per line behind their own tag."""
        return [line[len(tag):] for line in self.lines if line.startswith(tag)]

    def describe(self) -> str:
        """For assertion messages: how the boot ended and the whole console."""
        parts = [f"boot ended: {self.outcome} after {self.elapsed:.1f} s, QEMU status {self.returncode}",
                 "--- console lines ---", *self.lines, "--- end of console ---"]
        if self.qemu_stderr.strip():
            parts += ["--- QEMU stderr ---", self.qemu_stderr.rstrip()]
        return "\n".join(parts)


def _as_pattern(stop_at: Union[str, Pattern[str], None]) -> Optional[Pattern[str]]:
    return re.compile(stop_at) if isinstance(stop_at, str) else stop_at


def _qemu_args(fw: Firmware, workdir: Path, tpm_socket: Optional[Path], extra: Sequence[str],
               machine_options: Sequence[str] = (), disk: Optional[Path] = None,
               variables: Optional[Path] = None) -> list[str]:
    disk = disk or workdir / "esp.img"
    variables = variables or workdir / "vars.fd"
    for path in (workdir, disk, variables):
        if "," in str(path):
            raise HarnessError(f"QEMU options cannot hold the path {path}: set TMPDIR to a path without commas")
    args = [_tool("qemu-system-x86_64"), "-nodefaults", "-accel", "tcg", "-m", str(MEMORY_MIB), "-smp", "1",
            "-display", "none", "-nic", "none", "-no-reboot"]
    # One -machine option for everything: the harness's own properties and the caller's.
    machine = ["q35"]
    if fw.secure_boot:
        # The variable store is writable only from SMM, as a Secure Boot firmware build insists.
        machine.append("smm=on")
        args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    for option in machine_options:
        if not option or "," in option or "=" not in option:
            raise HarnessError(f"machine option {option!r} is not one PROPERTY=VALUE")
        machine.append(option)
    args += ["-machine", ",".join(machine)]
    args += [
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw.code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"if=none,id=esp,format=raw,file={disk}",
        "-device", "virtio-blk-pci,drive=esp",
        "-chardev", f"file,id=serial0,path={workdir / 'serial.log'}", "-serial", "chardev:serial0",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
    ]
    if tpm_socket is not None:
        args += ["-chardev", f"socket,id=chrtpm,path={tpm_socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                 "-device", "tpm-tis,tpmdev=tpm0"]
    return args + list(extra)


# QEMU's note that we stopped it, which is no news.
_QEMU_TERMINATED = re.compile(r"^qemu-system-x86_64: terminating on signal \d+ from pid \d+.*\n?", re.MULTILINE)


def _read(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return b""


def _watch(qemu: subprocess.Popen, serial: Path, pattern: Optional[Pattern[str]], timeout: float,
           on_line: Optional[LineCallback], line_times: list[float]) -> tuple[str, Optional[int]]:
    started = time.monotonic()
    deadline = started + timeout
    seen = 0
    while True:
        exited = qemu.poll() is not None
        raw = _read(serial)
        # Once QEMU has ended, the unfinished last line is final too.
        lines = console_lines(raw) if exited else split_console(raw)[0]
        now = time.monotonic() - started
        for line in lines[seen:]:
            seen += 1
            line_times.append(now)
            if on_line:
                on_line(line)
            if pattern and pattern.search(line):
                return "matched", seen - 1
        if exited:
            return "exited", None
        if time.monotonic() >= deadline:
            return "timeout", None
        time.sleep(POLL_SECONDS)


def run_boot(esp: EspFiles, *, secure_boot: bool = False, stop_at: Union[str, Pattern[str], None] = None,
             timeout: float = DEFAULT_TIMEOUT, tpm: bool = True, qemu_args: Sequence[str] = (),
             machine_options: Sequence[str] = (), on_line: Optional[LineCallback] = None,
             disk: Optional[Path] = None, variables: Optional[Path] = None,
             fw: Optional[Firmware] = None) -> BootResult:
    """Boots a fresh machine whose only disk is an ESP holding `esp`, until QEMU ends by itself, a
    console line matches `stop_at` (re.search), or `timeout` seconds pass. Everything started
    is stopped and removed before returning or raising; CORVANE_E2E_KEEP=1 keeps the directory.

    `machine_options` are PROPERTY=VALUE items added to the q35 machine (such as
    "smbios-entry-point-type=64"); `qemu_args` go at the end of QEMU's command line.

    `on_line` sees each console line as it completes (the demo prints them).

    `disk`, when given, is the machine's disk in place of an ESP made from `esp` (which must then
    be empty); it is used in place, so what the boot writes to it stays there. `variables`, when
    given, is the firmware's variable store in the same way: made from the firmware's template
    when it does not exist yet, and kept for the next boot.

    `fw`, when given, is the firmware to boot in place of the one `secure_boot` chooses."""
    if disk is not None and esp:
        raise HarnessError("give either ESP files or a disk, not both")
    fw = fw or firmware(secure_boot)
    for needed in (fw.code, fw.vars_template):
        if not needed.is_file():
            raise HarnessError(f"{needed} is missing: run scripts/setup.sh")
    pattern = _as_pattern(stop_at)
    workdir = Path(tempfile.mkdtemp(prefix="corvane-e2e-"))
    processes: list[subprocess.Popen] = []
    line_times: list[float] = []
    started = time.monotonic()
    try:
        try:
            if disk is None:
                build_esp(workdir / "esp.img", esp)
            # Each boot writes its own copy: pflash must be writable, the system file stays as it is.
            if variables is None or not variables.exists():
                shutil.copyfile(fw.vars_template, variables or workdir / "vars.fd")
            lifetime = timeout + _LIFETIME_MARGIN_SECONDS
            socket = _start_swtpm(workdir, lifetime, processes) if tpm else None
            with open(workdir / "qemu.stderr", "wb") as stderr:
                qemu = _spawn(_qemu_args(fw, workdir, socket, qemu_args, machine_options, disk, variables), lifetime,
                               subprocess.DEVNULL, stderr)
            processes.append(qemu)
            outcome, matched = _watch(qemu, workdir / "serial.log", pattern, timeout, on_line, line_times)
        finally:
            for process in reversed(processes):
                _stop(process)
        return BootResult(
            outcome=outcome,
            raw=_read(workdir / "serial.log"),
            returncode=qemu.returncode if outcome == "exited" else None,
            matched=matched,
            qemu_stderr=_QEMU_TERMINATED.sub("", _read(workdir / "qemu.stderr").decode(errors="replace")),
            elapsed=time.monotonic() - started,
            line_times=line_times,
        )
    finally:
        if os.environ.get("CORVANE_E2E_KEEP") == "1":
            print(f"kept boot directory {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def boot_image(image: Path, **kwargs) -> BootResult:
    """Boots one EFI program as the removable-media default, \\EFI\\BOOT\\BOOTX64.EFI."""
    return run_boot({REMOVABLE_MEDIA_PATH: image}, **kwargs)


# ---------------------------------------------------------------------------------------------
# Demo


def _parse_esp_file(text: str) -> tuple[str, Path]:
    path, separator, host = text.partition("=")
    if not separator or not path or not host:
        raise argparse.ArgumentTypeError(f"expected ESP_PATH=HOST_FILE, got {text!r}")
    return path, Path(host)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", action="store_true", required=True,
                        help="boot and show the serial console live")
    parser.add_argument("--image", type=Path, default=None,
                        help=f"EFI program booted as {REMOVABLE_MEDIA_PATH} (default: the built stub)")
    parser.add_argument("--esp-file", type=_parse_esp_file, action="append", default=[], metavar="ESP_PATH=HOST_FILE",
                        help="another file for the ESP")
    parser.add_argument("--secure-boot", action="store_true", help="Secure Boot on; the image is signed with the test key")
    parser.add_argument("--stop-at", default=BOOT_OPTION_FAILED.pattern,
                        help="end once a console line matches this regular expression (default: the boot manager's "
                             "report that the boot option failed)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT)
    args = parser.parse_args(argv)
    # A SIGTERM unwinds like Ctrl-C, so QEMU, swtpm and the temporary files are cleaned up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

    image = args.image or stub_path()
    if not image.is_file():
        print(f"{image} does not exist: build it first (cmake --build {build_dir()})", file=sys.stderr)
        return 2
    try:
        with SigningKey() if args.secure_boot else contextlib.nullcontext() as key:
            if key is not None:
                image = key.sign(image, key.directory / image.name)
            files: dict[str, Union[bytes, os.PathLike, str]] = {REMOVABLE_MEDIA_PATH: image}
            files.update(dict(args.esp_file))
            print(f"Booting {image.name} in QEMU (TCG, OVMF, Secure Boot {'on' if args.secure_boot else 'off'}); "
                  f"serial console:", flush=True)
            result = run_boot(files, secure_boot=args.secure_boot, stop_at=args.stop_at, timeout=args.timeout,
                              on_line=lambda line: print("  | " + line, flush=True))
    except HarnessError as error:
        print(f"demo failed: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    ended = {"matched": "the firmware reported the boot option's result",
             "exited": f"QEMU ended (status {result.returncode})",
             "timeout": f"no end after {args.timeout:.0f} s"}[result.outcome]
    print(f"Demo over after {result.elapsed:.1f} s: {ended}.", flush=True)
    if result.qemu_stderr.strip():
        print(result.qemu_stderr.rstrip(), file=sys.stderr)
    return 0 if result.outcome == "matched" or (result.outcome == "exited" and result.returncode == 0) else 1


if __name__ == "__main__":
    sys.exit(main())
