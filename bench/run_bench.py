#!/usr/bin/env python
"""Overhead benchmark of the native tracer, against a floor and the standard
library's bdb.

    python bench/run_bench.py [--suite workloads|threads|stepping|breakpoints|
                                       imports|registry|all]
                              [--module-dir DIR] [--quick] [--reps N]
                              [--bdb-reps N] [--jobs N] [--python-root DIR]
                              [--workloads A,B] [--files N] [--stops N]
                              [--json FILE] [--callgrind] [python ...]

Six suites, every measurement in a fresh child interpreter; the module is
always set up as a debug server sets it up (idle period 1 s with an idle
callback, a checksum callback, its own files in internal_modules_map,
thread hooks):

workloads (bench_child.py): each workload in bench/workloads/ has its run()
timed in eight ways:

  untraced        no trace function at all;
  floor           tracefloor.so, a native trace function that returns 0 for
                  every event: the least any native tracer can cost;
  module          hooktracer_x64, start_trace(), continue_run(), no
                  breakpoints;
  module bp-else  the same with one breakpoint in an unrelated file that
                  never runs (bdb_elsewhere.py);
  idle 0          module bp-else with an idle period of 0;
  all traced      module bp-else with selective tracing off (3.6-3.11);
  bdb bp-else     bdb.Bdb continued after its first stop, with a breakpoint
                  in that same file;
  bdb no-bp       the same with no breakpoint anywhere.

threads (bench_child.py): the workload in a second thread, untraced, and
the same while the main thread is traced as in module bp-else and the
debugger ignores the worker (debug_thread_cb answers 0).

stepping (bench_child.py): time per stop of step_into and step_over over
--stops stops of a simple loop.

breakpoints (bench_bp_child.py): 10 breakpoints in each of 1,000 generated
files, set with set_break() before any of them is imported, once without
and once with tracing started.

imports (bench_bp_child.py): importing those 1,000 generated modules with
the import hook in place, tracing started and the 10,000 breakpoints set,
against importing them untraced.

registry (bench_bp_child.py): calling 100,000 functions, each with its own
code object, once and then five more times, traced with a breakpoint
elsewhere (every call event looks its code object up in the tracer's code
registry, which grows to 100,000 entries) against untraced.

Interpreters are the executables given on the command line, or else every
Python 2.7 and 3.6-3.13 found under --python-root, $HOOKTRACER_PYTHON_ROOT or
`pyenv root`/versions; where the module refuses an interpreter its columns
say so.  The module is loaded from --module-dir (default: build/ beside this
folder) and the floor from DIR/bench/pyXY/tracefloor.so, which the bench/
CMake folder builds.  --callgrind counts instructions (valgrind) instead of
timing.

Runs on Python 2.7 and 3.6 and later.
"""
from __future__ import print_function

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
CHILD = os.path.join(HERE, "bench_child.py")
BP_CHILD = os.path.join(HERE, "bench_bp_child.py")
WORKLOAD_DIR = os.path.join(HERE, "workloads")
MODULE_FILE = "hooktracer_x64.so"
FLOOR_FILE = "tracefloor.so"
# The instruction-count mode: the child's switch, and the one function of
# tracefloor.so that callgrind collects in.
COUNT_ENV = "HOOKTRACER_BENCH_COUNT"
COUNT_FUNCTION = "tracefloor_measured_call"
# The workloads' size (bench_child.py sets each workload's SCALE from it).
SCALE_ENV = "HOOKTRACER_BENCH_SCALE"
COUNT_SCALE = 0.05

# Every version is benchmarked; one the module refuses is reported as such.
BENCHED = [(2, 7), (3, 6), (3, 7), (3, 8), (3, 9), (3, 10), (3, 11), (3, 12),
           (3, 13)]

SUITES = ["workloads", "threads", "stepping", "breakpoints", "imports", "registry"]

MODES = ["untraced", "floor", "module", "module_bp_elsewhere", "module_bp_idle0",
         "module_bp_unselective", "bdb_elsewhere", "bdb_nobp"]
MODE_TITLES = {
    "untraced": "untraced s",
    "floor": "floor",
    "module": "module",
    "module_bp_elsewhere": "module bp-else",
    "module_bp_idle0": "idle 0",
    "module_bp_unselective": "all traced",
    "bdb_elsewhere": "bdb bp-else",
    "bdb_nobp": "bdb no-bp",
    "thread_untraced": "thread untraced s",
    "thread_ignored": "ignored thread",
}
# Modes that load the module: a refusal there is reported, not a problem.
MODULE_MODES = ["module", "module_bp_elsewhere", "module_bp_idle0", "module_bp_unselective",
                "thread_ignored",
                "step_into", "step_over"]
THREAD_MODES = ["thread_untraced", "thread_ignored"]
STEP_MODES = ["step_into", "step_over"]
STEP_STOPS = 50000
BP_MODES = ["set_breaks_idle", "set_breaks_tracing"]
IMPORT_MODES = ["import_untraced", "import_traced"]
REGISTRY_MODES = ["registry_untraced", "registry_traced"]

# Figures to report against (printed next to the measurements, never
# asserted).  module bp-else, per version and workload: (basis, at most).
# Where sys.monitoring exists events are asked only where something can
# stop, so the basis is the untraced run; before, a trace function must be
# installed, so the basis is the do-nothing one.
BP_ELSE_TARGETS = {}
# 3.6-3.11: frames that cannot stop run untraced (selective tracing), so a
# breakpoint elsewhere is measured against the untraced run.
for _v in [(3, 6), (3, 7), (3, 8), (3, 9), (3, 10), (3, 11)]:
    BP_ELSE_TARGETS[_v] = {"loop_heavy": ("untraced", 1.10), "call_heavy": ("untraced", 1.25),
                           "realistic_mix": ("untraced", 1.35)}
for _v in [(3, 12), (3, 13)]:
    BP_ELSE_TARGETS[_v] = {"loop_heavy": ("untraced", 1.10),
                           "call_heavy": ("untraced", 1.10)}
