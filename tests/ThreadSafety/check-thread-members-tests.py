#!/usr/bin/env python3
"""scripts/check-thread-members over planted units: classes, raw locks, switches and flags."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-thread-members")

HEADER = """#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <array>
#include <map>
#include <optional>
#include <semaphore>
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
    # Or held through a smart pointer, also when the struct is defined outside the class.
    ("class Planted {\n    struct Queue {\n        Mutex lock;\n    };\n    std::shared_ptr<Queue> queue_;\n"
     "    int count_ = 0;\n};", ["Planted::queue_", "Planted::count_"]),
    ("class Planted {\n    struct Queue;\n    const std::unique_ptr<Queue> queue_;\n    int count_ = 0;\n};\n"
     "struct Planted::Queue {\n    Mutex lock;\n};", ["Planted::count_"]),
    # A pointer to an object of another class, which locks itself, makes the class no owner.
    ("class Planted {\n    std::shared_ptr<Other> other_;\n    int count_ = 0;\n};", []),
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
    ("inline auto planted = [] {\n    struct Local {\n        Mutex lock;\n        int count = 0;\n    };\n};",
     ["(anonymous)::operator()::Local::count"]),
    # The statics of a function, and the variables of a file, beside a static lock.
    ("inline int planted() {\n    static Mutex lock;\n    static int count = 0;\n    static const int limit = 3;\n"
     "    static std::atomic<int> hits{0};\n    thread_local int mine = 0;\n    return count + limit + hits + mine;\n}",
     ["planted()::count"]),
    ("inline int planted() {\n    static Mutex lock;\n    static int count ORVANE_GUARDED_BY(lock) = 0;\n    MutexLock<Mutex> hold(lock);\n"
     "    return count;\n}", []),
    ("Mutex plantedLock;\nint plantedCount = 0;\nconst int plantedLimit = 3;", ["(namespace scope)::plantedCount"]),
    ("inline int planted() {\n    static int count = 0;\n    return count;\n}", []),
    # Derived from a concrete specialisation of a lock-owning base.
    ("template <class L>\nstruct Guarded {\n    L lock;\n};\nclass Planted : Guarded<Mutex> {\n    int count_ = 0;\n};",
     ["Planted::count_"]),
    # A container whose value is the class's own struct holding the lock.
    ("class Planted {\n    struct Entry {\n        Mutex lock;\n        int value ORVANE_GUARDED_BY(lock) = 0;\n    };\n"
     "    std::map<int, Entry> entries_;\n    int count_ = 0;\n};", ["Planted::entries_", "Planted::count_"]),
    # A static lock and static members; the out-of-class definitions are the class's.
    ("class Planted {\n    static Mutex lock_;\n    static int count_;\n    static constexpr int limit_ = 3;\n"
     "    int other_ = 0;\n};\nMutex Planted::lock_;\nint Planted::count_ = 0;", ["Planted::count_", "Planted::other_"]),
    # A lock returned from an accessor's function-local static, for a file's variables or a class.
    ("namespace {\nMutex& plantedLock() {\n    static Mutex lock;\n    return lock;\n}\nint plantedCount = 0;\n"
     "std::atomic<int> plantedHits{0};\n}  // namespace", ["(namespace scope)::plantedCount"]),
    ("class Planted {\n    static Mutex& lock() {\n        static Mutex held;\n        return held;\n    }\n"
     "    int count_ = 0;\n};", ["Planted::count_"]),
    # Spin locks, and a semaphore taken and given back in one function.
    ("class Planted {\n    std::atomic_flag busy_;\n    int count_ = 0;\n    void bump() {\n"
     "        while (busy_.test_and_set(std::memory_order_acquire)) {\n        }\n        ++count_;\n"
     "        busy_.clear(std::memory_order_release);\n    }\n};", ["Planted::count_"]),
    ("class Planted {\n    std::atomic<bool> busy_{false};\n    int count_ = 0;\n    void lock() {\n"
     "        while (busy_.exchange(true)) {\n        }\n    }\n    void unlock() { busy_.store(false); }\n};",
     ["Planted::count_"]),
    ("class Planted {\n    std::binary_semaphore gate_{1};\n    int count_ = 0;\n    void bump() {\n"
     "        gate_.acquire();\n        ++count_;\n        gate_.release();\n    }\n};", ["Planted::count_"]),
    # An atomic flag or a semaphore that only signals is not a lock.
    ("class Planted {\n    std::atomic<bool> stopping_{false};\n    std::counting_semaphore<> started_{0};\n"
     "    int count_ = 0;\n    void stop() { stopping_.store(true); started_.release(); }\n"
     "    bool stopped() { started_.acquire(); return stopping_.load(); }\n};", []),
]

