#!/usr/bin/env python3
"""scripts/test over stand-ins of the tools and checks it runs, copied into a scratch tree."""

import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUARD = 60  # seconds: a hang guard only; every case ends well within a second or two
# A signal ends the run within this, far above the tenth of a second it takes and
# far below the ten seconds after which the script KILLs what ignored its TERM.
ENDS_WITHIN = 5
# Started in the background of a shell without job control, this program inherits
# INT ignored, and so would the script, which can then not trap it; a handler here
# leaves the programs it starts INT's default.
signal.signal(signal.SIGINT, signal.default_int_handler)

# Each stand-in records its pid, and a waiting one the pid of what it waits on
# (they call the real sleep, STUB_SLEEP). STUB_INSTALL, STUB_FORMAT, STUB_TESTS
# and STUB_MEMBERS say how the package install, the format check, CTest and the
# member check go. The script's own clock is `sleep`, whose stand-in writes
# each wait to "clock" and, with STUB_FAST_CLOCK, takes none of it.
TOOLS = {
    "bin/cmake": "#!/bin/sh\necho $$ >>\"$STUB_DIR/pids\"\n",
    "bin/ccache": "#!/bin/sh\n",
    # With STUB_CLOCK_AFTER the clock starts only once that file is there.
    "bin/sleep": """#!/bin/sh
if [ -n "$STUB_CLOCK_AFTER" ]; then
  while [ ! -e "$STUB_DIR/$STUB_CLOCK_AFTER" ]; do "$STUB_SLEEP" 0.01; done
fi
echo "$1" >>"$STUB_DIR/clock"
[ -n "$STUB_FAST_CLOCK" ] && exit 0
exec "$STUB_SLEEP" "$1"
""",
    "bin/ctest": """#!/bin/sh
echo $$ >>"$STUB_DIR/pids"
case "$STUB_TESTS" in
  pass) echo "100% tests passed, 0 tests failed out of 3" ;;
  fail) echo "67% tests passed, 1 tests failed out of 3"; exit 8 ;;
  none) echo "No tests were found!!!"; exit 8 ;;
  hang) "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"; : >"$STUB_DIR/tests-running"; wait ;;
  # In a pid namespace of its own: the next process made there takes the
  # number of the format check, ended and waited for, in a session of its own,
  # and says whether a TERM reached it.
  reuse)
    format=$(cat "$STUB_DIR/format-pid")
    echo $((format - 1)) >/proc/sys/kernel/ns_last_pid
    setsid sh -c 'trap "echo TERM >\"\$STUB_DIR/stranger-signalled\"; exit 0" TERM; "$STUB_SLEEP" 300 & wait' &
    echo "$format $!" >"$STUB_DIR/stranger"
    "$STUB_SLEEP" 300 & : >"$STUB_DIR/tests-running"; wait ;;
esac
""",
    # Asks as sudo does, on the terminal itself, and then as a package's
    # question does, on its input; a child of its own waits meanwhile. The
    # "stubborn" one ignores TERM, and so does its child. The "breeding" one
    # has a child that, from the test's USR1 on, starts children one after
    # another as fast as it can.
    "tree/scripts/install-deps": """echo $$ >>"$STUB_DIR/pids"
if [ "$STUB_INSTALL" = breeding ]; then
  (
    trap : USR1
    "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"
    echo $BASHPID >"$STUB_DIR/breeder"
    wait $!
    for _ in $(seq 300); do "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"; done
    wait
  ) &
  echo $! >>"$STUB_DIR/pids"
fi
if [ "$STUB_INSTALL" != present ]; then
  if [ "$STUB_INSTALL" = stubborn ]; then trap '' TERM; fi
  "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"
  printf '[sudo] password for stand-in: ' >/dev/tty
  read -r password </dev/tty
  printf 'Keep the installed file? ' >/dev/tty
  read -r answer
  echo "$password $answer" >"$STUB_DIR/answers"
  kill $!
fi
""",
    # "stubborn" ignores TERM, and so does its child.
    "tree/scripts/check-format": """echo $$ >>"$STUB_DIR/pids"
echo $$ >"$STUB_DIR/format-pid"
case "$STUB_FORMAT" in
  hang) "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"; : >"$STUB_DIR/format-running"; wait ;;
  stubborn) trap '' TERM; "$STUB_SLEEP" 300 & echo $! >>"$STUB_DIR/pids"; : >"$STUB_DIR/format-running"; wait ;;
esac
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
    return state(pid) in (None, "Z")


def state(pid):
    """The process's state letter, None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def waited_for(condition, what):
    deadline = time.monotonic() + GUARD
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {GUARD} s for {what}")
        time.sleep(0.01)


class Terminal:
    """scripts/test on a pseudo-terminal of its own, started as a shell there starts a command: in a
    process group of its own that the terminal serves, below a session leader that outlives it."""

    def __init__(self, argv, env):
        reports, report = os.pipe()
        self.leader, self.fd = pty.fork()
        if self.leader == 0:
            try:
                os.close(reports)
                script = os.fork()
                if script == 0:
                    os.setpgid(0, 0)
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    os.tcsetpgrp(0, os.getpgrp())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    os.execve(argv[0], argv, env)
                os.write(report, f"{script}\n".encode())
                _, status = os.waitpid(script, 0)
                os.write(report, f"{os.waitstatus_to_exitcode(status)}\n".encode())
                # The terminal stays, with what the script left on it, until the case ends.
                while True:
                    signal.pause()
            finally:
                os._exit(127)
        os.close(report)
        self.reports = os.fdopen(reports)
        self.pid = int(self.reports.readline())
        self.output = b""
        self.status = None

    def read(self, timeout):
        """Reads what the terminal shows within timeout."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            try:
                self.output += os.read(self.fd, 4096)
            except OSError:  # EIO: the terminal has closed
                time.sleep(timeout)

    def text(self):
        return self.output.decode(errors="replace")

    def shows(self, text, stopped):
        """Reads until the terminal shows text; fails at once when a stand-in is stopped."""
        deadline = time.monotonic() + GUARD
        while text.encode() not in self.output:
            halted = [pid for pid in stopped() if state(pid) == "T"]
            if halted:
                raise AssertionError(f"stopped by the terminal before it showed {text!r}: {halted}\n{self.text()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"the terminal never showed {text!r}:\n{self.text()}")
            self.read(0.05)

    def type(self, text):
        os.write(self.fd, text.encode())

    def ended(self, within, what):
        """The script's status once it has ended, within seconds."""
        deadline = time.monotonic() + within
        while not select.select([self.reports], [], [], 0)[0]:
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {within} s for the script to end {what}:\n{self.text()}")
            self.read(0.05)
        self.status = int(self.reports.readline())
        self.read(0.05)
        return self.status

    def close(self):
        """Ends the session leader, and with the terminal what still runs on it."""
        os.kill(self.leader, signal.SIGKILL)
        os.waitpid(self.leader, 0)
        os.close(self.fd)
        self.reports.close()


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
        self.terminal = None

    def tearDown(self):
        self.end_all()
        shutil.rmtree(self.folder)

    def end_all(self):
        """Whatever a failed case left running goes with it."""
        if self.script is not None and self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
            self.script.wait()
        if self.terminal is not None:
            if self.terminal.status is None:
                os.killpg(self.terminal.pid, signal.SIGKILL)
            self.terminal.close()
            self.terminal = None
        for pid in self.pids():
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
                os.kill(pid, signal.SIGCONT)

    def pids(self):
        return [int(line) for line in self.lines("pids")]

    def lines(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return []
        with open(path) as file:
            return [line.strip() for line in file if line.strip()]

    def clock(self):
        """The seconds the script has waited on its clock so far."""
        return sum(float(line) for line in self.lines("clock"))

    def forget(self, *names):
        for name in names:
            if os.path.exists(os.path.join(self.folder, name)):
                os.remove(os.path.join(self.folder, name))

    def environment(self, tests, members, format_check, install, variables):
        return dict(os.environ, PATH=os.path.join(self.folder, "bin") + os.pathsep + os.environ["PATH"],
                    STUB_DIR=self.folder, STUB_SLEEP=shutil.which("sleep"), STUB_TESTS=tests,
                    STUB_MEMBERS=members, STUB_FORMAT=format_check, STUB_INSTALL=install,
                    ORVANE_TEST_BUILD="build/test", ORVANE_FUZZ_SECONDS="0", **variables)

    def start(self, tests, members, format_check="pass", install="present", **variables):
        env = self.environment(tests, members, format_check, install, variables)
        # A session of its own, so that a case that fails can end all of it.
        self.script = subprocess.Popen(["bash", os.path.join(self.tree, "scripts", "test")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                       start_new_session=True)
        return self.script

    def start_at_terminal(self, install="ask", **variables):
        env = self.environment("pass", "clean", "pass", install, variables)
        self.terminal = Terminal([shutil.which("bash"), os.path.join(self.tree, "scripts", "test")], env)
        return self.terminal

    def ended(self, script, what, within=GUARD):
        try:
            output, _ = script.communicate(timeout=within)
        except subprocess.TimeoutExpired:
            self.end_all()
            raise AssertionError(f"waited {within} s for the script to end {what}")
        return script.returncode, output

    def assertNothingLeft(self):
        pids = self.pids()
        self.assertTrue(pids, "no stand-in ran")
        waited_for(lambda: all(gone(pid) for pid in pids), "the stand-ins to end: " +
                   " ".join(str(pid) for pid in pids if not gone(pid)))

    def assertQuiet(self, output):
        # A process that ends while the script looks for what still runs is no error.
        self.assertNotIn("No such file", output)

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
        # The script's clock starts once the check has printed its line, and takes no time.
        got, output = self.ended(self.start("pass", "hang", ORVANE_MEMBER_CHECK_WAIT="1", STUB_FAST_CLOCK="1",
                                            STUB_CLOCK_AFTER="members-running"), "")
        self.assertNotEqual(got, 0, output)
        self.assertIn("the member check had not ended 1 s after the tests; it was stopped", output)
        self.assertIn("member check: 12 classes", output)
        self.assertAlmostEqual(self.clock(), 1, delta=0.01, msg="seconds on the script's clock before the stop")
        self.assertNothingLeft()

    def test_a_signal_reaches_no_group_of_a_step_already_waited_for(self):
        # The format check has ended and been waited for; a stranger of another
        # session then takes its number, which a pid namespace of the case's own
        # lets it choose. Every process of the namespace ends with the script.
        unshare = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"]
        if shutil.which("unshare") is None or subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no pid namespace can be made here")
        env = self.environment("reuse", "clean", "pass", "present", {})
        try:
            self.script = subprocess.Popen(unshare + ["bash", os.path.join(self.tree, "scripts", "test")], env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                           start_new_session=True)
            waited_for(lambda: os.path.exists(os.path.join(self.folder, "tests-running")), "the tests to run")
            format_pid, stranger = self.lines("stranger")[0].split()
            self.assertEqual(format_pid, stranger, "the stranger did not take the format check's number")
            # The script is the namespace's first process, the child of unshare.
            with open(f"/proc/{self.script.pid}/task/{self.script.pid}/children") as children:
                script = int(children.read().split()[0])
            os.kill(script, signal.SIGTERM)
            got, output = self.ended(self.script, "on SIGTERM")
            self.assertEqual(got, 143, output)
            self.assertEqual(self.lines("stranger-signalled"), [], "the TERM reached the stranger's group")
        finally:
            # The stand-ins wrote the namespace's numbers, which name other processes here.
            self.forget("pids")

    def test_a_child_started_while_the_asking_install_is_stopped_is_ended_too(self):
        # A child of the install starts processes one after another while the
        # script stops what it finds; what one look missed, the next finds.
        terminal = self.start_at_terminal("breeding")
        terminal.shows("[sudo] password for stand-in: ", self.pids)
        waited_for(lambda: self.lines("breeder"), "the install's child to start")
        breeder = int(self.lines("breeder")[0])
        started = len(self.pids())
        os.kill(breeder, signal.SIGUSR1)
        waited_for(lambda: len(self.pids()) >= started + 5, "the install's child to start children")
        os.kill(terminal.pid, signal.SIGTERM)
        self.assertEqual(terminal.ended(ENDS_WITHIN, "on TERM"), 143, terminal.text())
        self.assertQuiet(terminal.text())
        self.assertNothingLeft()

    def test_a_signal_ends_the_step_under_way_at_once_and_whole(self):
        # (signal, the step it comes in, the file that step leaves once it runs, the status)
        cases = [
            (signal.SIGTERM, "tests", "tests-running", 143),
            (signal.SIGINT, "tests", "tests-running", 130),
            (signal.SIGTERM, "format", "format-running", 143),
            # The tests have ended and the script waits for the member check.
            (signal.SIGTERM, "members", "clock", 143),
        ]
        for number, during, running, status in cases:
            with self.subTest(signal=number.name, during=during):
                self.forget(running, "members-running", "pids", "clock")
                script = self.start("pass" if during == "members" else "hang", "hang",
                                    "hang" if during == "format" else "pass")
                waited_for(lambda: os.path.exists(os.path.join(self.folder, running)), f"the {during} to run")
                if during != "format":
                    waited_for(lambda: os.path.exists(os.path.join(self.folder, "members-running")),
                               "the member check to run")
                waited = self.clock()
                os.kill(script.pid, number)
                signalled = time.monotonic()
                got, output = self.ended(script, f"on {number.name} (it waits for the {during}?)")
                self.assertLess(time.monotonic() - signalled, ENDS_WITHIN, output)
                self.assertLess(self.clock() - waited, 1, "it waited for its KILL")
                self.assertEqual(got, status, output)
                if during != "format":
                    # The member check was ended and what it had found printed.
                    self.assertIn("member check: 12 classes", output)
                    self.assertNotIn("the member check failed", output)
                self.assertQuiet(output)
                self.assertNothingLeft()

    def test_what_ignores_the_term_is_killed_ten_seconds_on(self):
        for during in ("format", "install"):
            with self.subTest(during=during):
                self.forget("pids", "clock", "format-running")
                if during == "format":
                    script = self.start("pass", "clean", "stubborn", STUB_FAST_CLOCK="1")
                    waited_for(lambda: os.path.exists(os.path.join(self.folder, "format-running")),
                               "the format check to run")
                    os.kill(script.pid, signal.SIGTERM)
                    got, output = self.ended(script, "on SIGTERM (it waits for the format check?)")
                else:
                    terminal = self.start_at_terminal("stubborn", STUB_FAST_CLOCK="1")
                    terminal.shows("[sudo] password for stand-in: ", self.pids)
                    os.kill(terminal.pid, signal.SIGTERM)
                    got = terminal.ended(GUARD, "on SIGTERM (it waits for the package install?)")
                    output = terminal.text()
                self.assertEqual(got, 143, output)
                self.assertAlmostEqual(self.clock(), 10, delta=0.5, msg="seconds on the script's clock before its KILL")
                self.assertQuiet(output)
                self.assertNothingLeft()
                self.end_all()

    def test_the_package_install_asks_at_the_terminal(self):
        terminal = self.start_at_terminal()
        terminal.shows("[sudo] password for stand-in: ", self.pids)
        terminal.type("secret\n")
        terminal.shows("Keep the installed file? ", self.pids)
        terminal.type("yes\n")
        self.assertEqual(terminal.ended(GUARD, "after the answers"), 0, terminal.text())
        self.assertEqual(self.lines("answers"), ["secret yes"])
        self.assertIn("tests: 3 passed, 0 failed, 0 skipped", terminal.text())
        self.assertNothingLeft()

    def test_a_signal_ends_the_package_install_while_it_asks(self):
        # (how the signal comes, the status)
        cases = [
            ("TERM to the script", 143),
            ("Ctrl-C at the terminal", 130),
        ]
        for how, status in cases:
            with self.subTest(how=how):
                self.forget("pids", "answers")
                terminal = self.start_at_terminal()
                terminal.shows("[sudo] password for stand-in: ", self.pids)
                if how == "TERM to the script":
                    os.kill(terminal.pid, signal.SIGTERM)
                else:
                    terminal.type("\x03")
                self.assertEqual(terminal.ended(ENDS_WITHIN, f"on {how}"), status, terminal.text())
                self.assertEqual(self.lines("answers"), [])
                self.assertQuiet(terminal.text())
                self.assertNothingLeft()
                self.end_all()


if __name__ == "__main__":
    unittest.main()
