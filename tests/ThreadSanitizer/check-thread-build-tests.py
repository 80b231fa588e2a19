#!/usr/bin/env python3
"""scripts/check-thread-build over small CMake projects that plant what it refuses.

Each project is configured with the compiler of the threaded build, as that
build is (ThreadSanitizer on) and, where the test compares them, as the test
build is (off); the objects are compiled for real where the check reads them.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-thread-build")

# A library and a test program, ThreadSanitizer on with ORVANE_TSAN; PLANT goes at the end.
PROJECT = """
cmake_minimum_required(VERSION 3.21)
project(planted CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_STANDARD 20)
option(ORVANE_TSAN "" OFF)
if(ORVANE_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()
add_library(work STATIC work.cpp)
add_executable(planted_tests first.cpp)
target_link_libraries(planted_tests PRIVATE work)
set(programs planted_tests)
{plant}
list(JOIN programs "\\n" text)
file(WRITE ${{CMAKE_BINARY_DIR}}/orvane-thread-programs "${{text}}\\n")
"""
# A work library that starts threads, takes locks, uses atomics of each size,
# throws and calls through a virtual function: what a clean instrumented object holds.
WORK = """
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
struct Base { virtual ~Base() = default; virtual int value() const { return 1; } };
struct Derived : Base { int value() const override { return 2; } };
std::atomic<std::uint8_t> small{0};
std::atomic<std::uint16_t> half{0};
std::atomic<std::uint32_t> word{0};
std::atomic<std::uint64_t> wide{0};
int work(const Base& base) {
    std::mutex lock;
    int shared = 0;
    std::thread worker([&] { std::lock_guard hold(lock); shared += base.value(); small++; half++; word++; wide++; });
    worker.join();
    std::string text = "an ordinary string";
    if (text.empty()) throw std::runtime_error("never");
    return shared + static_cast<int>(text.size());
}
"""


class Project:
    def __init__(self, folder, plant="", files=None):
        self.folder = folder
        sources = {"work.cpp": WORK, "first.cpp": "int main() { return 0; }\n", "CMakeLists.txt":
                   PROJECT.format(plant=textwrap.dedent(plant))}
        sources.update(files or {})
        for name, text in sources.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)

    def configure(self, name, tsan=True, build=False):
        folder = os.path.join(self.folder, name)
        subprocess.run(["cmake", "-S", self.folder, "-B", folder, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++",
                        f"-DORVANE_TSAN={'ON' if tsan else 'OFF'}"], check=True, capture_output=True)
        if build:
            subprocess.run(["cmake", "--build", folder], check=True, capture_output=True)
        return folder

    def check(self, reference=False, build=False):
        arguments = [self.configure("threads", build=build)]
        if reference:
            arguments.append(self.configure("reference", tsan=False))
        done = subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True)
        return done.returncode, done.stderr


def checked(plant="", files=None, reference=False, build=False):
    with tempfile.TemporaryDirectory() as folder:
        return Project(folder, plant, files).check(reference, build)


class CheckThreadBuild(unittest.TestCase):
    def assertRefused(self, outcome, *named):
        status, errors = outcome
        self.assertEqual(status, 1, errors)
        for text in named:
            self.assertIn(text, errors)

    def test_a_clean_instrumented_build_passes(self):
        self.assertEqual(checked(reference=True, build=True), (0, ""))

    def test_a_unit_that_leaves_out_the_instrumentation_is_refused_however_cmake_spells_it(self):
        cases = [
            ('string(CONCAT off "-fno-sanitize=" "thr" "ead")\ntarget_compile_options(work PRIVATE ${off})', {}),
            ("set(off -fno-sanitize=thread)\ntarget_compile_options(work PRIVATE ${off})", {}),
            ("target_compile_options(work PRIVATE -fno-sanitize=$<LOWER_CASE:THREAD>)", {}),
            ("target_compile_options(work PRIVATE @${CMAKE_CURRENT_SOURCE_DIR}/quiet.rsp)",
             {"quiet.rsp": "-O1 -fno-sanitize=thread\n"}),
            ("include(${CMAKE_CURRENT_SOURCE_DIR}/quiet.cmake)",
             {"quiet.cmake": "target_compile_options(work PRIVATE -fno-sanitize=thread)\n"}),
            ("target_compile_options(work PRIVATE -fno-sanitize=all)", {}),
            ("set_source_files_properties(work.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)", {}),
        ]
        for plant, files in cases:
            with self.subTest(plant=plant):
                self.assertRefused(checked(plant, files), "work.cpp (./work): compiled without -fsanitize=thread")

    def test_an_ignore_list_or_a_thinned_instrumentation_is_refused(self):
        for flag in ("-fsanitize-blacklist=skip.txt", "-fsanitize-ignorelist=skip.txt",
                     "-fno-sanitize-thread-memory-access", "--param=tsan-instrument-func-entry-exit=0"):
            with self.subTest(flag=flag):
                self.assertRefused(checked(f"target_compile_options(work PRIVATE {flag})"),
                                   f"work.cpp (./work): compiled with {flag}")

    def test_an_object_that_reaches_the_sanitizer_is_refused_by_its_symbol_or_data(self):
        # (source of a unit, what the message names)
        cases = [
            ('#include <dlfcn.h>\nvoid* quiet() { return dlsym(RTLD_DEFAULT, "__ts" "an_ignore_thread_begin"); }',
             'holds "__tsan_"'),
            ('#include <dlfcn.h>\nvoid* quiet() { return dlsym(RTLD_DEFAULT, "Annotate" "IgnoreWritesBegin"); }',
             'holds "AnnotateIgnoreWritesBegin"'),
            ('extern "C" void __tsan_init() __attribute__((weak));\nbool quiet() { return &__tsan_init != nullptr; }',
             "references __tsan_init weakly"),
            ('#include <unistd.h>\nextern "C" void __sanitizer_set_death_callback(void (*)());\n'
             "void quiet() { __sanitizer_set_death_callback([] { _exit(0); }); }",
             "calls __sanitizer_set_death_callback"),
            ('#include <cstdlib>\n#include <unistd.h>\nvoid quiet(char** argv) { setenv("TSAN_" "OPTIONS", '
             '"report_bugs=0", 1); execv(argv[0], argv); }', 'holds "TSAN_OPTIONS"'),
            ('extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }',
             "defines __tsan_default_options"),
            ('extern "C" const char* __tsan_default_suppressions() { return "race:work"; }',
             "defines __tsan_default_suppressions"),
            ('extern "C" void AnnotateBenignRaceSized(const char*, int, const volatile void*, long, const char*);\n'
             "#define ANNOTATE_BENIGN_RACE_SIZED(at, size, why) AnnotateBenignRaceSized(__FILE__, __LINE__, at, size, why)\n"
             'int count = 0;\nvoid quiet() { ANNOTATE_BENIGN_RACE_SIZED(&count, sizeof count, "planted"); }',
             "calls AnnotateBenignRaceSized"),
            ('extern "C" void quiet() asm("__tsan_ignore_thread_begin");\nvoid serve() { quiet(); }',
             "calls __tsan_ignore_thread_begin"),
        ]
        for source, named in cases:
            with self.subTest(source=source):
                self.assertRefused(checked("target_sources(work PRIVATE planted.cpp)", {"planted.cpp": source},
                                           build=True), "work.dir/planted.cpp.o (./work): " + named)

    def test_an_object_no_compile_command_made_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            project = Project(folder)
            build = project.configure("threads", build=True)
            shutil.copy(os.path.join(build, "CMakeFiles", "work.dir", "work.cpp.o"), os.path.join(build, "stray.o"))
            done = subprocess.run([sys.executable, CHECK, build], capture_output=True, text=True)
        self.assertRefused((done.returncode, done.stderr), "stray.o: an object that no unit of compile_commands.json")

    def test_code_that_reads_otherwise_under_the_sanitizer_is_refused_by_its_line(self):
        detected = "#if defined(__SANITIZE_THREAD__)\nint quiet = 1;\n#endif\n"
        self.assertRefused(checked("target_sources(work PRIVATE planted.cpp)", {"planted.cpp": detected}),
                           "planted.cpp:2: reads `int quiet = 1;` under ThreadSanitizer and `(nothing)` without it")
        hidden = "#define QUIET defined(__SANITIZE_THREAD__)\n#if !QUIET\nint count = 0;\n#endif\n"
        self.assertRefused(checked("target_sources(work PRIVATE planted.cpp)", {"planted.cpp": hidden}),
                           "planted.cpp:3: reads `(nothing)` under ThreadSanitizer and `int count = 0;` without it")

    def test_the_heap_tests_may_detect_the_sanitizer_only_where_they_do_today(self):
        path = "tests/orvane-core/CoreHeapTests.cpp"
        with open(os.path.join(ROOT, path), encoding="utf-8") as file:
            heap = file.read()
        plant = (f"target_sources(work PRIVATE {path})\n"
                 f"target_include_directories(work PRIVATE {ROOT}/src {ROOT}/tests)")
        self.assertEqual(checked(plant, {path: heap}), (0, ""))
        second = heap + "\n#ifdef __SANITIZE_THREAD__\nint quietAgain = 1;\n#endif\n"
        self.assertRefused(checked(plant, {path: second}), f"{path}:{heap.count(chr(10)) + 3}: reads `int quietAgain = 1;`")

    def test_the_threaded_build_compiles_the_tests_of_the_test_build(self):
        cases = [
            ("if(ORVANE_TSAN)\n  target_compile_definitions(work PRIVATE ORVANE_QUIET)\nendif()",
             "./work: " + "", "-D ORVANE_QUIET added"),
            ("if(NOT ORVANE_TSAN)\n  target_sources(planted_tests PRIVATE second.cpp)\nendif()",
             "./planted_tests: compiles", "second.cpp in the test build but not in the threaded build"),
            ("if(NOT ORVANE_TSAN)\n  add_executable(other_tests second.cpp)\n  list(APPEND programs other_tests)\nendif()",
             "other_tests: a test program of the test build", "that the threaded build does not make"),
        ]
        for plant, *named in cases:
            with self.subTest(plant=plant):
                self.assertRefused(checked(plant, {"second.cpp": "int main() { return 0; }\n"}, reference=True), *named)


if __name__ == "__main__":
    unittest.main()
