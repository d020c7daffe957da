#!/usr/bin/env python
"""Overhead benchmark of the native tracer, against a floor and the standard
library's bdb.

    python bench/run_bench.py [--suite workloads|breakpoints|imports|registry|all]
                              [--module-dir DIR] [--quick] [--reps N]
                              [--bdb-reps N] [--jobs N] [--python-root DIR]
                              [--workloads A,B] [--files N] [--json FILE]
                              [python ...]

Three suites, every measurement in a fresh child interpreter:

workloads (bench_child.py): each workload in bench/workloads/ has its run()
timed in six ways:

  untraced        no trace function at all;
  floor           tracefloor.so, a native trace function that returns 0 for
                  every event: the least any native tracer can cost;
  module          hooktracer_x64 set up as a debug server does: init(),
                  start_trace(), continue_run(), no breakpoints;
  module bp-else  the same with one breakpoint in an unrelated file that
                  never runs (bdb_elsewhere.py);
  bdb bp-else     bdb.Bdb continued after its first stop, with a breakpoint
                  in that same file;
  bdb no-bp       the same with no breakpoint anywhere.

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
Python 2.7 and 3.6-3.9 found under --python-root, $HOOKTRACER_PYTHON_ROOT or
`pyenv root`/versions.  The module is loaded from --module-dir (default:
build/ beside this folder) and the floor from DIR/bench/pyXY/tracefloor.so,
which the bench/ CMake folder builds.

Runs on Python 2.7 and 3.6 and later.
"""
from __future__ import print_function

import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
CHILD = os.path.join(HERE, "bench_child.py")
BP_CHILD = os.path.join(HERE, "bench_bp_child.py")
WORKLOAD_DIR = os.path.join(HERE, "workloads")
MODULE_FILE = "hooktracer_x64.so"
FLOOR_FILE = "tracefloor.so"

SERVED = [(2, 7), (3, 6), (3, 7), (3, 8), (3, 9)]

SUITES = ["workloads", "breakpoints", "imports", "registry"]

MODES = ["untraced", "floor", "module", "module_bp_elsewhere", "bdb_elsewhere",
         "bdb_nobp"]
MODE_TITLES = {
    "untraced": "untraced s",
    "floor": "floor",
    "module": "module",
    "module_bp_elsewhere": "module bp-else",
    "bdb_elsewhere": "bdb bp-else",
    "bdb_nobp": "bdb no-bp",
}
BP_MODES = ["set_breaks_idle", "set_breaks_tracing"]
IMPORT_MODES = ["import_untraced", "import_traced"]
REGISTRY_MODES = ["registry_untraced", "registry_traced"]

