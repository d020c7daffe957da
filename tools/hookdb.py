#!/usr/bin/env python
"""hookdb: a console debugger built on the hooktracer_x64 tracer core.

    python tools/hookdb.py [--module-dir DIR] [-b [FILE:]LINE[, COND]]...
                           script.py [args...]

Runs script.py as __main__ (sys.argv is [script.py, args...], the script's
folder first on sys.path) and stops at its first line.  Commands are read
from standard input, a terminal or a pipe; type "help" at the prompt for the
list.  A call to breakpoint() in the program stops there, and so does a
breakpoint set with "break" (or with -b, before the program starts: a LINE
alone is a line of script.py, a relative FILE is taken from the current
folder; -b may be given more than once).

An exception that ends the program (from its main thread) stops it before it
ends, at the line that raised it ("catch all" stops where any exception is
raised, "catch never" only at the "catch EXC" types; "catch EXC" always stops
where EXC is raised, "ignore EXC" never does).

The tracer module is loaded from --module-dir, else from the folder named by
the HOOKTRACER_MODULE_DIR environment variable, else from build/ beside this
tools/ folder.

Exit status: the program's own (the code of its SystemExit; 1 after an
uncaught exception, whose traceback goes to stderr once the program goes on
from the stop at it).  "quit" ends the program at once with status 1.  When
standard input ends, hookdb detaches: tracing stops and the program runs on
to its end.  Usage errors exit with status 2.
"""
from __future__ import print_function

import atexit
import linecache
import os
import sys
import threading
import traceback
import types

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

try:
    from threading import get_ident
except ImportError:  # Python 2
    from thread import get_ident

from hookdap.common import (CONTROL_FLOW_EXCEPTIONS, GENERATOR_FLAGS,  # noqa: E402
                            THIS_FILE as COMMON_FILE,
                            at_yield, exception_text,
                            exit_status, join_other_threads, machinery_frame,
                            safe_repr)

try:
    read_line = raw_input
except NameError:  # Python 3
    read_line = input

MODULE_NAME = "hooktracer_x64"
ENV_VAR = "HOOKTRACER_MODULE_DIR"
PROMPT = "(hookdb) "
EXIT_USAGE = 2
EXIT_QUIT = 1
# A return value longer than this is cut in the --Return-- line; "print"
# shows it whole.
RETURN_VALUE_WIDTH = 200

# The name the interpreter gave this file's code objects: stops in frames of
# this file are never shown.
THIS_FILE = sys._getframe().f_code.co_filename

# What _stopped answers for a quiet exception: the thread goes on as it was
# told last, without a new command.
_QUIET = object()

# The "catch" modes: which exceptions stop besides the types named with
# "catch EXC", and the tracer's exception mode for each.  The tracer stops at
# an uncaught exception in modes 0 and 2 alike; hookdb passes over it in
# "never".
EXCEPTION_MODES = {"all": 1, "uncaught": 2, "never": 0}
EXCEPTION_MODE_TEXT = {
    "all": "all (where any exception is raised, caught or not)",
    "uncaught": "uncaught (where an exception that ends the program was raised)",
    "never": "never (only at the types of \"catch EXC\")",
}
UNCAUGHT_NOTE = "Uncaught: the program ends with this exception when it goes on."

HELP = [
    ("step", "s", "run to the next line, entering called functions"),
    ("next", "n", "run to the next line of this function (or to its return); a yield"
                  " waits for the generator to resume"),
    ("return", "r", "run until the current function returns; a generator: to its"
                    " consumer"),
    ("continue", "c", "run until a breakpoint or a breakpoint() call"),
    ("where", "w", "print the stack, innermost last; > marks the selected frame"),
    ("up", "u", "select the caller's frame (up N: N frames)"),
    ("down", "d", "select the callee's frame (down N: N frames)"),
    ("print", "p", "print EXPR: evaluate EXPR in the selected frame, print its repr"),
    ("list", "l", "list 11 lines around the selected frame's line; list N: around"
                  " line N"),
    ("threads", "", "list the threads the tracer knows; * marks the current one"),
    ("break", "b", "break [FILE:]LINE [, COND]: stop there (when COND is true); alone: list"),
    ("tbreak", "", "tbreak [FILE:]LINE [, COND]: a breakpoint deleted at its first stop"),
    ("clear", "", "clear N [N...] | FILE:LINE: delete breakpoints; clear alone: all of them"),
    ("disable", "", "disable N [N...]: keep breakpoints but do not stop at them"),
    ("enable", "", "enable N [N...]: stop at disabled breakpoints again"),
    ("condition", "", "condition N [COND]: stop at N only when COND is true; no COND: always"),
    ("ignore", "", "ignore N COUNT: do not stop at breakpoint N for its next COUNT hits;"
                   " ignore EXC [EXC...]: never stop at exceptions of type EXC"),
    ("catch", "", "catch all|uncaught|never: which exceptions stop; catch EXC [EXC...]:"
                  " always stop where EXC is raised; alone: show the settings"),
    ("info", "", "info break: list the breakpoints, their hit and ignore counts"),
    ("quit", "q", "end the program at once; hookdb exits with status 1"),
    ("help", "h", "help [COMMAND]: list the commands or describe one"),
]


def default_module_dir():
    here = os.path.dirname(os.path.abspath(THIS_FILE))
    return os.path.join(os.path.dirname(here), "build")


def load_tracer(directory):
    """Import the tracer from `directory` without leaving it on sys.path."""
    sys.path.insert(0, directory)
    try:
        return __import__(MODULE_NAME)
    finally:
        try:
            sys.path.remove(directory)
        except ValueError:
            pass


def format_location(frame, lineno=None):
    code = frame.f_code
    if lineno is None:
        lineno = frame.f_lineno
    return "%s(%d)%s()" % (code.co_filename, lineno, code.co_name)