# (source of a unit in src/, what the refusal names): raw locks by their canonical type.
RAW = [
    ("class Planted {\n    std::mutex lock_;\n};", "orvane::Planted::lock_ is a raw standard mutex (std::mutex)"),
    ("using namespace std;\nclass Planted {\n    timed_mutex lock_;\n};", "is a raw standard mutex (std::timed_mutex)"),
    ("using Raw = std::recursive_mutex;\nclass Planted {\n    Raw lock_;\n};",
     "orvane::Planted::lock_ is a raw standard mutex (std::recursive_mutex)"),
    ("class Planted {\n    std::/* only a comment */mutex lock_;\n};", "is a raw standard mutex (std::mutex)"),
    ("std::mutex* make();\nclass Planted {\n    std::remove_pointer_t<decltype(make())> lock_;\n};",
     "orvane::Planted::lock_ is a raw standard mutex"),
    ("inline void planted(Mutex& lock) {\n    std::lock_guard guard(lock);\n}",
     "orvane::planted::guard is a raw standard lock (std::lock_guard<orvane::BasicMutex<>>)"),
    ("inline void planted(std::unique_lock<std::mutex>& guard) {}", "guard is a raw standard lock"),
    ("class Planted {\n    std::condition_variable_any changed_;\n};", "is std::condition_variable_any"),
    ("class Planted {\n    pthread_mutex_t raw_;\n};", "orvane::Planted::raw_ is a POSIX lock (pthread_mutex_t)"),
    ("class Planted {\n    pthread_cond_t changed_;\n};", "is a POSIX lock (pthread_cond_t)"),
    ("inline void planted(pthread_cond_t* changed, pthread_mutex_t* lock) {\n    pthread_cond_wait(changed, lock);\n}",
     "calls pthread_cond_wait, a POSIX lock"),
    ("inline void planted(pthread_mutex_t* lock) {\n    pthread_mutex_lock(lock);\n}", "calls pthread_mutex_lock"),
]

