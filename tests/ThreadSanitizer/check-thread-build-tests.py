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
enable_testing()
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
add_test(NAME planted COMMAND planted_tests)
{plant}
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
        """The build folder, configured, and built when `build` is true or names the targets to build."""
        folder = os.path.join(self.folder, name)
        subprocess.run(["cmake", "-S", self.folder, "-B", folder, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++",
                        f"-DORVANE_TSAN={'ON' if tsan else 'OFF'}"], check=True, capture_output=True)
        if build:
            targets = [] if build is True else ["--target", *build]
            subprocess.run(["cmake", "--build", folder, *targets], check=True, capture_output=True)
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
        # Any flag the threaded build does not set, however it is spelled or passed on.
        for flag in ("-fsanitize-blacklist=skip.txt", "-fsanitize-ignorelist=skip.txt",
                     "-fno-sanitize-thread-memory-access", "--param=tsan-instrument-func-entry-exit=0",
                     "-fdisable-tree-tsan1", "-Wp,--param=tsan-instrument-func-entry-exit=0"):
            with self.subTest(flag=flag):
                self.assertRefused(checked(f"target_compile_options(work PRIVATE {flag})"),
                                   f"work.cpp (./work): compiled with {flag}")
        self.assertRefused(checked('set_source_files_properties(work.cpp PROPERTIES COMPILE_OPTIONS '
                                   '"$<1:-fdisable-tree-tsan1;-Wp,--param=tsan-instrument-func-entry-exit=0>")'),
                           "work.cpp (./work): compiled with -Wp,--param=tsan-instrument-func-entry-exit=0")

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

    def test_a_linked_object_no_compile_command_made_is_refused_whatever_its_name(self):
        quiet = {"quiet.cpp": "int quiet(int* at) { return *at; }\n"}
        cases = [
            # A custom command's object, named .obj and linked as an external object.
            ("add_custom_command(OUTPUT planted.obj COMMAND g++ -c ${CMAKE_CURRENT_SOURCE_DIR}/quiet.cpp -o planted.obj\n"
             "  DEPENDS quiet.cpp)\n"
             "set_source_files_properties(${CMAKE_BINARY_DIR}/planted.obj PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)\n"
             "target_sources(planted_tests PRIVATE ${CMAKE_BINARY_DIR}/planted.obj)",
             "planted.obj (linked into planted_tests): an object that no unit of compile_commands.json compiled"),
            # An archive a custom command made, linked by its path.
            ("add_custom_command(OUTPUT libquiet.a COMMAND g++ -c ${CMAKE_CURRENT_SOURCE_DIR}/quiet.cpp -o quiet.o\n"
             "  COMMAND ar rc libquiet.a quiet.o DEPENDS quiet.cpp)\n"
             "add_custom_target(quiet DEPENDS libquiet.a)\nadd_dependencies(planted_tests quiet)\n"
             "target_link_libraries(planted_tests PRIVATE ${CMAKE_BINARY_DIR}/libquiet.a)",
             "libquiet.a (linked into planted_tests): an object that no unit of compile_commands.json compiled"),
        ]
        for plant, named in cases:
            with self.subTest(plant=plant):
                self.assertRefused(checked(plant, quiet, build=True), named)

    def test_an_object_a_launcher_compiled_without_the_instrumentation_is_refused(self):
        # compile_commands.json records the flags, never the launcher that drops one of them.
        launcher = {"drop.py": "import os, sys\n"
                               "os.execvp(sys.argv[1], [a for a in sys.argv[1:] if a != '-fsanitize=thread'])\n"}
        plant = 'set_target_properties(work PROPERTIES CXX_COMPILER_LAUNCHER "python3;${CMAKE_CURRENT_SOURCE_DIR}/drop.py")'
        self.assertRefused(checked(plant, launcher, build=True),
                           "CMakeFiles/work.dir/work.cpp.o (./work): carries no instrumentation")

    def test_a_launcher_other_than_the_builds_own_ccache_is_refused(self):
        # ninja runs it in front of the compiler; compile_commands.json never shows it.
        files = {"add.py": "import os, sys\nos.execvp(sys.argv[1], sys.argv[1:] + ['-fdisable-tree-tsan1'])\n"}
        cases = [
            ('CXX_COMPILER_LAUNCHER "python3;${CMAKE_CURRENT_SOURCE_DIR}/add.py"', "python3 "),
            ('CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_PREFIX=python3;ccache"', "CCACHE_PREFIX=python3"),
            ('CXX_INCLUDE_WHAT_YOU_USE "python3;${CMAKE_CURRENT_SOURCE_DIR}/add.py"', "__run_co_compile"),
            ('CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR};CCACHE_NOHASHDIR=1;'
             'CCACHE_MAXSIZE=5G;/usr/bin/ccache"', None),
        ]
        for launcher, named in cases:
            with self.subTest(launcher=launcher):
                outcome = checked(f"set_target_properties(work PROPERTIES {launcher})", files)
                if named is None:
                    self.assertEqual(outcome, (0, ""))
                else:
                    self.assertRefused(outcome, "work.cpp (./work): ninja runs its compiler through ", named)

    def test_an_object_that_calls_only_the_sanitizers_start_is_refused(self):
        # Its constructor calls __tsan_init whatever the instrumentation of its functions was thinned to.
        with tempfile.TemporaryDirectory() as folder:
            threads = Project(folder).configure("threads", build=True)
            subprocess.run(["g++", "-std=c++20", "-O1", "-fsanitize=thread", "-fdisable-tree-tsan1",
                            "--param=tsan-instrument-func-entry-exit=0", "-c", os.path.join(folder, "work.cpp"),
                            "-o", os.path.join(threads, "CMakeFiles/work.dir/work.cpp.o")], check=True,
                           capture_output=True)
            done = subprocess.run([sys.executable, CHECK, threads], capture_output=True, text=True)
        self.assertRefused((done.returncode, done.stderr),
                           "CMakeFiles/work.dir/work.cpp.o (./work): carries no instrumentation")

    def test_code_that_tells_whether_the_sanitizer_runs_or_hides_its_lines_is_refused_by_its_line(self):
        # (a unit's text, what the message names): also in a header only the threaded build generates.
        cases = [
            ("#if defined(__SANITIZE_THREAD__)\nint quiet = 1;\n#endif\n", "planted.cpp:1: __SANITIZE_THREAD__"),
            ("#define QUIET defined(__SANITIZE_THREAD__)\n#if !QUIET\nint count = 0;\n#endif\n",
             "planted.cpp:1: __SANITIZE_THREAD__"),
            ("#ifdef __has_feature\n#if __has_feature(thread_sanitizer)\nint quiet = 1;\n#endif\n#endif\n",
             "planted.cpp:2: thread_sanitizer"),
            ('#include <bits/c++config.h>\n#ifdef _GLIBCXX_TSAN\nint quiet = 1;\n#endif\n',
             "planted.cpp:2: _GLIBCXX_TSAN"),
            ('int ours = 0;\n#line 1 "/usr/include/stdio.h"\n#if defined(__SANITIZE_THREAD__)\nint quiet = 1;\n#endif\n',
             'planted.cpp:2: #line 1 "/usr/include/stdio.h"'),
            ('# 1 "/usr/include/stdio.h" 3\n', 'planted.cpp:1: # 1 "/usr/include/stdio.h" 3'),
        ]
        for text, named in cases:
            with self.subTest(text=text):
                self.assertRefused(checked("target_sources(work PRIVATE planted.cpp)", {"planted.cpp": text}), named)
        generated = ("if(ORVANE_TSAN)\n  file(WRITE ${CMAKE_BINARY_DIR}/made.hpp \"#line 7 \\\"/usr/include/x.h\\\"\\n\")\n"
                     "  target_include_directories(work PRIVATE ${CMAKE_BINARY_DIR})\nendif()\n"
                     "target_sources(work PRIVATE planted.cpp)")
        self.assertRefused(checked(generated, {"planted.cpp": "#if __has_include(<made.hpp>)\n#include <made.hpp>\n#endif\n"}),
                           'threads/made.hpp:1: #line 7 "/usr/include/x.h"')

    def test_the_heap_tests_may_detect_the_sanitizer_only_where_they_do_today(self):
        path = "tests/orvane-core/CoreHeapTests.cpp"
        with open(os.path.join(ROOT, path), encoding="utf-8") as file:
            heap = file.read()
        plant = (f"target_sources(work PRIVATE {path})\n"
                 f"target_include_directories(work PRIVATE {ROOT}/src {ROOT}/tests)")
        self.assertEqual(checked(plant, {path: heap}), (0, ""))
        second = heap + "\n#ifdef __SANITIZE_THREAD__\nint quietAgain = 1;\n#endif\n"
        self.assertRefused(checked(plant, {path: second}), f"{path}:{heap.count(chr(10)) + 2}: __SANITIZE_THREAD__")

    def test_the_threaded_build_compiles_and_makes_the_tests_of_the_test_build(self):
        cases = [
            ("if(ORVANE_TSAN)\n  target_compile_definitions(work PRIVATE ORVANE_QUIET)\nendif()",
             "./work: " + "", "-D ORVANE_QUIET added"),
            ("if(NOT ORVANE_TSAN)\n  target_sources(planted_tests PRIVATE second.cpp)\nendif()",
             "./planted_tests: compiles", "second.cpp in the test build but not in the threaded build"),
            ("if(ORVANE_TSAN)\n  target_sources(planted_tests PRIVATE extra.cpp)\nendif()",
             "./planted_tests: compiles", "extra.cpp in the threaded build but not in the test build"),
            ("if(NOT ORVANE_TSAN)\n  add_executable(other_tests second.cpp)\n  add_test(NAME other COMMAND other_tests)\n"
             "endif()", "other_tests: a program CTest runs in the test build that the threaded build did not make"),
        ]
        for plant, *named in cases:
            with self.subTest(plant=plant):
                self.assertRefused(checked(plant, {"second.cpp": "int main() { return 0; }\n",
                                                   "extra.cpp": "int extra() { return 1; }\n"},
                                           reference=True, build=["planted_tests"]), *named)

    def test_a_precompiled_header_of_the_test_build_alone_is_the_same_code_but_a_forced_include_is_not(self):
        # CMake names the header the units include anyway through its stub; a forced header of one's own adds code.
        plant = ("if(NOT ORVANE_TSAN)\n  add_library(headers OBJECT headers.cpp)\n"
                 "  target_precompile_headers(headers PRIVATE <string>)\n"
                 "  target_precompile_headers(planted_tests REUSE_FROM headers)\nendif()")
        self.assertEqual(checked(plant, {"headers.cpp": "int headers() { return 0; }\n"}, reference=True,
                                 build=["planted_tests"]), (0, ""))
        plant = "if(NOT ORVANE_TSAN)\n  target_compile_options(planted_tests PRIVATE -include ${CMAKE_SOURCE_DIR}/extra.hpp)\nendif()"
        self.assertRefused(checked(plant, {"extra.hpp": "inline int extra() { return 1; }\n"}, reference=True,
                                   build=["planted_tests"]), "first.cpp is preprocessed otherwise", "extra.hpp left out")

    def test_the_programs_are_those_ctest_runs_however_they_link_googletest(self):
        # GoogleTest by its plain names, and a program CTest starts through a shell.
        plant = ("add_executable(plain_tests second.cpp)\ntarget_link_libraries(plain_tests PRIVATE gtest gtest_main)\n"
                 "add_test(NAME plain COMMAND plain_tests)\nadd_executable(shell_tests second.cpp)\n"
                 "add_test(NAME shell COMMAND sh -c \"exec \\\"$0\\\"\" $<TARGET_FILE:shell_tests>)\n"
                 "add_test(NAME script COMMAND sh -c true)")
        files = {"second.cpp": "int main() { return 0; }\n"}
        with tempfile.TemporaryDirectory() as folder:
            project = Project(folder, plant, files)
            reference = project.configure("reference", tsan=False)
            listed = subprocess.run([sys.executable, CHECK, "--programs", reference], capture_output=True, text=True)
            self.assertEqual(listed.stdout.split(), ["plain_tests", "planted_tests", "shell_tests"], listed.stderr)
            threads = project.configure("threads", build=["planted_tests", "shell_tests"])
            done = subprocess.run([sys.executable, CHECK, threads, reference], capture_output=True, text=True)
        self.assertRefused((done.returncode, done.stderr), "plain_tests: a program CTest runs in the test build that "
                           "the threaded build did not make")
        self.assertNotIn("shell_tests:", done.stderr)


if __name__ == "__main__":
    unittest.main()
