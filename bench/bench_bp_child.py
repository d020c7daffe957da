"""Breakpoint and import measurements, one per fresh interpreter, for run_bench.py.

    python bench_bp_child.py MODULE_DIR MODE [FILES]

Each run writes FILES (default 1000) small generated modules, about 25 lines
each, into a package in a new temporary folder, and removes the folder when
it is done.  Every module gets BREAKS_PER_FILE (10) breakpoints, all on lines
inside function bodies, which importing the module never runs: no
breakpoint is ever hit, and the line, return and exception callbacks count
their calls, which must stay at zero.

MODE is one of:

  set_breaks_idle      init(), then time setting the 10 breakpoints of every
                       file with set_break(), before any of the modules is
                       imported and without tracing.
  set_breaks_tracing   the same with tracing started first (start_trace(),
                       continue_run()).
  import_untraced      time importing every module with no trace function.
  import_traced        init() (which puts the import hook in place), set
                       every breakpoint, start_trace(), continue_run(), then
                       time importing every module.
  registry_untraced    make REGISTRY_CODES (100,000) functions, each with its
                       own code object, from REGISTRY_FILES generated files;
                       time calling each once ("first_seconds"), then every
                       one REGISTRY_PASSES more times ("seconds").
  registry_traced      the same with tracing started and one breakpoint in a
                       file that never runs, so every call event looks its
                       code object up in the tracer's code registry, which
                       grows to 100,000 entries in the first pass.

The module is set up as a debug server sets it up (bench_child.init_module:
idle period 1 s, idle and checksum callbacks, thread hooks).  Imports go
through __import__, so through the import hook when it is in place.  Bytecode is never written and every run has fresh files, so both
import modes compile every module from source.  The child prints one line,
"RESULT " followed by a JSON object, on stdout.
"""
from __future__ import print_function

import json
import os
import shutil
import sys
import tempfile

import bench_child

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

clock = bench_child.clock

DEFAULT_FILES = 1000
BREAKS_PER_FILE = 10
PACKAGE = "bpgen"
MARK = "  # bp"

# "%(n)d" is the module's number; lines ending in MARK get a breakpoint (the
# mark is removed when the file is written).  Exactly BREAKS_PER_FILE lines
# are marked, and none of them runs on import.
TEMPLATE = '''\
"""Generated module %(n)d of the breakpoint benchmark."""

BASE = %(n)d
NAME = "m%(n)04d"


def first(x):
    y = x + BASE  # bp
    y = y * 3  # bp
    return y - 1  # bp


def second(items):
    total = 0  # bp
    for item in items:  # bp
        total += first(item)  # bp
    return total  # bp


class Holder(object):
    def __init__(self, value):
        self.value = value  # bp
        self.double = value * 2  # bp

    def combined(self):
        return first(self.value) + second([self.value, self.double])  # bp
'''


def module_source_and_lines(n):
    lines, marked = [], []
    for number, line in enumerate((TEMPLATE % {"n": n}).splitlines(), 1):
        if line.endswith(MARK):
            line = line[:-len(MARK)]
            marked.append(number)
        lines.append(line)
    assert len(marked) == BREAKS_PER_FILE, marked
    return "\n".join(lines) + "\n", marked


def generate(count):
    """Writes the package; returns (folder for sys.path, [(module name,
    path, [breakpoint lines])...])."""
    root = os.path.realpath(tempfile.mkdtemp(prefix="hooktracer_bench_"))
    package_dir = os.path.join(root, PACKAGE)
    os.mkdir(package_dir)
    with open(os.path.join(package_dir, "__init__.py"), "w") as f:
        f.write('"""Generated package of the breakpoint benchmark."""\n')
    modules = []
    for n in range(count):
        source, lines = module_source_and_lines(n)
        path = os.path.join(package_dir, "m%04d.py" % n)
        with open(path, "w") as f:
            f.write(source)
        modules.append(("%s.m%04d" % (PACKAGE, n), path, lines))
    return root, modules


def set_all_breaks(h, modules):
    set_break = h.set_break
    ids = []
    t0 = clock()
    for _, path, lines in modules:
        for line in lines:
            ids.append(set_break(path, "", line, 1, 0, None, 0))
    return clock() - t0, ids


def count_breaks(h, modules):
    """Breakpoints the module reports for the generated files."""
    total = 0
    for _, path, _ in modules:
        breaks = h.get_file_breaks(path)
        total += len(breaks) if breaks else 0
    return total


def import_all(modules):
    names = [name for name, _, _ in modules]
    t0 = clock()
    for name in names:
        __import__(name)
    elapsed = clock() - t0
    imported = sum(1 for name in names if name in sys.modules)
    return elapsed, imported