# Figures to report against (printed next to the measurements, never
# asserted): on this interpreter, module bp-else at most this many times the
# floor on these workloads.
FLOOR_TARGET_VERSION = (3, 9)
FLOOR_TARGETS = {"loop_heavy": 1.10, "call_heavy": 1.25}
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
  module          hooktracer_x64: init(), start_trace(), continue_run(), no
                  breakpoints; traced / untraced.
  module bp-else  the same with one breakpoint, set before the run, on line 1
                  of bdb_elsewhere.py, a file that never runs.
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
  target          on Python {tv}, x floor at most {targets}
                  (figures to report against, not a pass/fail test).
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
    """(version, path) of the served interpreters under root, and notes."""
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
        elif version[:2] not in SERVED:
            notes.append("skipped Python %s: not served by the module"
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


def run_child(argv, timeout):
    """Runs one measurement.  Returns a dict: the child's RESULT, or
    {'failure': text} when it crashed, hung or printed no result."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=child_env())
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
    command = "PYTHONHASHSEED=0 " + " ".join(argv)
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


def run_tasks(tasks, jobs, timeout, progress):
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
            result = run_child(argv, timeout)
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


def check_workload(results_by_mode, floor_missing):
    """Anomalies of one (interpreter, workload): a list of texts."""
    notes = []
    expected_values = set(r.get("value") for r in results_by_mode.get("untraced", [])
                          if "value" in r)
    for mode in MODES:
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
            if mode in ("floor", "module", "module_bp_elsewhere", "bdb_elsewhere") \
                    and not r.get("trace_active"):
                notes.append("%s the trace function was not installed while timing" % tag)
            if mode == "module_bp_elsewhere" and r.get("file_break_count") != 1:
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
            "suite": "all", "files": DEFAULT_FILES, "pythons": []}
    args = list(argv)
    valued = {"--module-dir": "module_dir", "--reps": "reps",
              "--bdb-reps": "bdb_reps", "--jobs": "jobs",
              "--python-root": "python_root", "--json": "json",
              "--timeout": "timeout", "--workloads": "workloads",
              "--suite": "suite", "--files": "files"}
    while args:
        a = args.pop(0)
        if a in ("-h", "--help"):
            print(__doc__)
            print("Options:\n"
                  "  --suite NAME       workloads, breakpoints, imports, registry or all\n"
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
                  "  --quiet            no progress lines on stderr"
                  % (MODULE_FILE, FLOOR_FILE, QUICK_REPS, DEFAULT_REPS, SLOW_BDB_SECONDS,
                     DEFAULT_BDB_REPS, DEFAULT_FILES, BREAKS_PER_FILE,
                     DEFAULT_TIMEOUT))
            sys.exit(0)
        elif a == "--quick":
            opts["quick"] = True
        elif a == "--quiet":
            opts["quiet"] = True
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
        for name in ("reps", "bdb_reps"):
            if opts[name] is not None:
                opts[name] = int(opts[name])
    except ValueError as exc:
        sys.exit("bad number: %s" % exc)
    if opts["reps"] is None:
        opts["reps"] = QUICK_REPS if opts["quick"] else DEFAULT_REPS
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
    return opts


def workload_table(opts, labels, interpreters, workloads, results, floor_missing):
    header = (["python", "workload"] + [MODE_TITLES[m] for m in MODES] +
              ["x floor", "target"])
    rows = [header]
    anomalies = []
    for label, (version, _) in zip(labels, interpreters):
        for workload in workloads:
            by_mode = dict((m, results.get((label, "workloads", workload, m), []))
                           for m in MODES)
            base = median(good_values(by_mode["untraced"]))
            row = [label, workload]
            row.append("%.3f" % base if base else ratio_text(by_mode["untraced"], None))
            for mode in MODES[1:]:
                if mode == "floor" and label in floor_missing:
                    row.append("missing")
                    continue
                cell = ratio_text(by_mode[mode], base)
                if len(by_mode[mode]) < opts["reps"] and cell.endswith("x"):
                    cell += " (n=%d)" % len(by_mode[mode])
                row.append(cell)
            floor = median(good_values(by_mode["floor"]))
            bp_else = median(good_values(by_mode["module_bp_elsewhere"]))
            over_floor = bp_else / floor if floor and bp_else else None
            row.append("%.2fx" % over_floor if over_floor else "-")
            target = FLOOR_TARGETS.get(workload)
            if target and tuple(version[:2]) == FLOOR_TARGET_VERSION:
                verdict = target_verdict(over_floor, target)
                row.append("<=%.2fx %s" % (target, verdict))
            else:
                row.append("")
            rows.append(row)
            for n in check_workload(by_mode, label in floor_missing):
                anomalies.append("%s %s %s" % (label, workload, n))
    return format_table(rows), anomalies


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
                        tasks.append((key, [python, "-B", CHILD, module_dir,
                                            workload, mode]))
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
                                      None if opts["quiet"] else progress).items():
            results.setdefault(key, []).extend(samples)
    wall = time.time() - started

    print("hooktracer_x64 overhead: %s" % os.path.join(module_dir, MODULE_FILE))
    print("suites: %s; %d repetition(s), %d job(s) at a time, %.0f s wall time"
          % (", ".join(opts["suites"]), opts["reps"], opts["jobs"], wall))
    print()
    anomalies = []
    total_breaks = opts["files"] * BREAKS_PER_FILE
    if "workloads" in opts["suites"]:
        targets = "\n                  and ".join(
            "%.2fx on %s" % (FLOOR_TARGETS[w], w) for w in sorted(FLOOR_TARGETS))
        print(EXPLANATION.format(reps=opts["reps"], bdb_reps=opts["bdb_reps"],
                                 slow=SLOW_BDB_SECONDS,
                                 tv="%d.%d" % FLOOR_TARGET_VERSION, targets=targets))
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