def source_line(frame, lineno=None):
    if lineno is None:
        lineno = frame.f_lineno
    return linecache.getline(frame.f_code.co_filename, lineno, frame.f_globals)


def thread_name_for_ident(ident):
    thread = getattr(threading, "_active", {}).get(ident)
    return thread.name if thread is not None else None


def normalized_exception(exc_type, exc_value):
    """The exception instance for (type, value).  Python 2 hands exception
    events the raw value of an exception set by C code (a message, an
    argument tuple): build the instance the program's handler would get."""
    if not isinstance(exc_type, type) or isinstance(exc_value, exc_type):
        return exc_value
    try:
        if exc_value is None:
            return exc_type()
        if isinstance(exc_value, tuple):
            return exc_type(*exc_value)
        return exc_type(exc_value)
    except Exception:
        return exc_value


def exception_matches(exc_type, types_):
    try:
        return bool(types_) and issubclass(exc_type, types_)
    except TypeError:
        return False


def type_name(cls):
    module = getattr(cls, "__module__", None)
    if module in (None, "builtins", "exceptions", "__builtin__", "__main__"):
        return cls.__name__
    return "%s.%s" % (module, cls.__name__)


class Stop(object):
    """What the user looks at while one thread is stopped."""

    def __init__(self, frame, stack, linenos=None, uncaught=False):
        self.frame = frame
        self.stack = stack              # visible frames, outermost first
        # The line of each frame; None: the frame's current line.  A stop
        # at an uncaught exception shows the traceback's frames at the lines
        # the exception passed.
        self.linenos = linenos or [None] * len(stack)
        self.uncaught = uncaught
        self.selected = len(stack) - 1
        self.list_next = None           # (frame, first line of the next listing)

    def selected_frame(self):
        return self.stack[self.selected]

    def lineno(self, index=None):
        if index is None:
            index = self.selected
        lineno = self.linenos[index]
        return self.stack[index].f_lineno if lineno is None else lineno

    def location(self):
        """(frame, line) where the thread stopped: the innermost frame."""
        return self.frame, self.lineno(len(self.stack) - 1)


class BreakError(Exception):
    """A breakpoint command that cannot be carried out; the text says why."""


class Breakpoint(object):
    """hookdb's view of one breakpoint of the tracer's table.

    Its number is the tracer's id.  The tracer keys its table by file and
    line, so every breakpoint at the same file and line is changed together;
    hookdb keeps its view of them in step with the tracer's."""

    def __init__(self, number, filename, lineno, temporary, cond):
        self.number = number
        self.filename = filename
        self.lineno = lineno
        self.temporary = temporary
        self.enabled = True
        self.cond = cond
        self.ignore = 0
        self.hits = 0

    def key(self):
        return (self.filename, self.lineno)

    def where(self):
        return "%s:%d" % (self.filename, self.lineno)


def same_file(a, b):
    if a == b:
        return True
    if a.startswith("<") or b.startswith("<"):
        return False
    return os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b))


def check_condition(cond):
    """Refuse a condition that does not compile: the tracer would count its
    SyntaxError as true and stop at every hit."""
    try:
        compile(cond, "<condition>", "eval", 0, True)
    except SyntaxError:
        exc_type, exc_value = sys.exc_info()[:2]
        raise BreakError("Bad condition %r: %s" % (cond, exception_text(exc_type, exc_value)))


def count_lines(filename):
    """The number of lines of an existing file, or None if it cannot be read."""
    try:
        with open(filename, "rb") as f:
            data = f.read()
    except (IOError, OSError):
        return None
    count = data.count(b"\n")
    if data and not data.endswith(b"\n"):
        count += 1
    return count


