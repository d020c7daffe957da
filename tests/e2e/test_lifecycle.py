"""How the trace function reaches threads, the debugger mutex across reset,
init and fork, per-thread callback state, the idle callback and the debug
log."""
from __future__ import print_function

import os
import sys
import unittest

import e2e_support
from e2e_support import ChildMixin, run_child
from test_robustness import SERVER

EVAL_FRAME_HOOK = (3, 6) <= sys.version_info[:2] <= (3, 8)
# sys.monitoring events reach every thread of the interpreter: a new thread
# is traced with no hook at all, and no trace function is installed anywhere.
MONITORING = e2e_support.MONITORING


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class NewThreadTest(ChildMixin, unittest.TestCase):

    def traced_in_new_thread(self, use_eval_frame, announced=False):
        """'traced? listed? hook-setting' of a new thread, and the main
        thread's trace function after stop_trace."""
        result = run_child(SERVER + r'''
init(hooks=hooks if %r else noop)
h.set_use_eval_frame(%d)
h.start_trace()
h.continue_run()
seen = []
def worker():
    seen.append(sys.gettrace() is h.trace_dispatch)
    seen.append(h.get_current_tstate_id() in h.get_threads())
t = threading.Thread(target=worker)
t.start(); t.join()
h.stop_trace()
print("%%s %%s %%d %%s" %% (seen[0], seen[1], h.get_use_eval_frame(), sys.gettrace()))
''' % (announced, use_eval_frame))
        self.assertChildOk(result)
        return self.childLines(result)[0]

    def test_frame_evaluation_hook_picks_up_unannounced_threads(self):
        expected = ("False True 1" if MONITORING else
                    "True True 1" if EVAL_FRAME_HOOK else "False False 1")
        self.assertEqual(self.traced_in_new_thread(1), expected + " None")

    def test_without_the_hook_unannounced_threads_run_untraced(self):
        expected = "False True 0" if MONITORING else "False False 0"
        self.assertEqual(self.traced_in_new_thread(0), expected + " None")

    def test_bootstrap_new_thread_traces_announced_threads(self):
        self.assertEqual(self.traced_in_new_thread(0, announced=True),
                         "False True 0 None" if MONITORING else "True True 0 None")

    def test_policy_zero_keeps_a_new_thread_untraced(self):
        result = run_child(SERVER + r'''
init(hooks=hooks)
main_id = h.get_current_tstate_id()
h.set_debug_thread_cb(lambda tid: 1 if tid == main_id else 0)
h.start_trace()
h.continue_run()
seen = []
def worker():
    seen.append(sys.gettrace())
t = threading.Thread(target=worker)
t.start(); t.join()
h.stop_trace()
print("%s" % seen)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[None]"])

    def test_an_ignored_thread_imports_while_another_is_stopped(self):
        # A debug server's own thread, which the policy ignores, works while
        # a program thread is stopped holding the mutex; its imports must
        # not wait for that stop to end.
        result = run_child(SERVER + r'''
main_id = h.get_current_tstate_id()
go, done = threading.Event(), []
def worker():
    go.wait()
    import colorsys
    done.append(colorsys.__name__)
t = threading.Thread(target=worker)
t.daemon = True
t.start()
def line(frame):
    go.set()
    t.join(10)
    h.continue_run()
init(line=line)
h.set_debug_all_threads(1)
h.set_debug_thread_cb(lambda tid: 1 if tid == main_id else 0)
h.start_trace()
h.continue_run()
h.breakpointhook()
h.stop_trace()
print(done)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["['colorsys']"])

    def test_reset_takes_the_tracer_out_of_other_threads(self):
        result = run_child(SERVER + r'''
import time
init(hooks=hooks)
h.start_trace()
h.continue_run()
go = threading.Event()
seen = []
def f():
    return 1
def worker():
    seen.append(sys.gettrace() is h.trace_dispatch)
    seen.append(h.get_current_tstate_id() in h.get_threads())
    go.wait()
    for i in range(3):
        f()
    seen.append(sys.gettrace())
t = threading.Thread(target=worker)
t.start()
time.sleep(0.1)
h.reset()
go.set()
t.join()
print("%s %s" % (seen, sys.gettrace()))
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[%s, True, None] None" % (not MONITORING)])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class InitTest(ChildMixin, unittest.TestCase):

    def test_failed_init_keeps_the_previous_state(self):
        result = run_child(SERVER + r"""
init()
h.set_break("a.py", "", 3, 1, 0, None, 0)
settrace = sys.settrace
del sys.settrace
try:
    h.init(0.0, 1, noop, noop, noop, noop, noop, noop, noop, None, builtins.__import__,
           None, {})
except RuntimeError as e:
    print(e)
sys.settrace = settrace
def on_stop(kind, frame):
    h.step_into()
def f():
    return 1
h.start_trace()
h.step_into()
f()
h.stop_trace()
print("%s %s %s" % (h.get_exception_mode(), len(h.get_breaks("a.py", 3)),
                    [s for s in stops if s[1] == "f"]))
""")
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), [
            "Missing sys attribute: settrace",
            "2 1 [('line', 'f', 1), ('return', 'f', 1)]"])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class MutexTest(ChildMixin, unittest.TestCase):

    def test_waiter_and_holder_across_reset_and_init(self):
        # The holder resets (or re-inits) while another thread waits for the
        # mutex: the waiter gets it when the holder releases, and afterwards
        # every thread can take and give it back.
        result = run_child(SERVER + r"""
import time
init()
def pair(log, tag):
    log.append((tag, h.acquire_dbgserver_mutex(), h.dbgserver_mutex_held()))
    h.release_dbgserver_mutex()
    log.append((tag, h.dbgserver_mutex_held()))
def in_thread(target, *args):
    t = threading.Thread(target=target, args=args)
    t.daemon = True
    t.start()
    return t
for action in (h.reset, init):
    log = []
    h.acquire_dbgserver_mutex()
    waiter = in_thread(pair, log, "waiter")
    time.sleep(0.3)
    action()
    h.release_dbgserver_mutex()
    waiter.join(10)
    in_thread(pair, log, "main").join(10)
    print("%s" % log)
    sys.stdout.flush()
""")
        self.assertChildOk(result)
        expected = ("[('waiter', 1, 1), ('waiter', 0), ('main', 1, 1), ('main', 0)]")
        self.assertEqual(self.childLines(result), [expected, expected])


FORKING = SERVER + r"""
import os, time, warnings
# From 3.12 the interpreter warns about forking a process with threads.
warnings.simplefilter("ignore", DeprecationWarning)
stopped, go, ready = [], [], []
def line(frame):
    if threading.current_thread().name == "stopped":
        stopped.append(1)
        while not go:
            time.sleep(0.01)
        return
    record("line", frame)
    h.step_into()
def work(n):
    n += 1
    return n
init(line=line)
h.start_trace()
h.continue_run()
"""


@unittest.skipUnless(hasattr(os, "fork"), "no os.fork on this platform")
@unittest.skipIf(e2e_support.SANITIZED, "fork under the preloaded sanitizer runtimes")
@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ForkTest(ChildMixin, unittest.TestCase):

    def fork_run(self, with_stopped_thread):
        # The parent forks while (or without) another thread sits in line_cb
        # holding the mutex; the parent's main thread reaches os.fork with
        # line events only, as call events would wait for the mutex.  The
        # forked child traces on: it is stepped through a function, then
        # exits.
        result = run_child(FORKING + r"""
if WITH_STOPPED_THREAD:
    def stop_here():
        while not ready:
            pass
        h.breakpointhook()
    t = threading.Thread(target=stop_here, name="stopped")
    t.start()
    ready.append(1)
    while not stopped:
        pass
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    h.step_into()
    work(1)
    os.write(w, repr([s for s in stops if s[1] == "work"]).encode("ascii"))
    os._exit(0)
deadline = time.time() + 10
status = None
while status is None and time.time() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if not done:
        status = None
        time.sleep(0.05)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
go.append(1)
os.close(w)
data = os.read(r, 4096).decode("ascii")
print("%s %s" % (status, data))
""".replace("WITH_STOPPED_THREAD", repr(with_stopped_thread)))
        self.assertChildOk(result)
        return self.childLines(result)

    def test_child_runs_on_and_is_traced(self):
        expected = ["0 [('line', 'work', 1), ('line', 'work', 2), ('return', 'work', 2)]"]
        self.assertEqual(self.fork_run(False), expected)
        self.assertEqual(self.fork_run(True), expected)


@unittest.skipIf(sys.version_info[0] == 2,
                 "Python 2 lets other threads run on through shutdown: a wait there "
                 "is the usual one for a stopped thread")
@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ShutdownTest(ChildMixin, unittest.TestCase):

    def test_shutdown_does_not_wait_for_a_thread_that_can_never_go_on(self):
        # Another thread sits stopped in the debug server as the interpreter
        # shuts down; it will never run again.  The generator closed at
        # shutdown must not wait for the mutex that thread holds.
        result = run_child(SERVER + r"""
import atexit, time, _thread
held, release = _thread.allocate_lock(), _thread.allocate_lock()
main_ident = threading.get_ident()
def line(frame):
    if threading.get_ident() != main_ident:
        held.release()
        while True:
            time.sleep(0.01)
init(line=line)
h.start_trace()
h.continue_run()
def gen():
    try:
        yield 1
    finally:
        pass
g = gen()
next(g)
def stop_here():
    release.acquire()
    h.breakpointhook()
held.acquire()
release.acquire()
_thread.start_new_thread(stop_here, ())
# The exit handlers run last first and are no Python code, so no event of
# this thread waits while the other stops (others' handlers are dropped);
# with no threading module, no Python code waits for threads at exit.
atexit._clear()
atexit.register(held.acquire)
atexit.register(release.release)
del sys.modules["threading"]
print("main done")
""", timeout=30)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["main done"])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class PerThreadStateTest(ChildMixin, unittest.TestCase):

    def test_stepping_goes_on_while_another_thread_runs_import_cb(self):
        # Thread A sits in import_cb (register_module calls it without the
        # mutex) until B has finished; B is stepped through its loop
        # meanwhile and stops at every line.
        result = run_child(SERVER + r"""
import time
entered, done = [], []
def import_cb(module):
    if threading.current_thread().name != "A":
        return
    entered.append(1)
    deadline = time.time() + 10
    while not done and time.time() < deadline:
        time.sleep(0.01)
def on_stop(kind, frame):
    if frame.f_code.co_name == "worker":
        h.step_over()
    else:
        h.continue_run()
def worker():
    while not entered:
        pass
    h.step_into()
    n = 0
    for i in range(3):
        n += i
    done.append(n)
init(hooks=hooks)
h.set_import_cb(import_cb)
h.start_trace()
h.continue_run()
b = threading.Thread(target=worker)
b.start()
a = threading.Thread(target=h.register_module, args=(sys.modules[__name__],), name="A")
a.start()
a.join(); b.join()
h.stop_trace()
print("%s" % [s for s in stops if s[1] == "worker"])
""")
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), [str(
            [("line", "worker", 4)] + [("line", "worker", 5), ("line", "worker", 6)] * 3
            + [("line", "worker", 5), ("line", "worker", 7), ("return", "worker", 7)])])



@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class IdleTest(ChildMixin, unittest.TestCase):

    def idle_calls(self, period, events):
        result = run_child(SERVER + r'''
idles = []
def idle():
    idles.append(1)
init(idle=idle)
h.set_idle_period(%r)
def f():
    return 1
h.start_trace()
h.continue_run()
for i in range(%d):
    f()
h.stop_trace()
print("%%d" %% len(idles))
''' % (period, events))
        self.assertChildOk(result)
        return int(self.childLines(result)[0])

    def test_idle_callback_once_per_period(self):
        # The first call comes a few events after init, the next only once
        # the period has passed.  Whole seconds: 0.5 means no idle callback.
        self.assertEqual(self.idle_calls(60.0, 100), 1)
        self.assertEqual(self.idle_calls(0.5, 100), 0)


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class DebugLogTest(ChildMixin, unittest.TestCase):

    def log_of(self, body):
        result = run_child(SERVER + r'''
try:
    from StringIO import StringIO
except ImportError:
    from io import StringIO
class Stream(StringIO):
    pass
stream = Stream()
def init_log(s):
    h.init(0.0, 2, noop, noop, noop, line, ret, exc, noop, None, builtins.__import__, s, {})
''' + body)
        self.assertChildOk(result)
        return self.childLines(result)

    def test_messages_by_category(self):
        lines = self.log_of(r'''
init_log(stream)
h.start_trace()
h.continue_run()
h.stop_trace()
text = stream.getvalue()
print("%s %s" % ("INIT CORE" in text, "START TRACING" in text))
h.set_dprintf_mask(0)
n = len(stream.getvalue())
h.start_trace(); h.stop_trace()
print("%s" % (len(stream.getvalue()) == n))
init_log(None)
h.set_dprintf_mask(0x7e)
h.start_trace(); h.stop_trace()
print("%s" % (len(stream.getvalue()) == n))
''')
        self.assertEqual(lines, ["True True", "True", "True"])

    def test_scheduled_f_trace_updates_are_counted_back_to_zero(self):
        # A blocked thread is scheduled for an f_trace update by each
        # breakpoint change; a restart updates it at insertion, a reset drops
        # its record, its own events update it.  The count stop_trace logs
        # comes back to 0 each time.
        lines = self.log_of(r'''
import re, time
def count():
    h.stop_trace()
    return re.findall(r"(-?[0-9]+) THREADS SCHEDULED", stream.getvalue())[-1]
def scheduled():
    h.set_break("nowhere.py", "", 1, 1, 0, None, 0)
ready, go = threading.Event(), threading.Event()
def worker():
    ready.set()
    go.wait()
    for i in range(3):
        pass
    h.thread_exiting()
h.init(0.0, 2, hooks, noop, noop, line, ret, exc, noop, None, builtins.__import__, stream, {})
counts = []
h.start_trace(); h.continue_run()
t = threading.Thread(target=worker)
t.daemon = True
t.start()
ready.wait()
time.sleep(0.2)
scheduled()
counts.append(count())
h.start_trace()
counts.append(count())
scheduled()
h.reset()
h.start_trace(); h.continue_run()
counts.append(count())
h.start_trace(); h.continue_run()
scheduled()
go.set()
t.join()
counts.append(count())
print(" ".join(counts))
''')
        self.assertEqual(lines, ["1 0 0 0"])

    def test_failing_stream_and_pending_exception(self):
        lines = self.log_of(r'''
class Broken(object):
    def write(self, text):
        raise IOError("disk full")
    def flush(self):
        raise IOError("disk full")
init_log(Broken())
h.start_trace()
h.step_into()
def f():
    return 1
try:
    raise KeyError("mine")
except KeyError:
    f()
    print("%s" % repr(sys.exc_info()[1]))
h.stop_trace()
print("%d" % len(stops))
''')
        self.assertEqual(lines[0], "KeyError('mine',)" if sys.version_info < (3, 7)
                         else "KeyError('mine')")
        self.assertNotEqual(lines[1], "0")


if __name__ == "__main__":
    unittest.main()
