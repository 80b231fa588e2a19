#!/usr/bin/env python3
"""scripts/check-wire-names over the repository and over small trees that plant what it refuses."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-wire-names")
RECORDS = {"description": "Planted.", "types": {"CalendarPlanner": {"fields": {"state": "text"}},
                                                 "CalendarReminderNotice": {"values": ["shown", "hidden"]}}}


def checked(files, timeout=None):
    """(status, errors) of the check over a tree of one definition file and the files {path: text}."""
    with tempfile.TemporaryDirectory() as folder:
        records = os.path.join(folder, "src", "CoreProtocol", "Records", "Calendar.json")
        os.makedirs(os.path.dirname(records))
        with open(records, "w", encoding="utf-8") as file:
            json.dump(RECORDS, file)
        for name, text in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        done = subprocess.run([sys.executable, CHECK, folder], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stderr


class CheckWireNames(unittest.TestCase):
    def test_the_repository_names_its_classes_apart_from_the_records(self):
        done = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_class_of_namespace_orvane_named_as_a_record_is_refused_by_its_line(self):
        # (path, text, the line the message names); each a definition of the same entity as the record.
        cases = [
            ("src/CoreDomain/Calendar/Planner.hpp",
             "#pragma once\nnamespace orvane {\n\nstruct CalendarPlanner {\n    int state;\n};\n}\n", 4),
            ("src/CoreDomain/Calendar/Planner.cpp",
             "namespace orvane {\nclass [[nodiscard]] CalendarPlanner final : public Base {};\n}\n", 2),
            ("tests/CoreDomain/Calendar/Notice.cpp",
             "namespace orvane::detail {}\nnamespace orvane {\n// struct Other {};\n"
             "enum class CalendarReminderNotice : int { shown };\n}\n", 4),
            ("bench/Calendar/Planner.cpp",
             "namespace orvane {\nclass ORVANE_CAPABILITY(\"planner\") ORVANE_SCOPED CalendarPlanner {\n};\n}\n", 2),
            ("src/CoreDomain/Calendar/Nested.hpp",
             "namespace orvane {\nnamespace {\n}\nextern \"C\" {\nstruct CalendarPlanner {};\n}\n}\n", 5),
            ("src/CoreDomain/Calendar/Aligned.hpp",
             "namespace orvane {\nstruct alignas(8) CalendarPlanner {};\n}\n", 2),
            ("src/CoreDomain/Calendar/Packed.hpp",
             "namespace orvane {\nstruct __attribute__((packed)) alignas(alignof(long)) CalendarPlanner {};\n}\n", 2),
            ("src/CoreDomain/Calendar/Qualified.cpp",
             "namespace orvane {\nstruct CalendarPlanner;\n}\n\nstruct orvane::CalendarPlanner {\n    int state;\n};\n", 5),
            # After an opaque declaration, which is no definition, with or without the base.
            ("src/CoreDomain/Calendar/Rooted.cpp",
             "namespace orvane {\nenum class CalendarReminderNotice : int;\n}\n"
             "enum class ::orvane::CalendarReminderNotice : int { shown };\n", 4),
            ("src/CoreDomain/Calendar/Opaque.hpp",
             "namespace orvane {\nenum class CalendarReminderNotice : int;\nenum CalendarPlanner : long;\n"
             "enum class CalendarReminderNotice : int {\n    shown,\n};\n}\n", 4),
        ]
        for path, text, line in cases:
            with self.subTest(path=path):
                status, errors = checked({path: text})
                self.assertEqual(status, 1, errors)
                # Only the definition is named, not a declaration before it.
                self.assertEqual(re.findall(r"^(.*?):(\d+): orvane::", errors, re.M), [(path, str(line))], errors)
                self.assertIn("src/CoreProtocol/Records/Calendar.json", errors)

    def test_other_entities_of_the_same_name_pass(self):
        files = {
            # Nested in a class, a function, an unnamed or another namespace; declared, not defined;
            # inside comments, literals and preprocessor lines; a generated header.
            "src/CoreDomain/Calendar/View.hpp":
                "namespace orvane {\nstruct CalendarPlanner;\nclass View {\n    struct CalendarPlanner {};\n};\n"
                "namespace {\nstruct CalendarReminderNotice {};\n}\nnamespace calendar {\nstruct CalendarPlanner {};\n}\n"
                "void run() {\n    struct CalendarPlanner {};\n}\n}\n",
            "src/CoreDomain/Calendar/Text.cpp":
                "namespace orvane {\n/* struct CalendarPlanner {}; */\nconst char* a = \"struct CalendarPlanner {\";\n"
                "const char* b = R\"x(\"struct CalendarPlanner {}\")x\";\nint c = 1'000;\n"
                "#define PLANNER \\\n    struct CalendarPlanner {};\n}\n",
            "src/CoreProtocol/Generated/Calendar.hpp": "namespace orvane {\nstruct CalendarPlanner {};\n}\n",
            "src/CoreDomain/Calendar/Other.hpp": "namespace other {\nstruct CalendarPlanner {};\n}\n",
            # Opaque declarations with a base: declared, not defined.
            "src/CoreDomain/Calendar/Opaque.hpp":
                "namespace orvane {\nenum class CalendarReminderNotice : int;\nenum struct CalendarPlanner : unsigned;\n}\n",
            # Qualified into a class or another namespace: nested or elsewhere.
            "src/CoreDomain/Calendar/Outside.cpp":
                "namespace orvane {\nclass View {\n    struct CalendarPlanner;\n};\n}\n"
                "struct orvane::View::CalendarPlanner {};\nstruct other::CalendarPlanner {};\n"
                "namespace orvane {\nstruct View::CalendarPlanner {};\n}\n",
        }
        self.assertEqual(checked(files), (0, ""))

    def test_a_hostile_file_is_read_in_linear_time(self):
        # Each of these would be walked to the end of the file by every
        # keyword before it if a walk did not stop: hours, not seconds.
        count = 200_000
        files = {
            "src/Unclosed.hpp": "namespace orvane {\n" + "struct alignas(" * count + "\n}\n",
            "src/Brackets.hpp": "namespace orvane {\n" + "struct [[" * count + "\n}\n",
            "src/Chain.hpp": "namespace orvane {\nstruct " + "struct::" * count + "\n}\n",
            "src/Macros.hpp": "namespace orvane {\n" + "struct ORVANE_A(" * count + "\n}\n",
        }
        # Only a hang guard: a linear check ends in seconds on any machine.
        self.assertEqual(checked(files, timeout=300), (0, ""))


if __name__ == "__main__":
    unittest.main()
