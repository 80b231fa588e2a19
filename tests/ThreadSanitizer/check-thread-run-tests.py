#!/usr/bin/env python3
"""scripts/check-thread-run over the folders that planted runs of scripts/test-threads leave.

A folder holds what the script writes: the plan, each run's log, status and
GoogleTest report, and the cases GoogleTest lists for each part and program.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-thread-run")
CASES = ["Queue.Serves", "Queue.Stops", "Worker.Runs"]
REPORT = "WARNING: ThreadSanitizer: data race (pid=42)\n==================\nThreadSanitizer: reported 1 warnings\n"


def listing(cases):
    """GoogleTest's --gtest_list_tests of the cases."""
    text, suite = "Running main() from gtest_main.cc\n", None
    for case in cases:
        name, test = case.split(".")
        if name != suite:
            text, suite = text + f"{name}.\n", name
        text += f"  {test}\n"
    return text


def report(passed, skipped=()):
    """GoogleTest's JSON report of a run in which these cases passed or skipped."""
    suites = {}
    for case, result in [(case, "COMPLETED") for case in passed] + [(case, "SKIPPED") for case in skipped]:
        name, test = case.split(".")
        suites.setdefault(name, []).append({"name": test, "status": "RUN", "result": result, "classname": name})
    return json.dumps({"tests": len(passed) + len(skipped), "failures": 0, "testsuites": [
        {"name": name, "tests": len(cases), "testsuite": cases} for name, cases in suites.items()]})


