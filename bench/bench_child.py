"""One measurement of the benchmark, run in a fresh interpreter by run_bench.py.

    python bench_child.py MODULE_DIR WORKLOAD MODE

MODE is one of:

  untraced       the workload alone, no trace function installed.
  floor          tracefloor.so's trace function installed: it returns 0 for
                 every event, the least a native trace function can cost.
                 Loaded from MODULE_DIR/bench/pyXY/.
  module         the native tracer installed the way a debug server installs
                 it (init, start_trace, continue_run), no breakpoints.
  module_bp_elsewhere
                 the same with one breakpoint, set before the workload runs,
                 in bdb_elsewhere.py, a file that never runs.
  bdb_elsewhere  the standard library's bdb, continued after its first stop,
                 with one breakpoint in an unrelated file that is never run:
                 bdb keeps its trace function and sees every 'call' event.
  bdb_nobp       the same bdb session with no breakpoint at all: bdb's
                 set_continue then removes its trace function altogether.

The workload module (bench/workloads/WORKLOAD.py) is imported before any
tracing starts; only its run() is timed.  The child prints one line,
"RESULT " followed by a JSON object, on stdout.
"""
from __future__ import print_function

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOAD_DIR = os.path.join(HERE, "workloads")
ELSEWHERE_FILE = os.path.join(HERE, "bdb_elsewhere.py")
FLOOR_FILE = "tracefloor.so"

clock = getattr(time, "perf_counter", time.time)


def emit(result):
    sys.stdout.write("RESULT " + json.dumps(result, sort_keys=True) + "\n")
    sys.stdout.flush()


def load_workload(name):
    sys.dont_write_bytecode = True
    if WORKLOAD_DIR not in sys.path:
        sys.path.insert(0, WORKLOAD_DIR)
    return __import__(name)


def measure_untraced(workload, result):
    result["trace_active"] = sys.gettrace() is not None
    t0 = clock()
    value = workload.run()
    result["seconds"] = clock() - t0
    result["value"] = value


def floor_dir(module_dir):
    """Where the build puts tracefloor.so for this interpreter."""
    major, minor = sys.version_info[:2]
    return os.path.join(module_dir, "bench", "py%d%d" % (major, minor))


def measure_floor(module_dir, workload, result):
    directory = floor_dir(module_dir)
    path = os.path.join(directory, FLOOR_FILE)
    if not os.path.exists(path):
        result["error"] = "%s missing: %s (build the bench/ CMake folder)" % (
            FLOOR_FILE, path)
        return
    sys.path.insert(0, directory)
    try:
        import tracefloor
    except Exception as exc:
        result["error"] = "import failed: %s: %s" % (type(exc).__name__, exc)
        return
    result["floor_file"] = getattr(tracefloor, "__file__", None)
    tracefloor.install()
    active = tracefloor.active()
    t0 = clock()
    value = workload.run()
    elapsed = clock() - t0
    tracefloor.uninstall()
    result["seconds"] = elapsed
    result["value"] = value
    result["trace_active"] = bool(active)


def load_module(module_dir, result):
    """Imports hooktracer_x64 from module_dir; None (and result["error"])
    when that fails."""
    sys.path.insert(0, module_dir)
    try:
        import hooktracer_x64 as h
    except Exception as exc:  # refused interpreter or missing build
        result["error"] = "import failed: %s: %s" % (type(exc).__name__, exc)
        return None
    result["module_file"] = getattr(h, "__file__", None)
    return h


def init_module(h):
    """h.init() as a debug server calls it, with line, return and exception
    callbacks that count their calls and continue.  Returns the counts."""
    calls = {"line_cb": 0, "return_cb": 0, "exc_cb": 0}

    def line_cb(*args):
        calls["line_cb"] += 1
        h.continue_run()

    def return_cb(*args):
        calls["return_cb"] += 1
        h.continue_run()

    def exc_cb(*args):
        calls["exc_cb"] += 1
        h.continue_run()

    def get_checksum(filename, unused):
        return None

    noop = lambda *a: None
    try:
        import builtins
    except ImportError:
        import __builtin__ as builtins

    h.init(0.0, 2, noop, get_checksum, noop, line_cb, return_cb, exc_cb, noop, None,
           builtins.__import__, None, {})
    return calls


def missing_functions(h, names):
    missing = [n for n in names if not hasattr(h, n)]
    if missing:
        return "the module has no %s" % ", ".join(missing)
    return None


def measure_module(module_dir, workload, result, breakpoint_elsewhere=False):
    h = load_module(module_dir, result)
    if h is None:
        return
    if breakpoint_elsewhere:
        missing = missing_functions(h, ["set_break", "get_file_breaks"])
        if missing:
            result["error"] = missing
            return
    calls = init_module(h)
    if breakpoint_elsewhere:
        # The file is never imported or run.
        bp_id = h.set_break(ELSEWHERE_FILE, "", 1, 1, 0, None, 0)
        result["breakpoint"] = "%s:1" % os.path.basename(ELSEWHERE_FILE)
        result["breakpoint_id"] = bp_id
        breaks = h.get_file_breaks(ELSEWHERE_FILE)
        result["file_breaks"] = repr(breaks)
        result["file_break_count"] = len(breaks) if breaks else 0
    h.start_trace()
    h.continue_run()
    use_tracing = h.get_tstate_use_tracing()
    t0 = clock()
    value = workload.run()
    elapsed = clock() - t0
    h.stop_trace()
    result["seconds"] = elapsed
    result["value"] = value
    result["trace_active"] = bool(use_tracing)
    result["callbacks"] = calls
    result["gettrace_after_stop"] = repr(sys.gettrace())


def measure_bdb(workload, result, breakpoint_elsewhere):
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

    def timed():
        # bdb stops before this line runs; the stop handler continues.
        box["trace_active"] = sys.gettrace() is not None
        t0 = clock()
        box["value"] = workload.run()
        box["seconds"] = clock() - t0

    debugger.runcall(timed)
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


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    module_dir, workload_name, mode = argv[1:]
    result = {"mode": mode, "workload": workload_name,
              "python": "%d.%d.%d" % sys.version_info[:3]}
    workload = load_workload(workload_name)
    if mode == "untraced":
        measure_untraced(workload, result)
    elif mode == "floor":
        measure_floor(module_dir, workload, result)
    elif mode == "module":
        measure_module(module_dir, workload, result)
    elif mode == "module_bp_elsewhere":
        measure_module(module_dir, workload, result, breakpoint_elsewhere=True)
    elif mode == "bdb_elsewhere":
        measure_bdb(workload, result, True)
    elif mode == "bdb_nobp":
        measure_bdb(workload, result, False)
    else:
        sys.stderr.write("unknown mode %r\n" % mode)
        return 2
    emit(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