class Session(object):
    """One debugging session: the tracer's callbacks and the command loop."""

    def __init__(self, tracer, out, inp):
        self.h = tracer
        self.out = out
        self.inp = inp
        self.interactive = bool(getattr(inp, "isatty", None) and inp.isatty())
        if self.interactive:
            try:
                import readline  # line editing and history at the prompt
            except ImportError:
                pass
        self.active = False
        self.main_ident = get_ident()
        # The last run command of each thread (by ident): a stop in the
        # debugger's own frames goes on with the same command.
        self.run_kind = {}
        self.last_command = ""
        self.stop = None
        self.stopped_ident = None       # the thread of the stop being shown
        self.last_stop_ident = self.main_ident
        self.breaks = {}                # number -> Breakpoint
        # The frame each thread was stopped in when it was last told to
        # step (by ident).
        self.step_frame = {}
        # The frame of each thread's last exception event, until its next
        # line stop (by ident): a return event of that frame is the
        # exception leaving it, though f_lasti may still be at a yield.
        self.exception_frame = {}
        # The exception policy: a key of EXCEPTION_MODES, and the classes
        # that always / never stop.
        self.exception_mode = "uncaught"
        self.always_stop = ()
        self.never_stop = ()
        self.program_running = False    # the program's code is on the main thread's stack
        self.finished = False

    # ---- output ---------------------------------------------------------

    def say(self, text=""):
        self.out.write(text + "\n")

    def flush(self):
        try:
            self.out.flush()
        except Exception:
            pass

    # ---- setting up ----------------------------------------------------

    def install(self):
        h = self.h
        h.init(0.0, EXCEPTION_MODES[self.exception_mode], self._thread_hooks, self._checksum,
               self._ignore, self._on_line, self._on_return, self._on_exception, self._ignore,
               None, builtins.__import__, None, {THIS_FILE: 1, COMMON_FILE: 1})
        # breakpoint() calls the hook with the caller's frame current, so
        # the stop shows the program's own line.
        sys.breakpointhook = h.breakpointhook
        if not hasattr(builtins, "breakpoint"):
            builtins.breakpoint = h.breakpointhook
        self._wrap_thread_exit()

    def _wrap_thread_exit(self):
        # Tell the tracer when a thread ends, so "threads" lists live ones
        # only.
        cls = threading.Thread
        name = "_bootstrap_inner" if "_bootstrap_inner" in cls.__dict__ \
            else "_Thread__bootstrap_inner"
        original = cls.__dict__.get(name)
        if original is None:
            return
        h = self.h

        def bootstrap_inner(thread):
            try:
                original(thread)
            finally:
                h.thread_exiting()

        setattr(cls, name, bootstrap_inner)

    def _thread_hooks(self, flag):
        threading.settrace(self.h.bootstrap_new_thread if flag else None)

    def _checksum(self, *args):
        return None

    def _ignore(self, *args):
        return None

    # ---- the breakpoint table -------------------------------------------------

    def parse_location(self, text, default_file):
        """(filename, lineno) of "[FILE:]LINE"; FILE defaults to default_file."""
        text = text.strip()
        if ":" in text:
            file_part, line_part = text.rsplit(":", 1)
            file_part = file_part.strip()
            if not file_part:
                raise BreakError("No file before the colon in %r" % text)
            filename = os.path.abspath(os.path.expanduser(file_part))
        else:
            line_part = text
            if default_file is None or default_file.startswith("<"):
                raise BreakError("The selected frame has no source file: give FILE:LINE")
            filename = default_file
        line_part = line_part.strip()
        try:
            lineno = int(line_part)
        except ValueError:
            raise BreakError("Not a line number: %r" % line_part)
        if lineno < 1:
            raise BreakError("Bad line number: %d (lines start at 1)" % lineno)
        return filename, lineno

    def add_break(self, text, temporary, default_file):
        """Set a breakpoint from "[FILE:]LINE [, COND]"; returns the lines to
        print.  Raises BreakError when it cannot be set."""
        location, _, cond = text.partition(",")
        cond = cond.strip() or None
        filename, lineno = self.parse_location(location, default_file)
        notes = []
        if os.path.isdir(filename):
            raise BreakError("%s is a folder, not a file" % filename)
        if os.path.exists(filename):
            total = count_lines(filename)
            if total is not None and lineno > total:
                raise BreakError("Line %d is past the end of %s (%d lines)"
                                 % (lineno, filename, total))
        else:
            notes.append("Warning: no file %s (yet): the breakpoint is set all the same."
                         % filename)
        if cond is not None:
            check_condition(cond)
        try:
            number = self.h.set_break(filename, "", lineno, 1, 1 if temporary else 0, cond, 0)
        except Exception:
            exc_type, exc_value = sys.exc_info()[:2]
            raise BreakError("Cannot set a breakpoint at %s:%d: %s"
                             % (filename, lineno, exception_text(exc_type, exc_value)))
        bp = Breakpoint(number, filename, lineno, bool(temporary), cond)
        others = self.at_key(bp.key())
        self.breaks[number] = bp
        self.refresh(bp.key())
        lines = ["%s %d at %s" % ("Temporary breakpoint" if temporary else "Breakpoint",
                                  number, bp.where())]
        if others:
            lines.append("Note: %s at the same line: clear, disable, enable, ignore and"
                         " condition act on all breakpoints of a line."
                         % self.numbers_text(others))
        return notes + lines

    def numbers_text(self, bps):
        numbers = [str(bp.number) for bp in bps]
        if len(numbers) == 1:
            return "breakpoint %s is" % numbers[0]
        return "breakpoints %s are" % ", ".join(numbers)

    def at_key(self, key):
        return sorted((bp for bp in self.breaks.values() if bp.key() == key),
                      key=lambda bp: bp.number)

    def refresh(self, key):
        """Bring hookdb's view of the breakpoints at a file and line in step
        with the tracer's table."""
        filename, lineno = key
        try:
            rows = self.h.get_breaks(filename, lineno)
        except Exception:
            return
        present = set()
        for number, enabled, temporary, cond, ignore, hits in rows:
            bp = self.breaks.get(number)
            if bp is None:
                continue
            present.add(number)
            bp.enabled = bool(enabled)
            bp.temporary = bool(temporary)
            bp.cond = cond
            bp.ignore = ignore
            bp.hits = hits
        for bp in self.at_key(key):
            if bp.number not in present:
                del self.breaks[bp.number]

    def sync(self):
        """Take the tracer's changes since the last call: returns (the
        breakpoints deleted, {number: (new hits, ignore counts used)})."""
        try:
            deleted_ids, changed = self.h.get_changed_bps_lists()
        except Exception:
            return [], {}
        deltas = {}
        for filename, lineno, number, enabled, temporary, cond, ignore, hits in changed:
            bp = self.breaks.get(number)
            if bp is None:
                continue
            deltas[number] = (hits - bp.hits, bp.ignore - ignore)
            bp.enabled = bool(enabled)
            bp.cond = cond
            bp.ignore = ignore
            bp.hits = hits
        deleted = []
        for number in deleted_ids:
            bp = self.breaks.pop(number, None)
            if bp is not None:
                deleted.append(bp)
        deleted.sort(key=lambda bp: bp.number)
        return deleted, deltas

    def breakpoint_notes(self, kind, frame, ident):
        """The lines that tell which breakpoints a stop is at, and which
        temporary ones it deleted."""
        deleted, deltas = self.sync()
        fired = []
        if kind == "line":
            lineno = frame.f_lineno
            filename = frame.f_code.co_filename
            certain = list(deleted)
            maybe = []
            for number, (new_hits, ignored) in deltas.items():
                bp = self.breaks.get(number)
                if (bp is None or new_hits <= ignored or bp.lineno != lineno or
                        not same_file(bp.filename, filename)):
                    continue
                # Hits of a breakpoint whose condition was false count too:
                # a hit of a conditional one did not necessarily stop.
                (maybe if bp.cond else certain).append(bp)
            if certain:
                fired = certain
            elif self.run_kind.get(ident, "continue") == "continue":
                # Running freely, the stop can only be theirs.
                fired = maybe
        lines = ["Breakpoint %d at %s" % (bp.number, bp.where())
                 for bp in sorted(fired, key=lambda bp: bp.number)]
        lines.extend("Deleted breakpoint %d at %s" % (bp.number, bp.where()) for bp in deleted)
        return lines

    # ---- running the program ---------------------------------------------

    def run(self, code, namespace):
        """Run the program's code; returns its exit status.

        An exception that the program does not catch goes on out of here,
        through main() to hookdb's outermost frame, the tracer's bottom
        frame of this thread: reaching it outside any try block is what makes
        the tracer report the exception as uncaught.  So no caller up there
        may catch it; the interpreter ends with it and hands it to
        self.excepthook."""
        h = self.h
        self.active = True
        self.run_kind[self.main_ident] = "step"
        sys.excepthook = self.excepthook
        atexit.register(self.at_exit)
        self.program_running = True
        h.start_trace()
        h.step_into()
        status = execute(code, namespace)
        self.program_running = False
        self.finish()
        return status

    def finish(self):
        """Tracing ends: the program's own code is done in this thread."""
        if self.finished:
            return
        self.finished = True
        h = self.h
        # From here on only hookdb's code runs in this thread: no stepping.
        h.continue_run()
        self.join_threads()
        self.active = False
        h.stop_trace()

    def excepthook(self, exc_type, exc_value, tb):
        """The end of a program that an exception ended."""
        if not self.program_running:
            sys.__excepthook__(exc_type, exc_value, tb)
            return
        self.program_running = False
        self.finish()
        print_failure((exc_type, exc_value, tb), self)
        self.say("The program exited with status 1.")
        self.flush()

    def at_exit(self):
        # The program replaced sys.excepthook: its hook told of the
        # exception, this tells the end.
        if self.program_running:
            self.program_running = False
            self.finish()
            self.say("The program exited with status 1.")
            self.flush()

    def join_threads(self):
        # The program's threads may still stop at breakpoint() calls, so
        # wait for them while tracing is on, as the interpreter would at exit.
        join_other_threads()

    # ---- tracer callbacks -------------------------------------------------

    def _on_line(self, frame):
        self._stopped("line", frame, None)

    def _on_return(self, frame, value=None):
        self._stopped("return", frame, value)

    def _on_exception(self, frame, exc_info=None):
        self._stopped("exception", frame, exc_info)

    def _stopped(self, kind, frame, arg):
        # An exception escaping a callback would stop tracing in the thread:
        # report it and let the program go on instead.
        try:
            if not self.active:
                self.h.continue_run()
                return
            ident = get_ident()
            if kind == "exception":
                self.exception_frame[ident] = frame
            elif kind == "line":
                self.exception_frame.pop(ident, None)
            if kind == "return" and self.yield_of_next(frame, ident):
                # "next" at the generator's last line before a yield: the
                # generator is waited for, as a pause rather than a return.
                self.h.step_to_frame(frame)
                return
            if kind == "exception" and isinstance(arg, tuple) and len(arg) >= 3:
                stop = self.exception_stop(frame, arg, ident)
            elif self.hidden(frame):
                stop = None
            else:
                stop = Stop(frame, self.visible_stack(frame))
            if stop is _QUIET:
                return
            if stop is None:
                self.resume(self.run_kind.get(ident, "continue"), ident)
                return
            self.interact(kind, stop, arg, ident)
        except Exception:
            self.say("*** hookdb internal error:")
            for line in traceback.format_exc().splitlines():
                self.say(line)
            self.flush()
            self.h.continue_run()

    def yield_of_next(self, frame, ident):
        """Whether a return event of `frame` is a yield reached by "next"
        in that frame."""
        return (self.run_kind.get(ident) == "next" and self.step_frame.get(ident) is frame and
                self.exception_frame.get(ident) is not frame and at_yield(frame))

    def exception_stop(self, frame, arg, ident):
        """The Stop to show for an exception event, None to go on, or _QUIET
        to go on as told last.

        The tracer reports an exception at every frame it passes through
        in mode 1 and for the always-stop types, and in the stepped frame
        when stepping; hookdb shows it once, where it was raised, and again
        when stepping meets it.  An exception the program does not catch
        reaches hookdb's outermost frame: that stop shows the traceback's
        frames."""
        exc_type, tb = arg[0], arg[2]
        if self.hidden(frame):
            if not self.uncaught_stop_wanted(frame, exc_type):
                return None
            frames, linenos = [], []
            while tb is not None:
                if not self.hidden(tb.tb_frame):
                    frames.append(tb.tb_frame)
                    linenos.append(tb.tb_lineno)
                tb = tb.tb_next
            if not frames:
                return None     # raised by hookdb itself, not by the program
            return Stop(frames[-1], frames, linenos, uncaught=True)
        if (exception_matches(exc_type, CONTROL_FLOW_EXCEPTIONS) and
                not exception_matches(exc_type, self.always_stop)):
            return _QUIET
        if self.stepping_stop(frame, ident) or self.policy_stop(exc_type, tb):
            return Stop(frame, self.visible_stack(frame))
        return None

    def uncaught_stop_wanted(self, frame, exc_type):
        return (self.exception_mode != "never" and
                frame.f_code.co_filename == THIS_FILE and
                bool(self.h.is_botframe(frame)) and
                not exception_matches(exc_type, SystemExit) and
                not exception_matches(exc_type, self.never_stop))

    def policy_stop(self, exc_type, tb):
        """Whether "catch" asks for a stop at an exception first seen in
        the program here: no frame of the program is below in the traceback."""
        if exception_matches(exc_type, self.never_stop):
            return False
        if not (self.exception_mode == "all" or
                exception_matches(exc_type, self.always_stop)):
            return False
        inner = tb.tb_next if tb is not None else None
        while inner is not None:
            if not self.hidden(inner.tb_frame):
                return False
            inner = inner.tb_next
        return True

    def stepping_stop(self, frame, ident):
        """Whether the thread's step asks for a stop at an exception event in
        `frame`: "step" stops at the next event anywhere, "next" and
        "return" in the stepped frame and its callers only."""
        kind = self.run_kind.get(ident, "continue")
        if kind == "step":
            return True
        if kind not in ("next", "return"):
            return False
        stepped = self.step_frame.get(ident)
        caller = frame.f_back
        while caller is not None:
            if caller is stepped:
                return False
            caller = caller.f_back
        return True

    def hidden(self, frame):
        return frame.f_code.co_filename in (THIS_FILE, COMMON_FILE) or machinery_frame(frame)

    def visible_stack(self, frame):
        stack = []
        while frame is not None:
            if not self.hidden(frame):
                stack.append(frame)
            frame = frame.f_back
        stack.reverse()
        return stack

    def resume(self, kind, ident, frame=None, at_return=False):
        """Give the thread its run command; `frame` is the frame shown at
        the stop (None when the thread goes on past a stop not shown), and
        `at_return` tells a return stop."""
        self.run_kind[ident] = kind
        h = self.h
        if kind == "step":
            h.step_into()
        elif kind == "next":
            if at_return and frame is not None and at_yield(frame):
                # At a yield: on in the generator when it is resumed.
                h.step_to_frame(frame)
            else:
                h.step_over()
        elif kind == "return":
            if (frame is not None and frame.f_code.co_flags & GENERATOR_FLAGS and
                    frame.f_back is not None):
                # Out of a generator to its consumer, past the yield.
                h.step_out_to_frame(frame.f_back)
            else:
                h.step_out()
        else:
            h.continue_run()

    # ---- the command loop ---------------------------------------------------

    def interact(self, kind, stop, arg, ident):
        if self.stopped_ident == ident:
            # A breakpoint() reached from an expression being printed: the
            # thread is already stopped here.
            return
        frame = stop.frame
        self.stop = stop
        self.stopped_ident = ident
        try:
            if ident != self.last_stop_ident:
                name = thread_name_for_ident(ident) or "?"
                self.say("Thread %r (ident %d) stopped" % (name, ident))
            self.last_stop_ident = ident
            for text in self.breakpoint_notes(kind, frame, ident):
                self.say(text)
            if kind == "return":
                self.say("--Return-- %s() returned %s"
                         % (frame.f_code.co_name, safe_repr(arg, RETURN_VALUE_WIDTH)))
            elif kind == "exception" and arg:
                self.say("--Exception-- %s" % exception_text(
                    arg[0], normalized_exception(arg[0], arg[1])))
                if len(arg) > 2:
                    for text in self.traceback_lines(arg[2]):
                        self.say(text)
                if stop.uncaught:
                    self.say(UNCAUGHT_NOTE)
            self.print_frame(frame, ">", stop.lineno())
            while True:
                line = self.read_command()
                if line is None:
                    self.detach()
                    return
                line = line.strip()
                if line.startswith("#"):
                    continue
                if not line:
                    line = self.last_command
                    if not line:
                        continue
                self.last_command = line
                run = self.do(line)
                if run:
                    if stop.uncaught:
                        # Nothing of the program is left to step through.
                        run = "continue"
                    self.step_frame[ident] = frame
                    self.resume(run, ident, frame, kind == "return")
                    return
        finally:
            self.stop = None
            self.stopped_ident = None
            self.flush()

    def traceback_lines(self, tb):
        """The traceback's entries in the program's frames, formatted as the
        interpreter prints them."""
        entries = []
        while tb is not None:
            frame = tb.tb_frame
            if not self.hidden(frame):
                code = frame.f_code
                text = source_line(frame, tb.tb_lineno).strip()
                entries.append((code.co_filename, tb.tb_lineno, code.co_name, text))
            tb = tb.tb_next
        if not entries:
            return []
        lines = ["Traceback (most recent call last):"]
        for chunk in traceback.format_list(entries):
            lines.extend(chunk.rstrip("\n").split("\n"))
        return lines

    def read_command(self):
        self.flush()
        # Line editing works only on the interpreter's own console streams.
        if self.interactive and sys.stdin is self.inp and sys.stdout is self.out:
            while True:
                try:
                    return read_line(PROMPT)
                except EOFError:
                    self.say("")
                    return None
                except KeyboardInterrupt:
                    # Ctrl-C at the prompt drops the line typed so far.
                    self.say("")
        # On a pipe the prompt is what a front end waits for before writing.
        self.out.write(PROMPT)
        self.flush()
        line = self.inp.readline()
        if not line:
            self.say("")
            return None
        # Echo piped commands so a transcript reads like a terminal session.
        self.say(line.rstrip("\r\n"))
        return line

    def detach(self):
        self.say("End of input: detaching, the program runs on without the debugger.")
        self.flush()
        self.active = False
        self.h.continue_run()
        self.h.stop_trace()

    def do(self, line):
        """Run one command line; returns a run kind when the thread must go on."""
        parts = line.split(None, 1)
        name = parts[0]
        arg = parts[1].strip() if len(parts) > 1 else ""
        command = COMMANDS.get(name)
        if command is None:
            self.say("*** Unknown command %r: type \"help\" for the list." % name)
            return None
        try:
            return command(self, arg)
        except KeyboardInterrupt:
            # Ctrl-C in a long "print": back to the prompt, still stopped.
            self.say("*** Interrupted")
            return None

    # ---- commands -------------------------------------------------------------

    def cmd_step(self, arg):
        return "step"

    def cmd_next(self, arg):
        return "next"

    def cmd_return(self, arg):
        return "return"

    def cmd_continue(self, arg):
        return "continue"

    def cmd_quit(self, arg):
        self.active = False
        for stream in (sys.stdout, sys.stderr, self.out):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(EXIT_QUIT)

    def cmd_where(self, arg):
        stop = self.stop
        for index, frame in enumerate(stop.stack):
            self.print_frame(frame, ">" if index == stop.selected else " ", stop.lineno(index))

    def cmd_up(self, arg):
        self.move(arg, -1)

    def cmd_down(self, arg):
        self.move(arg, 1)

    def move(self, arg, direction):
        stop = self.stop
        try:
            count = int(arg) if arg else 1
        except ValueError:
            self.say("*** Not a number: %r" % arg)
            return
        target = stop.selected + direction * count
        if target < 0:
            if stop.selected == 0:
                self.say("*** Oldest frame")
                return
            target = 0
        elif target >= len(stop.stack):
            if stop.selected == len(stop.stack) - 1:
                self.say("*** Newest frame")
                return
            target = len(stop.stack) - 1
        stop.selected = target
        stop.list_next = None
        self.print_frame(stop.selected_frame(), ">", stop.lineno())

    def cmd_print(self, arg):
        if not arg:
            self.say("*** usage: print EXPR")
            return
        frame = self.stop.selected_frame()
        try:
            value = eval(arg, frame.f_globals, frame.f_locals)
        except Exception:
            exc_type, exc_value = sys.exc_info()[:2]
            self.say("*** " + exception_text(exc_type, exc_value))
            return
        self.say(safe_repr(value))

    def cmd_list(self, arg):
        stop = self.stop
        frame = stop.selected_frame()
        current = stop.lineno()
        if arg:
            try:
                center = int(arg)
            except ValueError:
                self.say("*** usage: list [LINE]")
                return
            first = max(1, center - 5)
        elif stop.list_next is not None and stop.list_next[0] is frame:
            first = stop.list_next[1]
        else:
            first = max(1, current - 5)
        filename = frame.f_code.co_filename
        shown = 0
        for lineno in range(first, first + 11):
            text = linecache.getline(filename, lineno, frame.f_globals)
            if not text:
                break
            marker = "->" if lineno == current else "  "
            self.say("%4d %s %s" % (lineno, marker, text.rstrip("\r\n")))
            shown += 1
        if not shown:
            self.say("*** [no source lines from line %d]" % first)
        stop.list_next = (frame, first + 11)

    def cmd_threads(self, arg):
        h = self.h
        current = h.get_current_tstate_id()
        for tid in sorted(h.get_threads()):
            ident = h.get_thread_ident_for_tstate_id(tid)
            name = thread_name_for_ident(ident) if ident is not None else None
            if name is None:
                name = h.get_thread_name(tid) or "?"
            where = ""
            if tid == current and self.stop is not None:
                where = "  at " + format_location(*self.stop.location())
            self.say("%s tstate 0x%x  %-14s ident %s%s"
                     % ("*" if tid == current else " ", tid, name, ident, where))

    # ---- breakpoint commands ---------------------------------------------------

    def current_file(self):
        filename = self.stop.selected_frame().f_code.co_filename
        if filename.startswith("<"):
            return filename
        return os.path.abspath(filename)

    def cmd_break(self, arg, temporary=False):
        if not arg:
            self.list_breaks()
            return
        try:
            lines = self.add_break(arg, temporary, self.current_file())
        except BreakError as exc:
            self.say("*** %s" % exc)
            return
        for text in lines:
            self.say(text)

    def cmd_tbreak(self, arg):
        self.cmd_break(arg, temporary=True)

    def breaks_by_number(self, arg, usage):
        """The breakpoints that the numbers of `arg` name, or None (after
        saying why) when one is not a number or names none."""
        words = arg.replace(",", " ").split()
        if not words:
            self.say("*** usage: " + usage)
            return None
        found = []
        for word in words:
            try:
                number = int(word)
            except ValueError:
                self.say("*** Not a breakpoint number: %r" % word)
                return None
            bp = self.breaks.get(number)
            if bp is None:
                self.say("*** No breakpoint number %d" % number)
                return None
            if bp not in found:
                found.append(bp)
        return found

    def keys_of(self, bps):
        keys = []
        for bp in bps:
            if bp.key() not in keys:
                keys.append(bp.key())
        return keys

    def cmd_clear(self, arg):
        if not arg:
            count = len(self.breaks)
            self.h.clear_all_breaks()
            self.sync()
            self.breaks.clear()
            if count:
                self.say("Deleted all breakpoints (%d)." % count)
            else:
                self.say("There are no breakpoints.")
            return
        if ":" in arg:
            try:
                key = self.parse_location(arg, None)
            except BreakError as exc:
                self.say("*** %s" % exc)
                return
            if not self.at_key(key):
                self.say("*** No breakpoint at %s:%d" % key)
                return
            keys = [key]
        else:
            bps = self.breaks_by_number(arg, "clear N [N...] | clear FILE:LINE | clear")
            if bps is None:
                return
            keys = self.keys_of(bps)
        for key in keys:
            gone = self.at_key(key)
            self.h.clear_breaks(key[0], key[1])
            self.refresh(key)
            for bp in gone:
                if bp.number not in self.breaks:
                    self.say("Deleted breakpoint %d at %s" % (bp.number, bp.where()))

    def cmd_disable(self, arg):
        self.set_enabled(arg, False)

    def cmd_enable(self, arg):
        self.set_enabled(arg, True)

    def set_enabled(self, arg, flag):
        name = "enable" if flag else "disable"
        bps = self.breaks_by_number(arg, "%s N [N...]" % name)
        if bps is None:
            return
        for key in self.keys_of(bps):
            self.h.enable_breaks(key[0], key[1], 1 if flag else 0)
            self.refresh(key)
            for bp in self.at_key(key):
                self.say("%s breakpoint %d at %s"
                         % ("Enabled" if flag else "Disabled", bp.number, bp.where()))

    def cmd_condition(self, arg):
        parts = arg.split(None, 1)
        bps = self.breaks_by_number(parts[0] if parts else "", "condition N [COND]")
        if bps is None:
            return
        cond = parts[1].strip() if len(parts) > 1 else None
        if cond is not None:
            try:
                check_condition(cond)
            except BreakError as exc:
                self.say("*** %s" % exc)
                return
        key = bps[0].key()
        self.h.set_breaks_cond(key[0], key[1], cond)
        self.refresh(key)
        for bp in self.at_key(key):
            if cond is None:
                self.say("Breakpoint %d is now unconditional." % bp.number)
            else:
                self.say("Breakpoint %d stops only if %s" % (bp.number, cond))

    def cmd_ignore(self, arg):
        usage = "*** usage: ignore N COUNT"
        parts = arg.split()
        if not parts:
            self.say("*** usage: ignore N COUNT | ignore EXC [EXC...]")
            return
        try:
            int(parts[0])
        except ValueError:
            self.ignore_exceptions(arg)
            return
        if len(parts) != 2:
            self.say(usage)
            return
        bps = self.breaks_by_number(parts[0], "ignore N COUNT")
        if bps is None:
            return
        try:
            count = int(parts[1])
        except ValueError:
            self.say("*** Not a count: %r" % parts[1])
            return
        if count < 0:
            self.say("*** The count cannot be negative: %d" % count)
            return
        key = bps[0].key()
        self.h.ignore_breaks(key[0], key[1], count)
        self.refresh(key)
        for bp in self.at_key(key):
            if count == 0:
                self.say("Breakpoint %d stops the next time it is reached." % bp.number)
            elif count == 1:
                self.say("Breakpoint %d: its next hit is ignored." % bp.number)
            else:
                self.say("Breakpoint %d: its next %d hits are ignored." % (bp.number, count))

    # ---- exception stops ----------------------------------------------------------

    def cmd_catch(self, arg):
        words = arg.replace(",", " ").split()
        if not words:
            self.say("Exception stops: " + EXCEPTION_MODE_TEXT[self.exception_mode])
            self.say("Always stop at: " + self.types_text(self.always_stop))
            self.say("Never stop at: " + self.types_text(self.never_stop))
            return
        if len(words) == 1 and words[0] in EXCEPTION_MODES:
            self.exception_mode = words[0]
            self.h.set_exception_mode(EXCEPTION_MODES[self.exception_mode])
            self.say("Exception stops: " + EXCEPTION_MODE_TEXT[self.exception_mode])
            return
        classes = self.resolve_exceptions(words)
        if classes is None:
            return
        self.never_stop = tuple(c for c in self.never_stop if c not in classes)
        self.always_stop += tuple(c for c in classes if c not in self.always_stop)
        self.apply_exception_types()
        for cls in classes:
            self.say("Always stop at %s, where it is raised, caught or not." % type_name(cls))

    def ignore_exceptions(self, arg):
        classes = self.resolve_exceptions(arg.replace(",", " ").split())
        if classes is None:
            return
        self.always_stop = tuple(c for c in self.always_stop if c not in classes)
        self.never_stop += tuple(c for c in classes if c not in self.never_stop)
        self.apply_exception_types()
        for cls in classes:
            self.say("Never stop at %s, caught or not (stepping still shows it)."
                     % type_name(cls))

    def apply_exception_types(self):
        self.h.set_always_stop_excepts(self.always_stop)
        self.h.set_never_stop_excepts(self.never_stop)

    def types_text(self, classes):
        return ", ".join(type_name(cls) for cls in classes) if classes else "(none)"

    def resolve_exceptions(self, names):
        """The exception classes that `names` evaluate to in the selected
        frame (or among the builtins), or None after saying which name is
        not one."""
        frame = self.stop.selected_frame()
        classes = []
        for name in names:
            try:
                value = eval(name, frame.f_globals, frame.f_locals)
            except Exception:
                exc_type, exc_value = sys.exc_info()[:2]
                try:
                    value = eval(name, {"__builtins__": builtins})
                except Exception:
                    self.say("*** Cannot find %s: %s"
                             % (name, exception_text(exc_type, exc_value)))
                    return None
            if not (isinstance(value, type) and issubclass(value, BaseException)):
                self.say("*** %s is not an exception class" % name)
                return None
            if value not in classes:
                classes.append(value)
        return classes

    def cmd_info(self, arg):
        if arg in ("b", "break", "breakpoints"):
            self.list_breaks()
        else:
            self.say("*** usage: info break")

    def list_breaks(self):
        deleted = self.sync()[0]
        for bp in deleted:
            self.say("Deleted breakpoint %d at %s" % (bp.number, bp.where()))
        if not self.breaks:
            self.say("No breakpoints.")
            return
        self.say("Num Type       Disp Enb  Hits Ignore Where")
        for number in sorted(self.breaks):
            bp = self.breaks[number]
            self.say("%-3d %-10s %-4s %-3s %5d %6d %s"
                     % (number, "breakpoint", "del" if bp.temporary else "keep",
                        "yes" if bp.enabled else "no", bp.hits, bp.ignore, bp.where()))
            if bp.cond:
                self.say("        stop only if %s" % bp.cond)

    def cmd_help(self, arg):
        if arg:
            for name, short, text in HELP:
                if arg in (name, short):
                    alias = " (%s)" % short if short else ""
                    self.say("%s%s: %s" % (name, alias, text))
                    return
            self.say("*** No command %r" % arg)
            return
        self.say("Commands (short form in parentheses):")
        for name, short, text in HELP:
            label = "%s (%s)" % (name, short) if short else name
            self.say("  %-14s %s" % (label, text))
        self.say("An empty line repeats the last command (after list: the next lines);"
                 " a line starting with # is a comment.")
        self.say("A breakpoint's FILE defaults to the selected frame's file; a relative FILE"
                 " is taken from the current folder.")
        self.say("The breakpoints of one FILE:LINE are cleared, enabled, disabled and given"
                 " conditions and ignore counts together.")
        self.say("An exception stop shows the exception and its traceback; at an uncaught one,"
                 " where, up, down and print work on the traceback's frames.")
        self.say("EXC is evaluated in the selected frame (or among the builtins); \"ignore"
                 " EXC\" wins over \"catch EXC\" for a subclass of both.")

    # ---- display ----------------------------------------------------------------

    def print_frame(self, frame, mark, lineno=None):
        self.say("%s %s" % (mark, format_location(frame, lineno)))
        text = source_line(frame, lineno)
        if text:
            self.say("-> " + text.strip())


