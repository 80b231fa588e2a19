#!/usr/bin/env python3
"""scripts/check-thread-escapes over the clone and over planted files."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-thread-escapes")
# The files the check allows a form in: a planted tree holds copies of them.
KEPT = ["src/CoreJS/ThreadSafety.hpp", "src/CoreJS/BasicMutex.hpp", "src/CoreJS/Mutex.hpp",
        "src/CoreJS/RecursiveMutex.hpp", "src/CoreJS/MutexLock.hpp", "tests/orvane-core/CoreHeapTests.cpp",
        "tests/ThreadSanitizer/PlantedRaces.cpp"]

# (file, text, the form named): each hides races or locks from the thread checks.
REFUSED = [
    ("tests/CoreDomain/Work/Planted.cpp",
     'extern "C" const char* __tsan_default_suppressions() { return "race:orvane::ConcurrentWorkQueue"; }',
     "__tsan_default_suppressions"),
    ("src/CoreDomain/Work/Planted.cpp",
     'extern "C" const char* __tsan_default_suppressions() { return "race:orvane::ConcurrentWorkQueue"; }',
     "__tsan_default_suppressions"),
    ("tests/CoreDomain/Work/Planted.cpp", 'extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }',
     "__tsan_default_options"),
    ("src/CoreDomain/Work/Planted.cpp", "void serve() __attribute__((no_sanitize(\"thread\")));", "no_sanitize of thread"),
    ("src/CoreDomain/Work/Planted.cpp", "[[clang::no_sanitize(\"address\", \"thread\")]] void serve();",
     "no_sanitize of thread"),
    ("src/CoreDomain/Work/Planted.cpp", "__attribute__((__no_sanitize__(\"thread\"))) void serve();",
     "no_sanitize of thread"),
    ("src/CoreDomain/Work/Planted.cpp", "__attribute__((no_sanitize_thread)) void serve();", "no_sanitize_thread"),
    ("src/CoreDomain/Work/Planted.cpp", "[[gnu::no_sanitize_thread]] void serve();", "no_sanitize_thread"),
    ("src/CoreDomain/Work/Planted.cpp", "__attribute__((disable_sanitizer_instrumentation)) void serve();",
     "disable_sanitizer_instrumentation"),
    ("src/CoreDomain/Work/Planted.cpp", "void serve() { __tsan_ignore_thread_begin(); }",
     "ThreadSanitizer's interface"),
    ("tests/CoreDomain/Work/Planted.cpp", "AnnotateBenignRaceSized(__FILE__, __LINE__, &count, 4, \"\");",
     "a dynamic annotation"),
    ("src/CoreDomain/Work/Planted.cpp", "#if defined(__SANITIZE_THREAD__)\n#endif", "the sanitizer detected"),
    ("tests/CoreDomain/Work/Planted.cpp", "#if __has_feature(thread_sanitizer)\n#endif", "the sanitizer detected"),
    ("tests/CoreDomain/Work/Planted.cpp", "setenv(\"TSAN_OPTIONS\", \"report_bugs=0\", 1);", "TSAN_OPTIONS"),
    ("src/CoreDomain/Work/Planted.cpp", "void serve() ORVANE_NO_THREAD_SAFETY_ANALYSIS;",
     "the analysis switched off (no_thread_safety_analysis)"),
    ("src/CoreDomain/Work/Planted.cpp", "__attribute__((no_thread_safety_analysis)) void serve();",
     "the analysis switched off (no_thread_safety_analysis)"),
    ("src/CoreDomain/Work/Planted.cpp", "#pragma clang diagnostic ignored \"-Wthread-safety-analysis\"",
     "the analysis switched off (-Wno-thread-safety)"),
    ("src/CoreDomain/Work/Planted.hpp", "std::mutex lock_;", "a raw standard mutex"),
    ("src/CoreDomain/Work/Planted.hpp", "std::shared_mutex lock_;", "a raw standard mutex"),
    ("src/CoreDomain/Work/Planted.cpp", "std::lock_guard guard(lock_);", "a raw standard lock"),
    ("src/CoreDomain/Work/Planted.cpp", "std::unique_lock<std::mutex> guard(lock_);", "a raw standard mutex"),
    ("src/CoreDomain/Work/Planted.cpp", "std::unique_lock guard(lock_); changed_.wait(guard);", "a raw standard lock"),
    ("src/CoreDomain/Work/Planted.hpp", "std::condition_variable_any changed_;", "std::condition_variable_any"),
    ("src/CoreDomain/Work/Planted.cpp", "pthread_mutex_lock(&raw_);", "a POSIX lock"),
    ("src/CoreDomain/Work/CMakeLists.txt",
     "set_source_files_properties(Planted.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)",
     "-fno-sanitize of thread"),
    ("tests/CoreDomain/Work/CMakeLists.txt", "target_compile_options(planted PRIVATE -fsanitize-ignorelist=skip.txt)",
     "a sanitizer ignore list"),
    ("cmake/Planted.cmake", "target_compile_options(planted PRIVATE -Wno-thread-safety)",
     "the analysis switched off in CMake"),
]

# (file, text): the house forms, and a raw mutex where only the analysis's own sources are concerned.
ACCEPTED = [
    ("src/CoreDomain/Work/Planted.hpp", "Mutex lock_;\nstd::condition_variable changed_;\nint count_ ORVANE_GUARDED_BY(lock_);"),
    ("src/CoreDomain/Work/Planted.cpp", "MutexLock guard(lock_);\nwhile (!ready_) guard.wait(changed_);"),
    ("tests/CoreDomain/Work/Planted.cpp", "std::mutex lock;\nstd::lock_guard guard(lock);"),
    ("bench/Planted.cpp", 'extern "C" const char* __tsan_default_options() { return ""; }'),
    ("src/CoreDomain/Work/Planted.cpp", "void BM_AnnotateSuggestionMeeting();"),
]


def run(planted):
    with tempfile.TemporaryDirectory() as folder:
        for path in KEPT:
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, path), os.path.join(folder, path))
        for path, text in planted:
            full = os.path.join(folder, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "a", encoding="utf-8") as file:
                file.write(text + "\n")
        done = subprocess.run([sys.executable, CHECK, "--root", folder], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckThreadEscapes(unittest.TestCase):
    def test_the_clone_and_the_kept_files_alone_pass(self):
        done = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(run([]), (0, ""))

    def test_each_escape_is_refused_by_its_form(self):
        for path, text, form in REFUSED:
            with self.subTest(path=path, text=text):
                status, errors = run([(path, text)])
                self.assertEqual(status, 1, errors)
                self.assertIn(f"{path}:1: {form}", errors)

    def test_the_house_forms_pass(self):
        for path, text in ACCEPTED:
            with self.subTest(path=path, text=text):
                self.assertEqual(run([(path, text)]), (0, ""))

    def test_an_allowed_form_away_from_its_file_is_refused(self):
        status, errors = run([("src/CoreJS/Planted.hpp", "#define ORVANE_SKIP __attribute__((no_thread_safety_analysis))")])
        self.assertEqual(status, 1)
        self.assertIn("src/CoreJS/Planted.hpp:1: the analysis switched off", errors)

    def test_an_allowance_that_lost_its_file_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "src"))
            done = subprocess.run([sys.executable, CHECK, "--root", folder], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("src/CoreJS/MutexLock.hpp: a raw standard lock", done.stderr)
        self.assertIn("is allowed in scripts/check-thread-escapes but no longer there", done.stderr)


if __name__ == "__main__":
    unittest.main()