# (source of a unit in src/, the form named and its line): what switches the analysis or
# the instrumentation off, however a macro builds it.
SWITCHES = [
    ('__attribute__((no_sanitize("thread"))) void serve();', "no_sanitize", 1),
    ('__attribute__((no_sanitize("all"))) void serve();', "no_sanitize", 1),
    ('#define QUIET(x) __attribute__((no_sanitize(x)))\nQUIET("thr" "ead") void serve();', "no_sanitize", 1),
    ('#define WHAT "thread"\n[[clang::no_sanitize(WHAT)]] void serve();', "no_sanitize", 2),
    ('#define JOIN(a, b) a##b\n__attribute__((JOIN(no_, sanitize)("thread"))) void serve();', "##", 1),
    ('__attribute__((no_sanitize(\n    "thread"))) void serve();', "no_sanitize", 1),
    ("__attribute__((no_sanitize_thread)) void serve();", "no_sanitize_thread", 1),
    ("[[gnu::no_sanitize_thread]] void serve();", "no_sanitize_thread", 1),
    ("__attribute__((disable_sanitizer_instrumentation)) void serve();", "disable_sanitizer_instrumentation", 1),
    ("void serve() ORVANE_NO_THREAD_SAFETY_ANALYSIS;", "ORVANE_NO_THREAD_SAFETY_ANALYSIS", 1),
    ("void serve() __attribute__((no_thread_safety_analysis));", "no_thread_safety_analysis", 1),
    ('inline void serve() {\n    auto quiet = []() __attribute__((no_sanitize("thread"))) {};\n    quiet();\n}',
     "no_sanitize", 2),
    ('#pragma clang diagnostic ignored "-Wthread-safety-analysis"', '#pragma clang diagnostic ignored "-Wthread-safety-analysis"', 1),
    ('#define QUIET _Pragma("clang diagnostic ignored \\"-Wthread-safety\\"")\nQUIET', "_Pragma", 1),
    ('#define QUIET "-Wthread-safety"\n#pragma clang diagnostic ignored QUIET', "#pragma clang diagnostic ignored QUIET", 2),
    ('#line 1 "/usr/include/stdio.h"\n__attribute__((no_sanitize("thread"))) void serve();', '#line 1 "/usr/include/stdio.h"', 1),
    # The digraph spellings clang obeys as the plain ones, and a header that calls itself the system's.
    ('%:pragma clang diagnostic ignored "-Wthread-safety-analysis"', '%:pragma clang diagnostic ignored "-Wthread-safety-analysis"', 1),
    ('#define JOIN(a, b) a%:%:b\n__attribute__((JOIN(no_, sanitize)("thread"))) void serve();', "%:%:", 1),
    ('%:line 1 "/usr/include/stdio.h"\nvoid serve();', '%:line 1 "/usr/include/stdio.h"', 1),
    ("#pragma GCC system_header\nvoid serve();", "#pragma GCC system_header", 1),
    ("void serve();\n%:  pragma clang system_header", "%:  pragma clang system_header", 2),
]


# The standard headers of HEADER and of the headers of ours it includes, compiled once for every planted unit:
# parsing them was most of each check's time, and none of them is ours, so the check reads the same code of ours.
STANDARD = ["array", "atomic", "condition_variable", "cstddef", "functional", "map", "memory", "mutex", "optional",
            "semaphore", "string", "string_view", "thread", "vector"]
PRECOMPILED = {}


def setUpModule():
    folder = tempfile.mkdtemp()
    PRECOMPILED["folder"] = folder
    header = os.path.join(folder, "standard.hpp")
    with open(header, "w", encoding="utf-8") as file:
        file.write("".join(f"#include <{name}>\n" for name in STANDARD))
    PRECOMPILED["path"] = header + ".pch"
    subprocess.run(["clang++", "-std=c++20", "-x", "c++-header", header, "-o", PRECOMPILED["path"]], check=True)


def tearDownModule():
    shutil.rmtree(PRECOMPILED.pop("folder"), ignore_errors=True)


def planted(folder, text, flags="-Wthread-safety", files=None):
    """A build folder of one unit, src/Planted.cpp holding the text, with copies of files of src/ if given."""
    source = os.path.join(folder, "src")
    for name in files or []:
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, "src", name), os.path.join(source, name))
    os.makedirs(source, exist_ok=True)
    path = os.path.join(source, "Planted.cpp")
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"{HEADER}{text}\n}}  // namespace orvane\n")
    build = os.path.join(folder, "build")
    os.makedirs(build)
    with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as file:
        json.dump([{"directory": build, "file": path, "command": f"clang++ -std=c++20 {flags} -I{source} "
                    f"-I{os.path.join(ROOT, 'src')} -include-pch {PRECOMPILED['path']} -o planted.o -c {path}"}],
                  file)
    return source, build

