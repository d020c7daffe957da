"""hookdb, the console debugger in tools/, driven through its standard input.

Each test writes a small program to a temporary folder, runs hookdb on it in
a child interpreter with the commands piped in, and checks where each
command stopped.  A piped session echoes every command after the prompt, so
the transcript splits into (command, output lines) pairs.
"""
from __future__ import print_function

import os
import re
import subprocess
import sys
import threading
import unittest

from e2e_support import (CHILD_TIMEOUT, REFUSED, SKIP_ON_REFUSED, ChildMixin, FolderMixin,
                         module_dir, run_process)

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

# Run through twice: f(4), then the helper module, then f(2).
BP_PROGRAM = """\
import bp_helper

def f(n):
    total = 0  # f-start
    for i in range(n):
        total += i  # loop
    return total  # f-return

x = f(4)  # call-f
y = bp_helper.twice(x)  # call-helper
z = f(2)  # call-f-again
print("x %d y %d z %d" % (x, y, z))  # print
"""

BP_HELPER = """\
def twice(v):
    w = v * 2  # twice-body
    return w  # twice-return
"""

BP_OUTPUT = "x 6 y 12 z 1"

# Writes a module the user set a breakpoint in before it existed, then
# imports it.
LATE_PROGRAM = """\
import os
# The module is written beside this program.
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "late_mod.py"), "w") as f:
    f.write("def late(v):\\n    w = v + 1\\n    return w\\n")
try:
    import importlib
    importlib.invalidate_caches()
except (ImportError, AttributeError):
    pass

import late_mod
print("late %d" % late_mod.late(1))  # call-late
"""

BREAK_TABLE_HEADER = "Num Type       Disp Enb  Hits Ignore Where"

# Catches a KeyError; with the argument "raise", ends with another one.
EXC_PROGRAM = """\
import sys

def lookup(table, key):
    found = table[key]  # lookup
    return found

def main():
    table = {"a": 1}
    try:
        lookup(table, "zz")  # caught-call
    except KeyError:
        print("caught")  # handler
    if sys.argv[1:] == ["raise"]:
        return lookup(table, "b")  # uncaught-call
    return 0

main()  # main-call
print("done")
"""

# The program's own exception class, a subclass of ValueError.
OWN_EXC_PROGRAM = """\
class AppError(ValueError):
    pass

def check(n):
    if n > 1:
        raise AppError("too big: %d" % n)  # raise
    return n

for n in range(3):
    try:
        check(n)  # call
    except ValueError:
        pass
check(5)  # last
"""

GENERATOR_PROGRAM = """\
def numbers():
    yield 1  # first-yield
    yield 2  # second-yield

def main():
    total = 0  # main-start
    for n in numbers():  # loop
        total += n  # body
    return total  # main-return

main()
print("total %d" % main())
"""

# StopIteration raised and caught, a generator closed at a yield.
CONTROL_FLOW_PROGRAM = """\
def gen():
    try:
        yield 1
    finally:
        pass

def main():
    it = gen()
    first = next(it)
    try:
        next(it)  # second
    except StopIteration:
        print("exhausted")
    it = gen()
    next(it)
    it.close()
    return first

main()
print("end")
"""

UNCAUGHT = "Uncaught: the program ends with this exception when it goes on."
MODE_ALL = "Exception stops: all (where any exception is raised, caught or not)"
MODE_UNCAUGHT = "Exception stops: uncaught (where an exception that ends the program was raised)"
MODE_NEVER = "Exception stops: never (only at the types of \"catch EXC\")"

