#!/usr/bin/env python3
"""scripts/check-tsan-supp over the committed suppressions and planted copies of them."""

import glob

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-tsan-supp")
COMMITTED = os.path.join(ROOT, "tests", "tsan.supp")


def run(text, name="tsan.supp"):
    # Under the committed file's own name: what a file may hold depends on it.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        done = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckTsanSupp(unittest.TestCase):
    def setUp(self):
        with open(COMMITTED, encoding="utf-8") as file:
            self.committed = file.read()

    def test_the_committed_files_pass(self):
        files = sorted(glob.glob(os.path.join(ROOT, "tests", "tsan*.supp")))
        self.assertEqual([os.path.basename(path) for path in files], ["tsan-glib.supp", "tsan-pulse.supp", "tsan.supp"])
        for path in files:
            with self.subTest(path=path), open(path, encoding="utf-8") as file:
                self.assertEqual(run(file.read(), os.path.basename(path)), (0, ""))
        done = subprocess.run([sys.executable, CHECK], capture_output=True, text=True, cwd=ROOT)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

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
            ("race_top:libpulsecommon-*.so", False),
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
            # A star over a runtime's name matches it as the sanitizer reads the pattern.
            ("thread:libstdc++*.so", "names a runtime library"),
            ("thread:libc*.so", "names a runtime library"),
            ("deadlock:libstdc++*.so", "names a runtime library"),
            ("mutex:libstdc++*.so", "names a runtime library"),
            ("signal:libc*.so", "names a runtime library"),
            ("called_from_lib:libstdc++*.so", "names a runtime library"),
            ("race_top:libstdc++*.so", "names a runtime library"),
            ("race_top:libs*.so", "names a runtime library"),
            ("race_top:libgcc*", "names a runtime library"),
            ("race_top:lib*.so", "names a runtime library"),
            ("race_top:lib*pulse.so", "names no library module"),
            ("race:libglib-2.0.so.0", "names a whole stack"),
            # The kinds that match every frame, over a module nothing argues for here.
            ("deadlock:libglib-2.0.so.0", "names a whole stack over a module nothing argues for"),
            ("mutex:libgio-2.0.so.0", "names a whole stack over a module nothing argues for"),
            ("called_from_lib:libsecret-1.so.0", "names a whole stack over a module nothing argues for"),
            ("thread:libasound.so.2", "names a whole stack over a module nothing argues for"),
            ("signal:libpulse.so.0", "names a whole stack over a module nothing argues for"),
            ("mutex:libpulsecommon-*.so", "names a whole stack over a module nothing argues for"),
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

    def test_a_library_file_holds_only_what_is_argued_for_it(self):
        with open(os.path.join(ROOT, "tests", "tsan-glib.supp"), encoding="utf-8") as file:
            glib = file.read()
        with open(os.path.join(ROOT, "tests", "tsan-pulse.supp"), encoding="utf-8") as file:
            pulse = file.read()
        # (text, file name, part of the message).
        cases = [
            (self.committed + "race:pa_xmalloc\n", "tsan.supp", "race:pa_xmalloc: names no library module"),
            (glib + "race:pa_mutex_new\n", "tsan-glib.supp", "race:pa_mutex_new: names no library module"),
            (pulse + "deadlock:libglib-2.0.so.0\n", "tsan-pulse.supp", "nothing argues for"),
            (pulse.replace("race:^pa_mutex_new$\n", ""), "tsan-pulse.supp",
             "race:^pa_mutex_new$ is allowed in scripts/check-tsan-supp but no longer in the file"),
            # Unanchored, the sanitizer would match any name that holds the function's, ours among them.
            (pulse.replace("race:^pa_xmalloc$\n", "race:pa_xmalloc\n"), "tsan-pulse.supp",
             "race:pa_xmalloc: names no library module"),
            (pulse.replace("race:^pa_mutex_new$\n", "race:^pa_mutex_new\n"), "tsan-pulse.supp",
             "race:^pa_mutex_new: names no library module"),
            (glib.replace("deadlock:libgio-2.0.so.0\n", ""), "tsan-glib.supp",
             "deadlock:libgio-2.0.so.0 is allowed in scripts/check-tsan-supp but no longer in the file"),
        ]
        for text, name, message in cases:
            with self.subTest(name=name, message=message):
                status, errors = run(text, name)
                self.assertEqual(status, 1)
                self.assertIn(message, errors)


if __name__ == "__main__":
    unittest.main()