REGISTRY_CODES = 100000
REGISTRY_FILES = 100
REGISTRY_PASSES = 5


def make_functions(root):
    """REGISTRY_CODES distinct functions compiled from REGISTRY_FILES files."""
    per_file = REGISTRY_CODES // REGISTRY_FILES
    source = "".join("def f%d(x):\n    return x + %d\n" % (i, i) for i in range(per_file))
    functions = []
    for k in range(REGISTRY_FILES):
        path = os.path.join(root, "codes%03d.py" % k)
        with open(path, "w") as f:
            f.write(source)
        namespace = {"__name__": "codes%03d" % k, "__file__": path}
        exec(compile(source, path, "exec"), namespace)
        functions.extend(namespace["f%d" % i] for i in range(per_file))
    return functions


def call_all(functions, passes):
    t0 = clock()
    total = 0
    for _ in range(passes):
        for f in functions:
            total += f(1)
    return clock() - t0, total


def measure_registry(module_dir, mode, result):
    root = os.path.realpath(tempfile.mkdtemp(prefix="hooktracer_bench_"))
    try:
        functions = make_functions(root)
        result["codes"] = len(functions)
        traced = mode == "registry_traced"
        if traced:
            h = bench_child.load_module(module_dir, result)
            if h is None:
                return
            calls = bench_child.init_module(h)
            bench_child.set_break_elsewhere(h, result)
            h.start_trace()
            h.continue_run()
            result["trace_active"], result["source"] = bench_child.tracing_state(h)
        result["first_seconds"], first = call_all(functions, 1)
        result["seconds"], again = call_all(functions, REGISTRY_PASSES)
        result["sum"] = first + again
        if traced:
            h.stop_trace()
            finish_module_result(calls, result)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def finish_module_result(calls, result):
    result["callbacks"], result["server_callbacks"] = bench_child.split_counts(calls)
    result["gettrace_after_stop"] = repr(sys.gettrace())


def measure(module_dir, mode, count, result):
    if mode.startswith("registry_"):
        measure_registry(module_dir, mode, result)
        return
    root, modules = generate(count)
    try:
        # Python 3 caches folder listings; the package folder is new anyway.
        import importlib
        if hasattr(importlib, "invalidate_caches"):
            importlib.invalidate_caches()
        result["files"] = len(modules)
        result["breaks_wanted"] = sum(len(lines) for _, _, lines in modules)

        if mode == "import_untraced":
            sys.path.insert(0, root)
            __import__(PACKAGE)
            result["trace_active"] = sys.gettrace() is not None
            result["seconds"], result["imported"] = import_all(modules)
            return

        h = bench_child.load_module(module_dir, result)
        if h is None:
            return
        missing = bench_child.missing_functions(
            h, ["set_break", "get_file_breaks", "clear_all_breaks"])
        if missing:
            result["error"] = missing
            return
        builtin_import = builtins.__import__
        calls = bench_child.init_module(h)
        result["import_hook_installed"] = builtins.__import__ is not builtin_import

        if mode in ("set_breaks_idle", "set_breaks_tracing"):
            if mode == "set_breaks_tracing":
                h.start_trace()
                h.continue_run()
                result["trace_active"], result["source"] = \
                    bench_child.tracing_state(h)
            result["seconds"], ids = set_all_breaks(h, modules)
            result["distinct_ids"] = len(set(ids))
            result["breaks_reported"] = count_breaks(h, modules)
            t0 = clock()
            h.clear_all_breaks()
            result["clear_seconds"] = clock() - t0
            result["breaks_after_clear"] = count_breaks(h, modules)
            if mode == "set_breaks_tracing":
                h.stop_trace()
            result["imported"] = sum(1 for name, _, _ in modules if name in sys.modules)
            finish_module_result(calls, result)
        elif mode == "import_traced":
            result["set_seconds"], ids = set_all_breaks(h, modules)
            result["distinct_ids"] = len(set(ids))
            sys.path.insert(0, root)
            h.start_trace()
            h.continue_run()
            result["trace_active"], result["source"] = bench_child.tracing_state(h)
            __import__(PACKAGE)
            result["seconds"], result["imported"] = import_all(modules)
            h.stop_trace()
            result["breaks_reported"] = count_breaks(h, modules)
            finish_module_result(calls, result)
        else:
            result["error"] = "unknown mode %r" % mode
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    module_dir, mode = argv[1:3]
    count = int(argv[3]) if len(argv) == 4 else DEFAULT_FILES
    sys.dont_write_bytecode = True
    result = {"mode": mode, "python": "%d.%d.%d" % sys.version_info[:3],
              "breaks_per_file": BREAKS_PER_FILE}
    measure(module_dir, mode, count, result)
    bench_child.emit(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