# The workload in a thread the debugger ignores, / the same untraced.
THREAD_TARGETS = {(3, 12): 1.05, (3, 13): 1.05}
# Stepping, time per stop / the same on this version, on these versions.
STEP_REFERENCE = (3, 9)
STEP_TARGET_VERSIONS = [(3, 12), (3, 13)]
STEP_TARGET_RATIO = 1.10
SET_BREAKS_TARGET_SECONDS = 1.0
IMPORT_TARGET_RATIO = 1.5
REGISTRY_TARGET_RATIO = 5.0

DEFAULT_FILES = 1000
BREAKS_PER_FILE = 10

# The bdb run with a breakpoint elsewhere is by far the slowest (up to ~35x
# on Python 2.7).  Where its first run took longer than SLOW_BDB_SECONDS its
# ratio is so large that the noise of one sample matters little, so such runs
# are repeated only --bdb-reps times; the others get every repetition.
DEFAULT_REPS = 3
DEFAULT_BDB_REPS = 1
SLOW_BDB_SECONDS = 2.0
QUICK_REPS = 1
DEFAULT_TIMEOUT = 300.0

EXPLANATION = """\
Medians of {reps} run(s) of each workload, each run in a fresh child
interpreter, one child at a time unless --jobs says so.  A "bdb bp-else" run
whose first sample took over {slow:.0f} s is repeated only {bdb_reps} time(s); its
cell then shows "(n=...)".  Ratios are median traced seconds / median
untraced seconds, except "x floor".
  untraced s      seconds of workload.run() with no trace function.
  floor           tracefloor.so: a native trace function (PyEval_SetTrace)
                  that returns 0 for every event, so the interpreter runs
                  in tracing mode and calls it for every call, line, return
                  and exception event.  The least a native tracer can cost.
  module          hooktracer_x64 set up as a debug server runs it: init()
                  with an idle period of 1 s and an idle callback, a
                  checksum callback, the bench's own file in
                  internal_modules_map, thread hooks; start_trace(),
                  continue_run(), no breakpoints; traced / untraced.
  module bp-else  the same with one breakpoint (with its file's checksum),
                  set before the run, on line 1 of bdb_elsewhere.py, a file
                  that never runs.
  all traced      module bp-else with selective tracing switched off
                  (set_selective_tracing(0)): every frame traced, as before
                  it existed, and as exception modes 1, 4 and 5 run.
  idle 0          module bp-else with an idle period of 0 (no idle
                  callback): module bp-else minus this is what the idle
                  test costs on every event.
  bdb bp-else     bdb.Bdb subclass started with runcall(); at its first stop
                  it calls set_continue().  One breakpoint is set in the same
                  never-run file, so bdb keeps its trace function: every
                  Python call goes through bdb's dispatch (which finds no
                  breakpoint in that file and leaves the frame untraced), and
                  the interpreter runs with tracing switched on.  This is what
                  a bdb-based session costs while breakpoints elsewhere are
                  not hit.  traced / untraced.
  bdb no-bp       the same without any breakpoint: bdb's set_continue() then
                  removes its trace function entirely, so this is close to
                  the untraced run (a bound, not a debugger still watching).
  x floor         module bp-else seconds / floor seconds (medians).
  src             where the module's events came from in module bp-else:
                  "settrace" (its trace function) or "monitoring"
                  (sys.monitoring callbacks).
  target          module bp-else against its basis, where a target is set:
                  on 3.6-3.11 at most 1.10x untraced (loop_heavy), 1.25x
                  (call_heavy) and 1.35x (realistic_mix); on 3.12 and later
                  at most 1.10x untraced on loop_heavy and call_heavy
                  (figures to report against, not a pass/fail test).
"""

THREAD_EXPLANATION = """\
An ignored thread beside a traced one: the workload runs in a second thread
while the main thread waits for it in join().  Medians of {reps} run(s).
  thread untraced s  seconds of run() in the thread, nothing traced.
  ignored thread     the same while the main thread is traced as in module
                     bp-else (thread hooks in place, one breakpoint in a
                     file that never runs) and debug_thread_cb answers 0
                     for the worker; / thread untraced.
  cb asked           whether debug_thread_cb was asked about the worker
                     (an event source that sends the worker no event at
                     all need not ask).
  target             on 3.12 and later at most {target:.2f}x.
"""

STEP_EXPLANATION = """\
Stepping: a loop calling a small function (step_loop.py) stops at a
breakpoint; from there every stop answers step_into() (or step_over()) in
line_cb/return_cb until {stops} more stops have been made.  Microseconds
per stop (from the first stop to the last / {stops}), module set up as a
debug server runs it.  Medians of {reps} run(s).
  into, over   microseconds per stop; step_into stops on every line, in the
               called function and at its return; step_over on the loop's
               lines only.
  x {ref}        per stop / the same on {ref} (into, over).
  target       on {versions}: as fast per stop as on {ref} (at most
               {ratio:.2f}x of it, for noise).
"""

BP_EXPLANATION = """\
Setting breakpoints: {files} generated files of about 25 lines, {per} breakpoints
each ({total} in all), with set_break(file, "", line, 1, 0, None, 0), in a
fresh child after init() and before any of the files is imported.  Medians of
{reps} run(s), seconds for all {total}.
  idle s      not tracing.
  tracing s   after start_trace() and continue_run(); the loop calling
              set_break() is itself traced.
  clear s     clear_all_breaks() afterwards (tracing run).
  target      all {total} well under {target:.0f} s.
"""

IMPORT_EXPLANATION = """\
Importing {files} generated modules of a package (each with __import__), in a
fresh child with fresh files; bytecode is never written, so every module is
compiled from source on both sides.  Medians of {reps} run(s).
  untraced s  no trace function.
  traced s    init() (which installs the import hook), {total} breakpoints
              set on lines of the generated modules (in function bodies that
              importing does not run), start_trace(), continue_run().
  ratio       traced / untraced; target at most {target:.1f}x.
"""

REGISTRY_EXPLANATION = """\
The code registry at 100,000 code objects: 100,000 functions, each with its
own code object, compiled from 100 generated files, called once ("first")
and then five more times ("again"), in a fresh child.  Medians of {reps}
run(s).
  untraced s  first and again with no trace function.
  first, again  traced / untraced, with init(), one breakpoint in a file
              that never runs, start_trace() and continue_run(): every call
              event looks its code object up in the registry; the first
              pass also adds it.  Target: again at most {target:.1f}x.
"""


