"""Where events come from: the trace function up to 3.11, sys.monitoring
callbacks from 3.12 (the trace function when HOOKTRACER_EVENT_SOURCE=settrace),
and what each source owes the others threads: a thread started, looping or
running beside a stepped one gets its stops either way."""
from __future__ import print_function

import sys
import unittest

import e2e_support
from e2e_support import ChildMixin, run_child
from test_robustness import SERVER


# A worker thread that calls a function in a loop until state["go"] ends.
BUSY_WORKER = SERVER + r'''
import time
init(hooks=hooks)
state = {"go": True, "calls": 0}
def busy(n):
    return n + 1
def worker():
    while state["go"]:
        state["calls"] = busy(state["calls"])
'''

# run(call, fn, *offsets): breakpoints at these lines of fn (counted from
# its def line), then call() traced from a fresh init; prints the stops.
BREAK_AND_RUN = SERVER + r'''
def run(call, fn, *offsets):
    init()
    for n in offsets:
        h.set_break("<string>", "", fn.__code__.co_firstlineno + n, 1, 0, None, 0)
    h.start_trace()
    h.continue_run()
    call()
    h.stop_trace()
    print(stops)
'''

MONITORING = e2e_support.MONITORING


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class SourceTest(ChildMixin, unittest.TestCase):

    def test_the_source_in_use_installs_nothing_of_the_other(self):
        result = run_child(SERVER + r'''
init()
def f():
    x = 1
    return x
h.set_break("<string>", "", f.__code__.co_firstlineno + 1, 1, 0, None, 0)
h.start_trace()
h.continue_run()
f()
mon = getattr(sys, "monitoring", None)
print("%s %s %s %s" % (h._event_source, sys.gettrace() is not None, mon and mon.get_tool(0),
                      stops))
h.stop_trace()
''')
        self.assertChildOk(result)
        expected = ("monitoring False hooktracer" if MONITORING
                    else "settrace True %s" % (None if sys.version_info >= (3, 12) else "None"))
        self.assertEqual(self.childLines(result), [expected + " [('line', 'f', 1)]"])

    @unittest.skipUnless(MONITORING, "sys.monitoring is not the event source")
    def test_a_taken_tool_id_leaves_the_tracer_a_free_one(self):
        result = run_child(BREAK_AND_RUN + r'''
mon = sys.monitoring
mon.use_tool_id(0, "other")
def f():
    x = 1
    return x
run(f, f, 1)
print([mon.get_tool(i) for i in range(3)])
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result),
                         ["[('line', 'f', 1)]", "['other', 'hooktracer', None]"])

    def test_a_loop_on_one_line_stops_at_each_turn(self):
        # The line runs again at each backward jump: stepping stops there
        # once per turn, as the interpreter's own tracing reports it.
        result = run_child(BREAK_AND_RUN + r'''
def on_stop(kind, frame):
    if kind == "return":
        h.continue_run()
    else:
        h.step_into()
def f():
    i = 0
    while i < 3: i += 1
    return i
run(f, f, 1)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result)[0],
                         "[('line', 'f', 1), ('line', 'f', 2), ('line', 'f', 2), ('line', 'f', 2), "
                         "('line', 'f', 3), ('return', 'f', 3)]"
                         if sys.version_info >= (3, 10) else
                         # Up to 3.9 the test at the top runs at each turn,
                         # and once more when it ends the loop.
                         "[('line', 'f', 1), ('line', 'f', 2), ('line', 'f', 2), ('line', 'f', 2), "
                         "('line', 'f', 2), ('line', 'f', 3), ('return', 'f', 3)]")

    def test_lines_passed_over_stop_again_when_stepping_starts(self):
        # g's lines are turned on by a first step through it; its next run
        # stops nowhere, which may switch them off; stepping into it again
        # stops at every line.
        result = run_child(BREAK_AND_RUN + r'''
main_lines = [0]
def on_stop(kind, frame):
    name = frame.f_code.co_name
    if name == "main" and kind == "line":
        main_lines[0] += 1
    if (name == "main" and kind == "return") or main_lines[0] == 2:
        h.continue_run()
    else:
        h.step_into()
def g():
    a = 1
    b = 2
    return a + b
def main():
    g()
    g()
    g()
run(main, main, 1, 3)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result)[0], repr([
            ("line", "main", 1), ("line", "g", 1), ("line", "g", 2), ("line", "g", 3),
            ("return", "g", 3), ("line", "main", 2), ("line", "main", 3), ("line", "g", 1),
            ("line", "g", 2), ("line", "g", 3), ("return", "g", 3),
            ("return", "main", 3)]).replace('"', "'"))


    def test_calls_passed_over_stop_again_when_stepping_starts(self):
        # k's first call stops nowhere, which may switch its call event off
        # (the thread has a name: its stack is deep enough); stepping into
        # its second call stops in it.
        result = run_child(BREAK_AND_RUN + r'''
def on_stop(kind, frame):
    if kind == "return" and frame.f_code.co_name == "main":
        h.continue_run()
    else:
        h.step_into()
def k():
    return 1
def main():
    k()
    k()
def deep(n):
    return main() if n == 0 else deep(n - 1)
run(lambda: deep(5), main, 2)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), [repr([
            ("line", "main", 2), ("line", "k", 1), ("return", "k", 1),
            ("return", "main", 2)]).replace('"', "'")])

