#!/usr/bin/env bash
# Runs the README's two commands the way a new user's machine runs them: makes a fresh Debian 12
# root (debootstrap --variant=minbase bookworm), adds git, clones the committed HEAD of this
# repository into it and runs, as root inside it, scripts/test.sh and then scripts/demo.sh.
# Needs root and a reachable Debian mirror (the one the host's apt sources name); installs
# debootstrap on the host when it is missing. Takes long: the packages, two builds, every test.
# Keeps WORK_DIR (the root and log.txt) for a look afterwards; remove it with rm -rf.
# Exits 0 only if both commands do.
# Usage: scripts/check-fresh-machine.sh [WORK_DIR]   (default: a new directory under /var/tmp)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if ((EUID != 0)); then
  echo "Run as root: debootstrap, chroot and the mounts need it (sudo $0)" >&2
  exit 1
fi

work=${1:-$(mktemp -d /var/tmp/corvane-fresh.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
log=$work/log.txt
if [[ -e $root ]]; then
  echo "$root exists: give a new WORK_DIR" >&2
  exit 1
fi
exec > >(tee -a "$log") 2>&1

# The Debian archive the host's apt uses, so that a machine behind a mirror works as well.
mirror() {
  local uri
  uri=$(grep -rhsE '^[[:space:]]*(URIs:|deb[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/ |
    grep -oE 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' | head -n 1 | tr -d '[:space:]')
  echo "${uri:-http://deb.debian.org/debian}"
}

revision=$(git -C "$repo" rev-parse HEAD)
origin=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir)
echo "==== fresh machine check of $revision in $work"
if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
  echo "(the worktree has uncommitted changes: they are not part of the check)"
fi

if ! command -v debootstrap >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
fi

mounted=()
cleanup() {
  local index
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount -R "${mounted[index]}" 2>/dev/null || umount -R -l "${mounted[index]}" || true
  done
}
trap cleanup EXIT

# mount_in TARGET MOUNT_ARGUMENT...: mounts under the root and unmounts it again on exit.
mount_in() {
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

echo "==== debootstrap --variant=minbase bookworm from $(mirror)"
debootstrap --variant=minbase bookworm "$root" "$(mirror)"
cp /etc/resolv.conf "$root/etc/resolv.conf"

mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --rbind /dev
mount --make-rslave "$root/dev"
mount_in /mnt/origin --bind "$origin"
mount -o remount,bind,ro "$root/mnt/origin"

# in_root COMMAND: one shell command as root in the fresh root, with a login's clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

echo "==== git and a clean clone"
in_root 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y git'
in_root "git -c safe.directory='*' clone -q --no-local --no-checkout /mnt/origin /root/corvane &&
  git -C /root/corvane checkout -q --detach $revision && git -C /root/corvane log -1 --oneline"

status=0
echo "==== ./scripts/test.sh"
if in_root 'cd /root/corvane && ./scripts/test.sh'; then
  test_result="passed"
else
  test_result="FAILED (status $?)"
  status=1
fi
echo "==== ./scripts/demo.sh"
if in_root 'cd /root/corvane && ./scripts/demo.sh'; then
  demo_result="passed"
else
  demo_result="FAILED (status $?)"
  status=1
fi

echo
echo "==== fresh machine check of $revision"
echo "scripts/test.sh: $test_result"
echo "scripts/demo.sh: $demo_result"
echo "log: $log"
exit "$status"
