"""One measurement of the benchmark, run in a fresh interpreter by run_bench.py.

    python bench_child.py MODULE_DIR WORKLOAD MODE

MODE is one of:

  untraced       the workload alone, no trace function installed.
  floor          tracefloor.so's trace function installed: it returns 0 for
                 every event, the least a native trace function can cost.
                 Loaded from MODULE_DIR/bench/pyXY/.
  module         the native tracer set up as a debug server sets it up (see
                 init_module: idle period 1 s, idle and checksum callbacks,
                 this file in internal_modules_map, thread hooks), then
                 start_trace and continue_run; no breakpoints.
  module_bp_elsewhere
                 the same with one breakpoint, set before the workload runs,
                 in bdb_elsewhere.py, a file that never runs.
  module_bp_idle0
                 module_bp_elsewhere with an idle period of 0 (no idle
                 callback): the difference is what the idle test costs.
  module_bp_unselective
                 module_bp_elsewhere with selective tracing off: every frame
                 traced.
  thread_untraced
                 the workload in a second thread, nothing traced; the main
                 thread waits for it.
  thread_ignored the same while the main thread is traced as in
                 module_bp_elsewhere and debug_thread_cb answers 0 for every
                 other thread: the workload runs in a thread the debugger
                 ignores.
  bdb_elsewhere  the standard library's bdb, continued after its first stop,
                 with one breakpoint in an unrelated file that is never run:
                 bdb keeps its trace function and sees every 'call' event.
  bdb_nobp       the same bdb session with no breakpoint at all: bdb's
                 set_continue then removes its trace function altogether.
  step_into, step_over
                 WORKLOAD is a number of stops N: step_loop.loop() runs with
                 a breakpoint on its first line; from that stop on, every
                 stop answers step_into() (or step_over()) until N more
                 stops have been made, then continue_run().  "seconds" is
                 the time from the first stop to the last, "stops" is N.

The workload module (bench/workloads/WORKLOAD.py) is imported before any
tracing starts; only its run() is timed.  With HOOKTRACER_BENCH_COUNT=1 in
the environment (the instruction-count mode, which runs the child under
callgrind) the timed part is called through tracefloor.measured_call, the
only function callgrind collects in; HOOKTRACER_BENCH_SCALE=F sets the
workload's SCALE (default 1).  The child prints one line, "RESULT "
followed by a JSON object, on stdout.
"""
from __future__ import print_function

import hashlib
import json
import os
import sys
import threading
import time

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOAD_DIR = os.path.join(HERE, "workloads")
ELSEWHERE_FILE = os.path.join(HERE, "bdb_elsewhere.py")
STEP_FILE = os.path.join(HERE, "step_loop.py")
FLOOR_FILE = "tracefloor.so"
# As a debug server runs the tracer: the idle callback polls its connection.
SERVER_IDLE_PERIOD = 1.0
COUNT_ENV = "HOOKTRACER_BENCH_COUNT"
# The workloads' size, 1 by default (the counting mode shrinks them).
SCALE_ENV = "HOOKTRACER_BENCH_SCALE"

clock = getattr(time, "perf_counter", time.time)


def emit(result):
    sys.stdout.write("RESULT " + json.dumps(result, sort_keys=True) + "\n")
    sys.stdout.flush()


def load_workload(name):
    sys.dont_write_bytecode = True
    if WORKLOAD_DIR not in sys.path:
        sys.path.insert(0, WORKLOAD_DIR)
    workload = __import__(name)
    workload.SCALE = float(os.environ.get(SCALE_ENV, "1"))
    return workload


def floor_dir(module_dir):
    """Where the build puts tracefloor.so for this interpreter."""
    major, minor = sys.version_info[:2]
    return os.path.join(module_dir, "bench", "py%d%d" % (major, minor))


def load_floor(module_dir, result):
    """Imports tracefloor from the build; None (and result["error"]) when
    that fails."""
    directory = floor_dir(module_dir)
    path = os.path.join(directory, FLOOR_FILE)
    if not os.path.exists(path):
        result["error"] = "%s missing: %s (build the bench/ CMake folder)" % (
            FLOOR_FILE, path)
        return None
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        import tracefloor
    except Exception as exc:
        result["error"] = "import failed: %s: %s" % (type(exc).__name__, exc)
        return None
    return tracefloor