@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class OtherThreadTest(ChildMixin, unittest.TestCase):

    def test_a_breakpoint_set_while_a_thread_loops_stops_that_thread(self):
        # The worker is inside its loop, with no call in it, when the
        # breakpoint is set from the main thread.
        result = run_child(SERVER + r'''
import time
init(hooks=hooks)
h.start_trace()
h.continue_run()
state = {"go": True, "turns": 0}
def spin():
    while state["go"]:
        state["turns"] += 1
    return state["turns"]
t = threading.Thread(target=spin)
t.start()
while state["turns"] == 0:
    time.sleep(0.01)
h.set_break("<string>", "", spin.__code__.co_firstlineno + 2, 1, 0, None, 0)
deadline = time.time() + 10
while not stops and time.time() < deadline:
    time.sleep(0.01)
state["go"] = False
h.clear_all_breaks()
t.join()
h.stop_trace()
print(stops[:1])
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[('line', 'spin', 2)]"])

    def test_stepping_in_one_thread_while_another_calls_on(self):
        # The worker's calls switch their events off and on while the main
        # thread steps: its stops are exact, and the worker is never stopped.
        result = run_child(BUSY_WORKER + r'''
def on_stop(kind, frame):
    if kind != "return":
        h.step_into()
    else:
        h.continue_run()
def stepped():
    a = 1
    b = a + 1
    return b
t = threading.Thread(target=worker)
h.start_trace()
h.continue_run()
t.start()
while state["calls"] < 100:
    time.sleep(0.001)
h.set_break("<string>", "", stepped.__code__.co_firstlineno + 1, 1, 0, None, 0)
for i in range(3):
    stepped()
    h.continue_run()
state["go"] = False
t.join()
h.stop_trace()
print(stops)
print(state["calls"] > 100)
''')
        self.assertChildOk(result)
        one = [("line", "stepped", 1), ("line", "stepped", 2), ("line", "stepped", 3),
               ("return", "stepped", 3)]
        self.assertEqual(self.childLines(result),
                         [repr(one * 3).replace('"', "'"), "True"])

    def test_a_stop_holds_a_thread_whose_calls_change_nothing(self):
        # The worker's calls have long stopped reaching the tracer (nothing
        # can stop in them) when the main thread stops: the worker waits at
        # its next call until the stop ends.
        result = run_child(BUSY_WORKER + r'''
def target():
    return 1
moved = []
def on_stop(kind, frame):
    before = state["calls"]
    time.sleep(0.3)
    moved.append(state["calls"] - before)
    h.continue_run()
h.set_break("<string>", "", target.__code__.co_firstlineno + 1, 1, 0, None, 0)
h.start_trace()
h.continue_run()
t = threading.Thread(target=worker)
t.start()
while state["calls"] < 2000:
    time.sleep(0.001)
target()
state["go"] = False
t.join()
h.stop_trace()
print("%s %s" % (stops, [m <= 1 for m in moved]))
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[('line', 'target', 1)] [True]"])

    def test_code_an_ignored_thread_ran_stops_a_debugged_thread(self):
        # The ignored main thread's calls of f stop nowhere and may switch
        # f's events off; a breakpoint set in f afterwards stops the worker.
        result = run_child(SERVER + r'''
init(hooks=hooks)
main_id = h.get_current_tstate_id()
h.set_debug_thread_cb(lambda tid: 0 if tid == main_id else 1)
def f():
    x = 1
    return x
def deep(n):
    return f() if n == 0 else deep(n - 1)
go = threading.Event()
def worker():
    go.wait()
    deep(5)
h.start_trace()
h.continue_run()
t = threading.Thread(target=worker)
t.start()
for i in range(100):
    deep(5)
h.set_break("<string>", "", f.__code__.co_firstlineno + 1, 1, 0, None, 0)
for i in range(3):
    deep(5)
go.set()
t.join()
h.stop_trace()
print(stops)
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[('line', 'f', 1)]"])

    @unittest.skipUnless(MONITORING, "sys.monitoring is not the event source")
    def test_start_and_stop_while_another_thread_runs(self):
        # Registration and its withdrawal happen while the worker makes
        # events; each run stops the worker at its breakpoint (monitoring
        # events reach a thread that runs already, the trace function does
        # not).
        result = run_child(BUSY_WORKER + r'''
t = threading.Thread(target=worker)
t.start()
for round in range(3):
    h.set_break("<string>", "", busy.__code__.co_firstlineno + 1, 1, 0, None, 0)
    seen = len(stops)
    h.start_trace()
    h.continue_run()
    deadline = time.time() + 10
    while len(stops) == seen and time.time() < deadline:
        time.sleep(0.001)
    h.clear_all_breaks()
    h.stop_trace()
state["go"] = False
t.join()
print("%s %s" % (len(stops) >= 3, sorted(set(stops))))
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["True [('line', 'busy', 1)]"])


if __name__ == "__main__":
    unittest.main()
