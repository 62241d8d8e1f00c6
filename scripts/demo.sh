#!/usr/bin/env bash
# Installs what is missing, builds build/, then boots the stub in QEMU with OVMF and shows the
# serial console live; ends by itself once the firmware reports what the stub returned.
# Usage: scripts/demo.sh [--secure-boot]   (harness options, see test/e2e/harness.py --help)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh" build
echo
CORVANE_BUILD_DIR=$repo/build exec /usr/bin/python3 "$repo/test/e2e/harness.py" --demo "$@"
