"""Running one debugging session of the test debug server in a child."""
from __future__ import print_function

import json
import os
import sys
import tempfile

import e2e_support

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "dbgserver.py")
PROGRAMS = os.path.join(HERE, "programs")


class Session(object):
    def __init__(self, result, out, err, returncode, timed_out):
        self.result = result
        self.out = out
        self.err = err
        self.returncode = returncode
        self.timed_out = timed_out

    @property
    def events(self):
        return self.result["events"] if self.result else None

    def stops(self):
        """Stops as 'kind:line:function' (kind as its first letter)."""
        return ["%s:%d:%s" % (e[0][0], e[2], e[3]) for e in self.events]

    def describe(self):
        return "returncode=%r timed_out=%r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.returncode, self.timed_out, self.out, self.err)


def run_session(program, commands=(), options=(), timeout=60, python_options=()):
    """Run `program` (a file of programs/) under the test debug server;
    `python_options` go to the interpreter."""
    fd, out_path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        argv = [sys.executable, "-E"] + list(python_options) + [SERVER, "--program", os.path.join(PROGRAMS, program),
                "--commands", ",".join(commands), "--out", out_path] + list(options)
        child = e2e_support.run_process(argv, timeout=timeout)
        result = None
        with open(out_path) as f:
            text = f.read()
        if text:
            result = json.loads(text)
        return Session(result, child.out, child.err, child.returncode, child.timed_out)
    finally:
        os.remove(out_path)


class SessionMixin(object):
    def assertSessionOk(self, session):
        self.assertFalse(session.timed_out, "session timed out\n" + session.describe())
        self.assertEqual(session.returncode, 0, session.describe())
        self.assertTrue(session.result is not None, session.describe())

    def assertStops(self, session, expected):
        self.assertSessionOk(session)
        self.assertEqual(session.stops(), expected.split(), session.describe())