# Up to the line that calls main(): past the import and the two definitions.
TO_MAIN_CALL = ["n", "n", "n"]


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
class HookdbTest(FolderMixin, ChildMixin, unittest.TestCase):

    def run_hookdb(self, script, commands, args=(), timeout=CHILD_TIMEOUT, options=()):
        # -S: import hooks that site-packages install (a setuptools shim on
        # some installations) would be stepped into like any Python code.
        argv = ([sys.executable, "-E", "-S", "-B", HOOKDB, "--module-dir", module_dir()] +
                list(options) + [script])
        stdin = "".join(command + "\n" for command in commands)
        result = run_process(argv + list(args), stdin=stdin.encode("utf-8"), timeout=timeout,
                             cwd=self.root)
        self.assertFalse(result.timed_out, "hookdb timed out\n" + result.describe())
        return result

    def session(self, source, commands, expected_status=0, args=(), name="prog.py",
                options=()):
        """Run hookdb on `source`; returns (path, transcript, result)."""
        path = self.write(name, source)
        result = self.run_hookdb(path, commands, args, options=options)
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

    def test_next_step_and_return(self):
        src = ADD_PROGRAM
        # An empty line repeats the last command: these are TO_MAIN_CALL.
        commands = ["n", "", ""] + ["s", "n", "s", "r", "n", "n", "n", "n", "frobnicate"]
        path, entries, result = self.session(src, commands)
        self.assertEqual(self.stops(entries), [
            (path, 1, "<module>"), (path, 3, "<module>"), (path, 7, "<module>"),
            (path, line_of(src, "main-call"), "<module>"),
            (path, line_of(src, "first-call"), "main"),
            # next moves over the call, step enters the next one
            (path, line_of(src, "second-call"), "main"),
            (path, line_of(src, "add-body"), "add"),
            # return runs to the end of the function
            (path, line_of(src, "add-return"), "add"),
            (path, line_of(src, "print"), "main"),
            (path, line_of(src, "main-return"), "main"),
            # next on the last line stops at the return
            (path, line_of(src, "main-return"), "main"),
            (path, line_of(src, "main-call") + 1, "<module>"), None,
        ], result.describe())
        self.assertEqual(entries[6][1][-1], "-> total = a + b  # add-body")
        self.assertEqual(entries[7][1][0], "--Return-- add() returned 13", result.describe())
        self.assertIn("result 16", entries[9][1])
        self.assertIn("--Return-- main() returned 16", entries[10][1], result.describe())
        self.assertEqual(entries[12][1],
                         ["*** Unknown command 'frobnicate': type \"help\" for the list."])

    def test_next_at_a_yield_stays_in_the_generator_and_return_leaves_it(self):
        src = GENERATOR_PROGRAM
        into_numbers = ["n", "n", "s", "n", "s"]
        path, entries, result = self.session(src, into_numbers + ["n", "n", "n", "c"])
        self.assertEqual(self.stops(entries), [
            (path, 1, "<module>"), (path, 5, "<module>"), (path, 11, "<module>"),
            (path, line_of(src, "main-start"), "main"), (path, line_of(src, "loop"), "main"),
            (path, line_of(src, "first-yield"), "numbers"),
            # the yield pauses: the consumer's lines run, the next stop is
            # the generator's next line
            (path, line_of(src, "second-yield"), "numbers"),
            # the real return, once resumed again
            (path, line_of(src, "second-yield"), "numbers"),
            (path, line_of(src, "main-return"), "main"),
            None,
        ], result.describe())
        self.assertEqual(entries[7][1][0], "--Return-- numbers() returned None",
                         result.describe())
        # return: out to the consumer, no stop at the yield
        path, entries, result = self.session(src, into_numbers + ["r", "c"])
        self.assertEqual(self.stops(entries)[6:], [(path, line_of(src, "body"), "main"), None],
                         result.describe())
        self.assertEqual(entries[7][1], ["total 3", "The program exited with status 0."])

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
        helper = os.path.join(self.root, "helper_mod.py")
        self.assertEqual(self.stops(entries)[:4], [
            (path, 1, "<module>"), (helper, 1, "<module>"), (helper, 1, "<module>"),
            (path, 2, "<module>")], result.describe())
        self.assertEqual(entries[2][1][0], "--Return-- <module>() returned None")
        self.assertIn("value 42", result.out)

    # ---- looking around at a stop ------------------------------------------------

    def test_where_up_down_print_and_list(self):
        src = ADD_PROGRAM
        commands = TO_MAIN_CALL + ["s", "n", "s", "w", "up", "p x", "p a", "down",
                                   "p a, b", "up 5", "up", "down 9", "down", "p 1/0",
                                   "print", "l", "l"]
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
        # list: eleven lines around the current one, then the lines that follow.
        listing = entries[-2][1]
        body = line_of(src, "add-body")
        lines = src.splitlines()
        expected = []
        for number in range(1, 12):
            marker = "->" if number == body else "  "
            expected.append("%4d %s %s" % (number, marker, lines[number - 1]))
        self.assertEqual(listing, expected, result.describe())
        self.assertEqual(entries[-1][1][0], "%4d    %s" % (12, lines[11]))

    # ---- the program's outcome ---------------------------------------------------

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

    def test_the_prompt_reaches_a_pipe_before_the_command_is_read(self):
        # A front end on a pipe writes a command only once it sees the prompt.
        path = self.write("prog.py", ADD_PROGRAM)
        proc = subprocess.Popen([sys.executable, "-E", "-S", "-B", HOOKDB, "--module-dir",
                                 module_dir(), path], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.root)
        before_input = []

        def read_to_prompt():
            data = b""
            while not data.endswith(PROMPT.encode("ascii")):
                byte = proc.stdout.read(1)
                if not byte:
                    break
                data += byte
            before_input.append(data)

        reader = threading.Thread(target=read_to_prompt)
        reader.daemon = True
        reader.start()
        reader.join(20)
        prompted = list(before_input)
        if prompted:
            proc.stdin.write(b"c\n")
        proc.stdin.close()
        reader.join()
        proc.stdout.read()
        proc.stderr.read()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
        self.assertTrue(prompted and prompted[0].endswith(PROMPT.encode("ascii")),
                        "no prompt before any input: %r" % before_input)
        self.assertEqual(proc.returncode, 0)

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

    # ---- breakpoints ----------------------------------------------------------------

    def bp_session(self, commands, expected_status=0, options=()):
        """hookdb on BP_PROGRAM beside its helper module, from their folder;
        returns (program path, helper path, transcript, result)."""
        helper = self.write("bp_helper.py", BP_HELPER)
        path, entries, result = self.session(BP_PROGRAM, commands, expected_status,
                                             options=options)
        return path, helper, entries, result

    def at(self, filename, marker_source, marker):
        return "%s:%d" % (filename, line_of(marker_source, marker))

    def break_row(self, number, disposition, enabled, hits, ignore, where):
        return "%-3d %-10s %-4s %-3s %5d %6d %s" % (number, "breakpoint", disposition,
                                                  enabled, hits, ignore, where)

    def test_break_at_file_line_in_the_script_and_in_a_module_imported_later(self):
        src = BP_PROGRAM
        commands = ["break prog.py:%d" % line_of(src, "loop"),
                    "b bp_helper.py:%d" % line_of(BP_HELPER, "twice-body"),
                    "c", "p i", "c", "p i", "clear 1", "c", "p v",
                    "break %d" % line_of(BP_HELPER, "twice-return"), "c", "c"]
        path, helper, entries, result = self.bp_session(commands)
        loop = self.at(path, src, "loop")
        body = self.at(helper, BP_HELPER, "twice-body")
        ret = self.at(helper, BP_HELPER, "twice-return")
        # bp_helper is imported by the line the program is stopped at.
        self.assertEqual(stop_of(entries[0][1]), (path, 1, "<module>"), result.describe())
        self.assertEqual(entries[1][1], ["Breakpoint 1 at " + loop], result.describe())
        self.assertEqual(entries[2][1], ["Breakpoint 2 at " + body])
        self.assertEqual(entries[3][1][0], "Breakpoint 1 at " + loop, result.describe())
        self.assertEqual(stop_of(entries[3][1]), (path, line_of(src, "loop"), "f"))
        self.assertEqual(entries[4][1], ["0"])
        self.assertEqual(stop_of(entries[5][1]), (path, line_of(src, "loop"), "f"))
        self.assertEqual(entries[6][1], ["1"])
        self.assertEqual(entries[7][1], ["Deleted breakpoint 1 at " + loop])
        self.assertEqual(entries[8][1][0], "Breakpoint 2 at " + body, result.describe())
        self.assertEqual(stop_of(entries[8][1]),
                         (helper, line_of(BP_HELPER, "twice-body"), "twice"))
        self.assertEqual(entries[9][1], ["6"])
        # break LINE: in the file of the stop, the helper module.
        self.assertEqual(entries[10][1], ["Breakpoint 3 at " + ret])
        self.assertEqual(entries[11][1][0], "Breakpoint 3 at " + ret, result.describe())
        self.assertEqual(stop_of(entries[11][1]),
                         (helper, line_of(BP_HELPER, "twice-return"), "twice"))
        self.assertIn(BP_OUTPUT, entries[12][1])
        self.assertEqual(result.err, "", result.describe())

    def test_conditions_true_false_and_raising(self):
        src = BP_PROGRAM
        commands = ["break %d, i == 2" % line_of(src, "loop"),
                    "break %d, total == 99" % line_of(src, "f-return"),
                    "break %d, no_such_name > 1" % line_of(src, "call-helper"),
                    "c", "p i", "c", "info break", "c"]
        path, helper, entries, result = self.bp_session(commands)
        self.assertEqual(entries[4][1][0], "Breakpoint 1 at " + self.at(path, src, "loop"),
                         result.describe())
        self.assertEqual(stop_of(entries[4][1]), (path, line_of(src, "loop"), "f"))
        self.assertEqual(entries[5][1], ["2"])
        # total == 99 is never true; a condition that raises stops.
        self.assertEqual(entries[6][1][0],
                         "Breakpoint 3 at " + self.at(path, src, "call-helper"),
                         result.describe())
        self.assertEqual(stop_of(entries[6][1]), (path, line_of(src, "call-helper"), "<module>"))
        # Every hit counts, the ones whose condition was false too.
        self.assertEqual(entries[7][1], [
            BREAK_TABLE_HEADER,
            self.break_row(1, "keep", "yes", 4, 0, self.at(path, src, "loop")),
            "        stop only if i == 2",
            self.break_row(2, "keep", "yes", 1, 0, self.at(path, src, "f-return")),
            "        stop only if total == 99",
            self.break_row(3, "keep", "yes", 1, 0, self.at(path, src, "call-helper")),
            "        stop only if no_such_name > 1",
        ], result.describe())
        # The second call of f stops nowhere: i never reaches 2.
        self.assertIn(BP_OUTPUT, entries[8][1])
        self.assertEqual(stop_of(entries[8][1]), None, result.describe())

    def test_tbreak_stops_once_and_is_reported_deleted(self):
        src = BP_PROGRAM
        commands = ["tbreak %d" % line_of(src, "loop"),
                    "break %d" % line_of(src, "call-f-again"),
                    "c", "info break", "c", "c", "c"]
        path, helper, entries, result = self.bp_session(commands)
        loop = self.at(path, src, "loop")
        again = self.at(path, src, "call-f-again")
        self.assertEqual(entries[1][1], ["Temporary breakpoint 1 at " + loop])
        self.assertEqual(entries[3][1], [
            "Breakpoint 1 at " + loop, "Deleted breakpoint 1 at " + loop,
            "> %s(%d)f()" % (path, line_of(src, "loop")), "-> total += i  # loop",
        ], result.describe())
        self.assertEqual(entries[4][1], [
            BREAK_TABLE_HEADER, self.break_row(2, "keep", "yes", 0, 0, again)])
        # No more stops in the loop: on to the next breakpoint.
        self.assertEqual(entries[5][1][0], "Breakpoint 2 at " + again, result.describe())
        self.assertEqual(stop_of(entries[5][1]), (path, line_of(src, "call-f-again"), "<module>"))
        self.assertIn(BP_OUTPUT, entries[6][1])
        self.assertEqual(result.out.count("Breakpoint 1 at"), 1, result.describe())

    def test_ignore_count_skips_hits(self):
        src = BP_PROGRAM
        loop = line_of(src, "loop")
        commands = ["break %d" % loop, "ignore 1 2", "c", "p i", "info break", "ignore 1 0",
                    "c", "p i", "c"]
        path, helper, entries, result = self.bp_session(commands)
        where = self.at(path, src, "loop")
        self.assertEqual(entries[2][1], ["Breakpoint 1: its next 2 hits are ignored."])
        self.assertEqual(entries[3][1][0], "Breakpoint 1 at " + where, result.describe())
        self.assertEqual(stop_of(entries[3][1]), (path, loop, "f"))
        self.assertEqual(entries[4][1], ["2"])
        self.assertEqual(entries[5][1], [BREAK_TABLE_HEADER,
                                         self.break_row(1, "keep", "yes", 3, 0, where)])
        self.assertEqual(entries[6][1], ["Breakpoint 1 stops the next time it is reached."])
        self.assertEqual(stop_of(entries[7][1]), (path, loop, "f"))
        self.assertEqual(entries[8][1], ["3"])

    def test_disable_and_enable(self):
        src = BP_PROGRAM
        loop = line_of(src, "loop")
        commands = ["break %d" % loop, "c", "disable 1", "break %d" % line_of(src, "call-f-again"),
                    "info break", "c", "enable 1", "c", "p n, i", "c", "disable 1", "c"]
        path, helper, entries, result = self.bp_session(commands)
        where = self.at(path, src, "loop")
        again = self.at(path, src, "call-f-again")
        self.assertEqual(stop_of(entries[2][1]), (path, loop, "f"), result.describe())
        self.assertEqual(entries[3][1], ["Disabled breakpoint 1 at " + where])
        self.assertEqual(entries[5][1], [BREAK_TABLE_HEADER,
                                         self.break_row(1, "keep", "no", 1, 0, where),
                                         self.break_row(2, "keep", "yes", 0, 0, again)])
        # Disabled: the rest of the first loop runs through.
        self.assertEqual(stop_of(entries[6][1]), (path, line_of(src, "call-f-again"), "<module>"),
                         result.describe())
        self.assertEqual(entries[7][1], ["Enabled breakpoint 1 at " + where])
        self.assertEqual(entries[8][1][0], "Breakpoint 1 at " + where, result.describe())
        self.assertEqual(stop_of(entries[8][1]), (path, loop, "f"))
        self.assertEqual(entries[9][1], ["(2, 0)"])
        self.assertEqual(stop_of(entries[10][1]), (path, loop, "f"))
        self.assertEqual(entries[11][1], ["Disabled breakpoint 1 at " + where])
        self.assertIn(BP_OUTPUT, entries[12][1])
        self.assertEqual(stop_of(entries[12][1]), None, result.describe())

    def test_condition_command_sets_and_removes_a_condition(self):
        src = BP_PROGRAM
        loop = line_of(src, "loop")
        commands = ["break %d" % loop, "condition 1 i == 3", "c", "p i", "condition 1",
                    "c", "p n, i", "condition 1 (", "condition 4 True"]
        path, helper, entries, result = self.bp_session(commands)
        self.assertEqual(entries[2][1], ["Breakpoint 1 stops only if i == 3"])
        self.assertEqual(stop_of(entries[3][1]), (path, loop, "f"), result.describe())
        self.assertEqual(entries[4][1], ["3"])
        self.assertEqual(entries[5][1], ["Breakpoint 1 is now unconditional."])
        self.assertEqual(stop_of(entries[6][1]), (path, loop, "f"), result.describe())
        self.assertEqual(entries[7][1], ["(2, 0)"])
        self.assertTrue(entries[8][1][0].startswith("*** Bad condition '(': SyntaxError"),
                        result.describe())
        self.assertEqual(entries[9][1], ["*** No breakpoint number 4"])

    def test_clear_by_number_by_location_and_all(self):
        src = BP_PROGRAM
        body = line_of(BP_HELPER, "twice-body")
        commands = ["break %d" % line_of(src, "loop"), "break %d" % line_of(src, "f-return"),
                    "break bp_helper.py:%d" % body, "clear 1", "clear bp_helper.py:%d" % body,
                    "clear bp_helper.py:%d" % body, "clear 1", "info break", "c", "clear",
                    "info break", "clear", "c"]
        path, helper, entries, result = self.bp_session(commands)
        self.assertEqual(entries[4][1], ["Deleted breakpoint 1 at " + self.at(path, src, "loop")])
        self.assertEqual(entries[5][1], ["Deleted breakpoint 3 at %s:%d" % (helper, body)])
        self.assertEqual(entries[6][1], ["*** No breakpoint at %s:%d" % (helper, body)])
        self.assertEqual(entries[7][1], ["*** No breakpoint number 1"])
        self.assertEqual(entries[8][1], [
            BREAK_TABLE_HEADER, self.break_row(2, "keep", "yes", 0, 0,
                                               self.at(path, src, "f-return"))])
        self.assertEqual(stop_of(entries[9][1]), (path, line_of(src, "f-return"), "f"),
                         result.describe())
        self.assertEqual(entries[10][1], ["Deleted all breakpoints (1)."])
        self.assertEqual(entries[11][1], ["No breakpoints."])
        self.assertEqual(entries[12][1], ["There are no breakpoints."])
        self.assertIn(BP_OUTPUT, entries[13][1])
        self.assertEqual(stop_of(entries[13][1]), None, result.describe())

    def test_break_alone_lists_and_two_breakpoints_of_a_line_change_together(self):
        src = BP_PROGRAM
        loop = line_of(src, "loop")
        commands = ["break", "break %d" % loop, "tbreak %d, i == 1" % loop, "break",
                    "disable 2", "break %d" % line_of(src, "print"), "c", "c"]
        path, helper, entries, result = self.bp_session(commands)
        where = self.at(path, src, "loop")
        self.assertEqual(entries[1][1], ["No breakpoints."])
        self.assertEqual(entries[3][1], [
            "Temporary breakpoint 2 at " + where,
            "Note: breakpoint 1 is at the same line: clear, disable, enable, ignore and"
            " condition act on all breakpoints of a line."], result.describe())
        self.assertEqual(entries[4][1], [BREAK_TABLE_HEADER,
                                         self.break_row(1, "keep", "yes", 0, 0, where),
                                         self.break_row(2, "del", "yes", 0, 0, where),
                                         "        stop only if i == 1"])
        self.assertEqual(entries[5][1], ["Disabled breakpoint 1 at " + where,
                                         "Disabled breakpoint 2 at " + where])
        self.assertEqual(stop_of(entries[7][1]), (path, line_of(src, "print"), "<module>"),
                         result.describe())

    def test_break_option_sets_breakpoints_before_the_start(self):
        src = BP_PROGRAM
        options = ["-b", "prog.py:%d" % line_of(src, "f-return"),
                   "-b", "bp_helper.py:%d" % line_of(BP_HELPER, "twice-body"),
                   "--break", "%d, n == 2" % line_of(src, "f-start")]
        path, helper, entries, result = self.bp_session(["c", "c", "c", "c", "c"],
                                                        options=options)
        self.assertEqual(entries[0][1], [
            "Breakpoint 1 at " + self.at(path, src, "f-return"),
            "Breakpoint 2 at " + self.at(helper, BP_HELPER, "twice-body"),
            "Breakpoint 3 at " + self.at(path, src, "f-start"),
            "> %s(1)<module>()" % path, "-> import bp_helper",
        ], result.describe())
        self.assertEqual(self.stops(entries)[1:5], [
            (path, line_of(src, "f-return"), "f"),
            (helper, line_of(BP_HELPER, "twice-body"), "twice"),
            (path, line_of(src, "f-start"), "f"),
            (path, line_of(src, "f-return"), "f"),
        ], result.describe())
        self.assertEqual(entries[3][1][0], "Breakpoint 3 at " + self.at(path, src, "f-start"))
        self.assertIn(BP_OUTPUT, entries[5][1])

    def test_break_option_with_a_bad_line_is_a_usage_error(self):
        path = self.write("prog.py", BP_PROGRAM)
        result = self.run_hookdb(path, ["c"], options=["-b", "prog.py:999"])
        self.assertChildExited(result, 2)
        self.assertIn("Line 999 is past the end of %s (%d lines)"
                      % (path, len(BP_PROGRAM.splitlines())), result.err,
                      result.describe())
        self.assertNotIn(PROMPT, result.out)

    def test_break_errors_and_files_not_there_yet(self):
        source_lines = LATE_PROGRAM.splitlines()
        comment = [n for n, text in enumerate(source_lines, 1) if text.startswith("#")][0]
        blank = [n for n, text in enumerate(source_lines, 1) if not text.strip()][0]
        commands = ["b 999", "b 0", "b nope", "b prog.py:3, i ==", "b :4", "b late_mod.py:2",
                    "b 1, x", "clear 9", "disable x", "ignore 1", "ignore 1 -1", "info",
                    "b %d" % comment, "b prog.py:%d" % blank, "c", "p v", "c"]
        path, entries, result = self.session(LATE_PROGRAM, commands)
        late = os.path.join(self.root, "late_mod.py")
        out = [output for _, output in entries]
        # Each bad command is refused with one line and sets nothing (the
        # next breakpoint numbers show it).
        for n in (1, 2, 3, 4, 5, 8, 9, 10, 11, 12):
            self.assertEqual(len(out[n]), 1, out[n])
            self.assertTrue(out[n][0].startswith("*** "), out[n])
        self.assertEqual(out[6], [
            "Warning: no file %s (yet): the breakpoint is set all the same." % late,
            "Breakpoint 1 at %s:2" % late])
        self.assertEqual(out[7], ["Breakpoint 2 at %s:1" % path])
        # Lines without code in an existing file are accepted.
        self.assertEqual(out[13], ["Breakpoint 3 at %s:%d" % (path, comment)])
        self.assertEqual(out[14], ["Breakpoint 4 at %s:%d" % (path, blank)])
        # The file written by the program is the one the breakpoint waited for.
        self.assertEqual(out[15][0], "Breakpoint 1 at %s:2" % late, result.describe())
        self.assertEqual(stop_of(out[15]), (late, 2, "late"))
        self.assertEqual(out[16], ["1"])
        self.assertIn("late 2", out[17])

    # ---- exception stops ---------------------------------------------------------------

    def tb_entry(self, path, source, marker, function):
        """The two lines of a traceback entry at the line carrying `marker`."""
        number = line_of(source, marker)
        return ['  File "%s", line %d, in %s' % (path, number, function),
                "    " + source.splitlines()[number - 1].strip()]

    def raised_in_lookup(self, path, value):
        """The lines of a stop where lookup() raised KeyError(value), caught."""
        src = EXC_PROGRAM
        return (["--Exception-- KeyError: %r" % value, "Traceback (most recent call last):"] +
                self.tb_entry(path, src, "lookup", "lookup") +
                ["> %s(%d)lookup()" % (path, line_of(src, "lookup")),
                 "-> found = table[key]  # lookup"])

    def test_an_uncaught_exception_stops_where_it_was_raised(self):
        src = EXC_PROGRAM
        commands = ["c", "w", "p key", "up", "p table", "l %d" % line_of(src, "lookup"), "c"]
        path, entries, result = self.session(src, commands, expected_status=1, args=["raise"])
        self.assertEqual(entries[1][1], [
            "caught",
            "--Exception-- KeyError: 'b'",
            "Traceback (most recent call last):"] +
            self.tb_entry(path, src, "main-call", "<module>") +
            self.tb_entry(path, src, "uncaught-call", "main") +
            self.tb_entry(path, src, "lookup", "lookup") + [
            UNCAUGHT,
            "> %s(%d)lookup()" % (path, line_of(src, "lookup")),
            "-> found = table[key]  # lookup",
        ], result.describe())
        # The traceback's frames, at the lines the exception passed.
        self.assertEqual(frames_of(entries[2][1]), [
            (False, path, line_of(src, "main-call"), "<module>"),
            (False, path, line_of(src, "uncaught-call"), "main"),
            (True, path, line_of(src, "lookup"), "lookup"),
        ], result.describe())
        self.assertEqual(entries[3][1], ["'b'"])
        self.assertEqual(stop_of(entries[4][1]), (path, line_of(src, "uncaught-call"), "main"))
        self.assertEqual(entries[5][1], ["{'a': 1}"])
        self.assertIn("   %d    %s" % (line_of(src, "lookup"), src.splitlines()[3]),
                      entries[6][1], result.describe())
        # Going on: the program ends with the exception.
        self.assertEqual(entries[7][1], ["The program exited with status 1."], result.describe())
        self.assertIn("KeyError: 'b'", result.err)
        self.assertIn('File "%s", line %d, in lookup' % (path, line_of(src, "lookup")),
                      result.err)
        self.assertNotIn("hookdb.py", result.err)
        self.assertNotIn("hookdb.py", result.out)

    def test_catch_all_and_catch_exc_stop_at_a_caught_exception(self):
        src = EXC_PROGRAM
        for command, said in (("catch all", MODE_ALL),
                              ("catch KeyError", "Always stop at KeyError, where it is raised,"
                               " caught or not.")):
            path, entries, result = self.session(src, [command, "c", "p key", "w", "c"])
            self.assertEqual(entries[1][1], [said])
            self.assertEqual(entries[2][1], self.raised_in_lookup(path, "zz"), result.describe())
            self.assertEqual(entries[3][1], ["'zz'"])
            # A stop in a running program: the live stack.
            self.assertEqual(frames_of(entries[4][1]), [
                (False, path, line_of(src, "main-call"), "<module>"),
                (False, path, line_of(src, "caught-call"), "main"),
                (True, path, line_of(src, "lookup"), "lookup"),
            ], result.describe())
            # Once: not again in the callers it passes through.
            self.assertEqual(entries[5][1], ["caught", "done", "The program exited with status 0."],
                             result.describe())

    def test_catch_all_passes_control_flow_exceptions_unless_asked_by_type(self):
        path, entries, result = self.session(CONTROL_FLOW_PROGRAM, ["catch all", "c"])
        self.assertEqual(entries[2][1], ["exhausted", "end", "The program exited with status 0."],
                         result.describe())
        path, entries, result = self.session(CONTROL_FLOW_PROGRAM,
                                             ["catch all", "catch StopIteration", "c", "c"])
        self.assertEqual(entries[3][1], [
            "--Exception-- StopIteration", "Traceback (most recent call last):"] +
            self.tb_entry(path, CONTROL_FLOW_PROGRAM, "second", "main") + [
            "> %s(%d)main()" % (path, line_of(CONTROL_FLOW_PROGRAM, "second")),
            "-> next(it)  # second"], result.describe())
        self.assertEqual(entries[4][1], ["exhausted", "end", "The program exited with status 0."],
                         result.describe())

    def test_catch_never_and_ignore_exc_do_not_stop_at_an_uncaught_exception(self):
        for commands, said in (
                (["catch never"], [[MODE_NEVER]]),
                (["ignore KeyError", "catch"],
                 [["Never stop at KeyError, caught or not (stepping still shows it)."],
                  [MODE_UNCAUGHT, "Always stop at: (none)", "Never stop at: KeyError"]])):
            path, entries, result = self.session(EXC_PROGRAM, commands + ["c"],
                                                 expected_status=1, args=["raise"])
            self.assertEqual([lines for _, lines in entries[1:]], said + [
                ["caught", "The program exited with status 1."]], result.describe())
            self.assertIn("KeyError: 'b'", result.err)

    def test_next_shows_an_exception_reaching_the_stepped_frame(self):
        src = EXC_PROGRAM
        commands = TO_MAIN_CALL + ["s", "n", "n", "n", "n", "c", "c"]
        path, entries, result = self.session(src, commands, expected_status=1, args=["raise"])
        first = len(TO_MAIN_CALL) + 1
        caught_call = line_of(src, "caught-call")
        self.assertEqual(stop_of(entries[first + 2][1]), (path, caught_call, "main"),
                         result.describe())
        # Raised in lookup(), caught in main(): seen where it reaches main().
        self.assertEqual(entries[first + 3][1], [
            "--Exception-- KeyError: 'zz'", "Traceback (most recent call last):"] +
            self.tb_entry(path, src, "caught-call", "main") +
            self.tb_entry(path, src, "lookup", "lookup") + [
            "> %s(%d)main()" % (path, caught_call),
            "-> lookup(table, \"zz\")  # caught-call",
        ], result.describe())
        self.assertEqual(stop_of(entries[first + 4][1]), (path, caught_call + 1, "main"))
        self.assertEqual(stop_of(entries[first + 5][1]), (path, line_of(src, "lookup"), "lookup"),
                         result.describe())
        self.assertIn(UNCAUGHT, entries[first + 5][1])
        self.assertEqual(entries[first + 6][1], ["The program exited with status 1."])

    def test_the_programs_own_exception_class_and_its_base(self):
        src = OWN_EXC_PROGRAM
        commands = ["catch AppError", "n", "catch AppError", "c", "p n", "ignore ValueError",
                    "catch", "c"]
        path, entries, result = self.session(src, commands, expected_status=1)
        self.assertEqual(entries[1][1], ["*** Cannot find AppError: NameError: name 'AppError'"
                                         " is not defined"], result.describe())
        self.assertEqual(entries[3][1], ["Always stop at AppError, where it is raised, caught"
                                         " or not."])
        self.assertEqual(entries[4][1][0], "--Exception-- AppError: too big: 2", result.describe())
        self.assertEqual(stop_of(entries[4][1]), (path, line_of(src, "raise"), "check"))
        self.assertEqual(entries[5][1], ["2"])
        # The base class ignored: for a subclass of both, ignore wins: AppError
        # stops no more, uncaught or not.
        self.assertEqual(entries[7][1], [MODE_UNCAUGHT, "Always stop at: AppError",
                                         "Never stop at: ValueError"])
        self.assertEqual(entries[8][1], ["The program exited with status 1."], result.describe())
        self.assertIn("AppError: too big: 5", result.err)

    def test_catch_errors(self):
        commands = ["catch len", "catch KeyError nope", "catch 1/0", "ignore", "catch",
                    "help catch"]
        path, entries, result = self.session(EXC_PROGRAM, commands)
        out = [output for _, output in entries]
        for n in (1, 2, 3, 4):
            self.assertEqual(len(out[n]), 1, out[n])
            self.assertTrue(out[n][0].startswith("*** "), out[n])
        # Nothing was set.
        self.assertEqual(out[5], [MODE_UNCAUGHT, "Always stop at: (none)",
                                  "Never stop at: (none)"], result.describe())
        self.assertTrue(out[6][0].startswith("catch: catch all|uncaught|never"), out[6])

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

    def test_next_and_return_after_a_breakpoint_call(self):
        # next steps over the call that follows on the line; return runs to
        # the return.
        src = self.BREAKPOINT_THEN_CALL
        for command, marker in (("n", "after"), ("r", "main-return")):
            path, entries, result = self.session(src, ["c", command, "c"])
            self.assertEqual(self.stops(entries)[1:3], [(path, line_of(src, "bp"), "main"),
                                                        (path, line_of(src, marker), "main")],
                             result.describe())


if __name__ == "__main__":
    unittest.main()
