#!/usr/bin/env bash
# Installs what is missing, builds build/, assembles a demo UKI (the stub, the test kernel image
# in ".kivar", an os-release, a command line and a small initrd) and boots it in QEMU with OVMF
# and a software TPM, showing the serial console live: firmware, stub, the kernel image's EFI
# stub, then the test kernel proper, which reports what it received and ends the machine.
# Usage: scripts/demo.sh [--secure-boot]   (harness options, see test/e2e/harness.py --help)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build

bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh" build
echo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'ID=corvane-demo\nNAME="corvane demo"\n' >"$work/osrel"
printf 'demo.greeting=hello efi=debug' >"$work/cmdline"
printf 'a small initrd for the demo\n' >"$work/initrd"
"$build/tools/uki-assemble" --stub "$build/corvane-stub.efi" \
  --section .osrel="$work/osrel" --section .cmdline="$work/cmdline" \
  --section .initrd="$work/initrd" --section .kivar="$build/test-kernel.img" \
  --output "$work/uki.efi"

CORVANE_BUILD_DIR=$build /usr/bin/python3 "$repo/test/e2e/harness.py" --demo --image "$work/uki.efi" "$@"