# ---------------------------------------------------------------- discovery

def find_python_root(option):
    if option:
        return option
    env = os.environ.get("HOOKTRACER_PYTHON_ROOT")
    if env:
        return env
    try:
        out = subprocess.check_output(["pyenv", "root"])
        root = out.decode("utf-8", "replace").strip()
        if root:
            return os.path.join(root, "versions")
    except (OSError, subprocess.CalledProcessError):
        pass
    return None


def interpreter_version(python):
    try:
        out = subprocess.check_output(
            [python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"])
    except (OSError, subprocess.CalledProcessError):
        return None
    text = out.decode("ascii", "replace").strip()
    if not re.match(r"^\d+\.\d+\.\d+$", text):
        return None
    return tuple(int(part) for part in text.split("."))


def discover_interpreters(root):
    """(version, path) of the benchmarked interpreters under root, and notes."""
    found, notes = [], []
    if not root or not os.path.isdir(root):
        return found, ["no interpreter folder found (%r)" % (root,)]
    for name in sorted(os.listdir(root)):
        python = os.path.join(root, name, "bin", "python")
        if not os.path.exists(python):
            continue
        version = interpreter_version(python)
        if version is None:
            notes.append("skipped %s: could not run it" % python)
        elif version[:2] not in BENCHED:
            notes.append("skipped Python %s: not benchmarked"
                         % ".".join(map(str, version)))
        else:
            found.append((version, python))
    found.sort()
    return found, notes


def discover_workloads():
    names = []
    for name in sorted(os.listdir(WORKLOAD_DIR)):
        if name.endswith(".py") and not name.startswith("_"):
            names.append(name[:-3])
    return names


def floor_path(module_dir, version):
    return os.path.join(module_dir, "bench", "py%d%d" % tuple(version[:2]), FLOOR_FILE)


# ---------------------------------------------------------------- children

def child_env():
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("PYTHON"))
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def callgrind_total(path):
    """The instruction count of a callgrind output file, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    return int(line.split()[1])
    except (IOError, OSError, ValueError, IndexError):
        pass
    return None


def run_child(argv, timeout, count=False, scale=1.0):
    """Runs one measurement.  Returns a dict: the child's RESULT, or
    {'failure': text} when it crashed, hung or printed no result.  With
    `count` the child runs under callgrind, collecting only inside
    tracefloor's measured_call, and "seconds" becomes that instruction
    count (the child's own clock figure is kept as "wall_seconds")."""
    env = child_env()
    if scale != 1.0:
        env[SCALE_ENV] = repr(scale)
    out_file = None
    shown = argv
    if count:
        fd, out_file = tempfile.mkstemp(prefix="bench-callgrind-")
        os.close(fd)
        env[COUNT_ENV] = "1"
        argv = ["valgrind", "-q", "--tool=callgrind",
                "--toggle-collect=" + COUNT_FUNCTION,
                "--callgrind-out-file=" + out_file] + argv
        shown = argv[:4] + argv[5:]
    try:
        result = run_one(argv, timeout, env, shown)
        if count and "seconds" in result:
            result["wall_seconds"] = result["seconds"]
            instructions = callgrind_total(out_file)
            if instructions:
                result["seconds"] = float(instructions)
            else:
                del result["seconds"]
                result["failure"] = "no callgrind count"
    finally:
        if out_file:
            try:
                os.unlink(out_file)
            except OSError:
                pass
    return result


def run_one(argv, timeout, env, shown):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    timed_out = []

    def kill():
        timed_out.append(True)
        try:
            proc.kill()
        except OSError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = proc.communicate(b"")
    finally:
        timer.cancel()
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    command = "PYTHONHASHSEED=0 %s%s" % (
        "".join("%s=%s " % (k, env[k]) for k in (COUNT_ENV, SCALE_ENV) if k in env),
        " ".join(shown))
    if timed_out:
        return {"failure": "HANG: no result after %g s" % timeout,
                "command": command, "stderr": err}
    if proc.returncode < 0:
        return {"failure": "CRASH: killed by signal %d" % -proc.returncode,
                "command": command, "stderr": err}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
            if proc.returncode != 0:
                result["failure"] = "exit status %d" % proc.returncode
            if err.strip():
                result["stderr"] = err
            result["command"] = command
            return result
    return {"failure": "no result (exit status %d)" % proc.returncode,
            "command": command, "stderr": err}


def run_tasks(tasks, jobs, timeout, progress, count=False, scale=1.0):
    """tasks: list of (key, argv), key = (python label, suite, item, mode).
    Runs them `jobs` at a time, in list order.  Returns {key: [result, ...]}."""
    results = {}
    lock = threading.Lock()
    queue = list(tasks)
    total = len(tasks)
    done = [0]

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                key, argv = queue.pop(0)
            result = run_child(argv, timeout, count, scale)
            with lock:
                results.setdefault(key, []).append(result)
                done[0] += 1
                if progress:
                    secs = result.get("seconds")
                    progress("[%d/%d] %s %s %s: %s" % (
                        done[0], total, key[0], key[2], key[3],
                        result.get("failure") or result.get("error") or
                        ("%.3f s" % secs if secs is not None else "no time")))

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.5)
    return results


# ---------------------------------------------------------------- report

def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return None
    if n % 2:
        return values[n // 2]
    return (values[n // 2 - 1] + values[n // 2]) / 2.0


def good_values(samples, field="seconds"):
    return [r[field] for r in samples
            if field in r and not r.get("failure") and not r.get("error")]


def failure_notes(tag, r):
    if r.get("refused") and not r.get("failure"):
        return []
    if r.get("failure") or r.get("error"):
        return ["%s %s %s\n      reproduce: %s%s" % (
            tag, r.get("failure") or "", r.get("error") or "",
            r.get("command"),
            ("\n      stderr: " + r["stderr"].strip().replace("\n", "\n      "))
            if r.get("stderr") else "")]
    notes = []
    if r.get("stderr"):
        notes.append("%s wrote to stderr: %s\n      reproduce: %s"
                     % (tag, r["stderr"].strip(), r.get("command")))
    calls = r.get("callbacks") or {}
    called = dict((k, v) for k, v in calls.items() if v)
    if called:
        notes.append("%s callbacks called unexpectedly %r\n      reproduce: %s"
                     % (tag, called, r.get("command")))
    return notes


def unique(notes):
    out = []
    for n in notes:
        if n not in out:
            out.append(n)
    return out


def check_workload(results_by_mode, floor_missing, modes=MODES):
    """Anomalies of one (interpreter, workload): a list of texts."""
    notes = []
    base = "thread_untraced" if modes == THREAD_MODES else "untraced"
    expected_values = set(r.get("value") for r in results_by_mode.get(base, [])
                          if "value" in r)
    for mode in modes:
        if mode == "floor" and floor_missing:
            continue
        for r in results_by_mode.get(mode, []):
            tag = "%s:" % MODE_TITLES[mode].strip()
            failed = failure_notes(tag, r)
            notes.extend(failed)
            if r.get("failure") or r.get("error"):
                continue
            if expected_values and r.get("value") not in expected_values:
                notes.append("%s run() returned %r, untraced returned %r\n      reproduce: %s"
                             % (tag, r.get("value"), sorted(expected_values),
                                r.get("command")))
            if mode in ("floor", "module", "module_bp_elsewhere", "module_bp_idle0",
                        "module_bp_unselective", "bdb_elsewhere", "thread_ignored") \
                    and not r.get("trace_active"):
                notes.append("%s the trace function was not installed while timing" % tag)
            if mode == "thread_ignored" and r.get("thread_traced"):
                notes.append("%s the ignored thread kept a trace function" % tag)
            if mode in ("module_bp_elsewhere", "module_bp_idle0", "module_bp_unselective",
                        "thread_ignored") \
                    and r.get("file_break_count") != 1:
                notes.append("%s get_file_breaks() of the file gave %s after one "
                             "set_break()\n      reproduce: %s"
                             % (tag, r.get("file_breaks"), r.get("command")))
            if mode == "bdb_nobp" and r.get("trace_active"):
                notes.append("%s bdb kept its trace function without breakpoints" % tag)
    return unique(notes)


def check_breakpoints(results_by_mode, files):
    notes = []
    total = files * BREAKS_PER_FILE
    for mode in BP_MODES:
        for r in results_by_mode.get(mode, []):
            tag = "%s:" % mode
            notes.extend(failure_notes(tag, r))
            if r.get("failure") or r.get("error"):
                continue
            if r.get("breaks_reported") != total:
                notes.append("%s get_file_breaks() reports %r breakpoints, %d were set\n"
                             "      reproduce: %s"
                             % (tag, r.get("breaks_reported"), total, r.get("command")))
            if r.get("distinct_ids") != total:
                notes.append("%s set_break() returned %r distinct ids for %d breakpoints\n"
                             "      reproduce: %s"
                             % (tag, r.get("distinct_ids"), total, r.get("command")))
            if r.get("breaks_after_clear"):
                notes.append("%s %r breakpoints left after clear_all_breaks()\n"
                             "      reproduce: %s"
                             % (tag, r.get("breaks_after_clear"), r.get("command")))
            if r.get("imported"):
                notes.append("%s %r generated modules were imported by setting "
                             "breakpoints" % (tag, r.get("imported")))
            if mode == "set_breaks_tracing" and not r.get("trace_active"):
                notes.append("%s tracing was not on while setting" % tag)
    return unique(notes)


def check_imports(results_by_mode, files):
    notes = []
    total = files * BREAKS_PER_FILE
    for mode in IMPORT_MODES:
        for r in results_by_mode.get(mode, []):
            tag = "%s:" % mode
            notes.extend(failure_notes(tag, r))
            if r.get("failure") or r.get("error"):
                continue
            if r.get("imported") != files:
                notes.append("%s %r of %d modules imported\n      reproduce: %s"
                             % (tag, r.get("imported"), files, r.get("command")))
            if mode == "import_traced":
                if not r.get("import_hook_installed"):
                    notes.append("%s init() left builtins.__import__ as it was" % tag)
                if not r.get("trace_active"):
                    notes.append("%s tracing was not on while importing" % tag)
                if r.get("breaks_reported") != total:
                    notes.append("%s get_file_breaks() reports %r breakpoints after "
                                 "the imports, %d were set\n      reproduce: %s"
                                 % (tag, r.get("breaks_reported"), total,
                                    r.get("command")))
            elif r.get("trace_active"):
                notes.append("%s a trace function was installed" % tag)
    return unique(notes)


def check_registry(results_by_mode):
    notes = []
    sums = set()
    for mode in REGISTRY_MODES:
        for r in results_by_mode.get(mode, []):
            tag = "%s:" % mode
            notes.extend(failure_notes(tag, r))
            if r.get("failure") or r.get("error"):
                continue
            sums.add(r.get("sum"))
            if mode == "registry_traced" and not r.get("trace_active"):
                notes.append("%s tracing was not on while calling" % tag)
    if len(sums) > 1:
        notes.append("registry: the calls' results differ between runs: %r" % sorted(sums))
    return unique(notes)


def format_table(rows, left=2):
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        cells = []
        for i, cell in enumerate(row):
            if i < left:
                cells.append(str(cell).ljust(widths[i]))
            else:
                cells.append(str(cell).rjust(widths[i]))
        lines.append("  ".join(cells).rstrip())
        if index == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def short_reason(samples):
    reasons = [r.get("failure") or r.get("error") or "?" for r in samples]
    if not reasons:
        return "-"
    text = reasons[0]
    if "missing" in text:
        return "missing"
    if text.startswith("the module has no"):
        return "no API"
    return text.split(":")[0]


def ratio_text(samples, base):
    secs = good_values(samples)
    if not secs:
        return short_reason(samples)
    if not base:
        return "%.3fs" % median(secs)
    return "%.2fx" % (median(secs) / base)


def seconds_text(samples, field="seconds", digits=3):
    values = good_values(samples, field)
    if not values:
        return short_reason(samples)
    return "%.*f" % (digits, median(values))


# ---------------------------------------------------------------- main

def parse_args(argv):
    opts = {"module_dir": os.path.join(PROJECT, "build"), "quick": False,
            "reps": None, "bdb_reps": None, "jobs": 1, "python_root": None, "json": None,
            "timeout": DEFAULT_TIMEOUT, "workloads": None, "quiet": False,
            "suite": "all", "files": DEFAULT_FILES, "pythons": [], "count": False,
            "stops": STEP_STOPS, "scale": None}
    args = list(argv)
    valued = {"--module-dir": "module_dir", "--reps": "reps",
              "--bdb-reps": "bdb_reps", "--jobs": "jobs",
              "--python-root": "python_root", "--json": "json",
              "--timeout": "timeout", "--workloads": "workloads",
              "--suite": "suite", "--files": "files", "--stops": "stops", "--scale": "scale"}
    while args:
        a = args.pop(0)
        if a in ("-h", "--help"):
            print(__doc__)
            print("Options:\n"
                  "  --suite NAME       workloads, threads, stepping, breakpoints, imports,\n"
                  "                     registry or all\n"
                  "                     (default); several may be joined with commas\n"
                  "  --module-dir DIR   folder holding %s (default: build/ beside bench/);\n"
                  "                     the floor is DIR/bench/pyXY/%s\n"
                  "  --quick            %d repetition of everything\n"
                  "  --reps N           repetitions of each measurement (default %d)\n"
                  "  --bdb-reps N       repetitions of a bdb run with a breakpoint\n"
                  "                     elsewhere whose first run took over %d s\n"
                  "                     (default %d, never more than --reps)\n"
                  "  --jobs N           children run at once (default 1).  More shortens\n"
                  "                     the run but children then share caches and cores:\n"
                  "                     on a 2-core machine 2 jobs skewed ratios by up to\n"
                  "                     a half.  Keep 1 for figures worth quoting.\n"
                  "  --python-root DIR  folder of installations (DIR/<name>/bin/python)\n"
                  "  --workloads A,B    only these workloads\n"
                  "  --files N          generated files of the breakpoints and imports\n"
                  "                     suites (default %d, %d breakpoints each)\n"
                  "  --timeout SECONDS  a child still running then is killed (default %d)\n"
                  "  --json FILE        also write every sample to FILE\n"
                  "  --stops N          stops of each stepping run (default %d)\n"
                  "  --scale F          the workloads' size, above 0 and at most 1\n"
                  "                     (default 1, with --callgrind %g)\n"
                  "  --callgrind        count instructions with valgrind's callgrind\n"
                  "                     instead of timing (only the timed part is\n"
                  "                     counted; 1 repetition unless --reps says;\n"
                  "                     ~100x slower; bdb columns and the\n"
                  "                     breakpoints, imports and registry suites\n"
                  "                     are left out): figures that a busy machine\n"
                  "                     does not disturb.  Pick few interpreters.\n"
                  "  --quiet            no progress lines on stderr"
                  % (MODULE_FILE, FLOOR_FILE, QUICK_REPS, DEFAULT_REPS, SLOW_BDB_SECONDS,
                     DEFAULT_BDB_REPS, DEFAULT_FILES, BREAKS_PER_FILE,
                     DEFAULT_TIMEOUT, STEP_STOPS, COUNT_SCALE))
            sys.exit(0)
        elif a == "--quick":
            opts["quick"] = True
        elif a == "--quiet":
            opts["quiet"] = True
        elif a == "--callgrind":
            opts["count"] = True
        elif a.split("=", 1)[0] in valued:
            if "=" in a:
                name, value = a.split("=", 1)
            else:
                name = a
                if not args:
                    sys.exit("%s needs a value" % a)
                value = args.pop(0)
            opts[valued[name]] = value
        elif a.startswith("-"):
            sys.exit("unknown option %s (try --help)" % a)
        else:
            opts["pythons"].append(a)
    try:
        opts["jobs"] = int(opts["jobs"])
        opts["timeout"] = float(opts["timeout"])
        opts["files"] = int(opts["files"])
        opts["stops"] = int(opts["stops"])
        if opts["scale"] is None:
            opts["scale"] = COUNT_SCALE if opts["count"] else 1.0
        opts["scale"] = float(opts["scale"])
        for name in ("reps", "bdb_reps"):
            if opts[name] is not None:
                opts[name] = int(opts[name])
    except ValueError as exc:
        sys.exit("bad number: %s" % exc)
    if opts["reps"] is None:
        # Counts hardly vary between runs: one is enough.
        opts["reps"] = QUICK_REPS if opts["quick"] or opts["count"] else DEFAULT_REPS
    if opts["bdb_reps"] is None:
        opts["bdb_reps"] = QUICK_REPS if opts["quick"] else DEFAULT_BDB_REPS
    if opts["reps"] < 1 or opts["bdb_reps"] < 1:
        sys.exit("repetitions must be at least 1")
    if opts["files"] < 1:
        sys.exit("--files must be at least 1")
    opts["bdb_reps"] = min(opts["bdb_reps"], opts["reps"])
    suites = []
    for name in opts["suite"].split(","):
        if name == "all":
            suites.extend(SUITES)
        elif name in SUITES:
            suites.append(name)
        else:
            sys.exit("unknown suite %r; have %s or all" % (name, ", ".join(SUITES)))
    opts["suites"] = [s for s in SUITES if s in suites]
    opts["modes"] = list(MODES)
    if opts["count"]:
        # Counting runs ~50x slower than the clock: bdb (up to ~35x by
        # itself) would take hours, and the other suites time things that
        # are not the workloads.
        opts["modes"] = [m for m in MODES if not m.startswith("bdb")]
        opts["suites"] = [s for s in opts["suites"]
                          if s in ("workloads", "threads", "stepping")]
        if not opts["suites"]:
            sys.exit("--callgrind counts the workloads, threads and stepping suites only")
    if not 0 < opts["scale"] <= 1:
        sys.exit("--scale must be above 0 and at most 1")
    if opts["stops"] < 1:
        sys.exit("--stops must be at least 1")
    return opts


def base_text(samples, count):
    """The untraced column: seconds, or millions of instructions."""
    base = median(good_values(samples))
    if not base:
        return ratio_text(samples, None)
    return "%.1fM" % (base / 1e6) if count else "%.3f" % base


def mode_cells(opts, by_mode, modes, base):
    cells = []
    for mode in modes:
        cell = ratio_text(by_mode[mode], base)
        if len(by_mode[mode]) < opts["reps"] and cell.endswith("x"):
            cell += " (n=%d)" % len(by_mode[mode])
        cells.append(cell)
    return cells


def source_text(samples):
    sources = sorted(set(r.get("source") for r in samples if r.get("source")))
    return "/".join(sources) if sources else "-"


def workload_table(opts, labels, interpreters, workloads, results, floor_missing):
    modes = [m for m in MODES if m in opts["modes"]]
    header = (["python", "workload"] + [MODE_TITLES[m] for m in modes] +
              ["x floor", "src", "target"])
    if opts["count"]:
        header[2] = "untraced Mi"
    rows = [header]
    anomalies = []
    for label, (version, _) in zip(labels, interpreters):
        for workload in workloads:
            by_mode = dict((m, results.get((label, "workloads", workload, m), []))
                           for m in MODES)
            base = median(good_values(by_mode["untraced"]))
            row = [label, workload, base_text(by_mode["untraced"], opts["count"])]
            cells = mode_cells(opts, by_mode, modes[1:], base)
            if "floor" in modes and label in floor_missing:
                cells[modes.index("floor") - 1] = "missing"
            row.extend(cells)
            floor = median(good_values(by_mode["floor"]))
            bp_else = median(good_values(by_mode["module_bp_elsewhere"]))
            over_floor = bp_else / floor if floor and bp_else else None
            row.append("%.2fx" % over_floor if over_floor else "-")
            row.append(source_text(by_mode["module_bp_elsewhere"]))
            basis, limit = BP_ELSE_TARGETS.get(tuple(version[:2]), {}).get(
                workload, (None, None))
            if basis == "floor":
                row.append("<=%.2fx floor %s" % (limit, target_verdict(over_floor, limit)))
            elif basis == "untraced":
                ratio = bp_else / base if base and bp_else else None
                row.append("<=%.2fx untraced %s" % (limit, target_verdict(ratio, limit)))
            else:
                row.append("")
            rows.append(row)
            for n in check_workload(by_mode, label in floor_missing, modes):
                anomalies.append("%s %s %s" % (label, workload, n))
    return format_table(rows), anomalies


def thread_table(opts, labels, interpreters, workloads, results):
    header = ["python", "workload", MODE_TITLES["thread_untraced"],
              MODE_TITLES["thread_ignored"], "src", "cb asked", "target"]
    if opts["count"]:
        header[2] = "thread untraced Mi"
    rows = [header]
    anomalies = []
    for label, (version, _) in zip(labels, interpreters):
        for workload in workloads:
            by_mode = dict((m, results.get((label, "threads", workload, m), []))
                           for m in THREAD_MODES)
            base = median(good_values(by_mode["thread_untraced"]))
            ignored = median(good_values(by_mode["thread_ignored"]))
            row = [label, workload, base_text(by_mode["thread_untraced"], opts["count"])]
            row.extend(mode_cells(opts, by_mode, ["thread_ignored"], base))
            row.append(source_text(by_mode["thread_ignored"]))
            asked = set("yes" if r.get("threads_asked") else "no"
                        for r in by_mode["thread_ignored"] if "threads_asked" in r)
            row.append("/".join(sorted(asked)) or "-")
            limit = THREAD_TARGETS.get(tuple(version[:2]))
            if limit:
                ratio = ignored / base if base and ignored else None
                row.append("<=%.2fx %s" % (limit, target_verdict(ratio, limit)))
            else:
                row.append("")
            rows.append(row)
            for n in check_workload(by_mode, False, THREAD_MODES):
                anomalies.append("%s %s thread %s" % (label, workload, n))
    return format_table(rows), anomalies


def per_stop(samples):
    """Median microseconds (or instructions) per stop."""
    values = [r["seconds"] / r["stops"] for r in samples
              if r.get("seconds") and r.get("stops") and not r.get("failure")
              and not r.get("error")]
    return median(values)


def check_stepping(samples, stops):
    notes = []
    for r in samples:
        notes.extend(failure_notes("%s:" % r.get("mode"), r))
        if r.get("failure") or r.get("error"):
            continue
        if r.get("stops") != stops:
            notes.append("%s: %r stops of %d\n      reproduce: %s"
                         % (r.get("mode"), r.get("stops"), stops, r.get("command")))
    return unique(notes)


def step_table(opts, labels, interpreters, results):
    unit = "instr" if opts["count"] else "us"
    ref = "%d.%d" % STEP_REFERENCE
    header = ["python", "stops", "into %s" % unit, "over %s" % unit, "x %s" % ref,
              "src", "target"]
    rows = [header]
    anomalies = []
    figures = {}
    for label, (version, _) in zip(labels, interpreters):
        by_mode = dict((m, results.get((label, "stepping", "loop", m), []))
                       for m in STEP_MODES)
        figures[label] = [per_stop(by_mode[m]) for m in STEP_MODES]
        anomalies.extend("%s stepping %s" % (label, n)
                         for m in STEP_MODES
                         for n in check_stepping(by_mode[m], opts["stops"]))
    reference = None
    for label, (version, _) in zip(labels, interpreters):
        if tuple(version[:2]) == STEP_REFERENCE:
            reference = figures[label]
    scale = 1.0 if opts["count"] else 1e6
    for label, (version, _) in zip(labels, interpreters):
        by_mode = dict((m, results.get((label, "stepping", "loop", m), []))
                       for m in STEP_MODES)
        cells = []
        for mode, value in zip(STEP_MODES, figures[label]):
            cells.append("%.2f" % (value * scale) if value else
                         short_reason(by_mode[mode]))
        ratios = []
        if reference:
            ratios = [v / r if v and r else None for v, r in zip(figures[label], reference)]
        ratio_cell = "/".join("%.2fx" % x if x else "-" for x in ratios) or "no %s" % ref
        if tuple(version[:2]) in STEP_TARGET_VERSIONS:
            worst = None if not ratios or None in ratios else max(ratios)
            target = "<=%.2fx %s" % (STEP_TARGET_RATIO,
                                     target_verdict(worst, STEP_TARGET_RATIO))
        else:
            target = ""
        rows.append([label, "%d" % opts["stops"]] + cells +
                    [ratio_cell, source_text(by_mode["step_into"]), target])
    return format_table(rows, left=1), anomalies


def target_verdict(value, limit, strict=False):
    """Whether a measured value (None: no figure) is within its target:
    at most `limit`, or below it when `strict`."""
    if value is None:
        return "not measured"
    return "met" if (value < limit if strict else value <= limit) else "NOT met"


def breakpoint_table(opts, labels, results):
    total = opts["files"] * BREAKS_PER_FILE
    header = ["python", "breakpoints", "idle s", "tracing s", "clear s", "target"]
    rows = [header]
    anomalies = []
    for label in labels:
        by_mode = dict((m, results.get((label, "breakpoints", "set_break", m), []))
                       for m in BP_MODES)
        worst = [median(good_values(by_mode[m])) for m in BP_MODES]
        verdict = target_verdict(None if None in worst else max(worst),
                                 SET_BREAKS_TARGET_SECONDS, strict=True)
        rows.append([label, "%d" % total,
                     seconds_text(by_mode["set_breaks_idle"], digits=4),
                     seconds_text(by_mode["set_breaks_tracing"], digits=4),
                     seconds_text(by_mode["set_breaks_tracing"], "clear_seconds", 4),
                     "<%.0f s %s" % (SET_BREAKS_TARGET_SECONDS, verdict)])
        anomalies.extend("%s breakpoints %s" % (label, n)
                         for n in check_breakpoints(by_mode, opts["files"]))
    return format_table(rows, left=1), anomalies


def import_table(opts, labels, results):
    header = ["python", "modules", "untraced s", "traced s", "ratio", "target"]
    rows = [header]
    anomalies = []
    for label in labels:
        by_mode = dict((m, results.get((label, "imports", "import", m), []))
                       for m in IMPORT_MODES)
        base = median(good_values(by_mode["import_untraced"]))
        traced = median(good_values(by_mode["import_traced"]))
        ratio = traced / base if base and traced else None
        verdict = target_verdict(ratio, IMPORT_TARGET_RATIO)
        rows.append([label, "%d" % opts["files"],
                     seconds_text(by_mode["import_untraced"]),
                     seconds_text(by_mode["import_traced"]),
                     "%.2fx" % ratio if ratio else "-",
                     "<=%.1fx %s" % (IMPORT_TARGET_RATIO, verdict)])
        anomalies.extend("%s imports %s" % (label, n)
                         for n in check_imports(by_mode, opts["files"]))
    return format_table(rows, left=1), anomalies


def registry_table(opts, labels, results):
    header = ["python", "untraced s", "first", "again", "target"]
    rows = [header]
    anomalies = []
    for label in labels:
        by_mode = dict((m, results.get((label, "registry", "codes", m), []))
                       for m in REGISTRY_MODES)
        base_first = median(good_values(by_mode["registry_untraced"], "first_seconds"))
        base = median(good_values(by_mode["registry_untraced"]))
        first = median(good_values(by_mode["registry_traced"], "first_seconds"))
        again = median(good_values(by_mode["registry_traced"]))
        ratio = again / base if base and again else None
        verdict = target_verdict(ratio, REGISTRY_TARGET_RATIO)
        rows.append([label,
                     "%.3f+%.3f" % (base_first, base) if base and base_first else
                     short_reason(by_mode["registry_untraced"]),
                     "%.2fx" % (first / base_first) if first and base_first else "-",
                     "%.2fx" % ratio if ratio else "-",
                     "<=%.1fx %s" % (REGISTRY_TARGET_RATIO, verdict)])
        anomalies.extend("%s registry %s" % (label, n) for n in check_registry(by_mode))
    return format_table(rows, left=1), anomalies


def main(argv):
    opts = parse_args(argv[1:])
    module_dir = os.path.abspath(opts["module_dir"])
    if not os.path.exists(os.path.join(module_dir, MODULE_FILE)):
        sys.exit("%s not found in %s: build the module (cmake -S . -B build && "
                 "cmake --build build) or pass --module-dir" % (MODULE_FILE, module_dir))

    notes = []
    if opts["pythons"]:
        interpreters = []
        for python in opts["pythons"]:
            version = interpreter_version(python)
            if version is None:
                sys.exit("cannot run %s" % python)
            interpreters.append((version, python))
    else:
        root = find_python_root(opts["python_root"])
        interpreters, notes = discover_interpreters(root)
    if not interpreters:
        sys.exit("no interpreter to benchmark: %s" % "; ".join(notes))

    workloads = discover_workloads()
    if opts["workloads"]:
        wanted = opts["workloads"].split(",")
        unknown = [w for w in wanted if w not in workloads]
        if unknown:
            sys.exit("unknown workload(s) %s; have %s" % (unknown, workloads))
        workloads = wanted

    labels = []
    for version, python in interpreters:
        label = ".".join(map(str, version))
        if label in labels:
            label = python
        labels.append(label)

    def progress(text):
        sys.stderr.write(text + "\n")
        sys.stderr.flush()

    floor_missing = {}
    if "workloads" in opts["suites"]:
        for label, (version, _) in zip(labels, interpreters):
            path = floor_path(module_dir, version)
            if not os.path.exists(path):
                floor_missing[label] = path
        for label in labels:
            if label in floor_missing:
                progress("FLOOR MISSING for Python %s: %s not found; build the bench/ "
                         "CMake folder (add_subdirectory(bench)) into the module's "
                         "build folder" % (label, floor_missing[label]))

    # Repetitions are the outer loop so that slow drifts of the machine
    # spread over every measurement instead of landing on one of them.
    results = {}
    started = time.time()
    for rep in range(opts["reps"]):
        tasks = []
        for label, (version, python) in zip(labels, interpreters):
            if "workloads" in opts["suites"]:
                for workload in workloads:
                    for mode in MODES:
                        key = (label, "workloads", workload, mode)
                        if mode == "floor" and label in floor_missing:
                            continue
                        if mode == "bdb_elsewhere" and rep >= opts["bdb_reps"]:
                            earlier = [r.get("seconds") for r in results.get(key, [])]
                            if not earlier or None in earlier or \
                                    max(earlier) > SLOW_BDB_SECONDS:
                                continue
                        if mode not in opts["modes"]:
                            continue
                        tasks.append((key, [python, "-B", CHILD, module_dir,
                                            workload, mode]))
            if "threads" in opts["suites"]:
                for workload in workloads:
                    for mode in THREAD_MODES:
                        tasks.append(((label, "threads", workload, mode),
                                      [python, "-B", CHILD, module_dir, workload, mode]))
            if "stepping" in opts["suites"]:
                for mode in STEP_MODES:
                    tasks.append(((label, "stepping", "loop", mode),
                                  [python, "-B", CHILD, module_dir, str(opts["stops"]),
                                   mode]))
            if "breakpoints" in opts["suites"]:
                for mode in BP_MODES:
                    tasks.append(((label, "breakpoints", "set_break", mode),
                                  [python, "-B", BP_CHILD, module_dir, mode,
                                   str(opts["files"])]))
            if "imports" in opts["suites"]:
                for mode in IMPORT_MODES:
                    tasks.append(((label, "imports", "import", mode),
                                  [python, "-B", BP_CHILD, module_dir, mode,
                                   str(opts["files"])]))
            if "registry" in opts["suites"]:
                for mode in REGISTRY_MODES:
                    tasks.append(((label, "registry", "codes", mode),
                                  [python, "-B", BP_CHILD, module_dir, mode]))
        if not opts["quiet"]:
            progress("-- repetition %d of %d: %d runs" % (rep + 1, opts["reps"], len(tasks)))
        for key, samples in run_tasks(tasks, opts["jobs"], opts["timeout"],
                                      None if opts["quiet"] else progress,
                                      opts["count"], opts["scale"]).items():
            results.setdefault(key, []).extend(samples)
    wall = time.time() - started

    print("hooktracer_x64 overhead: %s" % os.path.join(module_dir, MODULE_FILE))
    print("suites: %s; %d repetition(s), %d job(s) at a time, %.0f s wall time"
          % (", ".join(opts["suites"]), opts["reps"], opts["jobs"], wall))
    if opts["count"]:
        print("figures: instructions counted by callgrind (read \"instructions\" "
              "for \"seconds\" and\n\"microseconds\" below; Mi: millions), "
              "workloads at scale %g" % opts["scale"])
    elif opts["scale"] != 1.0:
        print("workloads at scale %g" % opts["scale"])
    print()
    anomalies = []
    total_breaks = opts["files"] * BREAKS_PER_FILE
    if "workloads" in opts["suites"]:
        print(EXPLANATION.format(reps=opts["reps"], bdb_reps=opts["bdb_reps"],
                                 slow=SLOW_BDB_SECONDS))
        table, found = workload_table(opts, labels, interpreters, workloads, results,
                                      floor_missing)
        print(table)
        print()
        for label in labels:
            if label in floor_missing:
                print("FLOOR MISSING for Python %s: %s not found (build the bench/ CMake "
                      "folder into the module's build folder)" % (label, floor_missing[label]))
        if floor_missing:
            print()
        anomalies.extend(found)
    if "threads" in opts["suites"]:
        print(THREAD_EXPLANATION.format(reps=opts["reps"],
                                        target=max(THREAD_TARGETS.values())))
        table, found = thread_table(opts, labels, interpreters, workloads, results)
        print(table)
        print()
        anomalies.extend(found)
    if "stepping" in opts["suites"]:
        print(STEP_EXPLANATION.format(
            reps=opts["reps"], stops=opts["stops"], ref="%d.%d" % STEP_REFERENCE,
            ratio=STEP_TARGET_RATIO,
            versions=" and ".join("%d.%d" % v for v in STEP_TARGET_VERSIONS)))
        table, found = step_table(opts, labels, interpreters, results)
        print(table)
        print()
        anomalies.extend(found)
    if "breakpoints" in opts["suites"]:
        print(BP_EXPLANATION.format(files=opts["files"], per=BREAKS_PER_FILE,
                                    total=total_breaks, reps=opts["reps"],
                                    target=SET_BREAKS_TARGET_SECONDS))
        table, found = breakpoint_table(opts, labels, results)
        print(table)
        print()
        anomalies.extend(found)
    if "imports" in opts["suites"]:
        print(IMPORT_EXPLANATION.format(files=opts["files"], total=total_breaks,
                                        reps=opts["reps"], target=IMPORT_TARGET_RATIO))
        table, found = import_table(opts, labels, results)
        print(table)
        print()
        anomalies.extend(found)

    if "registry" in opts["suites"]:
        print(REGISTRY_EXPLANATION.format(reps=opts["reps"], target=REGISTRY_TARGET_RATIO))
        table, found = registry_table(opts, labels, results)
        print(table)
        print()
        anomalies.extend(found)

    refused = {}
    for key, samples in results.items():
        for r in samples:
            if r.get("refused"):
                refused.setdefault(key[0], r["refused"])
    for label in labels:
        if label in refused:
            notes.append("Python %s: the module refuses this interpreter (%s); its "
                         "module columns read \"refused\"" % (label, refused[label]))
    for n in notes:
        print("note: " + n)
    if anomalies:
        print("PROBLEMS:")
        for a in anomalies:
            print("  " + a)
    else:
        print("No crash, hang, unexpected callback or changed result.")

    if opts["json"]:
        out = []
        for key, samples in sorted(results.items()):
            for r in samples:
                entry = dict(r)
                entry["python_label"], entry["suite"], entry["item"], entry["mode"] = key
                out.append(entry)
        with open(opts["json"], "w") as f:
            json.dump({"module": os.path.join(module_dir, MODULE_FILE),
                       "suites": opts["suites"], "files": opts["files"],
                       "reps": opts["reps"], "bdb_reps": opts["bdb_reps"],
                       "jobs": opts["jobs"], "floor_missing": floor_missing,
                       "samples": out}, f, indent=1, sort_keys=True)
    return 1 if anomalies else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
