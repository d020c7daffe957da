"""hookdb, the console debugger in tools/, driven through its standard input.

Each test writes a small program to a temporary folder, runs hookdb on it in
a child interpreter with the commands piped in, and checks where each
command stopped.  A piped session echoes every command after the prompt, so
the transcript splits into (command, output lines) pairs.
"""
from __future__ import print_function

import os
import re
import shutil
import sys
import tempfile
import unittest

from e2e_support import (CHILD_TIMEOUT, REFUSED, SKIP_ON_REFUSED, ChildMixin, module_dir,
                         run_process)

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOOKDB = os.path.join(TOP, "tools", "hookdb.py")
EXAMPLES = os.path.join(TOP, "examples")
PROMPT = "(hookdb) "
LOCATION = re.compile(r"^([> ]) (.+)\((\d+)\)(.+)\(\)$")
THREAD_LINE = re.compile(r"^Thread '([^']*)' \(ident (\d+)\) stopped$")


def line_of(source, marker):
    """Number of the line of `source` that carries the comment `marker`."""
    for number, text in enumerate(source.splitlines(), 1):
        if text.rstrip().endswith("# " + marker):
            return number
    raise AssertionError("marker %r not in the program" % marker)


def transcript(out):
    """[(command, [lines])]; the first command is None: the start."""
    entries = [(None, [])]
    for line in out.splitlines():
        if line.startswith(PROMPT):
            entries.append((line[len(PROMPT):], []))
        else:
            entries[-1][1].append(line)
    return entries


def stop_of(lines):
    """(file, line, function) of the stop an output shows, or None."""
    found = None
    for line in lines:
        match = LOCATION.match(line)
        if match and match.group(1) == ">":
            found = (match.group(2), int(match.group(3)), match.group(4))
    return found


def frames_of(lines):
    """[(selected, file, line, function)] of a `where` output."""
    frames = []
    for line in lines:
        match = LOCATION.match(line)
        if match:
            frames.append((match.group(1) == ">", match.group(2), int(match.group(3)),
                           match.group(4)))
    return frames


ADD_PROGRAM = """\
import sys

def add(a, b):
    total = a + b  # add-body
    return total  # add-return

def main():
    x = add(1, 2)  # first-call
    y = add(x, 10)  # second-call
    print("result %d" % (x + y))  # print
    return x + y  # main-return

main()  # main-call
print("end")
"""

BREAKPOINT_PROGRAM = """\
import sys

def check(values):
    count = len(values)
    breakpoint()  # bp
    return count  # after-bp

n = check([1, 2, 3])
print("count %d" % n)
sys.exit(n)
"""

THREAD_PROGRAM = """\
import threading

def worker(n):
    square = n * n
    breakpoint()  # bp
    return square  # after-bp

out = []
t = threading.Thread(target=lambda: out.append(worker(7)), name="worker-7")  # start
t.start()
t.join()
print("out %r" % out)
"""

