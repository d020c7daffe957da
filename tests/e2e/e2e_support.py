"""Shared helpers of the end-to-end tests.

The module serves Python 2.7 and 3.6-3.13 and refuses 3.14 and later at
import.  Which expectations apply is decided by the interpreter running the
tests, so every test file is the same for all of them.
"""
from __future__ import print_function

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading

MODULE_NAME = "hooktracer_x64"
MODULE_FILE = MODULE_NAME + ".so"
ENV_VAR = "HOOKTRACER_MODULE_DIR"
REFUSAL_MESSAGE = "Python 3.14 and later are not supported"
CHILD_TIMEOUT = 120

PY2 = sys.version_info[0] == 2
# The sanitizer runtimes preloaded into the interpreter do not survive a
# fork of a process that has threads.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
REFUSED = sys.version_info >= (3, 14)
# Where the module's events come from in the interpreter under test:
# sys.monitoring callbacks from 3.12 on, unless the trace function is forced.
MONITORING = (sys.version_info >= (3, 12)
              and os.environ.get("HOOKTRACER_EVENT_SOURCE") != "settrace")

SKIP_ON_REFUSED = "the module refuses Python %d.%d at import" % sys.version_info[:2]
SKIP_ON_SUPPORTED = "the module serves Python %d.%d" % sys.version_info[:2]

# What the binding layer prints for a C-API name it cannot find.  Allowed
# only before a refusal: a served interpreter must import silently.
_MISSING_NAME_LINE = re.compile(
    r"^(GetPtr\(\) failed for |GetUnicodeFunction\(\) failed for: )\S+$")


def module_dir():
    directory = os.environ.get(ENV_VAR)
    if not directory:
        raise RuntimeError("%s is not set: run the tests through run_e2e.py" % ENV_VAR)
    return directory


def load_module():
    """Import the module under test in this process (from the module dir)."""
    directory = module_dir()
    if not sys.path or sys.path[0] != directory:
        sys.path.insert(0, directory)
    import hooktracer_x64
    return hooktracer_x64


def other_lines(stderr_text):
    """Non-blank lines of stderr that are not missing-name reports."""
    return [line for line in stderr_text.splitlines()
            if line.strip() and not _MISSING_NAME_LINE.match(line)]


_PRELUDE = (
    "import os, sys\n"
    "sys.path.insert(0, os.environ[%r])\n" % ENV_VAR
)


class ChildResult(object):
    def __init__(self, returncode, out, err, timed_out):
        self.returncode = returncode
        self.out = out
        self.err = err
        self.timed_out = timed_out

    def describe(self):
        return "returncode=%r timed_out=%r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.returncode, self.timed_out, self.out, self.err)


def _decode(data):
    return (data or b"").decode("utf-8", "replace")


def run_process(argv, stdin=b"", extra_env=None, timeout=CHILD_TIMEOUT, cwd=None):
    """Run argv with the module dir exported, killing it after `timeout`
    seconds (Python 2 has no timeout of its own).  Returns a ChildResult."""
    env = dict(os.environ)
    env[ENV_VAR] = module_dir()
    if extra_env:
        env.update(extra_env)
    # The child leads a process group of its own, so that a time-out also
    # ends the processes it forked, which would otherwise keep its pipes open.
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd,
                            preexec_fn=os.setsid)
    timed_out = []

    def kill():
        timed_out.append(True)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = proc.communicate(stdin)
    finally:
        timer.cancel()
    return ChildResult(proc.returncode, _decode(out), _decode(err), bool(timed_out))


def run_child(code, extra_env=None, timeout=CHILD_TIMEOUT):
    """Run `code` in a fresh `sys.executable -E -c`, with the module dir first
    on its path."""
    source = _PRELUDE + textwrap.dedent(code)
    return run_process([sys.executable, "-E", "-c", source], extra_env=extra_env,
                       timeout=timeout)


class ChildMixin(object):
    """Assertions about a child interpreter's outcome."""

    def assertChildExited(self, result, code):
        self.assertFalse(result.timed_out, "child timed out\n" + result.describe())
        self.assertFalse(result.returncode is not None and result.returncode < 0,
                         "child killed by signal %d\n%s"
                         % (-(result.returncode or 0), result.describe()))
        self.assertEqual(result.returncode, code, result.describe())

    def assertChildOk(self, result, quiet_stderr=True):
        self.assertChildExited(result, 0)
        if quiet_stderr:
            self.assertEqual(result.err, "", "stderr not empty\n" + result.describe())

    def childLines(self, result):
        return [line.strip() for line in result.out.splitlines() if line.strip()]


# The start of a debug server run in a child: the module as h, builtins on
# every version, callbacks that do nothing, and the thread hooks that trace
# announced threads through bootstrap_new_thread.
SERVER_PRELUDE = r'''
import json, os, sys, threading
import hooktracer_x64 as h
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
def noop(*args):
    return None
def hooks(flag):
    threading.settrace(h.bootstrap_new_thread if flag else None)
'''


class FolderMixin(object):
    """A temporary folder for the test's files: self.root, a real path
    (programs report real paths), removed after the test."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="hooktracer_e2e_"))
        self.addCleanup(shutil.rmtree, self.root, True)

    def write(self, rel, text):
        """Writes `text`, dedented, to `rel` under the folder; its path."""
        full = os.path.join(self.root, rel)
        if not os.path.isdir(os.path.dirname(full)):
            os.makedirs(os.path.dirname(full))
        with open(full, "w") as f:
            f.write(textwrap.dedent(text))
        return full