class Timed(object):
    """Runs the measured part of a child: timed with the clock, and in the
    instruction-count mode through tracefloor.measured_call, the function
    callgrind collects in."""

    def __init__(self, module_dir, result):
        self.call = None
        if os.environ.get(COUNT_ENV) == "1":
            floor = load_floor(module_dir, result)
            if floor is not None:
                self.call = floor.measured_call

    def run(self, f):
        """(value, seconds) of f()."""
        t0 = clock()
        value = self.call(f) if self.call else f()
        return value, clock() - t0


def measure_untraced(timed, workload, result):
    result["trace_active"] = sys.gettrace() is not None
    result["value"], result["seconds"] = timed.run(workload.run)


def measure_floor(module_dir, timed, workload, result):
    tracefloor = load_floor(module_dir, result)
    if tracefloor is None:
        return
    result["floor_file"] = getattr(tracefloor, "__file__", None)
    tracefloor.install()
    active = tracefloor.active()
    value, elapsed = timed.run(workload.run)
    tracefloor.uninstall()
    result["seconds"] = elapsed
    result["value"] = value
    result["trace_active"] = bool(active)


def load_module(module_dir, result):
    """Imports hooktracer_x64 from module_dir; None (and result["error"])
    when that fails.  A RuntimeError is the module refusing this
    interpreter: result["refused"] then holds its message."""
    sys.path.insert(0, module_dir)
    try:
        import hooktracer_x64 as h
    except RuntimeError as exc:
        result["refused"] = str(exc)
        result["error"] = "refused: %s" % exc
        return None
    except Exception as exc:  # missing build, broken binding
        result["error"] = "import failed: %s: %s" % (type(exc).__name__, exc)
        return None
    result["module_file"] = getattr(h, "__file__", None)
    return h


BOOTSTRAP_NAME = ("_bootstrap_inner" if hasattr(threading.Thread, "_bootstrap_inner")
                  else "_Thread__bootstrap_inner")


