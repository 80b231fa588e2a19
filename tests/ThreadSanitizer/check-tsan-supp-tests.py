#!/usr/bin/env python3
"""scripts/check-tsan-supp over the committed suppressions and planted copies of them."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-tsan-supp")
COMMITTED = os.path.join(ROOT, "tests", "tsan.supp")


def run(text):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tsan.supp")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        done = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckTsanSupp(unittest.TestCase):
    def setUp(self):
        with open(COMMITTED, encoding="utf-8") as file:
            self.committed = file.read()

    def test_the_committed_file_passes(self):
        status, errors = run(self.committed)
        self.assertEqual((status, errors), (0, ""))

    def test_an_added_entry_is_refused_unless_it_names_a_library(self):
        # (entry, refused): entries naming our code or any symbol not allowed fail.
        cases = [
            ("race:orvane::ConcurrentWorkQueue", True),
            ("race:orvane::", True),
            ("race_top:ConcurrentWorkQueue.cpp", True),
            ("deadlock:src/CoreDomain/Work", True),
            ("race:pa_mutex_lock", True),
            ("called_from_lib:orvane-core", True),
            ("race:liborvane", True),
            ("race_top:libasound.so.2", False),
            ("mutex:libpulsecommon-*.so", False),
        ]
        for entry, refused in cases:
            with self.subTest(entry=entry):
                status, errors = run(self.committed + entry + "\n")
                if refused:
                    self.assertEqual(status, 1)
                    self.assertIn(f"tsan.supp:{self.committed.count(chr(10)) + 1}: {entry}: names no library module", errors)
                    self.assertIn("one that names our code hides races in it", errors)
                else:
                    self.assertEqual((status, errors), (0, ""))

    def test_a_library_entry_that_would_hide_our_races_is_refused(self):
        # (entry, part of the message): the runtimes under every stack, a pattern
        # that names no module, and a module matched anywhere in the stacks.
        cases = [
            ("race_top:libstdc++.so.6", "names a runtime library"),
            ("called_from_lib:libc.so.6", "names a runtime library"),
            ("mutex:libpthread.so.0", "names a runtime library"),
            ("race_top:lib*.so", "names no library module"),
            ("race:libglib-2.0.so.0", "names a whole stack"),
        ]
        for entry, message in cases:
            with self.subTest(entry=entry):
                status, errors = run(self.committed + entry + "\n")
                self.assertEqual(status, 1)
                self.assertIn(f"{entry}: {message}", errors)

    def test_a_line_that_is_no_suppression_is_refused(self):
        for line in ["raec:libglib-2.0.so.0", "race:", "libglib-2.0.so.0"]:
            with self.subTest(line=line):
                status, errors = run(self.committed + line + "\n")
                self.assertEqual(status, 1)
                self.assertIn(f"{line}: not a suppression", errors)

    def test_an_allowed_symbol_that_left_the_file_is_named(self):
        status, errors = run(self.committed.replace("race:pa_mutex_new\n", ""))
        self.assertEqual(status, 1)
        self.assertIn("race:pa_mutex_new is allowed in scripts/check-tsan-supp but no longer in the file", errors)


if __name__ == "__main__":
    unittest.main()
