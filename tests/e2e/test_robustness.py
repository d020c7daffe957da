"""The tracer under misuse: bad arguments, unknown threads, calls before
`init`, callbacks that fail or re-enter, and many threads."""
from __future__ import print_function

import os
import sys
import unittest

import e2e_support
from e2e_support import SERVER_PRELUDE, ChildMixin, run_child
from session_support import PROGRAMS, SessionMixin, run_session

# A minimal debug server for snippets: records stops, then runs `on_stop`.
SERVER = SERVER_PRELUDE + r'''
stops = []
def on_stop(kind, frame):
    h.continue_run()
def record(kind, frame):
    # Lines count from the function's first line: snippets move around.
    code = frame.f_code
    stops.append((kind, code.co_name, frame.f_lineno - code.co_firstlineno))
def line(frame):
    record("line", frame)
    on_stop("line", frame)
def ret(frame, value):
    record("return", frame)
    on_stop("return", frame)
def exc(frame, info=None):
    record("exception", frame)
    on_stop("exception", frame)
quits = []
def quit():
    quits.append(1)
def init(**kw):
    cbs = dict(hooks=noop, checksum=noop, idle=noop, line=line, ret=ret, exc=exc, quit=quit)
    cbs.update(kw)
    h.init(0.0, 2, cbs["hooks"], cbs["checksum"], cbs["idle"], cbs["line"], cbs["ret"],
           cbs["exc"], cbs["quit"], None, builtins.__import__, None, {})
'''

