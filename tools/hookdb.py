#!/usr/bin/env python
"""hookdb: a console debugger built on the hooktracer_x64 tracer core.

    python tools/hookdb.py [--module-dir DIR] script.py [args...]

Runs script.py as __main__ (sys.argv is [script.py, args...], the script's
folder first on sys.path) and stops at its first line.  Commands are read
from standard input, a terminal or a pipe; type "help" at the prompt for the
list.  A call to breakpoint() in the program stops there.

The tracer module is loaded from --module-dir, else from the folder named by
the HOOKTRACER_MODULE_DIR environment variable, else from build/ beside this
tools/ folder.

Exit status: the program's own (the code of its SystemExit; 1 after an
uncaught exception, whose traceback goes to stderr).  "quit" ends the program
at once with status 1.  When standard input ends, hookdb detaches: tracing
stops and the program runs on to its end.  Usage errors exit with status 2.
"""
from __future__ import print_function

import linecache
import numbers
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

# Functions of the threading module that start a thread and call its
# target: they belong to the machinery, not to the program.
_THREAD_RUNNER_NAMES = frozenset([
    "run", "_bootstrap", "_bootstrap_inner", "__bootstrap", "__bootstrap_inner"])

# Exceptions that are ordinary control flow: a stop on them is never useful.
_QUIET_EXCEPTIONS = (StopIteration, GeneratorExit)

