#!/usr/bin/env python3
"""scripts/check-thread-members over planted classes, one unit each."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-thread-members")

HEADER = """#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"
namespace orvane {
"""

# (members of class Planted, which owns lock_, the members the check names).
CASES = [
    ("int count_ ORVANE_GUARDED_BY(lock_) = 0;", []),
    ("std::unique_ptr<int> box_ ORVANE_PT_GUARDED_BY(lock_);", []),
    ("int count_ = 0;", ["count_"]),
    ("const int limit_ = 3;\nconst std::string& name_;\nstd::atomic<int> hits_{0};\nstd::condition_variable changed_;\n"
     "Mutex other_;", []),
    # A queue that locks itself still says so.
    ("SerialWorkerThread queue_{\"orvane.test.queue\"};", ["queue_"]),
    ("// Under its own lock, unannotated: a SerialWorkerThread locks itself.\nSerialWorkerThread queue_{\"orvane.test\"};", []),
    ("// Under lock_, unannotated: a callback reads it under the lock.\nint count_ = 0;", []),
    ("int count_ = 0;  // Under lock_, unannotated: a callback reads it under the lock.", []),
    # Each member carries its own: the neighbour of a marked one, its
    # annotation removed, is named.
    ("// Under lock_, unannotated: a callback reads it under the lock.\nint first_ = 0;\nint second_ = 0;", ["second_"]),
    ("// Under lock_.\nint count_ = 0;", ["count_"]),
    ("// Under lock_, unannotated:\nint count_ = 0;", ["count_"]),
]


class CheckThreadMembers(unittest.TestCase):
    def check(self, members, lock="Mutex lock_;", extra=""):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "src")
            os.makedirs(source)
            path = os.path.join(source, "Planted.cpp")
            body = "\n".join("    " + line if line else "" for line in members.split("\n"))
            with open(path, "w", encoding="utf-8") as file:
                file.write(f"{HEADER}class Planted {{\n    {lock}\n{body}\n}};\n")
                file.write(extra + "}  // namespace orvane\n")
            build = os.path.join(folder, "build")
            os.makedirs(build)
            with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as file:
                json.dump([{"directory": build, "file": path,
                            "command": f"clang++ -std=c++20 -I{os.path.join(ROOT, 'src')} -o planted.o -c {path}"}],
                          file)
            done = subprocess.run([sys.executable, CHECK, "--source", source, build], capture_output=True, text=True)
            return done.returncode, done.stderr

    def test_each_member_is_checked_by_its_kind_its_annotation_or_its_comment(self):
        for members, named in CASES:
            with self.subTest(members=members):
                status, errors = self.check(members)
                self.assertNotIn("could not parse", errors)
                self.assertEqual(status, 1 if named else 0, errors)
                for name in named:
                    self.assertIn(f"orvane::Planted::{name} is in a class that owns a lock but is neither", errors)
                self.assertEqual(errors.count("is in a class that owns a lock"), len(named), errors)

    def test_a_recursive_mutex_or_a_nested_class_owns_its_members_too(self):
        status, errors = self.check("int count_ = 0;", lock="RecursiveMutex lock_;")
        self.assertEqual(status, 1)
        self.assertRegex(errors, r"src/Planted\.cpp:11: orvane::Planted::count_ is in a class")
        status, errors = self.check("int count_ ORVANE_GUARDED_BY(lock_) = 0;",
                                    extra="struct Outer {\n    struct State {\n        Mutex lock;\n        bool ready = false;\n"
                                          "    };\n};\n")
        self.assertEqual(status, 1)
        self.assertIn("orvane::Outer::State::ready", errors)

    def test_a_class_without_a_lock_is_not_listed(self):
        status, errors = self.check("int count_ = 0;", lock="int other_ = 0;")
        self.assertEqual((status, "is in a class" in errors), (0, False), errors)


if __name__ == "__main__":
    unittest.main()
