#!/usr/bin/env python3
"""scripts/test over stand-ins of the tools and checks it runs, copied into a scratch tree."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUARD = 60  # seconds: a hang guard only; every case ends well within a second or two

# Each stand-in records its pid, and a waiting one the pid of what it waits on.
# STUB_TESTS, STUB_MEMBERS and STUB_FORMAT say how CTest, the member check and
# the format check go.
TOOLS = {
    "bin/cmake": "#!/bin/sh\necho $$ >>\"$STUB_DIR/pids\"\n",
    "bin/ccache": "#!/bin/sh\n",
    "bin/ctest": """#!/bin/sh
echo $$ >>"$STUB_DIR/pids"
case "$STUB_TESTS" in
  pass) echo "100% tests passed, 0 tests failed out of 3" ;;
  fail) echo "67% tests passed, 1 tests failed out of 3"; exit 8 ;;
  none) echo "No tests were found!!!"; exit 8 ;;
  hang) sleep 300 & echo $! >>"$STUB_DIR/pids"; : >"$STUB_DIR/tests-running"; wait ;;
esac
""",
    "tree/scripts/install-deps": "",
    "tree/scripts/check-format": """echo $$ >>"$STUB_DIR/pids"
if [ "$STUB_FORMAT" = hang ]; then
  sleep 300 & echo $! >>"$STUB_DIR/pids"; : >"$STUB_DIR/format-running"; wait
fi
""",
    "tree/scripts/check-tsan-supp": "",
    "tree/scripts/check-wire-names": "",
    "tree/scripts/check-floors": "",
    "tree/scripts/check-thread-members": """import os, sys, time
with open(os.path.join(os.environ["STUB_DIR"], "pids"), "a") as pids:
    pids.write(f"{os.getpid()}\\n")
mode = os.environ["STUB_MEMBERS"]
print("member check: Example::count names no lock" if mode == "finding" else "member check: 12 classes", flush=True)
if mode == "hang":
    open(os.path.join(os.environ["STUB_DIR"], "members-running"), "w").close()
    time.sleep(300)
sys.exit(1 if mode == "finding" else 0)
""",
}


def gone(pid):
    """Whether the process has ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def waited_for(condition, what):
    deadline = time.monotonic() + GUARD
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {GUARD} s for {what}")
        time.sleep(0.01)


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvane-scripts-test-")
        for name, text in TOOLS.items():
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)
            os.chmod(path, 0o755)
        self.tree = os.path.join(self.folder, "tree")
        shutil.copy(os.path.join(ROOT, "scripts", "test"), os.path.join(self.tree, "scripts", "test"))
        os.makedirs(os.path.join(self.tree, "build", "test"))
        self.script = None

    def tearDown(self):
        self.end_all()
        shutil.rmtree(self.folder)

    def end_all(self):
        """Whatever a failed case left running goes with it."""
        if self.script is not None and self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
            self.script.wait()
        for pid in self.pids():
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)

    def pids(self):
        path = os.path.join(self.folder, "pids")
        if not os.path.exists(path):
            return []
        with open(path) as file:
            return [int(line) for line in file if line.strip()]

    def start(self, tests, members, format_check="pass", **variables):
        env = dict(os.environ, PATH=os.path.join(self.folder, "bin") + os.pathsep + os.environ["PATH"],
                   STUB_DIR=self.folder, STUB_TESTS=tests, STUB_MEMBERS=members, STUB_FORMAT=format_check,
                   ORVANE_TEST_BUILD="build/test", ORVANE_FUZZ_SECONDS="0", **variables)
        # A session of its own, so that a case that fails can end all of it.
        self.script = subprocess.Popen(["bash", os.path.join(self.tree, "scripts", "test")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                       start_new_session=True)
        return self.script

    def ended(self, script, what):
        try:
            output, _ = script.communicate(timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.end_all()
            raise AssertionError(f"waited {GUARD} s for the script to end {what}")
        return script.returncode, output

    def assertNothingLeft(self):
        pids = self.pids()
        self.assertTrue(pids, "no stand-in ran")
        waited_for(lambda: all(gone(pid) for pid in pids), "the stand-ins to end: " +
                   " ".join(str(pid) for pid in pids if not gone(pid)))

    def test_the_status_is_the_tests_then_the_member_checks_and_its_findings_are_printed(self):
        # (tests, member check, status, what the output holds)
        cases = [
            ("pass", "clean", 0, ["member check: 12 classes", "tests: 3 passed, 0 failed, 0 skipped"]),
            ("fail", "finding", 8, ["1 tests failed out of 3", "member check: Example::count names no lock",
                                    "scripts/test: the member check failed (status 1)"]),
            ("none", "clean", 8, ["No tests were found!!!", "member check: 12 classes"]),
            ("pass", "finding", 1, ["member check: Example::count names no lock",
                                    "scripts/test: the member check failed (status 1)"]),
        ]
        for tests, members, status, lines in cases:
            with self.subTest(tests=tests, members=members):
                got, output = self.ended(self.start(tests, members), "")
                self.assertEqual(got, status, output)
                for line in lines:
                    self.assertIn(line, output)
                self.assertNothingLeft()

    def test_a_member_check_that_outlasts_its_bound_is_stopped_and_named(self):
        got, output = self.ended(self.start("pass", "hang", ORVANE_MEMBER_CHECK_WAIT="1"), "")
        self.assertNotEqual(got, 0, output)
        self.assertIn("the member check had not ended 1 s after the tests; it was stopped", output)
        self.assertIn("member check: 12 classes", output)
        self.assertNothingLeft()

    def test_a_signal_ends_the_step_under_way_at_once_and_whole(self):
        # (signal, the step it comes in, the file that step leaves once it runs, the status)
        cases = [
            (signal.SIGTERM, "tests", "tests-running", 143),
            (signal.SIGINT, "tests", "tests-running", 130),
            (signal.SIGTERM, "format", "format-running", 143),
        ]
        for number, during, running, status in cases:
            with self.subTest(signal=number.name, during=during):
                for leftover in (running, "members-running", "pids"):
                    if os.path.exists(os.path.join(self.folder, leftover)):
                        os.remove(os.path.join(self.folder, leftover))
                script = self.start("hang", "hang", "hang" if during == "format" else "pass")
                waited_for(lambda: os.path.exists(os.path.join(self.folder, running)), f"the {during} to run")
                if during == "tests":
                    waited_for(lambda: os.path.exists(os.path.join(self.folder, "members-running")),
                               "the member check to run")
                os.kill(script.pid, number)
                got, output = self.ended(script, f"on {number.name} (it waits for the {during}?)")
                self.assertEqual(got, status, output)
                if during == "tests":
                    # The member check was ended and what it had found printed.
                    self.assertIn("member check: 12 classes", output)
                    self.assertNotIn("the member check failed", output)
                self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
