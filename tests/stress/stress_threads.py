"""Many threads under the tracer at once, while a debug-server thread edits.

    <python> stress_threads.py --module-dir DIR [--threads N] [--seconds S]

Run under the sanitized copy of the module, it is a test of the tracer's
soundness when the interpreter lock changes hands inside the tracer: every
callback, condition, checksum and sub-language hook method below can let
another thread run, and most of them do file I/O to make sure it happens.

The script runs itself as a child in a process group of its own and kills
the group when the child outlives a deadline, so a deadlock never hangs the
caller.  In the child:

- phase 1, exact counts: N worker threads call functions with breakpoints
  that are never edited, while a server thread (never traced) sets, clears,
  enables, ignores and conditions other breakpoints (by file identity and by
  checksum), registers sub-language hooks, and takes and releases the
  debugger mutex.  Callbacks stop and step threads; short threads start and
  end meanwhile (their ends reported with `thread_exiting`).  Every worker's
  stops at the fixed breakpoints must equal its own call counts, and so must
  the breakpoints' hit counts.
- phase 2, churn: the same, and the server thread switches
  `set_debug_all_threads` on and off, and now and then a stopped worker
  calls `reset`, `init` and `start_trace` from inside its callback.
- afterwards, one fresh thread must stop exactly as often as it reaches a
  fixed breakpoint, and the mutex must still work.

A watchdog thread dumps every thread's stack and ends the child with status
2 when it runs past its deadline.  Exit status: 0 pass, 1 wrong counts or a
failed check, 2 deadlock, anything else a crash (a sanitizer report aborts).
"""
from __future__ import print_function

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

# The test debug server's thread hooks serve here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import dbgserver  # noqa: E402

PY2 = sys.version_info[0] == 2
ENV_VAR = "HOOKTRACER_MODULE_DIR"

# The traced program.  Lines are named by the markers in their comments.
PROGRAM = '''\
import sys

def counted(k):
    x = k + 1                  # FIXED
    y = x * 2                  # FIXED_COND
    return y

def edited(k):
    a = k                      # EDIT_1
    b = a + 1                  # EDIT_2
    c = b + 1                  # EDIT_3
    return c

def stepper(k):
    s = k                      # STEP
    s += 1
    return s

def failing(k):
    try:
        raise ValueError(k)    # RAISE
    except ValueError:
        return -1

def work(ctx, index, render, template, fresh_code):
    calls = 0
    cond_calls = 0
    k = 0
    while not ctx.stop.is_set():
        counted(k)
        calls += 1
        if k % 3 == 0:
            cond_calls += 1
        edited(k)
        if k % 4 == 1:
            stepper(k)
        if k % 5 == 2:
            failing(k)
        if k % 8 == 3:
            render(template, k)
        if k % 16 == 5:
            namespace = {}
            exec(fresh_code, namespace)
            namespace["fresh"](k)
        if k % 32 == 7:
            __import__("json")
        k += 1
    ctx.done(index, calls, cond_calls)
'''

# Code compiled under the program's file name at every use: new code objects
# whose file the tracer has to resolve against the breakpoints again.  Its
# lines fall after the end of the program.
FRESH = "\n" * 99 + '''\
def fresh(k):
    u = k                      # FRESH
    return u
'''

ENGINE = '''\
def render(template, k):
    out = []
    template(out, k)
    return out
'''

TEMPLATE = '''\
def template(out, k):
    out.append(k)
    out.append(k + 1)
'''


def marker_lines(text):
    lines = {}
    for number, line in enumerate(text.splitlines(), 1):
        if "# " in line:
            lines[line.split("# ")[-1].strip()] = number
    return lines


def md5_of(path):
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    except (IOError, OSError):
        return None


thread_ident = getattr(threading, "get_ident", None) or threading._get_ident


class Figures(object):
    """Counts kept without a lock: callbacks and hook methods add to them, and
    a lock they shared with traced code could deadlock (traced code waits at
    its events while another thread is stopped).  Each thread adds to its
    own dictionary."""
    NAMES = ("stops", "line_stops", "return_stops", "exception_stops", "edits", "checksums",
             "hook_calls", "imports", "resets", "hooks_registered", "mutex_pairs", "toggles",
             "short_threads")

    def __init__(self):
        self.by_thread = {}   # thread ident -> that thread's own counts

    def add(self, name, n=1):
        mine = self.by_thread.setdefault(thread_ident(), {})
        mine[name] = mine.get(name, 0) + n

    def __getattr__(self, name):
        if name not in Figures.NAMES:
            raise AttributeError(name)
        return sum(counts.get(name, 0) for counts in list(self.by_thread.values()))


