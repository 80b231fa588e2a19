#!/usr/bin/env python3
"""scripts/check-floors over the repository and over small trees that plant what it refuses."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-floors")
# The build CTest runs in, wherever it is (its first argument), or the tree's own.
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else os.path.join(ROOT, "build", "test")


# A build of a planted tree: a library of Log and one of UI, a header Log's folder generates in the build that
# includes UI's, and PLANT at the end.
PROJECT = """
cmake_minimum_required(VERSION 3.21)
project(planted CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
file(WRITE ${CMAKE_BINARY_DIR}/src/CoreDomain/Log/Generated/Made.hpp "#include \\"CoreDomain/UI/Window.hpp\\"\\n")
add_library(orvane_ui STATIC src/CoreDomain/UI/Window.cpp)
add_library(orvane_core_log STATIC src/CoreDomain/Log/CoreLog.cpp)
target_include_directories(orvane_ui PUBLIC src)
target_include_directories(orvane_core_log PUBLIC src ${CMAKE_BINARY_DIR}/src)
{plant}
"""


def checked(files, plant=None, database=True):
    """(status, errors) of the check over a tree of the README and the files {path below src: text}, and with PLANT
    the tree's build configured from PROJECT; without, a build of no unit, or with no DATABASE none at all."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(os.path.join(ROOT, "README.md"), folder)
        for name, text in files.items():
            path = os.path.join(folder, "src", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        build = os.path.join(folder, "build")
        if plant is not None:
            with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as file:
                file.write(PROJECT.replace("{plant}", plant))
            subprocess.run(["cmake", "-G", "Ninja", "-S", folder, "-B", build], check=True, capture_output=True)
        elif database:
            os.makedirs(build)
            with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as file:
                file.write("[]\n")
        done = subprocess.run([sys.executable, CHECK, folder, build], capture_output=True, text=True)
    return done.returncode, done.stderr


class CheckFloors(unittest.TestCase):
    def test_the_repository_keeps_its_floors(self):
        done = subprocess.run([sys.executable, CHECK, ROOT, BUILD], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_build_without_a_compile_database_is_named_with_how_to_pass_one(self):
        # A unit that its build's -D settings alone let through, read without them, fails for no fault of its floor.
        status, errors = checked({"CoreDomain/Log/CoreLog.cpp": "#ifndef ORVANE_BUILT\n#error built only\n#endif\n"},
                                 database=False)
        self.assertEqual(status, 1, errors)
        self.assertIn("holds no compile_commands.json", errors)
        self.assertIn("scripts/check-floors ROOT BUILD", errors)
        self.assertEqual(errors.count("\n"), 1, errors)

    def test_an_include_that_runs_up_a_floor_is_refused_by_its_line(self):
        # (files of the tree, what the message names); the first holds only includes that run down, one floor among
        # them, and one up that the preprocessor skips.
        below = {"CoreDomain/Recording/Take.hpp": '#include "CoreDomain/Library/Store.hpp"\n#include "CoreJS/JSValue.hpp"\n',
                 "CoreDomain/Library/Store.hpp": '#include "CoreDomain/Recovery/Settle.hpp"\n',
                 "CoreDomain/Recovery/Settle.hpp": '#pragma once\n#if 0\n#include "CoreDomain/UI/Window.hpp"\n#endif\n',
                 "CoreJS/JSValue.hpp": "#pragma once\n", "CoreDomain/UI/Window.hpp": "#pragma once\n"}
        log = "CoreDomain/Log/CoreLog.cpp"
        up = "includes CoreDomain/UI/Window.hpp, but CoreDomain/UI is listed after CoreDomain/Log"
        cases = [
            ({"CoreDomain/Library/Store.cpp": '#include <vector>\n#include "CoreDomain/Recording/Take.hpp"\n'},
             "src/CoreDomain/Library/Store.cpp:2: includes CoreDomain/Recording/Take.hpp, but CoreDomain/Recording is "
             "listed after CoreDomain/Library"),
            ({"CoreDomain/Recovery/Settle.cpp": '#include "CoreDomain/Library/Store.hpp"\n'},
             "src/CoreDomain/Recovery/Settle.cpp:1: includes CoreDomain/Library/Store.hpp, but CoreDomain/Library is "
             "listed after CoreDomain/Recovery"),
            ({"CoreDomain/Library/Inner/Deep.hpp": '  #  include "CoreDomain/UI/Missing.hpp"\n'},
             "src/CoreDomain/Library/Inner/Deep.hpp:1: includes CoreDomain/UI/Missing.hpp"),
            ({"CoreJS/Text.cpp": '#include "CoreDomain/Log/CoreLog.hpp"\n'},
             "src/CoreJS/Text.cpp:1: includes CoreDomain/Log/CoreLog.hpp, but CoreDomain/Log is listed after CoreJS"),
            ({"CoreDomain/Ports/Files.cpp": '#include "CorePlatform/Files/PosixFiles.hpp"\n'},
             "includes CorePlatform/Files/PosixFiles.hpp, but CorePlatform is listed after CoreDomain/Ports"),
            ({"CoreDomain/Unlisted/Thing.hpp": "#pragma once\n"},
             "src/CoreDomain/Unlisted/ is not in the README's list of floors"),
            # Spellings the compiler resolves to the same header.
            ({log: "#include <CoreDomain/UI/Window.hpp>\n"}, f"src/{log}:1: {up}"),
            ({log: '#include "../UI/Window.hpp"\n'}, f"src/{log}:1: {up}"),
            ({log: '#include "CoreDomain/Log/../UI/Window.hpp"\n'}, f"src/{log}:1: {up}"),
            ({log: '#define ORV_H "CoreDomain/UI/Window.hpp"\n#include ORV_H\n'}, f"src/{log}: {up}"),
            ({log: '%:include "CoreDomain/UI/Window.hpp"\n'}, f"src/{log}:1: {up}"),
            ({log: '#\\\ninclude "CoreDomain/UI/Window.hpp"\n'}, f"src/{log}: {up}"),
            # A relay at the top of CoreDomain, on no floor: refused itself, and what reads through it.
            ({log: '#include "CoreDomain/Relay.hpp"\n', "CoreDomain/Relay.hpp": '#include "UI/Window.hpp"\n'},
             f"src/{log}: {up}"),
            ({"CoreDomain/Relay.hpp": "#pragma once\n"}, "src/CoreDomain/Relay.hpp sits at the top of src/CoreDomain"),
        ]
        self.assertEqual(checked(below), (0, ""))
        for files, named in cases:
            with self.subTest(named=named):
                status, errors = checked({**below, **files})
                self.assertEqual(status, 1, errors)
                self.assertIn(named, errors)

    def test_a_build_that_reaches_up_a_floor_is_refused(self):
        # A header generated in the build, and a link list, reach UI from Log with no include of src spelling it.
        files = {"CoreDomain/UI/Window.hpp": "#pragma once\n", "CoreDomain/UI/Window.cpp": "int window() { return 1; }\n",
                 "CoreDomain/Log/CoreLog.cpp": "int log() { return 0; }\n"}
        self.assertEqual(checked(files, ""), (0, ""))
        status, errors = checked(files, "target_link_libraries(orvane_core_log PUBLIC orvane_ui)")
        self.assertEqual(status, 1, errors)
        self.assertIn("orvane_core_log (CoreDomain/Log) links orvane_ui (CoreDomain/UI), but CoreDomain/UI is listed after "
                      "CoreDomain/Log", errors)
        status, errors = checked({**files, "CoreDomain/Log/CoreLog.cpp": '#include "CoreDomain/Log/Generated/Made.hpp"\n'},
                                 "")
        self.assertEqual(status, 1, errors)
        self.assertIn("src/CoreDomain/Log/CoreLog.cpp: includes CoreDomain/UI/Window.hpp", errors)


if __name__ == "__main__":
    unittest.main()
