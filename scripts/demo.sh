#!/usr/bin/env bash
# Installs what is missing, builds build/, assembles a demo UKI (the stub, the test kernel image
# in ".kivar", an os-release, a command line and a small initrd) and boots it in QEMU with OVMF
# and a software TPM, showing the serial console live: firmware, stub, the kernel image's EFI
# stub, then the test kernel proper, which reports what it received and ends the machine. Ends
# with a short summary; exits 0 when the test kernel proper reported that it is done.
# Usage: scripts/demo.sh [--verbose] [--secure-boot] [--timeout SECONDS] [--no-build]
#   --verbose      also show every record the test kernel proper prints (memory map, TPM log, ...)
#   --secure-boot  sign the UKI with OVMF's test key and boot with Secure Boot on
#   --no-build     skip the set-up and the build: boot what $CORVANE_BUILD_DIR (default build/) holds
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_first=1
boot_options=()
while (($# > 0)); do
  case $1 in
    --no-build) build_first=0 ;;
    --verbose | --secure-boot) boot_options+=("$1") ;;
    --timeout)
      (($# > 1)) || { echo "demo: --timeout needs a value" >&2; exit 2; }
      boot_options+=("$1" "$2")
      shift
      ;;
    -h | --help) sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "demo: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if ((build_first)); then
  build=$repo/build
  bash "$repo/scripts/setup.sh"
  bash "$repo/scripts/build.sh" build
  echo
else
  build=$(cd "${CORVANE_BUILD_DIR:-$repo/build}" && pwd)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'ID=corvane-demo\nNAME="corvane demo"\n' >"$work/osrel"
printf 'demo.greeting=hello efi=debug' >"$work/cmdline"
printf 'a small initrd for the demo\n' >"$work/initrd"
"$build/tools/uki-assemble" --stub "$build/corvane-stub.efi" \
  --section .osrel="$work/osrel" --section .cmdline="$work/cmdline" \
  --section .initrd="$work/initrd" --section .kivar="$build/test-kernel.img" \
  --output "$work/uki.efi"

# The boot and its summary, with the end-to-end harness: the test kernel proper's records are
# read from the console, and the stub's measurements from the TPM log it passes on.
CORVANE_BUILD_DIR=$build PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$repo/test/e2e \
  /usr/bin/python3 - "$work/uki.efi" "$work/osrel" "${boot_options[@]}" <<'PYTHON'
import argparse
import contextlib
import signal
import sys
from pathlib import Path

import harness
import kernel_model
import tcg

# The stub measures the UKI's sections into 11, its parameters into 12 and system extensions
# into 13; the kernel image's own EFI side measures into 9.
STUB_PCRS = (11, 12, 13)

parser = argparse.ArgumentParser(prog="demo")
parser.add_argument("image", type=Path)
parser.add_argument("osrel", type=Path)
parser.add_argument("--verbose", action="store_true")
parser.add_argument("--secure-boot", action="store_true")
parser.add_argument("--timeout", type=float, default=harness.DEFAULT_TIMEOUT)
args = parser.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))


def show(line: str) -> None:
    if args.verbose or not line.startswith(kernel_model.KERNEL_RECORD_TAG) or line.endswith(": done"):
        print("  | " + line, flush=True)


try:
    with harness.SigningKey() if args.secure_boot else contextlib.nullcontext() as key:
        image = key.sign(args.image, key.directory / args.image.name) if key else args.image
        print(f"Booting {image.name} in QEMU (TCG, OVMF, Secure Boot {'on' if args.secure_boot else 'off'}); "
              f"serial console{'' if args.verbose else ', the kernel proper records held back (--verbose shows them)'}:",
              flush=True)
        result = harness.boot_image(image, secure_boot=args.secure_boot, stop_at=harness.BOOT_OPTION_FAILED,
                                    timeout=args.timeout, on_line=show)
except harness.HarnessError as error:
    print(f"demo failed: {error}", file=sys.stderr)
    sys.exit(2)
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr)
    sys.exit(130)

if result.qemu_stderr.strip():
    print(result.qemu_stderr.rstrip(), file=sys.stderr)
ended = {"matched": "the firmware reported that the boot option failed",
         "exited": f"QEMU ended (status {result.returncode})",
         "timeout": f"no end after {args.timeout:.0f} s"}[result.outcome]
records = kernel_model.KernelRecords(result.lines)
print()
if not records.done or result.debug_exit_code != kernel_model.KERNEL_EXIT_VALUE:
    print(f"Demo FAILED after {result.elapsed:.1f} s: the test kernel proper did not report that it is done; {ended}.")
    sys.exit(1)

osrel = dict(line.split("=", 1) for line in args.osrel.read_text().splitlines() if "=" in line)
print(f"Demo booted in {result.elapsed:.1f} s: {osrel.get('NAME', '').strip(chr(34))} ({image.name}, Secure Boot "
      f"{'on' if args.secure_boot else 'off'}): firmware -> corvane-stub -> kernel image from \".kivar\" -> test "
      f"kernel proper, which is done.")
print(f"  command line:  {records.text('cmdline')}")
if records.has("initrd_sha256"):
    print(f"  initrd:        {records.number('initrd_size')} bytes, sha256 {records.data('initrd_sha256').hex()}")
else:
    print("  initrd:        none")
try:
    events = kernel_model.copied_log(records)
except (KeyError, kernel_model.LogError, tcg.ReportError) as error:
    print(f"  PCRs:          no TPM log was passed on ({error})")
else:
    values = tcg.replay(events, "sha256", STUB_PCRS)
    for pcr in STUB_PCRS:
        count = sum(1 for event in events if event.pcr == pcr and event.type != tcg.EV_NO_ACTION)
        if count:
            print(f"  PCR {pcr:2}:        {count} event(s) by the stub, sha256 {values[pcr].hex()}")
    if not any(event.pcr in STUB_PCRS for event in events):
        print("  PCRs:          the stub extended none")
sys.exit(0)
PYTHON
