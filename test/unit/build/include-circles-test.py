#!/usr/bin/python3
"""The include-circle check on small trees written for each case: a circle between two concerns
fails and names both, anything else passes."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[3] / "cmake" / "check-include-circles.py"

# name, files of the tree (path: included names), allow-list text, circles the checker must name
# (empty: it must pass).
CASES = [
    ("a line of concerns has no circle",
     {"a/x.h": [], "a/x.cc": ["a/x.h", "a/y.h"], "a/y.h": [], "a/y.cc": ["a/y.h", "b/z.h"], "b/z.h": []},
     "", []),
    ("a header with its source is one concern",
     {"a/x.h": ["a/x.h"], "a/x.cc": ["a/x.h"]}, "", []),
    ("header to header",
     {"a/x.h": ["a/y.h"], "a/y.h": ["a/x.h"]}, "", [("a/x", "a/y")]),
    ("through the sources, across two trees",
     {"a/x.h": [], "a/x.cc": ["a/x.h", "b/y.h"], "b/y.h": [], "b/y.cc": ["b/y.h", "a/x.h"]},
     "", [("a/x", "b/y")]),
    ("an include beside the file",
     {"a/x.h": [], "a/x.cc": ["y.h"], "a/y.h": [], "a/y.cc": ["x.h"]}, "", [("a/x", "a/y")]),
    ("an allowed pair passes, in either order",
     {"a/log.h": [], "a/log.cc": ["a/string.h"], "a/string.h": [], "a/string.cc": ["a/log.h"]},
     "# the base knot\na/string a/log\n", []),
    ("the allow-list excuses only its own pair",
     {"a/log.h": ["a/string.h"], "a/string.h": ["a/log.h"], "a/main.h": [], "a/main.cc": ["a/log.h"],
      "a/log.cc": ["a/main.h"]},
     "a/log a/string\n", [("a/log", "a/main")]),
]

CIRCLE = {"a/x.h": ["a/y.h"], "a/y.h": ["a/x.h"]}


def write_tree(root, files):
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{i}"\n' for i in ["platform/types.h"] + includes))


def run_checker(root, files, allow_text, *extra):
    write_tree(root, files)
    args = [sys.executable, str(CHECKER), "--root", str(root)]
    if allow_text:
        (root / "allowed.txt").write_text(allow_text)
        args += ["--allow", str(root / "allowed.txt")]
    trees = sorted({name.split("/")[0] for name in files})
    return subprocess.run(args + list(extra) + trees, capture_output=True, text=True)


class IncludeCircles(unittest.TestCase):
    def test_cases(self):
        for name, files, allow_text, circles in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                result = run_checker(root, files, allow_text)
                named = [line for line in result.stderr.splitlines() if line.startswith("include circle between")]
                self.assertEqual(result.returncode, 1 if circles else 0, result.stderr)
                self.assertEqual(len(named), len(circles), result.stderr)
                for (a, b), line in zip(circles, named):
                    self.assertIn(f"between {a} and {b}:", line)

    def test_warn_only_reports_and_stamps(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            stamp = root / "checked"
            result = run_checker(root, CIRCLE, "", "--warn-only", "--stamp", str(stamp))
            self.assertEqual(result.returncode, 0)
            self.assertIn("include circle between a/x and a/y", result.stderr)
            self.assertTrue(stamp.exists())

    def test_a_failing_check_leaves_no_stamp(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            stamp = root / "checked"
            self.assertEqual(run_checker(root, CIRCLE, "", "--stamp", str(stamp)).returncode, 1)
            self.assertFalse(stamp.exists())

    def test_an_allow_list_entry_must_name_concerns(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for extra, status in (((), 2), (("--warn-only",), 0)):
                result = run_checker(root, {"a/x.h": []}, "a/x a/gone\n", *extra)
                self.assertEqual(result.returncode, status)
                self.assertIn("no such concern: a/gone", result.stderr)


if __name__ == "__main__":
    unittest.main()