# Up to the line that calls main(): past the import and the two definitions.
TO_MAIN_CALL = ["n", "n", "n"]


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
class HookdbTest(ChildMixin, unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="hookdb_e2e_")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, name, source):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(source)
        return path

    def run_hookdb(self, script, commands, args=(), timeout=CHILD_TIMEOUT):
        argv = [sys.executable, "-E", "-B", HOOKDB, "--module-dir", module_dir(), script]
        stdin = "".join(command + "\n" for command in commands)
        result = run_process(argv + list(args), stdin=stdin.encode("utf-8"), timeout=timeout,
                             cwd=self.folder)
        self.assertFalse(result.timed_out, "hookdb timed out\n" + result.describe())
        return result

    def session(self, source, commands, expected_status=0, args=(), name="prog.py"):
        """Run hookdb on `source`; returns (path, transcript, result)."""
        path = self.write(name, source)
        result = self.run_hookdb(path, commands, args)
        self.assertChildExited(result, expected_status)
        entries = transcript(result.out)
        # Every command read was echoed, in order (a last empty one is the
        # prompt that met the end of input).
        echoed = [command for command, _ in entries[1:]]
        self.assertEqual(echoed[:len(commands)], commands[:len(echoed)], result.describe())
        return path, entries[:len(commands) + 1], result

    def stops(self, entries):
        return [stop_of(lines) for _, lines in entries]

    # ---- where a command stops ---------------------------------------------------

    def test_starts_stopped_at_the_first_line(self):
        path, entries, result = self.session(ADD_PROGRAM, ["c"])
        self.assertEqual(entries[0][1], ["> %s(1)<module>()" % path, "-> import sys"],
                         result.describe())
        self.assertIn("result 16", result.out)
        self.assertTrue(result.out.rstrip().endswith("The program exited with status 0."),
                        result.describe())

    def test_next_moves_line_by_line_over_calls(self):
        path, entries, result = self.session(
            ADD_PROGRAM, TO_MAIN_CALL + ["s", "n", "n", "n"])
        src = ADD_PROGRAM
        self.assertEqual(self.stops(entries), [
            (path, 1, "<module>"), (path, 3, "<module>"), (path, 7, "<module>"),
            (path, line_of(src, "main-call"), "<module>"),
            (path, line_of(src, "first-call"), "main"),
            (path, line_of(src, "second-call"), "main"),
            (path, line_of(src, "print"), "main"),
            (path, line_of(src, "main-return"), "main"),
        ], result.describe())
        self.assertIn("result 16", entries[-1][1])

    def test_step_enters_the_called_function(self):
        path, entries, result = self.session(ADD_PROGRAM, TO_MAIN_CALL + ["s", "s", "s"])
        src = ADD_PROGRAM
        self.assertEqual(self.stops(entries)[-3:], [
            (path, line_of(src, "first-call"), "main"),
            (path, line_of(src, "add-body"), "add"),
            (path, line_of(src, "add-return"), "add"),
        ], result.describe())
        self.assertEqual(entries[-2][1][-1], "-> total = a + b  # add-body")

    def test_return_runs_to_the_end_of_the_function(self):
        path, entries, result = self.session(ADD_PROGRAM, TO_MAIN_CALL + ["s", "s", "r", "n"])
        src = ADD_PROGRAM
        returned = entries[-2][1]
        self.assertEqual(returned[0], "--Return-- add() returned 3", result.describe())
        self.assertEqual(stop_of(returned), (path, line_of(src, "add-return"), "add"))
        self.assertEqual(stop_of(entries[-1][1]), (path, line_of(src, "second-call"), "main"),
                         result.describe())

    def test_next_on_the_last_line_stops_at_the_return(self):
        path, entries, result = self.session(
            ADD_PROGRAM, TO_MAIN_CALL + ["s", "n", "n", "n", "n", "n"])
        src = ADD_PROGRAM
        returned = entries[-2][1]
        self.assertIn("--Return-- main() returned 16", returned, result.describe())
        self.assertEqual(stop_of(returned), (path, line_of(src, "main-return"), "main"))
        self.assertEqual(stop_of(entries[-1][1]), (path, line_of(src, "main-call") + 1,
                                                   "<module>"))

    def test_continue_stops_at_a_breakpoint_call(self):
        path, entries, result = self.session(BREAKPOINT_PROGRAM, ["c", "p count", "c"],
                                             expected_status=3)
        src = BREAKPOINT_PROGRAM
        self.assertEqual(stop_of(entries[1][1]), (path, line_of(src, "bp"), "check"),
                         result.describe())
        self.assertEqual(entries[1][1][-1], "-> breakpoint()  # bp")
        self.assertEqual(entries[2][1], ["3"])
        self.assertIn("count 3", entries[3][1])

    def test_stepping_past_the_end_never_shows_the_debugger(self):
        commands = ["s"] * 8
        path, entries, result = self.session("x = 1\ny = 2\n", commands)
        stops = [stop for stop in self.stops(entries) if stop]
        self.assertEqual(stops, [(path, 1, "<module>"), (path, 2, "<module>"),
                                 (path, 2, "<module>")], result.describe())
        self.assertIn("--Return-- <module>() returned None", result.out)
        self.assertNotIn("hookdb.py", result.out)
        self.assertEqual(result.err, "")

    def test_step_into_an_import_shows_the_imported_module(self):
        self.write("helper_mod.py", "VALUE = 42\n")
        source = "import helper_mod\nprint('value %d' % helper_mod.VALUE)\n"
        path, entries, result = self.session(source, ["s", "s", "s", "c"])
        helper = os.path.join(self.folder, "helper_mod.py")
        self.assertEqual(self.stops(entries)[:4], [
            (path, 1, "<module>"), (helper, 1, "<module>"), (helper, 1, "<module>"),
            (path, 2, "<module>")], result.describe())
        self.assertEqual(entries[2][1][0], "--Return-- <module>() returned None")
        self.assertIn("value 42", result.out)

    # ---- looking around at a stop ------------------------------------------------

    def test_where_up_down_and_print(self):
        src = ADD_PROGRAM
        commands = TO_MAIN_CALL + ["s", "n", "s", "w", "up", "p x", "p a", "down",
                                   "p a, b", "up 5", "up", "down 9", "down", "p 1/0",
                                   "print"]
        path, entries, result = self.session(src, commands)
        out = dict((i, lines) for i, (_, lines) in enumerate(entries))
        first = len(TO_MAIN_CALL) + 4     # the entry of "w"
        self.assertEqual(frames_of(out[first]), [
            (False, path, line_of(src, "main-call"), "<module>"),
            (False, path, line_of(src, "second-call"), "main"),
            (True, path, line_of(src, "add-body"), "add"),
        ], result.describe())
        self.assertEqual(stop_of(out[first + 1]), (path, line_of(src, "second-call"), "main"))
        self.assertEqual(out[first + 2], ["3"])
        self.assertEqual(out[first + 3], ["*** NameError: name 'a' is not defined"])
        self.assertEqual(stop_of(out[first + 4]), (path, line_of(src, "add-body"), "add"))
        self.assertEqual(out[first + 5], ["(3, 10)"])
        self.assertEqual(stop_of(out[first + 6]), (path, line_of(src, "main-call"), "<module>"))
        self.assertEqual(out[first + 7], ["*** Oldest frame"])
        self.assertEqual(stop_of(out[first + 8]), (path, line_of(src, "add-body"), "add"))
        self.assertEqual(out[first + 9], ["*** Newest frame"])
        self.assertTrue(out[first + 10][0].startswith("*** ZeroDivisionError"), result.describe())
        self.assertEqual(out[first + 11], ["*** usage: print EXPR"])

    def test_list_shows_eleven_lines_around_the_current_one(self):
        src = ADD_PROGRAM
        path, entries, result = self.session(src, TO_MAIN_CALL + ["s", "s", "l", "l"])
        listing = entries[-2][1]
        body = line_of(src, "add-body")
        lines = src.splitlines()
        expected = []
        for number in range(1, 12):
            marker = "->" if number == body else "  "
            expected.append("%4d %s %s" % (number, marker, lines[number - 1]))
        self.assertEqual(listing, expected, result.describe())
        # Again: the lines that follow.
        self.assertEqual(entries[-1][1][0], "%4d    %s" % (12, lines[11]))

    def test_empty_line_repeats_and_unknown_commands_are_reported(self):
        path, entries, result = self.session(ADD_PROGRAM, ["n", "", "", "frobnicate", "c"])
        self.assertEqual(self.stops(entries)[:4], [
            (path, 1, "<module>"), (path, 3, "<module>"), (path, 7, "<module>"),
            (path, line_of(ADD_PROGRAM, "main-call"), "<module>")], result.describe())
        self.assertEqual(entries[4][1],
                         ["*** Unknown command 'frobnicate': type \"help\" for the list."])

    # ---- the program's outcome ---------------------------------------------------

    def test_exit_status_is_the_programs(self):
        source = "import sys\nprint('bye')\nsys.exit(5)\n"
        path, entries, result = self.session(source, ["c"], expected_status=5)
        self.assertIn("bye", result.out)
        self.assertIn("The program exited with status 5.", result.out)

    def test_uncaught_exception_exits_with_status_1(self):
        source = "def f():\n    raise ValueError('boom')\n\nf()\n"
        path, entries, result = self.session(source, ["c"], expected_status=1)
        self.assertIn("Traceback (most recent call last):", result.err)
        self.assertIn("ValueError: boom", result.err)
        self.assertIn('File "%s", line 2, in f' % path, result.err)
        self.assertNotIn("hookdb.py", result.err)

    def test_argv_path_and_main_module(self):
        self.write("sibling.py", "NAME = 'sibling'\n")
        source = ("import sys, sibling\n"
                  "print('argv %r %s %s %s' % (sys.argv[1:], sys.argv[0] == __file__, __name__,\n"
                  "                            sibling.NAME))\n")
        path, entries, result = self.session(source, ["c"], args=["alpha", "--beta"])
        self.assertIn("argv ['alpha', '--beta'] True __main__ sibling", result.out,
                      result.describe())

    def test_end_of_input_detaches_and_the_program_runs_on(self):
        path, entries, result = self.session(BREAKPOINT_PROGRAM, ["n"], expected_status=3)
        self.assertEqual(result.out.count(PROMPT), 2, result.describe())
        self.assertIn("End of input: detaching, the program runs on without the debugger.",
                      result.out)
        # The breakpoint() call after the end of input does not stop.
        self.assertIn("count 3", result.out)
        self.assertNotIn("-> breakpoint()", result.out)

    def test_quit_ends_the_program_with_status_1(self):
        path, entries, result = self.session(BREAKPOINT_PROGRAM, ["n", "q", "n"],
                                             expected_status=1)
        self.assertEqual(len(entries), 3, result.describe())
        self.assertNotIn("count", result.out)

    # ---- threads -------------------------------------------------------------------

    def test_breakpoint_in_a_worker_thread(self):
        src = THREAD_PROGRAM
        path, entries, result = self.session(src, ["c", "threads", "w", "p square", "n", "c"])
        stop = entries[1][1]
        match = THREAD_LINE.match(stop[0])
        self.assertTrue(match, result.describe())
        self.assertEqual(match.group(1), "worker-7")
        self.assertEqual(stop_of(stop), (path, line_of(src, "bp"), "worker"))

        threads = entries[2][1]
        self.assertEqual(len(threads), 2, result.describe())
        current = [line for line in threads if line.startswith("*")]
        self.assertEqual(len(current), 1, result.describe())
        self.assertIn("worker-7", current[0])
        self.assertIn("ident %s" % match.group(2), current[0])
        self.assertTrue(any("MainThread" in line for line in threads), result.describe())

        self.assertEqual(frames_of(entries[3][1]), [
            (False, path, line_of(src, "start"), "<lambda>"),
            (True, path, line_of(src, "bp"), "worker"),
        ], result.describe())
        self.assertEqual(entries[4][1], ["49"])
        self.assertEqual(stop_of(entries[5][1]), (path, line_of(src, "after-bp"), "worker"))
        self.assertIn("out [49]", entries[6][1])

    # ---- the example -----------------------------------------------------------------

    def test_the_example_walk_through(self):
        with open(os.path.join(EXAMPLES, "demo.cmds")) as f:
            commands = [line.rstrip("\n") for line in f]
        result = self.run_hookdb(os.path.join(EXAMPLES, "demo.py"), commands)
        self.assertChildExited(result, 0)
        self.assertEqual(result.err, "", result.describe())
        self.assertNotIn("*** ", result.out)
        self.assertIn("Thread 'auditor'", result.out)
        self.assertIn("items counted: 16", result.out)
        self.assertEqual(result.out.count(PROMPT), len(commands), result.describe())

    # ---- stops reported by breakpointhook ------------------------------------------

    BREAKPOINT_THEN_CALL = """\
def callee():
    return 1  # callee

def main():
    breakpoint(); x = callee()  # bp
    x += 1  # after
    return x  # main-return

main()
"""

    def test_next_after_a_breakpoint_call_steps_over_the_call(self):
        src = self.BREAKPOINT_THEN_CALL
        path, entries, result = self.session(src, ["c", "n", "c"])
        self.assertEqual(stop_of(entries[1][1]), (path, line_of(src, "bp"), "main"))
        self.assertEqual(stop_of(entries[2][1]), (path, line_of(src, "after"), "main"),
                         result.describe())

    def test_return_after_a_breakpoint_call_runs_to_the_return(self):
        src = self.BREAKPOINT_THEN_CALL
        path, entries, result = self.session(src, ["c", "r", "c"])
        self.assertEqual(stop_of(entries[2][1]), (path, line_of(src, "main-return"), "main"),
                         result.describe())


if __name__ == "__main__":
    unittest.main()