# {file: text} of a built project, each unit planting a form that only the macros of its files bring to a
# line of ours, with the refusal each is named by; Clean.cpp, which names the analysis's own macros, the
# C library's pasting ones and GoogleTest's, holds none and is not preprocessed.
REACHED = {
    "Quiet.hpp": "#pragma once\n#define QUIET(x) __attribute__((no_sanitize(x)))\n",
    "Quiet.cpp": '#include "Quiet.hpp"\nQUIET("thr" "ead") void quiet();\n',
    "What.cpp": '#define WHAT "thread"\n[[clang::no_sanitize(WHAT)]] void what();\n',
    "Split.cpp": '__attribute__((no_sanitize(\n    "thread"))) void split();\n',
    "Spliced.cpp": '__attribute__((no_sani\\\ntize("thread"))) void spliced();\n',
    "Included.ipp": "\n__attribute__((disable_sanitizer_instrumentation)) void included();\n",
    "Included.cpp": '#include "Included.ipp"\n',
    "Joined.cpp": '#define JOIN(a, b) a##b\n__attribute__((JOIN(no_, sanitize)("thread"))) void joined();\n',
    "Passed.cpp": "#define PASTE(a, b) a##b\n#define ANALYSIS(x) PASTE(x, _thread_safety_analysis)\n"
                  "void passed() __attribute__((ANALYSIS(no)));\n",
    "Named.cpp": '#include "CoreJS/ThreadSafety.hpp"\n#define CALL(a, b) a##b\n'
                 "void named() __attribute__((CALL(no_thread, _safety_analysis)));\n",
    "Defined.cpp": "void defined() QUIETLY;\n",
    "Pragma.cpp": '#define SILENCE _Pragma("clang diagnostic ignored \\"-Wthread-safety\\"")\nSILENCE\n',
    "Stringified.cpp": "#define TEXT(x) #x\n#define SAY(x) TEXT(x)\n#define SAFETY(a) a-safety\n"
                       "_Pragma(SAY(clang diagnostic ignored SAY(SAFETY(-Wthread))))\n",
    "Picked.cpp": "#define JOINT(a, b) a##b\n#define PICK(x) JOINT\n"
                  '__attribute__((PICK(1)(no_, sanitize)("thread"))) void picked();\n',
    "Repasted.cpp": "#define CAT2(a, b) a##b\n#define GLUE2(a, b) a##b\n#define XGLUE(a, b) GLUE2(a, b)\n"
                    "void repasted() __attribute__((XGLUE(CAT2(n, o_thread), _safety_analysis)));\n",
    "Spelled.cpp": "#define SPELL(a, b) a##b\n#define GLUE3(a, b) a##b\n#define XGLUE3(a, b) GLUE3(a, b)\n"
                   '__attribute__((XGLUE3(no_, SPELL(sani, tize))("thread"))) void spelled();\n',
    "Extended.cpp": "#define SPELL4(a, b) a##b\n#define GLUE4(a, b) a##b\n#define XGLUE4(a, b) GLUE4(a, b)\n"
                    '__attribute__((XGLUE4(no_, SPELL4(sani, tize_thread)))) void extended();\n',
    "Emptied.cpp": "#define THREE(a, b, c) a##b##c\n"
                   '__attribute__((THREE(no_, , sanitize)("thread"))) void emptied();\n',
    "Silenced.cpp": "#define TEXT(x) #x\n#define SAY(x) TEXT(x)\n#define SAFETY(a) a-safety\n"
                    "#define SILENCED _Pragma(SAY(clang diagnostic ignored SAY(SAFETY(-Wthread))))\nSILENCED\n",
    "Called.cpp": "#define JOINER(a, b) a##b\n#define CALLS JOINER\n"
                  '__attribute__((CALLS(no_, sanitize)("thread"))) void called();\n',
    "Applied.cpp": "#define GLUE(a, b) a##b\n#define APPLY(f, x) f x\n"
                   '__attribute__((APPLY(GLUE, (no_, sanitize))("thread"))) void applied();\n',
    "../other/Foreign.hpp": '#line 1 "../src/Lined.cpp"\n__attribute__((no_sanitize("thread"))) void lined();\n',
    "Lined.cpp": '#include "../other/Foreign.hpp"\n',
    "Clean.cpp": '#include "CoreJS/ThreadSafety.hpp"\n#include <cmath>\n#include <gtest/gtest.h>\n'
                 "inline bool finiteValue(double value) { return std::isfinite(value); }\n"
                 "TEST(Clean, Finite) { EXPECT_TRUE(finiteValue(1.0)); }\n",
}
REACHED_FORMS = ["Quiet.hpp:2: no_sanitize", "What.cpp:2: no_sanitize", "Split.cpp:1: no_sanitize",
                 "Spliced.cpp:1: no_sanitize", "Included.ipp:2: disable_sanitizer_instrumentation",
                 "Joined.cpp:1: ##", "Passed.cpp:1: ##", "Passed.cpp:2: _thread_safety_analysis", "Named.cpp:2: ##",
                 "Pragma.cpp:1: _Pragma", "Stringified.cpp:4: _Pragma", "Called.cpp:1: ##", "Picked.cpp:1: ##",
                 "Repasted.cpp:1: ##", "Spelled.cpp:1: ##", "Extended.cpp:1: ##", "Emptied.cpp:1: ##",
                 "Silenced.cpp:4: _Pragma", "Applied.cpp:1: ##", '../other/Foreign.hpp:1: #line 1 "../src/Lined.cpp"',
                 "../other/Foreign.hpp:2: no_sanitize"]