NEEDS_INIT = [
    ("get_threads", ()), ("get_curr_frame", (0,)), ("get_thread_name", (0,)),
    ("is_botframe", (None,)), ("get_tracing", ()), ("get_thread_ident_for_tstate_id", (1,)),
    ("set_debug_thread_cb", (None,)), ("start_trace", ()), ("stop_trace", ()),
    ("reset", ()), ("destroy", ()), ("step_into", ()), ("step_over", ()),
    ("step_over_line", ()), ("step_over_line_range", (1, 2)), ("step_out", ()),
    ("step_out_to_frame", (None,)), ("continue_run", ()), ("stop", ()),
    ("acquire_dbgserver_mutex", ()), ("release_dbgserver_mutex", ()),
    ("dbgserver_mutex_held", ()), ("raise_exception", (None, None)),
    ("breakpointhook", ()), ("thread_exiting", ()),
]


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class StateTest(ChildMixin, unittest.TestCase):

    def test_functions_needing_init_refuse_before_init_and_work_after_destroy(self):
        result = run_child(SERVER + r'''
import sys
calls = %r
def check(tag):
    for name, args in calls:
        try:
            getattr(h, name)(*args)
        except RuntimeError as e:
            assert "init" in str(e), (name, e)
        else:
            print("%%s: %%s did not refuse" %% (tag, name))
    f = sys._getframe()
    for fn in (h.trace_dispatch, h.bootstrap_new_thread):
        try:
            fn(f, "line", None)
        except RuntimeError:
            pass
        else:
            print("%%s: trace function did not refuse" %% tag)
check("before")
init()
h.set_break("a.py", "", 3, 1, 0, None, 0)
h.destroy()
# Initialised and not tracing: the server may still reset and read.
h.reset()
print("%%s %%s %%s" %% (h.get_tracing(), h.get_threads(), h.get_breaks("a.py", 3)))
''' % (NEEDS_INIT,))
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["0 [] []"])

    def test_reset_then_init_traces_again(self):
        result = run_child(SERVER + r'''
def on_stop(kind, frame):
    h.step_into()
def f():
    a = 1
    return a
for round in range(3):
    del stops[:]
    init()
    h.start_trace()
    h.step_into()
    f()
    h.stop_trace()
    print("%d %s" % (round, [s for s in stops if s[1] == "f"]))
    (h.reset if round % 2 else h.destroy)()
''')
        self.assertChildOk(result)
        expected = "[('line', 'f', 1), ('line', 'f', 2), ('return', 'f', 2)]"
        self.assertEqual(self.childLines(result), ["%d %s" % (i, expected) for i in range(3)])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class BadInputTest(ChildMixin, unittest.TestCase):

    def test_unknown_thread_ids_are_never_dereferenced(self):
        result = run_child(SERVER + r'''
import random, threading
init()
h.start_trace()
h.continue_run()
ids, same = [], []
def worker():
    tid = h.get_current_tstate_id()
    ids.append(tid)
    h.acquire_dbgserver_mutex()     # makes the thread known
    same.append(h.get_thread_ident_for_tstate_id(tid) == threading.current_thread().ident)
    h.release_dbgserver_mutex()
    h.thread_exiting()
t = threading.Thread(target=worker)
t.start(); t.join()
rng = random.Random(7)
bogus = ids + [0, -1, 1, 8, 2**40, -2**40] + [rng.randrange(-2**62, 2**62) for _ in range(200)]
for tid in bogus:
    assert h.get_thread_name(tid) is None, tid
    assert h.get_thread_ident_for_tstate_id(tid) is None, tid
    try:
        h.get_curr_frame(tid)
    except IndexError:
        pass
    else:
        raise AssertionError(tid)
me = h.get_current_tstate_id()
print("%s %s %s %s" % (me in h.get_threads(), h.get_curr_frame(me) is None,
      h.get_thread_ident_for_tstate_id(me) == threading.current_thread().ident, same))
h.stop_trace()
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["True True True [True]"])

    def test_mutex_is_recursive_and_released_as_often_as_taken(self):
        result = run_child(SERVER + r'''
init()
print("%d %d %d %d" % (h.dbgserver_mutex_held(), h.acquire_dbgserver_mutex(),
      h.acquire_dbgserver_mutex(), h.dbgserver_mutex_held()))
h.release_dbgserver_mutex()
print(h.dbgserver_mutex_held())
h.release_dbgserver_mutex()
h.release_dbgserver_mutex()   # one too many: ignored
print("%d %d" % (h.dbgserver_mutex_held(), h.acquire_dbgserver_mutex()))
h.release_dbgserver_mutex()
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["0 1 1 1", "1", "0 1"])

    def test_raise_exception_reaches_the_program(self):
        result = run_child(SERVER + r'''
class Injected(Exception):
    pass
def on_stop(kind, frame):
    if frame.f_code.co_name == "target":
        h.raise_exception(None, ValueError("first"))
        h.raise_exception(None, Injected("second"))   # replaces the first
    h.step_into()
def target():
    x = 1
    x += 1
    return x
init()
h.start_trace()
h.step_into()
try:
    target()
except Injected as e:
    print("caught %s" % e)
h.stop_trace()
h.raise_exception(None, KeyError("x"))
h.raise_exception(None, None)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["caught second"])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class CallbackTest(ChildMixin, unittest.TestCase):

    def run_with_on_stop(self, on_stop_source, extra=""):
        return run_child(SERVER + on_stop_source + r'''
def f(n):
    total = 0
    for i in range(n):
        total += i
    return total
init()
''' + extra + r'''
h.start_trace()
h.step_into()
r = f(3)
h.stop_trace()
print("result %s %s" % (r, len(stops) > 0))
''')

    def test_reentrant_calls_from_callbacks_returning_junk(self):
        result = self.run_with_on_stop(r'''
import threading
def line(frame):
    record("line", frame)
    on_stop("line", frame)
    return object()     # ignored
count = [0]
def on_stop(kind, frame):
    count[0] += 1
    n = count[0]
    h.step_into(); h.step_over(); h.stop(); h.step_into()
    h.acquire_dbgserver_mutex(); h.acquire_dbgserver_mutex()
    h.release_dbgserver_mutex(); h.release_dbgserver_mutex()
    h.get_threads(); h.get_curr_frame(h.get_current_tstate_id())
    h.start_trace()
    if n == 3:
        h.stop_trace(); h.start_trace(); h.step_into()
    if n == 5:
        h.thread_exiting(); h.step_into()
    if n == 7:
        h.trace_dispatch(frame, "line", None)
    if n == 9:
        h.reset()
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["result 3 True"])

    def test_destroy_from_a_callback(self):
        result = run_child(SERVER + r'''
def on_stop(kind, frame):
    if stops[1:]:
        h.step_into()
    else:
        h.destroy()
def f(n):
    return n + 1
init()
h.start_trace()
h.step_into()
r = f(3)
print("destroyed %s" % (sys.gettrace() is None))
h.start_trace()
h.step_into()
f(1)
h.stop_trace()
print("result %s %s" % (r, len([s for s in stops if s[1] == "f"])))
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["destroyed True", "result 4 2"])

    def test_policy_callback_ignoring_threads(self):
        result = self.run_with_on_stop(r'''
def on_stop(kind, frame):
    h.step_into()
asked = []
def ignore_all(tid):
    asked.append(tid)
    return 0
''', extra="h.set_debug_thread_cb(ignore_all)\n")
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["result 3 False"])

    def test_quit_cb_when_the_bottom_frame_is_left(self):
        # A thread's bottom frame is its first one; the main thread's outlives
        # the check.
        for autoquit, expected in ((1, "QUITS 1"), (0, "QUITS 0")):
            result = run_child(SERVER + r'''
init(hooks=hooks)
h.set_autoquit(%d)
h.start_trace()
h.continue_run()
def work():
    return 1
t = threading.Thread(target=work)
t.start()
t.join()
h.stop_trace()
print("QUITS %%d" %% len(quits))
''' % autoquit)
            self.assertChildOk(result)
            self.assertEqual(self.childLines(result), [expected])


# A debug server whose callback (or condition, or hook method) named by
# argv[1] raises at every call, running programs/failing_server.py.  It
# prints what the program printed, then whether the failing callback ran,
# whether a failing stop callback left its thread untraced (no second call
# there) and whether the failure went to the log.
FAILING_SERVER = SERVER_PRELUDE + r'''
failing, program = sys.argv[1], sys.argv[2]
called = []
log = []
class Log(object):
    def write(self, text):
        log.append(text)
    def flush(self):
        pass
# Thread idents, not thread objects: at the end of a thread's bottom frame
# threading has let go of the thread, and asking for it then makes a dummy
# thread that 3.13 cleans up noisily at exit.
get_ident = getattr(threading, "get_ident", getattr(threading, "_get_ident", None))
MAIN = get_ident()
def cb(name, action=None):
    def f(*args):
        if name == failing:
            called.append(get_ident())
            raise ValueError("server failed in " + name)
        if action:
            return action(*args)
    return f
def run_on(frame):
    # The worker runs freely, so that leaving its bottom frame calls quit_cb.
    if get_ident() == MAIN:
        h.step_into()
    else:
        h.continue_run()
class Hook(object):
    def __init__(self, codes):
        self.codes = codes
    def _GetMarkerFrames(self):
        return [self.codes["main"]]
    def _GetModulePaths(self):
        return [("", 0)]
    def _GetSubLanguageFrames(self):
        return [self.codes["two"]]
for name in ("_StopHere", "_TranslateFrame", "_Eval", "_GetStepOutFrame"):
    setattr(Hook, name, cb("hook"))
h.init(1.0, 2, hooks, cb("get_checksum_cb", lambda *a: "x"), cb("idle_cb"),
       cb("line_cb", run_on), cb("return_cb", lambda f, v: run_on(f)),
       cb("exception_cb", lambda f, i=None: run_on(f)), cb("quit_cb"), cb("import_cb"),
       builtins.__import__, Log(), {})
h.set_dprintf_mask(0x40)
h.set_debug_thread_cb(cb("debug_thread_cb", lambda tid: 1))
h.enable_checksums(1)
# Tied to the program by checksum only.
h.set_break("/elsewhere/" + os.path.basename(program), "sum", 6, 1, 0, None, 0)
def fail_condition():
    cb("condition")()
h.set_break(program, "", 10, 1, 0,
            "__import__('sys').modules['__main__'].fail_condition()", 0)
code = compile(open(program).read(), program, "exec")
h.register_sub_language_hook(
    Hook(dict((c.co_name, c) for c in code.co_consts if hasattr(c, "co_name"))))
h.start_trace()
h.step_into()
exec(code, {"__name__": "__main__", "__file__": program})
h.stop_trace()
left = failing not in ("line_cb", "return_cb", "exception_cb") or len(set(called)) == len(called)
print("called %s left %s logged %s" % (bool(called), left,
                                       "server failed in " + failing in "".join(log)))
'''


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class FailingServerTest(ChildMixin, unittest.TestCase):

    def test_a_failing_callback_never_reaches_the_program(self):
        program = os.path.join(PROGRAMS, "failing_server.py")
        untraced = e2e_support.run_process([sys.executable, "-E", program])
        self.assertChildOk(untraced)
        # The trace function's own callbacks log their failure; the others
        # are dropped where they are called.
        logged = ("line_cb", "return_cb", "exception_cb", "idle_cb", "quit_cb")
        wrong = []
        for failing in logged + ("import_cb", "debug_thread_cb", "get_checksum_cb",
                                 "condition", "hook"):
            result = e2e_support.run_process(
                [sys.executable, "-E", "-c", "import os, sys\n"
                 "sys.path.insert(0, os.environ[%r])\n" % e2e_support.ENV_VAR + FAILING_SERVER,
                 failing, program])
            expected = untraced.out + "called True left True logged %s\n" % (failing in logged)
            if (result.timed_out or result.returncode != 0 or result.err
                    or result.out != expected):
                wrong.append("%s: %s" % (failing, result.describe()))
        self.assertEqual(wrong, [], "\n".join(wrong))


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class StressTest(SessionMixin, unittest.TestCase):

    def stress(self, debug_all_threads):
        session = run_session("stress.py", ["hold"] * 6,
                              options=["--continue-first", "--hold", "0.05",
                                       "--debug-all-threads", str(debug_all_threads)],
                              timeout=120)
        self.assertSessionOk(session)
        self.assertIn("DONE 24", session.out)
        names = sorted(e[4] for e in session.events)
        self.assertEqual(names, ["MainThread", "w0", "w12", "w18", "w6"])

    def test_many_threads_with_all_threads_debugged(self):
        self.stress(1)

    def test_many_threads_with_one_thread_debugged(self):
        self.stress(0)


if __name__ == "__main__":
    unittest.main()
