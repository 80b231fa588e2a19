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


def checked(files):
    """(status, errors) of the check over a tree of the README and the files {path below src: text}."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(os.path.join(ROOT, "README.md"), folder)
        for name, text in files.items():
            path = os.path.join(folder, "src", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        done = subprocess.run([sys.executable, CHECK, folder], capture_output=True, text=True)
    return done.returncode, done.stderr


class CheckFloors(unittest.TestCase):
    def test_the_repository_keeps_its_floors(self):
        done = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_an_include_that_runs_up_a_floor_is_refused_by_its_line(self):
        # (files of the tree, what the message names); the first holds only includes that run down.
        below = {"CoreDomain/Recording/Take.hpp": '#include "CoreDomain/Library/Store.hpp"\n#include "CoreJS/JSValue.hpp"\n',
                 "CoreDomain/Library/Store.hpp": '#include "CoreDomain/Recovery/Settle.hpp"\n',
                 "CoreDomain/Recovery/Settle.hpp": "#pragma once\n", "CoreJS/JSValue.hpp": "#pragma once\n"}
        cases = [
            ({"CoreDomain/Library/Store.cpp": '#include <vector>\n#include "CoreDomain/Recording/Take.hpp"\n'},
             "src/CoreDomain/Library/Store.cpp:2: includes CoreDomain/Recording/Take.hpp, but CoreDomain/Recording is "
             "listed after CoreDomain/Library"),
            ({"CoreDomain/Library/Inner/Deep.hpp": '  #  include "CoreDomain/UI/Window.hpp"\n'},
             "src/CoreDomain/Library/Inner/Deep.hpp:1: includes CoreDomain/UI/Window.hpp"),
            ({"CoreJS/Text.cpp": '#include "CoreDomain/Log/CoreLog.hpp"\n'},
             "src/CoreJS/Text.cpp:1: includes CoreDomain/Log/CoreLog.hpp, but CoreDomain/Log is listed after CoreJS"),
            ({"CoreDomain/Ports/Files.cpp": '#include "CorePlatform/Files/PosixFiles.hpp"\n'},
             "includes CorePlatform/Files/PosixFiles.hpp, but CorePlatform is listed after CoreDomain/Ports"),
            ({"CoreDomain/Unlisted/Thing.hpp": "#pragma once\n"},
             "src/CoreDomain/Unlisted/ is not in the README's list of floors"),
        ]
        self.assertEqual(checked(below), (0, ""))
        for files, named in cases:
            with self.subTest(named=named):
                status, errors = checked({**below, **files})
                self.assertEqual(status, 1, errors)
                self.assertIn(named, errors)


if __name__ == "__main__":
    unittest.main()