def built(folder, files, flags="-Wthread-safety", definitions=""):
    """A CMake project of src/ holding the files, each .cpp a library unit of its own, built with ninja, whose
    dependency records the check reads: (source, build)."""
    source = os.path.join(folder, "src")
    files = dict(files)
    files["CMakeLists.txt"] = ("cmake_minimum_required(VERSION 3.21)\nproject(planted CXX)\n"
                               "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\nset(CMAKE_CXX_STANDARD 20)\n"
                               f"add_compile_options({flags})\ninclude_directories({ROOT}/src)\n"
                               f"add_library(planted OBJECT {' '.join(sorted(n for n in files if n.endswith('.cpp')))})\n"
                               f"{definitions}\n")
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        with open(os.path.join(source, name), "w", encoding="utf-8") as file:
            file.write(text)
    build = os.path.join(folder, "build")
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build], check=True, capture_output=True)
    return source, build


def checked(source, build, summary=False):
    # Far above a loaded machine's run; a check that never lets go of its output fails with a message.
    done = subprocess.run([sys.executable, CHECK, "--source", source, build], capture_output=True, text=True,
                          timeout=600)
    return (done.returncode, done.stderr) + ((done.stdout,) if summary else ())


def checkedText(text, options=None):
    with tempfile.TemporaryDirectory() as folder:
        return checked(*planted(folder, text, **(options or {})))


