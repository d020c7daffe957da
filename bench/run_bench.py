#!/usr/bin/env python
"""Overhead benchmark of the native tracer, against the standard library's bdb.

    python bench/run_bench.py [--module-dir DIR] [--quick] [--reps N]
                              [--bdb-reps N] [--jobs N] [--python-root DIR]
                              [--workloads A,B] [--json FILE] [python ...]

For each interpreter and each workload in bench/workloads/, times run() in
four ways, every measurement in a fresh child interpreter (bench_child.py):

  untraced        no trace function at all;
  module          hooktracer_x64 set up as a debug server does: init(),
                  start_trace(), continue_run(), no breakpoints;
  bdb bp-else     bdb.Bdb continued after its first stop, with one breakpoint
                  in an unrelated file that never runs (bdb_elsewhere.py);
  bdb no-bp       the same with no breakpoint anywhere.

and prints the median of the repetitions, each traced time as a ratio to the
untraced one.  Interpreters are the executables given on the command line,
or else every Python 2.7 and 3.6-3.9 found under --python-root,
$HOOKTRACER_PYTHON_ROOT or `pyenv root`/versions.  The module is loaded from
--module-dir (default: build/ beside this folder).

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
WORKLOAD_DIR = os.path.join(HERE, "workloads")
MODULE_FILE = "hooktracer_x64.so"

SERVED = [(2, 7), (3, 6), (3, 7), (3, 8), (3, 9)]

MODES = ["untraced", "module", "bdb_elsewhere", "bdb_nobp"]
MODE_TITLES = {
    "untraced": "untraced s",
    "module": "module",
    "bdb_elsewhere": "bdb bp-else",
    "bdb_nobp": "bdb no-bp",
}

# The bdb run with a breakpoint elsewhere is by far the slowest (up to ~35x
# on Python 2.7).  Where its first run took longer than SLOW_BDB_SECONDS its
# ratio is so large that the noise of one sample matters little, so such runs
# are repeated only --bdb-reps times; the others get every repetition.  The
# defaults keep all five interpreters under three minutes on 2 cores.
DEFAULT_REPS = 4
DEFAULT_BDB_REPS = 1
SLOW_BDB_SECONDS = 2.0
QUICK_REPS = 1
DEFAULT_TIMEOUT = 300.0

EXPLANATION = """\
Medians of {reps} run(s) of each workload, each run in a fresh child
interpreter, one child at a time unless --jobs says so.  A "bdb bp-else" run
whose first sample took over {slow:.0f} s is repeated only {bdb_reps} time(s); its
cell then shows "(n=...)".  Ratios are median traced seconds / median
untraced seconds.
  untraced s   seconds of workload.run() with no trace function.
  module       hooktracer_x64: init(), start_trace(), continue_run(), no
               breakpoints; traced / untraced.
  bdb bp-else  bdb.Bdb subclass started with runcall(); at its first stop it
               calls set_continue().  One breakpoint is set in an unrelated
               file that never runs, so bdb keeps its trace function: every
               Python call goes through bdb's dispatch (which finds no
               breakpoint in that file and leaves the frame untraced), and
               the interpreter runs with tracing switched on.  This is what a
               bdb-based session costs while breakpoints elsewhere are not hit.
               traced / untraced.
  bdb no-bp    the same without any breakpoint: bdb's set_continue() then
               removes its trace function entirely, so this is close to the
               untraced run (a bound, not a debugger that is still watching).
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


# ---------------------------------------------------------------- children

def child_env():
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("PYTHON"))
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_child(python, module_dir, workload, mode, timeout):
    """Runs one measurement.  Returns a dict: the child's RESULT, or
    {'failure': text} when it crashed, hung or printed no result."""
    argv = [python, "-B", CHILD, module_dir, workload, mode]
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
    """tasks: list of (key, python, module_dir, workload, mode).  Runs them
    `jobs` at a time, in list order.  Returns {key: [result, ...]}."""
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
                key, python, module_dir, workload, mode = queue.pop(0)
            result = run_child(python, module_dir, workload, mode, timeout)
            with lock:
                results.setdefault(key, []).append(result)
                done[0] += 1
                if progress:
                    secs = result.get("seconds")
                    progress("[%d/%d] %s %s %s: %s" % (
                        done[0], total, key[0], workload, mode,
                        result.get("failure") or ("%.3f s" % secs)))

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


def check(results_by_mode):
    """Anomalies of one (interpreter, workload): a list of texts."""
    notes = []
    expected_values = set(r.get("value") for r in results_by_mode.get("untraced", [])
                          if "value" in r)
    for mode in MODES:
        for r in results_by_mode.get(mode, []):
            tag = "%s:" % MODE_TITLES[mode].strip()
            if r.get("failure") or r.get("error"):
                notes.append("%s %s %s\n      reproduce: %s%s" % (
                    tag, r.get("failure") or "", r.get("error") or "",
                    r.get("command"),
                    ("\n      stderr: " + r["stderr"].strip().replace("\n", "\n      "))
                    if r.get("stderr") else ""))
                continue
            if r.get("stderr"):
                notes.append("%s wrote to stderr: %s" % (tag, r["stderr"].strip()))
            calls = r.get("callbacks") or {}
            called = dict((k, v) for k, v in calls.items() if v)
            if called:
                notes.append("%s callbacks called unexpectedly %r\n      reproduce: %s"
                             % (tag, called, r.get("command")))
            if expected_values and r.get("value") not in expected_values:
                notes.append("%s run() returned %r, untraced returned %r\n      reproduce: %s"
                             % (tag, r.get("value"), sorted(expected_values),
                                r.get("command")))
            if mode in ("module", "bdb_elsewhere") and not r.get("trace_active"):
                notes.append("%s the trace function was not installed while timing" % tag)
            if mode == "bdb_nobp" and r.get("trace_active"):
                notes.append("%s bdb kept its trace function without breakpoints" % tag)
    # The same note from several repetitions once.
    unique = []
    for n in notes:
        if n not in unique:
            unique.append(n)
    return unique


