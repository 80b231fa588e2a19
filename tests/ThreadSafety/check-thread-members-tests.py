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
#include <array>
#include <optional>
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"
namespace orvane {
// An object that locks itself.
class Other {
    Mutex lock_;
    int count_ ORVANE_GUARDED_BY(lock_) = 0;
};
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
    # What a pointer, a smart pointer or a reference points to is written
    # through it, const or not; a smart pointer is not a synchronised type.
    ("std::unique_ptr<int> box_;", ["box_"]),
    ("const std::unique_ptr<int> box_ = std::make_unique<int>();", ["box_"]),
    ("const std::shared_ptr<std::string> name_;", ["name_"]),
    ("int& count_;", ["count_"]),
    ("int* const count_ = nullptr;", ["count_"]),
    ("const std::unique_ptr<const int> box_ = std::make_unique<int>();\nconst std::shared_ptr<std::atomic<int>> hits_;\n"
     "std::atomic<int>& shared_;\nconst std::shared_ptr<SerialWorkerThread> queue_;", ["queue_"]),
    # An object that owns a lock of its own, by value or through a pointer that never changes.
    ("const std::shared_ptr<Other> other_;\nOther& shared_;\nOther held_;", []),
    ("std::shared_ptr<Other> other_;", ["other_"]),
]

# (source of a unit, the members the check names): where a class owns a
# lock other than through a direct field of a mutex type.
SOURCES = [
    # Through a smart pointer, an optional or an array.
    ("class Planted {\n    const std::unique_ptr<Mutex> lock_ = std::make_unique<Mutex>();\n    int count_ = 0;\n};",
     ["Planted::count_"]),
    ("class Planted {\n    const std::shared_ptr<RecursiveMutex> lock_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("class Planted {\n    std::optional<Mutex> lock_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("class Planted {\n    std::array<Mutex, 2> locks_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    # A lock that can be pointed elsewhere is itself unguarded.
    ("class Planted {\n    std::unique_ptr<Mutex> lock_;\n};", ["Planted::lock_"]),
    # A base class's lock, also two bases up.
    ("struct Base {\n    Mutex lock_;\n};\nclass Planted : public Base {\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("struct Base {\n    Mutex lock_;\n};\nstruct Middle : Base {};\nclass Planted : Middle {\n    int count_ = 0;\n};",
     ["Planted::count_"]),
    # A lock inside a struct of the class's own, named or not.
    ("class Planted {\n    struct State {\n        Mutex lock;\n        bool ready ORVANE_GUARDED_BY(lock) = false;\n    };\n"
     "    State state_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("class Planted {\n    struct {\n        Mutex lock;\n    } guard_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    # A class template, and a lock whose type is its parameter.
    ("template <class T>\nclass Planted {\n    Mutex lock_;\n    T value_{};\n    int count_ ORVANE_GUARDED_BY(lock_) = 0;\n};",
     ["Planted::value_"]),
    ("template <class Lock>\nclass Planted {\n    Lock lock_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("template <class L = Mutex>\nclass Planted {\n    L held_;\n    int count_ = 0;\n};", ["Planted::count_"]),
    ("template <class L>\nclass Planted {\n    L held_;\n    int first_ ORVANE_GUARDED_BY(held_) = 0;\n    int count_ = 0;\n};",
     ["Planted::count_"]),
    ("template <class L>\nclass Planted {\n    L held_;\n    int count_ = 0;\n};\nstruct User {\n    Planted<Mutex> planted;\n};",
     ["Planted::count_"]),
    # A class defined in a function body.
    ("inline void planted() {\n    struct Local {\n        Mutex lock;\n        int count = 0;\n    };\n    Local local;\n}",
     ["planted::Local::count"]),
    ("inline auto planted = [] {\n    struct Local {\n        Mutex lock;\n        int count = 0;\n    };\n};", []),
    # The statics of a function, and the variables of a file, beside a static lock.
    ("inline int planted() {\n    static Mutex lock;\n    static int count = 0;\n    static const int limit = 3;\n"
     "    static std::atomic<int> hits{0};\n    thread_local int mine = 0;\n    return count + limit + hits + mine;\n}",
     ["planted()::count"]),
    ("inline int planted() {\n    static Mutex lock;\n    static int count ORVANE_GUARDED_BY(lock) = 0;\n    MutexLock<Mutex> hold(lock);\n"
     "    return count;\n}", []),
    ("Mutex plantedLock;\nint plantedCount = 0;\nconst int plantedLimit = 3;", ["(namespace scope)::plantedCount"]),
    ("inline int planted() {\n    static int count = 0;\n    return count;\n}", []),
]


class CheckThreadMembers(unittest.TestCase):
    def check(self, members, lock="Mutex lock_;", extra=""):
        body = "\n".join("    " + line if line else "" for line in members.split("\n"))
        return self.checkSource(f"class Planted {{\n    {lock}\n{body}\n}};\n{extra}")

    def checkSource(self, text):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "src")
            os.makedirs(source)
            path = os.path.join(source, "Planted.cpp")
            with open(path, "w", encoding="utf-8") as file:
                file.write(f"{HEADER}{text}\n}}  // namespace orvane\n")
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
                    self.assertIn(f"orvane::Planted::{name} is in a class that owns a lock (", errors)
                self.assertEqual(errors.count("is in a class that owns a lock"), len(named), errors)

    def test_a_recursive_mutex_or_a_nested_class_owns_its_members_too(self):
        status, errors = self.check("int count_ = 0;", lock="RecursiveMutex lock_;")
        self.assertEqual(status, 1)
        self.assertRegex(errors, r"src/Planted\.cpp:19: orvane::Planted::count_ is in a class")
        status, errors = self.check("int count_ ORVANE_GUARDED_BY(lock_) = 0;",
                                    extra="struct Outer {\n    struct State {\n        Mutex lock;\n        bool ready = false;\n"
                                          "    };\n};\n")
        self.assertEqual(status, 1)
        self.assertIn("orvane::Outer::State::ready is in a class", errors)

    def test_a_lock_held_otherwise_than_as_a_field_still_owns_the_members(self):
        for text, named in SOURCES:
            with self.subTest(text=text):
                status, errors = self.checkSource(text)
                self.assertNotIn("could not parse", errors)
                self.assertEqual(status, 1 if named else 0, errors)
                for name in named:
                    self.assertRegex(errors, rf"(orvane::|src/Planted\.cpp ){re.escape(name)} is in a class that owns a lock")
                self.assertEqual(errors.count("is in a class that owns a lock"), len(named), errors)

    def test_a_class_without_a_lock_is_not_listed(self):
        status, errors = self.check("int count_ = 0;", lock="int other_ = 0;")
        self.assertEqual((status, "is in a class" in errors), (0, False), errors)


if __name__ == "__main__":
    unittest.main()
