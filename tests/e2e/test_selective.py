"""Selective tracing (3.6 to 3.11, trace-function source): frames that cannot
stop run without the trace function, and every program gets exactly the
stops it gets with every frame traced.  Each program runs twice, with
HOOKTRACER_SELECTIVE=1 and =0, and both runs must give the stops listed."""
from __future__ import print_function

import sys
import unittest

import e2e_support
from e2e_support import ChildMixin, run_child
from test_robustness import SERVER

# Stops answered by the commands of `script` in turn, then continue_run.
SCRIPTED = SERVER + r'''
script = []
def on_stop(kind, frame):
    getattr(h, script.pop(0) if script else "continue_run")()
def mark(f):
    return f.__code__.co_firstlineno
def brk(f, line):
    h.set_break("<string>", "", mark(f) + line, 1, 0, None, 0)
init()
'''

SELECTIVE = (not e2e_support.MONITORING
             and (3, 6) <= sys.version_info[:2] <= (3, 11))


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class SelectiveTest(ChildMixin, unittest.TestCase):

    def both(self, body, expected):
        """Runs `body` with selective tracing on and off: the stops of both
        runs (and anything else printed) are `expected`."""
        outputs = []
        for flag in ("1", "0"):
            result = run_child(SCRIPTED + body, extra_env={"HOOKTRACER_SELECTIVE": flag})
            self.assertChildOk(result)
            outputs.append(self.childLines(result))
        self.assertEqual(outputs[0], expected, "selective tracing on")
        self.assertEqual(outputs[1], expected, "selective tracing off")

    def test_frames_without_breakpoints_run_untraced(self):
        result = run_child(SCRIPTED + r'''
seen = []
def plain():
    seen.append(h.get_tstate_use_tracing() != 0)
def marked():
    plain()
    seen.append(h.get_tstate_use_tracing() != 0)
brk(marked, 2)
h.start_trace()
h.continue_run()
for i in range(2):
    marked()
flag = h.get_selective_tracing()
h.set_selective_tracing(0)
plain()
h.stop_trace()
print("%s %s %s" % (flag, seen, stops))
''', extra_env={"HOOKTRACER_SELECTIVE": "1"})
        self.assertChildOk(result)
        # plain() is new at its first call: traced until its call event.
        self.assertEqual(self.childLines(result), [
            "%d [%s, True, %s, True, True] [('line', 'marked', 2), ('line', 'marked', 2)]"
            % (SELECTIVE, not SELECTIVE, not SELECTIVE)])

    def test_stepping_out_into_an_untraced_caller_stops_there(self):
        self.both(r'''
def inner(x):
    y = x + 1
    return y
def middle(x):
    z = inner(x)
    return z * 2
def outer():
    a = middle(1)
    b = middle(2)
    return a + b
brk(inner, 1)
script[:] = ["step_out", "step_over", "step_over", "continue_run", "step_into", "step_into"]
h.start_trace()
h.continue_run()
outer()
outer()
h.stop_trace()
print("%s" % (stops,))
''', ["[('line', 'inner', 1), ('return', 'inner', 2), ('line', 'middle', 2), "
      "('return', 'middle', 2), ('line', 'inner', 1), ('line', 'inner', 2), "
      "('return', 'inner', 2), ('line', 'inner', 1), ('line', 'inner', 1)]"])

    def test_breakpoints_set_at_a_stop_reach_running_untraced_frames(self):
        # The caller runs untraced when the stop in its callee sets a
        # breakpoint on its next line.
        self.both(r'''
def callee():
    return 1
def caller():
    x = callee()
    y = x + 1
    return y
def at_stop(kind, frame):
    if frame.f_code.co_name == "callee":
        brk(caller, 2)
    h.continue_run()
on_stop = at_stop
brk(callee, 1)
h.start_trace()
h.continue_run()
caller()
h.stop_trace()
print("%s" % (stops,))
''', ["[('line', 'callee', 1), ('line', 'caller', 2)]"])

    def test_exceptions_across_untraced_and_traced_frames(self):
        # Caught in an untraced frame after a traced one raised it, and the
        # reverse.
        self.both(r'''
def raiser():
    raise ValueError("x")
def catcher():
    try:
        raiser()
    except ValueError:
        return 1
def marked():
    x = 1
    raise KeyError("k")
def guard():
    try:
        marked()
    except KeyError:
        return 2
brk(marked, 1)
brk(catcher, 4)
h.start_trace()
h.continue_run()
print("%s %s %s" % (catcher(), guard(), stops))
h.stop_trace()
''', ["1 2 [('line', 'catcher', 4), ('line', 'marked', 1)]"])

    def test_generators_and_recursion(self):
        self.both(r'''
def gen():
    for i in range(3):
        yield i
def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)
def down(n):
    return down(n + 1)
brk(gen, 2)
brk(fact, 2)
h.start_trace()
h.continue_run()
total = sum(gen())
value = fact(20)
try:
    down(0)
except RuntimeError:
    pass
h.stop_trace()
print("%s %s %s" % (total, value == 2432902008176640000, stops))
''', ["3 True [('line', 'gen', 2), ('line', 'gen', 2), ('line', 'gen', 2), ('line', 'fact', 2)]"])

    def test_the_programs_own_trace_function_keeps_its_events(self):
        # Installed in an untraced frame; with sys.monitoring both tracers
        # run at once, and the frames' f_trace stays the program's.
        self.both(r'''
events = []
def mine(frame, event, arg):
    events.append((event, frame.f_code.co_name))
    return mine
def by_the_program():
    return 5
def own_tracer():
    sys.settrace(mine)
    by_the_program()
def marked():
    return 1
brk(marked, 1)
h.start_trace()
h.continue_run()
marked()
own_tracer()
by_the_program()
sys.settrace(None)
h.stop_trace()
print("%s %s" % ([e for e in events if e[1] == "by_the_program"], stops))
''', ["[('call', 'by_the_program'), ('line', 'by_the_program'), ('return', 'by_the_program'), "
      "('call', 'by_the_program'), ('line', 'by_the_program'), ('return', 'by_the_program')] "
      "[('line', 'marked', 1)]"])


if __name__ == "__main__":
    unittest.main()