class Stress(object):
    def __init__(self, h, root, threads):
        self.h = h
        self.root = root
        self.nthreads = threads
        self.fig = Figures()
        self.default_import = builtins.__import__
        self.untraced = set()          # thread-state ids of server and watchdog
        self.counts_lock = threading.Lock()
        self.counts = {}               # (thread name, line) -> stops
        self.steps = {}                # thread name -> steps left
        self.results = {}              # worker index -> (calls, cond_calls)
        self.stop = threading.Event()
        self.phase = 1
        self.reset_pending = False
        self.original_bootstrap = None
        self.failures = []
        self.write_files()

    # -- files -------------------------------------------------------------

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(text)
        return path

    def write_files(self):
        self.prog_path = self.write("stress_prog.py", PROGRAM)
        # The same text under another name: breakpoints set on it are tied to
        # the program by checksum only.
        self.alias_path = self.write("alias/stress_prog_copy.py", PROGRAM)
        self.engine_dir = os.path.join(self.root, "engine")
        self.engine_path = self.write("engine/stress_engine.py", ENGINE)
        self.data_path = self.write("hookdata.txt", "x" * 4096)
        self.lines = marker_lines(PROGRAM)
        self.lines.update(marker_lines(FRESH))
        self.fresh_code = compile(FRESH, self.prog_path, "exec")
        namespace = {}
        exec(compile(TEMPLATE, "<stress template>", "exec"), namespace)
        self.template = namespace["template"]
        import stress_engine
        self.render_code = stress_engine.render.__code__

    # -- callbacks ----------------------------------------------------------

    def init(self):
        self.h.init(0.0, 2, self.install_thread_hooks, self.get_checksum, self.idle,
                    self.line, self.ret, self.exc, self.quit, self.import_cb,
                    self.default_import, None, {})
        self.h.set_debug_thread_cb(self.debug_thread)
        self.hooks_this_run = 0
        self.h.set_always_stop_excepts((KeyError,))
        self.h.enable_checksums(1)
        self.set_fixed_breaks()

    def set_fixed_breaks(self):
        self.h.set_break(self.prog_path, "", self.lines["FIXED"], 1, 0, None, 0)
        self.h.set_break(self.prog_path, "", self.lines["FIXED_COND"], 1, 0, "k % 3 == 0", 0)
        self.h.set_break(self.prog_path, "", self.lines["STEP"], 1, 0, None, 0)

    def install_thread_hooks(self, flag):
        # Threads tell the tracer when they end, so that their records go.
        self.original_bootstrap = dbgserver.install_thread_hooks(self.h, flag,
                                                                 self.original_bootstrap)

    def debug_thread(self, tstate_id):
        return 0 if tstate_id in self.untraced else 1

    def get_checksum(self, filename, unused):
        self.fig.add("checksums")
        return md5_of(filename)

    def idle(self):
        pass

    def quit(self):
        pass

    def import_cb(self, module):
        self.fig.add("imports")

    def read_data(self):
        with open(self.data_path, "rb") as f:
            f.read()

    def line(self, frame):
        self.fig.add("line_stops")
        self.on_stop(frame, True)

    def ret(self, frame, value):
        self.fig.add("return_stops")
        self.on_stop(frame, False)

    def exc(self, frame, info):
        self.fig.add("exception_stops")
        self.on_stop(frame, False)

    def on_stop(self, frame, is_line):
        self.fig.add("stops")
        name = threading.current_thread().name
        code = frame.f_code
        if code.co_filename != self.prog_path:
            self.h.continue_run()
            return
        line = frame.f_lineno
        if is_line:
            with self.counts_lock:
                key = (name, line)
                self.counts[key] = self.counts.get(key, 0) + 1
        if self.phase == 2 and self.reset_pending and is_line and code.co_name == "counted":
            self.reset_pending = False
            self.restart_from_callback()
            return
        # At the stepping breakpoint, take two steps over before running on.
        if is_line and line == self.lines["STEP"]:
            self.steps[name] = 2
        left = self.steps.get(name, 0)
        if left > 0 and code.co_name == "stepper":
            self.steps[name] = left - 1
            self.h.step_over()
        else:
            self.steps[name] = 0
            self.h.continue_run()

    def restart_from_callback(self):
        """A stopped thread starts the debugging run afresh."""
        h = self.h
        self.fig.add("resets")
        h.reset()
        self.init()
        h.start_trace()
        h.continue_run()

    # -- threads ------------------------------------------------------------

    def never_traced(self):
        self.h.add_to_tstate_tracing(1)
        self.untraced.add(self.h.get_current_tstate_id())

    def server(self):
        """Edits breakpoints and settings the way an IDE's own thread does."""
        h = self.h
        self.never_traced()
        edit_lines = [self.lines[m] for m in ("EDIT_1", "EDIT_2", "EDIT_3", "FRESH")]
        conds = [None, "k % 2 == 0", "no_such_name", "a > 0", "len(str(k)) < 3"]
        alias_sum = md5_of(self.alias_path)
        i = 0
        while not self.server_stop.is_set():
            try:
                line = edit_lines[i % len(edit_lines)]
                cond = conds[i % len(conds)]
                if i % 7 == 0:
                    h.acquire_dbgserver_mutex()
                    self.fig.add("mutex_pairs")
                try:
                    h.set_break(self.prog_path, "", line, 1, i % 11 == 0, cond, i % 3)
                    h.set_break(self.alias_path, alias_sum, line, 1, 0, cond, 0)
                    h.set_break("page.tmpl", "", 1 + i % 2, 1, 0, None, 0)
                    h.set_breaks_cond(self.prog_path, edit_lines[(i + 1) % 4],
                                      conds[(i + 2) % len(conds)])
                    h.enable_breaks(self.prog_path, edit_lines[(i + 2) % 4], i % 2)
                    h.ignore_breaks(self.alias_path, edit_lines[(i + 3) % 4], i % 4)
                    h.get_file_breaks(self.prog_path)
                    h.get_changed_bps_lists()
                    self.fig.add("edits", 6)
                    if i % 3 == 0:
                        h.clear_breaks(self.prog_path, edit_lines[(i + 1) % 4])
                        h.clear_breaks(self.alias_path, edit_lines[(i + 2) % 4])
                        h.clear_breaks("page.tmpl", 1 + (i + 1) % 2)
                        self.fig.add("edits", 3)
                    if i % 20 == 0 and self.hooks_this_run < 40:
                        h.register_sub_language_hook(IOHook(self, 3 + i % 5))
                        self.hooks_this_run += 1
                        self.fig.add("hooks_registered")
                    if self.phase == 2 and i % 10 == 0:
                        h.set_debug_all_threads(i // 10 % 2)
                        self.fig.add("toggles")
                    if self.phase == 2 and i % 150 == 75:
                        self.reset_pending = True
                finally:
                    if i % 7 == 0:
                        h.release_dbgserver_mutex()
            except Exception:
                # Every call above is one the tracer accepts at any time.
                self.failures.append("server thread: " + traceback.format_exc())
                break
            i += 1
            time.sleep(0.002)

    def worker_done(self, index, calls, cond_calls):
        # Called by the traced program: it must not take a lock the callbacks
        # take, since its events wait while another thread is stopped (a
        # store of one item is atomic anyway).
        self.results[index] = (calls, cond_calls)

    def run_workers(self, seconds):
        import stress_prog
        # The workers' imports go through the tracer's import hook and
        # import_cb; the module is loaded beforehand, so that they do not
        # also race 56 threads through the interpreter's first-import locks.
        import json
        engine = __import__("stress_engine")
        ctx = Context(self.stop, self.worker_done)
        self.stop.clear()
        workers = [threading.Thread(target=stress_prog.work, name="w%d" % i,
                                    args=(ctx, i, engine.render, self.template,
                                          self.fresh_code))
                   for i in range(self.nthreads)]
        for t in workers:
            t.start()
        # Meanwhile, short threads start, stop at edited breakpoints and end.
        end = time.time() + seconds
        k = 0
        while time.time() < end:
            t = threading.Thread(target=stress_prog.edited, args=(k,), name="short%d" % k)
            t.start()
            t.join()
            k += 1
            time.sleep(0.01)
        self.fig.add("short_threads", k)
        self.stop.set()
        for t in workers:
            t.join()

    def check_counts(self, label, strict):
        fixed, cond = self.lines["FIXED"], self.lines["FIXED_COND"]
        total_calls = total_cond = 0
        for index in range(self.nthreads):
            name = "w%d" % index
            calls, cond_calls = self.results.get(index, (None, None))
            total_calls += calls or 0
            total_cond += cond_calls or 0
            got = (self.counts.get((name, fixed), 0), self.counts.get((name, cond), 0))
            if calls is None:
                self.failures.append("%s: worker %s did not finish" % (label, name))
            elif strict and got != (calls, cond_calls):
                self.failures.append("%s: %s stopped %r times at the fixed breakpoints, "
                                     "called them %r times" % (label, name, got,
                                                               (calls, cond_calls)))
            elif got[0] > calls or got[1] > cond_calls:
                self.failures.append("%s: %s stopped %r times, more than its calls %r"
                                     % (label, name, got, (calls, cond_calls)))
        if strict:
            hits = [b[5] for b in self.h.get_breaks(self.prog_path, fixed)]
            cond_hits = [b[5] for b in self.h.get_breaks(self.prog_path, cond)]
            # A hit is counted before its condition is asked.
            if hits != [total_calls] or cond_hits != [total_calls]:
                self.failures.append("%s: hit counts %r and %r, expected [%d] for both"
                                     % (label, hits, cond_hits, total_calls))
        return total_calls

    def run(self, seconds):
        h = self.h
        started = time.time()
        self.init()
        self.server_stop = threading.Event()
        server = threading.Thread(target=self.server, name="server")
        server.start()
        while len(self.untraced) < 2:
            time.sleep(0.01)
        h.start_trace()
        h.continue_run()

        # Phase 1: nothing resets; the fixed breakpoints' stops are exact.
        self.phase = 1
        self.run_workers(seconds / 2.0)
        calls1 = self.check_counts("phase 1", strict=True)

        # Phase 2: debug_all_threads switches and runs restart.
        self.phase = 2
        self.counts.clear()
        self.results.clear()
        self.run_workers(seconds / 2.0)
        calls2 = self.check_counts("phase 2", strict=False)
        self.server_stop.set()
        server.join()
        h.stop_trace()

        # The tracer still works: a fresh run stops exactly as often as a
        # fresh thread reaches a fixed breakpoint, and the mutex is free.
        h.reset()
        self.init()
        self.counts.clear()
        h.start_trace()
        h.continue_run()
        import stress_prog

        def last():
            for k in range(30):
                stress_prog.counted(k)
        t = threading.Thread(target=last, name="last")
        t.start()
        t.join()
        h.stop_trace()
        got = (self.counts.get(("last", self.lines["FIXED"]), 0),
               self.counts.get(("last", self.lines["FIXED_COND"]), 0))
        if got != (30, 10):
            self.failures.append("after the churn: %r stops at the fixed breakpoints, "
                                 "expected (30, 10)" % (got,))
        if h.acquire_dbgserver_mutex() != 1 or h.dbgserver_mutex_held() != 1:
            self.failures.append("after the churn: the mutex cannot be taken")
        h.release_dbgserver_mutex()
        if h.dbgserver_mutex_held() != 0:
            self.failures.append("after the churn: the mutex stays held after its release")
        h.destroy()

        fig = self.fig
        print("threads: %d workers, 1 server thread, %d short threads"
              % (self.nthreads, fig.short_threads))
        print("calls of the fixed breakpoint's function: %d (phase 1), %d (phase 2)"
              % (calls1, calls2))
        print("stops: %d (line %d, return %d, exception %d)"
              % (fig.stops, fig.line_stops, fig.return_stops, fig.exception_stops))
        print("edits: %d breakpoint edits, %d mutex pairs, %d debug_all_threads switches"
              % (fig.edits, fig.mutex_pairs, fig.toggles))
        print("restarts from a stopped thread: %d" % fig.resets)
        print("checksum calls: %d, hook method calls: %d, hooks registered: %d, "
              "import callbacks: %d" % (fig.checksums, fig.hook_calls,
                                        fig.hooks_registered, fig.imports))
        print("duration: %.1f s" % (time.time() - started))
        if fig.resets == 0:
            self.failures.append("no restart happened from a stopped thread")


class Context(object):
    def __init__(self, stop, done):
        self.stop = stop
        self.done = done


class IOHook(object):
    """A sub-language hook whose every method reads a file (so it lets other
    threads run), and which answers only after a few questions, so that it
    stays pending for a while."""

    def __init__(self, stress, empty_answers):
        self.stress = stress
        self.empty_answers = empty_answers

    def _io(self):
        self.stress.fig.add("hook_calls")
        self.stress.read_data()

    def _GetMarkerFrames(self):
        self._io()
        if self.empty_answers > 0:
            self.empty_answers -= 1
            return []
        # No import here: on 2.7 that would wait for the interpreter's import
        # lock, which a thread waiting for the debugger may hold.
        return [self.stress.render_code]

    def _GetModulePaths(self):
        self._io()
        return [(self.stress.engine_dir, 1)]

    def _GetSubLanguageFrames(self):
        self._io()
        return [self.stress.template.__code__]

    def _StopHere(self, frame, kind, stop_kind):
        self._io()
        return kind == 1 and stop_kind == 1

    def _TranslateFrame(self, frame, flag):
        self._io()
        return ("page.tmpl", frame.f_lineno - 1)

    def _Eval(self, cond, frame):
        self._io()
        return True

    def _GetStepOutFrame(self, frame):
        self._io()
        return frame.f_back


def start_watchdog(h, stress, seconds):
    """Dump every thread's stack and end the process with status 2 when the
    run outlives `seconds`."""
    def watch():
        stress.never_traced()
        finished.wait(seconds)
        if finished.is_set():
            return
        sys.stderr.write("WATCHDOG: no end after %d s; the threads' stacks:\n" % seconds)
        if PY2:
            for ident, frame in sys._current_frames().items():
                sys.stderr.write("--- thread %d\n" % ident)
                traceback.print_stack(frame, file=sys.stderr)
        else:
            import faulthandler
            faulthandler.dump_traceback(all_threads=True)
        sys.stderr.flush()
        os._exit(2)
    finished = threading.Event()
    threading.Thread(target=watch, name="watchdog").start()
    if not PY2:
        # Should the lock never come back to Python code, the dump still comes.
        import faulthandler
        faulthandler.dump_traceback_later(seconds + 20, exit=True)
    return finished


def child(module_dir, threads, seconds):
    sys.path.insert(0, module_dir)
    import hooktracer_x64 as h
    root = os.path.realpath(tempfile.mkdtemp(prefix="hooktracer-stress-"))
    try:
        sys.path.insert(0, os.path.join(root, "engine"))
        sys.path.insert(0, root)
        stress = Stress(h, root, threads)
        finished = start_watchdog(h, stress, seconds * 3 + 60)
        try:
            stress.run(seconds)
        finally:
            finished.set()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if stress.failures:
        for failure in stress.failures:
            print("FAIL: " + failure)
        return 1
    print("PASS")
    return 0


def parent(argv, seconds):
    """Run the child in a process group of its own; kill the group when the
    child outlives every watchdog."""
    proc = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), "--child"]
                            + argv, preexec_fn=os.setsid)
    killed = []

    def kill():
        killed.append(True)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
    timer = threading.Timer(seconds * 3 + 120, kill)
    timer.start()
    try:
        code = proc.wait()
    finally:
        timer.cancel()
    if killed:
        print("FAIL: the run did not end and was killed")
        return 2
    if code < 0:
        print("FAIL: the run ended by signal %d" % -code)
        return 3
    return code


def main(argv):
    args = list(argv[1:])
    is_child = "--child" in args
    if is_child:
        args.remove("--child")
    options = {"--module-dir": os.environ.get(ENV_VAR), "--threads": "56",
               "--seconds": "40"}
    rest = list(args)
    while args:
        name = args.pop(0)
        if name not in options or not args:
            print(__doc__.split("\n\n")[1], file=sys.stderr)
            return 1
        options[name] = args.pop(0)
    if not options["--module-dir"]:
        print("--module-dir is needed", file=sys.stderr)
        return 1
    seconds = float(options["--seconds"])
    if is_child:
        return child(os.path.abspath(options["--module-dir"]), int(options["--threads"]),
                     seconds)
    return parent(rest, seconds)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
