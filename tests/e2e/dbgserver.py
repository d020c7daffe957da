"""A small debug server that drives the tracer the way an IDE's would.

It initialises the module with recording callbacks, starts tracing, runs a
program and answers every stop with the next command of a script.  Stops are
recorded as (kind, file base name, line, function, thread name).

Run as a program (one debugging session per process, since the tracer's
state is process-wide):

    python dbgserver.py --program P [--commands C1,C2,...] [--out FILE]
                        [--no-thread-hooks] [--debug-all-threads 0|1]
                        [--hold SECONDS] [--break LINE ...] [--continue-first]

A command is a run control function name, optionally with arguments after
colons: step_into, step_over, step_over_line, step_over_line_range:10:12,
step_out, step_out_to_frame:N (N frames out from the stop), step_to_frame
(the stopped frame), continue_run, stop.  Special commands: stop_trace (stop tracing at that stop), hold (wait
--hold seconds inside the callback, then continue_run; the result's "held"
lists how far the program's global `counter[0]` moved meanwhile), done (set the
program's global `done[0]` to True, then continue_run).  When the script
runs out, the server continues.  --break sets a breakpoint on a line of the
program (repeatable); --continue-first runs to the first stop instead of
stopping at the program's first line.
"""
from __future__ import print_function

import json
import os
import sys
import threading
import time

HERE = os.path.abspath(__file__)
if HERE.endswith((".pyc", ".pyo")):
    HERE = HERE[:-1]

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins


BOOTSTRAP_NAME = ("_bootstrap_inner" if hasattr(threading.Thread, "_bootstrap_inner")
                  else "_Thread__bootstrap_inner")


def install_thread_hooks(h, flag, original):
    """What a debug server's install_thread_hooks_cb does: with 1, new threads
    start with h.bootstrap_new_thread as their trace function and call
    h.thread_exiting() when they end; with 0, both go.  `original` is what
    the previous call returned (None at first); pass the result next time."""
    threading.settrace(h.bootstrap_new_thread if flag else None)
    if flag and original is None:
        original = getattr(threading.Thread, BOOTSTRAP_NAME)

        def _bootstrap_inner(thread):
            try:
                original(thread)
            finally:
                h.thread_exiting()
        setattr(threading.Thread, BOOTSTRAP_NAME, _bootstrap_inner)
    elif not flag and original is not None:
        setattr(threading.Thread, BOOTSTRAP_NAME, original)
        original = None
    return original


def load_module():
    directory = os.environ.get("HOOKTRACER_MODULE_DIR")
    if directory and directory not in sys.path:
        sys.path.insert(0, directory)
    import hooktracer_x64
    return hooktracer_x64