class Folder:
    """A run folder: one program (work_tests) in one part, and the planted program's race and stop."""

    def __init__(self, path):
        self.path = path
        self.plan = []
        self.files = {"work-tests.supp": "", "work_tests.all.list": listing(CASES),
                      "work_tests.tested.list": listing(CASES), "work_tests.tested.list.status": "0\n"}
        self.part("work_tests", CASES)
        self.planted("orvane_planted_races.race", "race", log=REPORT, status=66)
        self.planted("orvane_planted_races.stop", "run", status=0, listed=["Planted.Passes", "Planted.Stops"],
                     reports=[report(["Planted.Passes"])])

    def part(self, name, cases, program="work_tests", runs=None, repeat=1):
        """A part of the program, in runs (piece name -> [report per repetition]); all its cases pass by default."""
        self.files[f"{name}.list"] = listing(cases)
        self.files[f"{name}.list.status"] = "0\n"
        for piece, reports in (runs or {name: [report(cases)] * repeat}).items():
            self.plan.append(f"run\t{piece}\tprogram\t{program}\t{name}\t{repeat}\twork-tests.supp")
            self.files[f"{piece}.log"] = "[  PASSED  ] some tests.\n"
            self.files[f"{piece}.status"] = "0\n"
            for index, text in enumerate(reports, 1):
                if text is not None:
                    self.files[f"{piece}.{index}.json"] = text

    def planted(self, name, kind, log="", status=0, listed=None, reports=()):
        self.plan.append(f"run\t{name}\tplanted-{kind}\torvane_planted_races\t{name}\t1\twork-tests.supp")
        self.files[f"{name}.log"] = log
        self.files[f"{name}.status"] = f"{status}\n"
        if listed is not None:
            self.files[f"{name}.list"] = listing(listed)
            self.files[f"{name}.list.status"] = "0\n"
        for index, text in enumerate(reports, 1):
            self.files[f"{name}.{index}.json"] = text

    def judge(self, programs=("work_tests",)):
        for name, text in self.files.items():
            if text is not None:
                with open(os.path.join(self.path, name), "w", encoding="utf-8") as file:
                    file.write(text)
        with open(os.path.join(self.path, "plan"), "w", encoding="utf-8") as file:
            file.write("".join(line + "\n" for line in self.plan))
        with open(os.path.join(self.path, "programs"), "w", encoding="utf-8") as file:
            file.write("".join(program + "\n" for program in programs))
        done = subprocess.run([sys.executable, CHECK, self.path, os.path.join(self.path, "programs")],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckThreadRun(unittest.TestCase):
    def folder(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        return Folder(scratch.name)

    def assertRefused(self, outcome, named):
        status, output = outcome
        self.assertEqual(status, 1, output)
        self.assertIn(named, output)
        self.assertIn("failed", output.splitlines()[-1])

    def test_a_whole_run_passes(self):
        folder = self.folder()
        self.assertEqual(folder.judge(), (0, "threads: 2 passed, 0 failed\n"))

    def test_pieces_and_repetitions_pass_together(self):
        folder = self.folder()
        folder.plan = [line for line in folder.plan if "\twork_tests\t" not in line]
        folder.part("work_tests", CASES, repeat=2, runs={
            "work_tests.1": [report(CASES[:2]), report(CASES[:2])], "work_tests.2": [report(CASES[2:])] * 2})
        self.assertEqual(folder.judge()[0], 0)

    def test_a_run_that_did_not_run_every_case_fails(self):
        # (what the folder holds otherwise, what the judgement names)
        cases = [
            # Stopped early with status 0: no report at all.
            (lambda folder: folder.files.pop("work_tests.1.json"),
             "== work_tests: work_tests: repetition 1 of work_tests left no GoogleTest report"),
            (lambda folder: folder.files.update({"work_tests.1.json": report(CASES[:2], skipped=CASES[2:])}),
             "repetition 1 passed 2 of the 3 cases GoogleTest lists under its filter; not passed: Worker.Runs; "
             "skipped: Worker.Runs"),
            (lambda folder: folder.files.update({"work_tests.1.json": report(CASES[:1])}),
             "not passed: Queue.Stops, Worker.Runs"),
            (lambda folder: folder.files.update({"work_tests.status": "66\n"}), "work_tests: status 66"),
            (lambda folder: folder.files.update({"work_tests.log": REPORT}), "work_tests: ThreadSanitizer reported in"),
            (lambda folder: folder.files.update({"work_tests.tsan.77": REPORT}), "ThreadSanitizer reported in"),
            (lambda folder: folder.files.update({"work_tests.log": "ThreadSanitizer: Matched 1 suppressions (pid=7):\n"
                                                                   "     1 race:orvane::ConcurrentWorkQueue\n"}),
             "matched suppressions that work-tests.supp does not hold: race:orvane::ConcurrentWorkQueue"),
            (lambda folder: folder.files.update({"work_tests.all.list": listing(CASES + ["Worker.Stops"])}),
             "== work_tests: no run lists Worker.Stops, which the plan does not leave out"),
            (lambda folder: folder.files.update({"work_tests.list.status": "1\n"}), "GoogleTest could not list its cases"),
            # A case that registers itself only where the run's environment says so, or not at all under it.
            (lambda folder: folder.files.update({"work_tests.tested.list": listing(CASES[:2])}),
             "== work_tests: lists other cases under ThreadSanitizer than the test build's program in a clean "
             "environment: only here Worker.Runs; only there none"),
            (lambda folder: folder.files.update({"work_tests.tested.list": listing(CASES + ["Worker.Quiet"])}),
             "only here none; only there Worker.Quiet"),
            (lambda folder: folder.files.pop("work_tests.tested.list"),
             "== work_tests: the test build's program could not list its cases"),
        ]
        for plant, named in cases:
            with self.subTest(named=named):
                folder = self.folder()
                plant(folder)
                self.assertRefused(folder.judge(), named)

    def test_a_later_repetition_that_stopped_fails(self):
        folder = self.folder()
        folder.plan = [line for line in folder.plan if "\twork_tests\t" not in line]
        folder.part("work_tests", CASES, repeat=2, runs={"work_tests": [report(CASES), None]})
        self.assertRefused(folder.judge(), "repetition 2 of work_tests left no GoogleTest report")

    def test_a_program_dropped_from_the_run_fails_by_its_name(self):
        folder = self.folder()
        self.assertRefused(folder.judge(programs=("work_tests", "keyring_tests")),
                           "== keyring_tests: CTest runs it in the test build but no run ran it")

    def test_every_exclusion_says_why(self):
        folder = self.folder()
        folder.plan.append("exclude\twork_tests\tWorker.Slow\t")
        self.assertRefused(folder.judge(), "== work_tests: leaves out Worker.Slow without a reason")
        folder.plan[-1] = "exclude\twork_tests\tWorker.Slow\tmoves 64 MiB, which outlasts its deadline"
        self.assertEqual(folder.judge()[0], 0)

    def test_a_planted_fault_the_run_does_not_notice_fails(self):
        folder = self.folder()
        folder.files["orvane_planted_races.race.log"] = "a clean exit\n"
        self.assertRefused(folder.judge(), "orvane_planted_races.race: the planted fault went unnoticed (status 66)")
        folder = self.folder()
        folder.files["orvane_planted_races.stop.1.json"] = report(["Planted.Passes", "Planted.Stops"])
        self.assertRefused(folder.judge(), "orvane_planted_races.stop: the planted stop went unnoticed (status 0)")
        folder = self.folder()
        folder.plan = [line for line in folder.plan if "planted" not in line]
        self.assertRefused(folder.judge(), "the planted program did not run")


if __name__ == "__main__":
    unittest.main()