# Command words, long and short, as the help lists them.
COMMANDS = {}
for _name, _short, _text in HELP:
    COMMANDS[_name] = getattr(Session, "cmd_" + _name)
    if _short:
        COMMANDS[_short] = COMMANDS[_name]


def execute(code, namespace):
    """Run the program; returns the status its SystemExit asks for, or 0.
    Any other exception goes on to the caller."""
    try:
        exec(code, namespace)
    except SystemExit:
        return exit_status(sys.exc_info()[1].code)
    return 0


def print_failure(failure, session):
    exc_type, exc_value, tb = failure
    # The traceback starts in hookdb's runner: leave those entries out.
    while tb is not None and session.hidden(tb.tb_frame):
        tb = tb.tb_next
    sys.stderr.write("Traceback (most recent call last):\n" if tb is not None else "")
    if tb is not None:
        sys.stderr.write("".join(traceback.format_tb(tb)))
    sys.stderr.write("".join(traceback.format_exception_only(exc_type, exc_value)))


def usage(stream):
    stream.write("usage: %s [--module-dir DIR] [-b [FILE:]LINE[, COND]]... script.py [args...]\n"
                 % os.path.basename(sys.argv[0]))


def parse_args(argv):
    module_dir = None
    breaks = []
    args = list(argv)
    while args and args[0].startswith("-"):
        arg = args.pop(0)
        if arg == "--module-dir" and args:
            module_dir = args.pop(0)
        elif arg.startswith("--module-dir="):
            module_dir = arg.split("=", 1)[1]
        elif arg in ("-b", "--break") and args:
            breaks.append(args.pop(0))
        elif arg.startswith("--break="):
            breaks.append(arg.split("=", 1)[1])
        elif arg in ("-h", "--help"):
            sys.stdout.write(__doc__)
            sys.exit(0)
        elif arg == "--":
            break
        else:
            sys.stderr.write("hookdb: unknown option %r\n" % arg)
            usage(sys.stderr)
            sys.exit(EXIT_USAGE)
    if not args:
        usage(sys.stderr)
        sys.exit(EXIT_USAGE)
    if not module_dir:
        module_dir = os.environ.get(ENV_VAR) or default_module_dir()
    return os.path.abspath(module_dir), breaks, args[0], args[1:]