def format_table(rows):
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        cells = []
        for i, cell in enumerate(row):
            if i < 2:
                cells.append(str(cell).ljust(widths[i]))
            else:
                cells.append(str(cell).rjust(widths[i]))
        lines.append("  ".join(cells).rstrip())
        if index == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def ratio_text(samples, base):
    secs = [r["seconds"] for r in samples if "seconds" in r and not r.get("failure")]
    if not secs:
        reasons = [r.get("failure") or r.get("error") or "?" for r in samples]
        return (reasons[0].split(":")[0] if reasons else "-")
    if not base:
        return "%.3fs" % median(secs)
    return "%.2fx" % (median(secs) / base)


# ---------------------------------------------------------------- main

def parse_args(argv):
    opts = {"module_dir": os.path.join(PROJECT, "build"), "quick": False,
            "reps": None, "bdb_reps": None, "jobs": 1, "python_root": None, "json": None,
            "timeout": DEFAULT_TIMEOUT, "workloads": None, "quiet": False,
            "pythons": []}
    args = list(argv)
    valued = {"--module-dir": "module_dir", "--reps": "reps",
              "--bdb-reps": "bdb_reps", "--jobs": "jobs",
              "--python-root": "python_root", "--json": "json",
              "--timeout": "timeout", "--workloads": "workloads"}
    while args:
        a = args.pop(0)
        if a in ("-h", "--help"):
            print(__doc__)
            print("Options:\n"
                  "  --module-dir DIR   folder holding %s (default: build/ beside bench/)\n"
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
                  "  --timeout SECONDS  a child still running then is killed (default %d)\n"
                  "  --json FILE        also write every sample to FILE\n"
                  "  --quiet            no progress lines on stderr"
                  % (MODULE_FILE, QUICK_REPS, DEFAULT_REPS, SLOW_BDB_SECONDS,
                     DEFAULT_BDB_REPS,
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
    opts["bdb_reps"] = min(opts["bdb_reps"], opts["reps"])
    return opts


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

    # Repetitions are the outer loop so that slow drifts of the machine
    # spread over every measurement instead of landing on one of them.
    results = {}
    started = time.time()
    for rep in range(opts["reps"]):
        tasks = []
        for label, (version, python) in zip(labels, interpreters):
            for workload in workloads:
                for mode in MODES:
                    key = (label, workload, mode)
                    if mode == "bdb_elsewhere" and rep >= opts["bdb_reps"]:
                        earlier = [r.get("seconds") for r in results.get(key, [])]
                        if not earlier or None in earlier or \
                                max(earlier) > SLOW_BDB_SECONDS:
                            continue
                    tasks.append((key, python, module_dir, workload, mode))
        if not opts["quiet"]:
            progress("-- repetition %d of %d: %d runs" % (rep + 1, opts["reps"], len(tasks)))
        for key, samples in run_tasks(tasks, opts["jobs"], opts["timeout"],
                                      None if opts["quiet"] else progress).items():
            results.setdefault(key, []).extend(samples)
    wall = time.time() - started

    header = ["python", "workload"] + [MODE_TITLES[m] for m in MODES]
    rows = [header]
    anomalies = []
    for label in labels:
        for workload in workloads:
            by_mode = dict((m, results.get((label, workload, m), [])) for m in MODES)
            base_secs = [r["seconds"] for r in by_mode["untraced"]
                         if "seconds" in r and not r.get("failure")]
            base = median(base_secs)
            row = [label, workload]
            row.append("%.3f" % base if base else ratio_text(by_mode["untraced"], None))
            for mode in MODES[1:]:
                cell = ratio_text(by_mode[mode], base)
                if len(by_mode[mode]) < opts["reps"] and cell.endswith("x"):
                    cell += " (n=%d)" % len(by_mode[mode])
                row.append(cell)
            rows.append(row)
            for n in check(by_mode):
                anomalies.append("%s %s %s" % (label, workload, n))

    print("hooktracer_x64 overhead: %s" % os.path.join(module_dir, MODULE_FILE))
    print("%d repetition(s), %d job(s) at a time, %.0f s wall time"
          % (opts["reps"], opts["jobs"], wall))
    print()
    print(EXPLANATION.format(reps=opts["reps"], bdb_reps=opts["bdb_reps"],
                             slow=SLOW_BDB_SECONDS))
    print(format_table(rows))
    print()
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
                entry["python_label"], entry["workload"], entry["mode"] = key
                out.append(entry)
        with open(opts["json"], "w") as f:
            json.dump({"module": os.path.join(module_dir, MODULE_FILE),
                       "reps": opts["reps"], "bdb_reps": opts["bdb_reps"],
                       "jobs": opts["jobs"],
                       "samples": out}, f, indent=1, sort_keys=True)
    return 1 if anomalies else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