def file_checksum(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def init_module(h, idle_period=SERVER_IDLE_PERIOD, stop_cb=None):
    """h.init() as a debug server calls it: an idle period with an idle
    callback, a checksum callback that hashes files (cached per file), this
    file as the debugger's own in internal_modules_map, and thread hooks
    that start new threads with bootstrap_new_thread and end them with
    thread_exiting.  Without stop_cb the line, return and exception
    callbacks count their calls (none is expected) and continue; with it,
    they call stop_cb(kind).  Returns the counts."""
    calls = {"line_cb": 0, "return_cb": 0, "exc_cb": 0}
    quiet = {"idle_cb": 0, "checksum_cb": 0, "quit_cb": 0}
    checksums = {}
    saved = {}

    def stopped(kind):
        if stop_cb is not None:
            stop_cb(kind)
        else:
            calls[kind] += 1
            h.continue_run()

    def line_cb(*args):
        stopped("line_cb")

    def return_cb(*args):
        stopped("return_cb")

    def exc_cb(*args):
        stopped("exc_cb")

    def idle_cb():
        quiet["idle_cb"] += 1

    def quit_cb():
        quiet["quit_cb"] += 1

    def get_checksum(filename, unused):
        quiet["checksum_cb"] += 1
        if filename not in checksums:
            try:
                checksums[filename] = file_checksum(filename)
            except (IOError, OSError):
                checksums[filename] = None
        return checksums[filename]

    def install_thread_hooks(flag):
        threading.settrace(h.bootstrap_new_thread if flag else None)
        if flag and "bootstrap" not in saved:
            original = saved["bootstrap"] = getattr(threading.Thread, BOOTSTRAP_NAME)

            def bootstrap_inner(thread):
                try:
                    original(thread)
                finally:
                    h.thread_exiting()
            setattr(threading.Thread, BOOTSTRAP_NAME, bootstrap_inner)
        elif not flag and "bootstrap" in saved:
            setattr(threading.Thread, BOOTSTRAP_NAME, saved.pop("bootstrap"))

    own = os.path.abspath(__file__)
    if own.endswith((".pyc", ".pyo")):
        own = own[:-1]
    h.init(idle_period, 2, install_thread_hooks, get_checksum, idle_cb, line_cb,
           return_cb, exc_cb, quit_cb, None, builtins.__import__, None, {own: 1})
    calls["_quiet"] = quiet
    return calls


def split_counts(calls):
    """The unexpected callback counts and the others, for the result."""
    calls = dict(calls)
    quiet = calls.pop("_quiet", {})
    return calls, quiet


def missing_functions(h, names):
    missing = [n for n in names if not hasattr(h, n)]
    if missing:
        return "the module has no %s" % ", ".join(missing)
    return None


def monitoring_tools():
    """The sys.monitoring tool ids in use (3.12+; empty before)."""
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        return set()
    return set(t for t in range(6) if monitoring.get_tool(t) is not None)


TOOLS_BEFORE = monitoring_tools()


def tracing_state(h):
    """(active, source) for the calling thread: whether the tracer's events
    are coming, and from where: "monitoring" when a sys.monitoring tool id
    has been taken since the child started, else "settrace" (the trace
    function)."""
    if monitoring_tools() - TOOLS_BEFORE:
        return True, "monitoring"
    if sys.gettrace() is not None:
        return True, "settrace"
    try:
        return bool(h.get_tstate_use_tracing()), "settrace"
    except Exception:
        return False, "settrace"


def set_break_elsewhere(h, result):
    """One breakpoint on line 1 of a file that never runs, with the file's
    checksum as a debug server sends it."""
    bp_id = h.set_break(ELSEWHERE_FILE, file_checksum(ELSEWHERE_FILE), 1, 1, 0, None, 0)
    result["breakpoint"] = "%s:1" % os.path.basename(ELSEWHERE_FILE)
    result["breakpoint_id"] = bp_id
    breaks = h.get_file_breaks(ELSEWHERE_FILE)
    result["file_breaks"] = repr(breaks)
    result["file_break_count"] = len(breaks) if breaks else 0


def measure_module(module_dir, timed, workload, result, breakpoint_elsewhere=False,
                   idle_period=SERVER_IDLE_PERIOD, selective=True):
    h = load_module(module_dir, result)
    if h is None:
        return
    if breakpoint_elsewhere:
        missing = missing_functions(h, ["set_break", "get_file_breaks"])
        if missing:
            result["error"] = missing
            return
    calls = init_module(h, idle_period)
    if not selective and hasattr(h, "set_selective_tracing"):
        h.set_selective_tracing(0)
    if breakpoint_elsewhere:
        set_break_elsewhere(h, result)
    h.start_trace()
    h.continue_run()
    active, source = tracing_state(h)
    value, elapsed = timed.run(workload.run)
    h.stop_trace()
    result["seconds"] = elapsed
    result["value"] = value
    result["trace_active"] = active
    result["source"] = source
    result["callbacks"], result["server_callbacks"] = split_counts(calls)
    result["gettrace_after_stop"] = repr(sys.gettrace())


def measure_thread(module_dir, timed, workload, result, traced):
    """The workload in a second thread; with `traced`, the main thread is
    traced with a breakpoint elsewhere and the debugger ignores every other
    thread (debug_thread_cb answers 0)."""
    h = None
    if traced:
        h = load_module(module_dir, result)
        if h is None:
            return
        calls = init_module(h)
        set_break_elsewhere(h, result)
        main_id = h.get_current_tstate_id()
        asked = []

        def debug_thread_cb(tstate_id):
            asked.append(tstate_id)
            return 1 if tstate_id == main_id else 0
        h.set_debug_thread_cb(debug_thread_cb)
        h.start_trace()
        h.continue_run()
        result["trace_active"], result["source"] = tracing_state(h)
    box = {}

    def body():
        box["thread_traced"] = sys.gettrace() is not None
        box["value"], box["seconds"] = timed.run(workload.run)

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if h is not None:
        h.stop_trace()
        result["callbacks"], result["server_callbacks"] = split_counts(calls)
        result["threads_asked"] = len([t for t in asked if t != main_id])
    result["seconds"] = box.get("seconds")
    result["value"] = box.get("value")
    result["thread_traced"] = box.get("thread_traced")
    if result["seconds"] is None:
        result["error"] = "the worker thread did not finish its run"


def measure_bdb(timed, workload, result, breakpoint_elsewhere):
    import bdb

    class ContinueDebugger(bdb.Bdb):
        """Continues at its first stop, as a user pressing 'continue' would;
        counts every later stop, none of which is expected."""

        def __init__(self):
            bdb.Bdb.__init__(self)
            self.first_stop_seen = False
            self.unexpected = {"user_call": 0, "user_line": 0,
                               "user_return": 0, "user_exception": 0}

        def _stop(self, kind):
            if not self.first_stop_seen:
                self.first_stop_seen = True
            else:
                self.unexpected[kind] += 1
            self.set_continue()

        def user_call(self, frame, argument_list):
            self._stop("user_call")

        def user_line(self, frame):
            self._stop("user_line")

        def user_return(self, frame, return_value):
            self._stop("user_return")

        def user_exception(self, frame, exc_info):
            self._stop("user_exception")

    debugger = ContinueDebugger()
    if breakpoint_elsewhere:
        # The file is never imported or run.
        lineno = _first_code_line(ELSEWHERE_FILE)
        error = debugger.set_break(ELSEWHERE_FILE, lineno)
        if error:
            result["error"] = "bdb set_break failed: %s" % error
            return
        result["breakpoint"] = "%s:%d" % (os.path.basename(ELSEWHERE_FILE), lineno)

    box = {}

    def timed_part():
        # bdb stops before this line runs; the stop handler continues.
        box["trace_active"] = sys.gettrace() is not None
        box["value"], box["seconds"] = timed.run(workload.run)

    debugger.runcall(timed_part)
    result["seconds"] = box["seconds"]
    result["value"] = box["value"]
    result["trace_active"] = box["trace_active"]
    result["first_stop_seen"] = debugger.first_stop_seen
    result["callbacks"] = debugger.unexpected
    result["gettrace_after_stop"] = repr(sys.gettrace())


def _first_code_line(path):
    """The line of the 'return' statement in never_called()."""
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if line.strip().startswith("return "):
                return number
    raise RuntimeError("no return statement in %s" % path)


def measure_stepping(module_dir, timed, stops, result, command):
    """Time per stop of `command` ("step_into" or "step_over") over `stops`
    stops of step_loop.loop(), from its breakpoint on."""
    h = load_module(module_dir, result)
    if h is None:
        return
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import step_loop
    state = {"stops": -1, "t0": None, "t1": None, "kinds": {}}
    step = getattr(h, command)

    def stop_cb(kind):
        state["stops"] += 1
        if state["stops"] == 0:
            state["t0"] = clock()
        else:
            state["kinds"][kind] = state["kinds"].get(kind, 0) + 1
        if state["stops"] < stops:
            step()
        else:
            state["t1"] = clock()
            h.continue_run()

    calls = init_module(h, stop_cb=stop_cb)
    h.set_break(STEP_FILE, file_checksum(STEP_FILE), step_loop.FIRST_LINE, 1, 0, None, 0)
    h.start_trace()
    h.continue_run()
    result["trace_active"], result["source"] = tracing_state(h)
    # step_over stops twice per iteration, step_into four times; the loop
    # runs on past the last stop, a tail the clock does not time (the
    # instruction count includes it).
    value, whole = timed.run(lambda: step_loop.loop(stops // 2 + 10))
    h.stop_trace()
    result["value"] = value
    result["server_callbacks"] = split_counts(calls)[1]
    result["stop_kinds"] = state["kinds"]
    result["stops"] = max(0, state["stops"])
    result["whole_seconds"] = whole
    if state["t1"] is None:
        result["error"] = "%d stops of %d were made" % (max(0, state["stops"]), stops)
        return
    result["seconds"] = state["t1"] - state["t0"]


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    module_dir, workload_name, mode = argv[1:]
    result = {"mode": mode, "workload": workload_name,
              "python": "%d.%d.%d" % sys.version_info[:3]}
    timed = Timed(module_dir, result)
    if result.get("error"):
        emit(result)
        return 0
    if mode in ("step_into", "step_over"):
        measure_stepping(module_dir, timed, int(workload_name), result, mode)
        emit(result)
        return 0
    workload = load_workload(workload_name)
    if mode == "untraced":
        measure_untraced(timed, workload, result)
    elif mode == "floor":
        measure_floor(module_dir, timed, workload, result)
    elif mode == "module":
        measure_module(module_dir, timed, workload, result)
    elif mode == "module_bp_elsewhere":
        measure_module(module_dir, timed, workload, result, breakpoint_elsewhere=True)
    elif mode == "module_bp_idle0":
        measure_module(module_dir, timed, workload, result, breakpoint_elsewhere=True,
                       idle_period=0.0)
    elif mode == "module_bp_unselective":
        measure_module(module_dir, timed, workload, result, breakpoint_elsewhere=True,
                       selective=False)
    elif mode == "thread_untraced":
        measure_thread(module_dir, timed, workload, result, False)
    elif mode == "thread_ignored":
        measure_thread(module_dir, timed, workload, result, True)
    elif mode == "bdb_elsewhere":
        measure_bdb(timed, workload, result, True)
    elif mode == "bdb_nobp":
        measure_bdb(timed, workload, result, False)
    else:
        sys.stderr.write("unknown mode %r\n" % mode)
        return 2
    emit(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
