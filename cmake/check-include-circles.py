#!/usr/bin/python3
"""Fails on an include circle between two concerns of the firmware trees.

A concern is a header with its source, named by its path without extension (src/boot/efi-log is
efi-log.h with efi-log.cc). Concern A depends on concern B when any file of A includes a file of B;
a circle is A depending on B while B depends on A. Pairs in the allow-list are tolerated: it holds
only the base knot of logging, formatting and allocation that every other concern sits on.

Usage: check-include-circles.py --root DIR [--allow FILE] [--warn-only] [--stamp FILE] TREE...
Each TREE is a directory under --root (e.g. src/boot). Exits 1 on a circle not allowed, 2 on bad
arguments or an allow-list entry that names no concern; --warn-only reports both and exits 0.
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def concern_of(path, root):
    return path.relative_to(root).with_suffix("").as_posix()


def resolve(name, including, root):
    """The file a quoted include names: from the tree's root, as our sources write them, or
    beside the including file."""
    for base in (root, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def collect_edges(root, trees):
    """Maps (A, B) to the first include line that makes concern A depend on concern B."""
    files = []
    for tree in trees:
        directory = root / tree
        if not directory.is_dir():
            raise SystemExit(f"check-include-circles: no directory {directory}")
        files += sorted(p.resolve() for p in directory.iterdir() if p.suffix in SOURCE_SUFFIXES and p.is_file())
    in_trees = set(files)
    edges = {}
    for path in files:
        source = concern_of(path, root)
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(match.group(1), path, root)
            # Includes outside the checked trees (platform/, zstd) cannot close a circle here.
            if target is None or target not in in_trees:
                continue
            destination = concern_of(target, root)
            if destination != source:
                edges.setdefault((source, destination), f"{path.relative_to(root).as_posix()} includes {match.group(1)}")
    return edges, {concern_of(p, root) for p in files}


def read_allow_list(path, concerns):
    allowed = set()
    bad = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) != 2:
            bad.append(f"{path}:{number}: want two concerns, got {line.strip()!r}")
            continue
        unknown = [w for w in words if w not in concerns]
        if unknown:
            bad.append(f"{path}:{number}: no such concern: {', '.join(unknown)}")
            continue
        allowed.add(frozenset(words))
    return allowed, bad


def find_circles(edges):
    circles = []
    for (a, b), why in sorted(edges.items()):
        if a < b and (b, a) in edges:
            circles.append((a, b, why, edges[(b, a)]))
    return circles


def main(argv):
    parser = argparse.ArgumentParser(description="Fails on an include circle between two concerns.")
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--allow", type=pathlib.Path)
    parser.add_argument("--warn-only", action="store_true", help="report circles but succeed")
    parser.add_argument("--stamp", type=pathlib.Path, help="file touched when the check succeeds")
    parser.add_argument("trees", nargs="+")
    args = parser.parse_args(argv)

    root = args.root.resolve()
    edges, concerns = collect_edges(root, args.trees)
    allowed, bad = set(), []
    if args.allow:
        allowed, bad = read_allow_list(args.allow, concerns)
    if bad:
        print("\n".join(bad), file=sys.stderr)
        if not args.warn_only:
            return 2

    found = [c for c in find_circles(edges) if frozenset(c[:2]) not in allowed]
    for a, b, a_to_b, b_to_a in found:
        print(f"include circle between {a} and {b}: {a_to_b}; {b_to_a}", file=sys.stderr)
    if found and not args.warn_only:
        print(f"{len(found)} include circle(s) between concerns; break each one by moving the shared part "
              f"into a concern below both", file=sys.stderr)
        return 1
    if args.stamp:
        args.stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
