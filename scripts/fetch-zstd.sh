#!/usr/bin/env bash
# Fetches Debian's zstd source package into <repo>/deps/ for the kernel image, which compiles
# zstd's decompression sources freestanding. Nothing of zstd is kept in the repository.
# As root: adds deb-src entries for this release's Debian suites if none exist, runs apt-get
# update and apt-get source zstd. Otherwise: prints the commands to run. Does nothing when the
# source tree is already there.
# Usage: scripts/fetch-zstd.sh [DEPS_DIR]   (default: <repo>/deps)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${1:-$repo/deps}
list=/etc/apt/sources.list.d/corvane-deb-src.sources

zstd_tree() {
  local dir
  for dir in "$deps"/zstd-*/ "$deps"/libzstd-*/; do
    if [[ -f $dir/lib/zstd.h && -f $dir/lib/decompress/zstd_decompress.c ]]; then
      echo "${dir%/}"
      return 0
    fi
  done
  return 1
}

have_deb_src() {
  grep -rqsE '^[[:space:]]*(Types:.*\bdeb-src\b|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# The deb822 stanzas that serve this release's suites, repeated with Types: deb-src.
deb_src_stanzas() {
  local codename file line stanza=""
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || return 0
  flush() {
    if [[ -n $stanza ]] &&
       grep -qE '^Types:(.*[[:space:]])?deb([[:space:]]|$)' <<<"$stanza" &&
       grep -qE "^Suites:(.*[[:space:]])?${codename}(-[a-z]+)?([[:space:]]|\$)" <<<"$stanza"; then
      sed -E 's/^Types:.*/Types: deb-src/' <<<"$stanza"
      echo
    fi
    stanza=""
  }
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -e $file && $file != "$list" ]] || continue
    stanza=""
    while IFS= read -r line || [[ -n $line ]]; do
      if [[ -z ${line//[[:space:]]/} ]]; then
        flush
      elif [[ $line != \#* ]]; then
        stanza+="$line"$'\n'
      fi
    done <"$file"
    flush
  done
  # One-line entries (a debootstrap root, an installer's sources.list): "deb [options] URI suite
  # component...". A signed-by option is kept; the other options do not matter to a source fetch.
  local type options uri suite components signed_by
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $file ]] || continue
    while read -r type line || [[ -n $type ]]; do
      [[ $type == deb ]] || continue
      options="" signed_by=""
      if [[ $line == \[* ]]; then
        options=${line%%]*}
        options=${options#[}
        line=${line#*]}
      fi
      read -r uri suite components <<<"$line"
      [[ -n $components && $suite =~ ^${codename}(-[a-z]+)?$ ]] || continue
      if [[ $options =~ signed-by=([^[:space:]]+) ]]; then
        signed_by=${BASH_REMATCH[1]}
      fi
      echo "Types: deb-src"
      echo "URIs: $uri"
      echo "Suites: $suite"
      echo "Components: $components"
      [[ -z $signed_by ]] || echo "Signed-By: $signed_by"
      echo
    done <"$file"
  done
}

if tree=$(zstd_tree); then
  echo "zstd source: $tree"
  exit 0
fi

if ((EUID != 0)); then
  echo "The zstd source tree is missing under $deps. Run as root:" >&2
  if ! have_deb_src; then
    echo "  (add a deb-src entry: put \"deb-src\" into the Types: line of /etc/apt/sources.list.d/debian.sources)" >&2
  fi
  echo "  apt-get update && apt-get install -y dpkg-dev" >&2
  echo "  mkdir -p '$deps' && cd '$deps' && apt-get source zstd" >&2
  echo "(or run this script as root: sudo $0)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! have_deb_src; then
  deb_src_stanzas >"$list.new"
  if [[ ! -s $list.new ]]; then
    rm -f "$list.new"
    echo "No Debian suite found in /etc/apt/sources.list or /etc/apt/sources.list.d/ to add deb-src entries for" >&2
    exit 1
  fi
  mv "$list.new" "$list"
  echo "Added $list"
fi
apt-get update
if ! command -v dpkg-source >/dev/null; then
  apt-get install -y dpkg-dev
fi
mkdir -p "$deps"
# A mirror may list a newer source version than it serves (a security update whose source lives
# elsewhere): fall back to the older versions the index names, newest first.
if ! (cd "$deps" && apt-get source zstd); then
  source_package=$(apt-cache showsrc zstd | sed -n 's/^Package: //p' | head -n 1)
  fetched=0
  while read -r version; do
    [[ -n $version ]] || continue
    echo "Retrying with $source_package=$version"
    if (cd "$deps" && apt-get source "$source_package=$version"); then
      fetched=1
      break
    fi
  done < <(apt-cache showsrc zstd | sed -n 's/^Version: //p' | sort -u -r -V)
  ((fetched)) || { echo "apt-get source zstd failed for every listed version" >&2; exit 1; }
fi
tree=$(zstd_tree) || {
  echo "apt-get source zstd left no zstd source tree under $deps" >&2
  exit 1
}
echo "zstd source: $tree"