class Server(object):
    def __init__(self, h, commands, thread_hooks=True, hold=0.3):
        self.h = h
        self.commands = list(commands)
        self.thread_hooks = thread_hooks
        self.hold_seconds = hold
        self.events = []
        self.quits = 0
        self.idles = 0
        self.held = []
        self.lock = threading.Lock()
        self._original_bootstrap = None

    # -- callbacks -----------------------------------------------------------

    def init(self, exception_mode=2, log_stream=None):
        self.h.init(0.0, exception_mode, self.install_thread_hooks, self.get_checksum,
                    self.idle, self.line, self.ret, self.exception, self.quit, None,
                    builtins.__import__, log_stream, {HERE: 1})

    def install_thread_hooks(self, flag):
        if not self.thread_hooks:
            return
        self._original_bootstrap = install_thread_hooks(self.h, flag, self._original_bootstrap)

    def get_checksum(self, filename, unused):
        return None

    def idle(self):
        self.idles += 1

    def quit(self):
        self.quits += 1

    def line(self, frame):
        self.stop("line", frame)

    def ret(self, frame, value):
        self.stop("return", frame)

    def exception(self, frame, info=None):
        self.stop("exception", frame)

    # -- stops ---------------------------------------------------------------

    def stop(self, kind, frame):
        code = frame.f_code
        if os.path.abspath(code.co_filename) == HERE:
            # The server's own code runs before the program's first line and
            # after its end: step through the first, run the second.
            if self.events:
                self.h.continue_run()
            else:
                self.h.step_into()
            return
        if self.watched is not None and self.watched_during is None:
            self.watched_during = [sys.getrefcount(o) for o in self.watched]
        with self.lock:
            self.events.append([kind, os.path.basename(code.co_filename), frame.f_lineno,
                                code.co_name, threading.current_thread().name])
            command = self.commands.pop(0) if self.commands else "continue_run"
        self.run_command(command, frame)

    def run_command(self, command, frame):
        parts = command.split(":")
        name, args = parts[0], [int(a) for a in parts[1:]]
        if name == "hold":
            # A program may keep a counter list named `counter`: how far it
            # moved while this stop held is recorded, so a test sees what
            # other threads did during the stop and nothing else.
            counter = frame.f_globals.get("counter")
            start = counter[0] if counter else None
            time.sleep(self.hold_seconds)
            if counter:
                self.held.append(counter[0] - start)
            self.h.continue_run()
        elif name == "done":
            frame.f_globals["done"][0] = True
            self.h.continue_run()
        elif name == "stop_trace":
            self.h.stop_trace()
        elif name == "step_out_to_frame":
            target = frame
            for _ in range(args[0]):
                target = target.f_back
            self.h.step_out_to_frame(target)
        elif name == "step_to_frame":
            self.h.step_to_frame(frame)
        else:
            getattr(self.h, name)(*args)

    # -- running a program ------------------------------------------------------

    def run_program(self, path, stop_at_first_line=True):
        with open(path) as f:
            code = compile(f.read(), path, "exec")
        namespace = {"__name__": "__main__", "__file__": path,
                     "__builtins__": builtins}
        sys.breakpointhook = self.h.breakpointhook
        self.h.start_trace()
        if stop_at_first_line:
            self.h.step_into()
        else:
            self.h.continue_run()
        try:
            exec(code, namespace)
        finally:
            self.h.stop_trace()


def main(argv):
    args = list(argv[1:])
    options = {"--commands": "", "--out": None, "--debug-all-threads": "1",
               "--hold": "0.3", "--program": None}
    flags = set()
    breaks = []
    while args:
        arg = args.pop(0)
        if arg in ("--no-thread-hooks", "--continue-first", "--refcounts"):
            flags.add(arg)
        elif arg == "--break":
            breaks.append(int(args.pop(0)))
        else:
            options[arg] = args.pop(0)
    watched = (None, True, False, 0, 1, 7)
    before = [sys.getrefcount(o) for o in watched]
    h = load_module()
    commands = [c for c in options["--commands"].split(",") if c]
    server = Server(h, commands, thread_hooks="--no-thread-hooks" not in flags,
                    hold=float(options["--hold"]))
    server.watched = watched if "--refcounts" in flags else None
    server.watched_during = None
    server.init()
    h.set_debug_all_threads(int(options["--debug-all-threads"]))
    program = os.path.abspath(options["--program"])
    for line in breaks:
        h.set_break(program, "", line, 1, 0, None, 0)
    sys.path.insert(0, os.path.dirname(program))
    sys.argv = [program]
    try:
        server.run_program(program, stop_at_first_line="--continue-first" not in flags)
    finally:
        result = {"events": server.events, "quits": server.quits,
                  "gettrace": repr(sys.gettrace()), "held": server.held}
        if "--refcounts" in flags:
            result["refcounts"] = {"before": before, "during": server.watched_during,
                                   "after": [sys.getrefcount(o) for o in watched]}
        text = json.dumps(result)
        if options["--out"]:
            with open(options["--out"], "w") as f:
                f.write(text)
        else:
            print(text)


if __name__ == "__main__":
    main(sys.argv)
