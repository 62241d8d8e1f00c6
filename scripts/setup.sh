#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. As root it installs
# whatever is missing; otherwise it names the command to run, and fails if anything is missing.
set -euo pipefail

PACKAGES=(
  # Toolchain; the unversioned packages provide the clang, clang++ and ld.lld names.
  clang clang-14 lld lld-14 cmake ninja-build
  # The format check of every C++ file we write.
  clang-format-14
  # Unit tests (GoogleTest and its mocks), benchmarks, and the sanitizer and libFuzzer runtimes.
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  # Host tools; `file` checks how the kernel image is recognised.
  libzstd-dev libssl-dev file
  # End-to-end tests and the demo: the machine, its firmware and TPM, signing, the ESP image and
  # the partitioned disks (sgdisk).
  qemu-system-x86 ovmf swtpm swtpm-tools sbsigntool efitools openssl mtools dosfstools gdisk python3 python3-pytest
  # Debian's shim (shimx64.efi), which the tests sign and boot in front of the UKI.
  shim-unsigned
  # Devicetree blobs for the hardware-ID tests.
  device-tree-compiler
  # The El Torito CD image of the variable tests, and the independent BMP rendering of the splash.
  xorriso python3-pil
  # 32-bit OVMF, for the kernel image's mixed mode.
  ovmf-ia32
  # The BIOS the kernel image's boot without EFI runs under.
  seabios
  # The independent disassemblers the instruction decoder's lengths are checked against.
  llvm-14-dev libzydis-dev binutils-dev
)

export DEBIAN_FRONTEND=noninteractive

missing_packages() {
  local package
  for package in "$@"; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
      echo "$package"
    fi
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  if ((EUID != 0)); then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
    echo "(or run this script as root: sudo $0)" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update
  apt-get install -y "${missing[@]}"
}

install_packages "${PACKAGES[@]}"
# The kernel image compiles zstd's decompression sources from Debian's source package:
# fetch-zstd.sh adds deb-src entries if there are none and runs apt-get source zstd.
bash "$(dirname "${BASH_SOURCE[0]}")/fetch-zstd.sh"