def main(argv):
    module_dir, breaks, script, script_args = parse_args(argv)
    path = os.path.abspath(script)
    if not os.path.isfile(path):
        sys.stderr.write("hookdb: no such file: %s\n" % script)
        return EXIT_USAGE
    try:
        tracer = load_tracer(module_dir)
    except (ImportError, RuntimeError) as exc:
        sys.stderr.write("hookdb: cannot load %s from %s: %s\n"
                         "(build it with `bash scripts/main.sh`, or name its folder with"
                         " --module-dir or %s)\n" % (MODULE_NAME, module_dir, exc, ENV_VAR))
        return EXIT_USAGE

    with open(path, "rb") as f:
        source = f.read()
    try:
        # dont_inherit: hookdb's own __future__ imports must not reach the
        # program.
        code = compile(source, path, "exec", 0, True)
    except SyntaxError:
        exc_type, exc_value = sys.exc_info()[:2]
        sys.stderr.write("".join(traceback.format_exception_only(exc_type, exc_value)))
        return 1

    namespace = {"__name__": "__main__", "__file__": path, "__doc__": None,
                 "__package__": None, "__builtins__": builtins}
    program = types.ModuleType("__main__")
    program.__dict__.update(namespace)
    sys.modules["__main__"] = program
    sys.argv = [script] + list(script_args)
    sys.path[0] = os.path.dirname(path)

    session = Session(tracer, sys.stdout, sys.stdin)
    session.install()
    for where in breaks:
        try:
            lines = session.add_break(where, False, path)
        except BreakError as exc:
            sys.stderr.write("hookdb: -b %s: %s\n" % (where, exc))
            return EXIT_USAGE
        for text in lines:
            session.say(text)
    status = session.run(code, program.__dict__)
    session.say("The program exited with status %d." % status)
    session.flush()
    return status


if __name__ == "__main__":
    # On Python 2 a module's globals are cleared when the module object
    # dies: keep this one alive once the program owns __main__.
    _hookdb = sys.modules["__main__"]
    # No try block here: this is the tracer's bottom frame, where an
    # exception the program does not catch is seen as uncaught.
    sys.exit(main(sys.argv[1:]))