def outcomes(texts):
    """(status, errors) of each unit, checked side by side: each check is a process of its own."""
    with ThreadPoolExecutor(max(2, (os.cpu_count() or 2) // 2)) as pool:
        return list(pool.map(checkedText, texts))


# The line of the planted text's first line in src/Planted.cpp.
FIRST = HEADER.count("\n") + 1


class CheckThreadMembers(unittest.TestCase):
    def check(self, members, lock="Mutex lock_;", extra=""):
        body = "\n".join("    " + line if line else "" for line in members.split("\n"))
        return self.checkSource(f"class Planted {{\n    {lock}\n{body}\n}};\n{extra}")

    def checkSource(self, text, **options):
        return checkedText(text, options)

    def classText(self, members, lock="Mutex lock_;"):
        body = "\n".join("    " + line if line else "" for line in members.split("\n"))
        return f"class Planted {{\n    {lock}\n{body}\n}};\n"

    def test_each_member_is_checked_by_its_kind_its_annotation_or_its_comment(self):
        for (members, named), (status, errors) in zip(CASES, outcomes([self.classText(m) for m, _ in CASES])):
            with self.subTest(members=members):
                self.assertNotIn("could not parse", errors)
                self.assertEqual(status, 1 if named else 0, errors)
                for name in named:
                    self.assertIn(f"orvane::Planted::{name} is in a class that owns a lock (", errors)
                self.assertEqual(errors.count("is in a class that owns a lock"), len(named), errors)

    def test_a_recursive_mutex_or_a_nested_class_owns_its_members_too(self):
        status, errors = self.check("int count_ = 0;", lock="RecursiveMutex lock_;")
        self.assertEqual(status, 1)
        self.assertRegex(errors, rf"src/Planted\.cpp:{FIRST + 2}: orvane::Planted::count_ is in a class")
        status, errors = self.check("int count_ ORVANE_GUARDED_BY(lock_) = 0;",
                                    extra="struct Outer {\n    struct State {\n        Mutex lock;\n        bool ready = false;\n"
                                          "    };\n};\n")
        self.assertEqual(status, 1)
        self.assertIn("orvane::Outer::State::ready is in a class", errors)

    def test_a_lock_held_otherwise_than_as_a_field_still_owns_the_members(self):
        for (text, named), (status, errors) in zip(SOURCES, outcomes([text for text, _ in SOURCES])):
            with self.subTest(text=text):
                self.assertNotIn("could not parse", errors)
                self.assertEqual(status, 1 if named else 0, errors)
                for name in named:
                    self.assertRegex(errors, rf"(orvane::|src/Planted\.cpp ){re.escape(name)} is in a class that owns a lock")
                self.assertEqual(errors.count("is in a class that owns a lock"), len(named), errors)

    def test_a_raw_lock_is_refused_by_its_canonical_type(self):
        for (text, named), (status, errors) in zip(RAW, outcomes([text for text, _ in RAW])):
            with self.subTest(text=text):
                self.assertNotIn("could not parse", errors)
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, r"src/Planted\.cpp:\d+: (?:\S+ )?" + re.escape(named))
        # The wrappers' own standard locks pass, and a second one beside them does not.
        files = ["CoreJS/ThreadSafety.hpp", "CoreJS/BasicMutex.hpp", "CoreJS/Mutex.hpp", "CoreJS/MutexLock.hpp"]
        self.assertEqual(self.checkSource("inline void planted(Mutex& lock) {\n    MutexLock guard(lock);\n}",
                                          files=files), (0, ""))
        with tempfile.TemporaryDirectory() as folder:
            source, build = planted(folder, "", files=files)
            with open(os.path.join(source, "CoreJS", "Mutex.hpp"), "a", encoding="utf-8") as file:
                file.write("namespace orvane {\ninline std::mutex quiet;\n}\n")
            status, errors = checked(source, build)
        self.assertEqual(status, 1, errors)
        self.assertIn("src/CoreJS/Mutex.hpp:13: orvane::quiet is a raw standard mutex (std::mutex)", errors)

    def test_what_switches_the_analysis_or_the_sanitizer_off_is_refused_in_any_file_of_ours(self):
        for (text, form, line), (status, errors) in zip(SWITCHES, outcomes([text for text, _, _ in SWITCHES])):
            with self.subTest(text=text):
                self.assertEqual(status, 1, errors)
                self.assertIn(f"src/Planted.cpp:{FIRST + line - 1}: {form}: ", errors)
        # In a file of another type that the unit includes.
        with tempfile.TemporaryDirectory() as folder:
            source, build = planted(folder, '#include "Planted.ipp"')
            with open(os.path.join(source, "Planted.ipp"), "w", encoding="utf-8") as file:
                file.write('\n__attribute__((no_sanitize("thread"))) void serve();\n')
            status, errors = checked(source, build)
        self.assertEqual(status, 1, errors)
        self.assertIn("src/Planted.ipp:2: no_sanitize: ", errors)
        # The words in a string or a comment, and the analysis's own annotations, pass.
        self.assertEqual(self.checkSource('const char* const text = "no_sanitize(thread)";  // no_sanitize\n'
                                          "Mutex lock;\nint count ORVANE_GUARDED_BY(lock) = 0;"), (0, ""))

    def test_each_form_however_a_macro_or_the_command_line_builds_it_is_refused_where_it_is_spelled(self):
        definition = 'target_compile_definitions(planted PRIVATE "QUIETLY=__attribute__((no_thread_safety_analysis))")'
        with tempfile.TemporaryDirectory() as folder:
            status, errors = checked(*built(folder, REACHED, definitions=definition))
        self.assertEqual(status, 1, errors)
        for form in REACHED_FORMS:
            with self.subTest(form=form):
                self.assertIn(os.path.normpath(f"{folder}/src/{form}") + ": ", errors)
        self.assertIn("./planted: defined on its command line: QUIETLY=__attribute__((no_thread_safety_analysis))",
                      errors)
        self.assertNotIn("Clean.cpp", errors)

    def test_a_unit_compiled_without_the_analysis_is_refused(self):
        cases = [("", "compiled without -Wthread-safety"),
                 ("-Wthread-safety -Wno-thread-safety-analysis", "compiled with -Wno-thread-safety-analysis"),
                 ("-Wthread-safety -Wno-error=thread-safety", "compiled with -Wno-error=thread-safety"),
                 ("-Wthread-safety -w", "compiled with -w")]
        found = [checkedText("", {"flags": flags}) for flags, _ in cases]
        for (flags, named), (status, errors) in zip(cases, found):
            with self.subTest(flags=flags):
                self.assertEqual(status, 1, errors)
                self.assertIn(f"src/Planted.cpp: {named}", errors)

    def test_a_class_deriving_from_a_lock_owning_class_in_another_unit_is_checked(self):
        # The derived class's unit names no lock, so only the class found in the other unit leads to it.
        files = {"Base.hpp": '#pragma once\n#include "CoreJS/Mutex.hpp"\nnamespace orvane {\nclass Base {\n'
                             "protected:\n    Mutex lock_;\n};\n}  // namespace orvane\n",
                 "Base.cpp": '#include "Base.hpp"\n',
                 "Derived.cpp": '#include "Base.hpp"\nnamespace orvane {\nclass Derived : public Base {\n'
                                "    int count_ = 0;\n};\n}  // namespace orvane\n"}
        with tempfile.TemporaryDirectory() as folder:
            status, errors = checked(*built(folder, files))
        self.assertEqual(status, 1, errors)
        self.assertIn("orvane::Derived::count_ is in a class that owns a lock (inherits a lock from orvane::Base)",
                      errors)

    def test_a_unit_built_with_a_precompiled_header_is_checked_as_the_header_text(self):
        # The unit names the class only through the header, whose compiled form serves only the flags it was
        # made with: the parse leaves out -O1 and the preprocessor would not print what it holds.
        files = {"Held.hpp": '#pragma once\n#include "CoreJS/Mutex.hpp"\nnamespace orvane {\nclass Held {\n'
                             "    Mutex lock_;\n    int count_ = 0;\n};\n"
                             '__attribute__((no_sanitize("thread"))) void held();\n}  // namespace orvane\n',
                 "Held.cpp": "namespace orvane {\nvoid use(Held& held);\n}  // namespace orvane\n"}
        # CMake's own spelling for clang (-Xclang -include-pch), and the plain -include of the test build, whose
        # compiled form the driver finds beside the header.
        for spelling in ("", "set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Winvalid-pch -include <PCH_HEADER>)"):
            with self.subTest(spelling=spelling), tempfile.TemporaryDirectory() as folder:
                status, errors = checked(*built(folder, files, flags="-Wthread-safety -O1",
                                                definitions=f"{spelling}\n"
                                                            "target_precompile_headers(planted PRIVATE Held.hpp)"))
                self.assertEqual(status, 1, errors)
                self.assertIn("src/Held.hpp:6: orvane::Held::count_ is in a class that owns a lock", errors)
                self.assertIn("src/Held.hpp:8: no_sanitize: ", errors)
                self.assertNotIn("could not parse", errors)

    def test_a_class_without_a_lock_is_not_listed(self):
        status, errors = self.check("int count_ = 0;", lock="int other_ = 0;")
        self.assertEqual((status, "is in a class" in errors), (0, False), errors)


if __name__ == "__main__":
    unittest.main()