HELP = [
    ("step", "s", "run to the next line, entering called functions"),
    ("next", "n", "run to the next line of this function (or to its return)"),
    ("return", "r", "run until the current function returns"),
    ("continue", "c", "run until a breakpoint() call"),
    ("where", "w", "print the stack, innermost last; > marks the selected frame"),
    ("up", "u", "select the caller's frame (up N: N frames)"),
    ("down", "d", "select the callee's frame (down N: N frames)"),
    ("print", "p", "print EXPR: evaluate EXPR in the selected frame, print its repr"),
    ("list", "l", "list 11 lines around the selected frame's line; list N: around"
                  " line N"),
    ("threads", "", "list the threads the tracer knows; * marks the current one"),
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


def format_location(frame):
    code = frame.f_code
    return "%s(%d)%s()" % (code.co_filename, frame.f_lineno, code.co_name)


def source_line(frame, lineno=None):
    if lineno is None:
        lineno = frame.f_lineno
    return linecache.getline(frame.f_code.co_filename, lineno, frame.f_globals)


def exception_text(exc_type, exc_value):
    name = getattr(exc_type, "__name__", None) or safe_repr(exc_type)
    try:
        text = str(exc_value) if exc_value is not None else ""
    except Exception:
        text = "<unprintable %s>" % name
    return "%s: %s" % (name, text) if text else name


def thread_name_for_ident(ident):
    thread = getattr(threading, "_active", {}).get(ident)
    return thread.name if thread is not None else None


class Stop(object):
    """What the user looks at while one thread is stopped."""

    def __init__(self, frame, stack):
        self.frame = frame
        self.stack = stack              # visible frames, outermost first
        self.selected = len(stack) - 1
        self.list_next = None           # (frame, first line of the next listing)

    def selected_frame(self):
        return self.stack[self.selected]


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
        h.init(0.0, 2, self._thread_hooks, self._checksum, self._ignore,
               self._on_line, self._on_return, self._on_exception, self._ignore,
               None, builtins.__import__, None, {THIS_FILE: 1})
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

    # ---- running the program ---------------------------------------------

    def run(self, code, namespace):
        """Run the program's code; returns (exit status, exc_info or None)."""
        h = self.h
        status, failure = 0, None
        self.active = True
        self.run_kind[self.main_ident] = "step"
        h.start_trace()
        h.step_into()
        try:
            execute(code, namespace)
        except SystemExit as exc:
            status = exit_status(exc.code)
        except BaseException:
            failure = sys.exc_info()
            status = 1
        # From here on only hookdb's code runs in this thread: no stepping.
        h.continue_run()
        self.join_threads()
        self.active = False
        h.stop_trace()
        return status, failure

    def join_threads(self):
        # The program's threads may still stop at breakpoint() calls, so
        # wait for them while tracing is on, as the interpreter would at exit.
        me = threading.current_thread()
        while True:
            waiting = [t for t in threading.enumerate()
                       if t is not me and not t.daemon and t.is_alive()]
            if not waiting:
                return
            for t in waiting:
                t.join()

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
            if self.hidden(frame) or (kind == "exception" and arg and
                                      isinstance(arg, tuple) and
                                      issubclass(arg[0], _QUIET_EXCEPTIONS)):
                self.resume(self.run_kind.get(ident, "continue"), ident)
                return
            self.interact(kind, frame, arg, ident)
        except Exception:
            self.say("*** hookdb internal error:")
            for line in traceback.format_exc().splitlines():
                self.say(line)
            self.flush()
            self.h.continue_run()

    def hidden(self, frame):
        code = frame.f_code
        filename = code.co_filename
        if filename == THIS_FILE:
            return True
        # The import system's own frames carry no source of the program.
        if filename.startswith("<frozen "):
            return True
        return (code.co_name in _THREAD_RUNNER_NAMES and
                frame.f_globals.get("__name__") == "threading")

    def visible_stack(self, frame):
        stack = []
        while frame is not None:
            if not self.hidden(frame):
                stack.append(frame)
            frame = frame.f_back
        stack.reverse()
        return stack

    def resume(self, kind, ident):
        self.run_kind[ident] = kind
        h = self.h
        if kind == "step":
            h.step_into()
        elif kind == "next":
            h.step_over()
        elif kind == "return":
            h.step_out()
        else:
            h.continue_run()

    # ---- the command loop ---------------------------------------------------

    def interact(self, kind, frame, arg, ident):
        if self.stopped_ident == ident:
            # A breakpoint() reached from an expression being printed: the
            # thread is already stopped here.
            return
        self.stop = Stop(frame, self.visible_stack(frame))
        self.stopped_ident = ident
        try:
            if ident != self.last_stop_ident:
                name = thread_name_for_ident(ident) or "?"
                self.say("Thread %r (ident %d) stopped" % (name, ident))
            self.last_stop_ident = ident
            if kind == "return":
                self.say("--Return-- %s() returned %s"
                         % (frame.f_code.co_name, safe_repr(arg, RETURN_VALUE_WIDTH)))
            elif kind == "exception" and arg:
                self.say("--Exception-- %s" % exception_text(arg[0], arg[1]))
            self.print_frame(frame, ">")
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
                    self.resume(run, ident)
                    return
        finally:
            self.stop = None
            self.stopped_ident = None
            self.flush()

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
        self.out.write(PROMPT)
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
            self.print_frame(frame, ">" if index == stop.selected else " ")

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
        self.print_frame(stop.selected_frame(), ">")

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
        current = frame.f_lineno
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
                where = "  at " + format_location(self.stop.frame)
            self.say("%s tstate 0x%x  %-14s ident %s%s"
                     % ("*" if tid == current else " ", tid, name, ident, where))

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

    # ---- display ----------------------------------------------------------------

    def print_frame(self, frame, mark):
        self.say("%s %s" % (mark, format_location(frame)))
        text = source_line(frame)
        if text:
            self.say("-> " + text.strip())


# Command words, long and short, as the help lists them.
COMMANDS = {}
for _name, _short, _text in HELP:
    COMMANDS[_name] = getattr(Session, "cmd_" + _name)
    if _short:
        COMMANDS[_short] = COMMANDS[_name]


def safe_repr(value, limit=None):
    try:
        text = repr(value)
    except Exception:
        exc_type, exc_value = sys.exc_info()[:2]
        return "<repr failed: %s>" % exception_text(exc_type, exc_value)
    if limit is not None and len(text) > limit:
        text = text[:limit - 3] + "..."
    return text


def exit_status(code):
    """The process status for a SystemExit code, as the interpreter sets it."""
    if code is None:
        return 0
    if isinstance(code, numbers.Integral):
        return int(code)
    try:
        sys.stderr.write("%s\n" % (code,))
    except Exception:
        pass
    return 1


def execute(code, namespace):
    exec(code, namespace)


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
    stream.write("usage: %s [--module-dir DIR] script.py [args...]\n"
                 % os.path.basename(sys.argv[0]))


def parse_args(argv):
    module_dir = None
    args = list(argv)
    while args and args[0].startswith("-"):
        arg = args.pop(0)
        if arg == "--module-dir" and args:
            module_dir = args.pop(0)
        elif arg.startswith("--module-dir="):
            module_dir = arg.split("=", 1)[1]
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
    return os.path.abspath(module_dir), args[0], args[1:]


def main(argv):
    module_dir, script, script_args = parse_args(argv)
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
    status, failure = session.run(code, program.__dict__)
    if failure is not None:
        print_failure(failure, session)
    session.say("The program exited with status %d." % status)
    session.flush()
    return status


if __name__ == "__main__":
    # On Python 2 a module's globals are cleared when the module object
    # dies: keep this one alive once the program owns __main__.
    _hookdb = sys.modules["__main__"]
    sys.exit(main(sys.argv[1:]))
