"""The exception stop policy: modes, the always/never tuples, ignored
locations, the bottom frame, and what exception_cb receives."""
from __future__ import print_function

import json
import unittest

import e2e_support
from e2e_support import SERVER_PRELUDE, ChildMixin, run_child

EXC_SERVER = SERVER_PRELUDE + r'''
reports = []
def line(frame):
    h.continue_run()
def ret(frame, value):
    h.continue_run()
def exc(frame, info=None):
    code = frame.f_code
    name = info[0].__name__ if info else None
    reports.append([code.co_name, frame.f_lineno - code.co_firstlineno, name])
    h.continue_run()
def start(mode):
    h.init(0.0, mode, noop, noop, noop, line, ret, exc, noop, None, builtins.__import__, None, {})
    h.start_trace()
    h.continue_run()
def done(**extra):
    h.stop_trace()
    extra["reports"] = reports
    print(json.dumps(extra))
'''

PROGRAM = r'''
def c():
    raise KeyError("k")
def b():
    c()
def a():
    try:
        b()
    except KeyError:
        return "caught"
'''


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ExceptionPolicyTest(ChildMixin, unittest.TestCase):

    def run_policy(self, body, code=0, **env):
        result = run_child(EXC_SERVER + PROGRAM + body, extra_env=env)
        self.assertChildExited(result, code)
        return json.loads([l for l in result.out.splitlines() if l.startswith("{")][-1])

    def test_re_raised_exception_is_reported_in_each_frame_it_enters(self):
        out = self.run_policy('''
def inner():
    raise ValueError("first")
def middle():
    try:
        inner()
    except ValueError:
        raise
def outer():
    try:
        middle()
    except ValueError:
        return "done"
start(1)
r = outer()
for_mode_2 = list(reports)
del reports[:]
h.set_exception_mode(2)
outer()
done(result=r, mode1=for_mode_2)
''')
        self.assertEqual(out["result"], "done")
        # A bare re-raise makes no second event in the frame that re-raises:
        # the interpreter reports the exception once per frame it enters.
        self.assertEqual([r[0] for r in out["mode1"]], ["inner", "middle", "outer"])
        self.assertEqual(out["reports"], [])

    def test_modes_0_and_2_leave_caught_exceptions_alone(self):
        for mode in (0, 2):
            out = self.run_policy('''
start(%d)
a()
def w():
    with open(os.devnull) as f:
        try:
            raise ValueError("in with")
        except ValueError:
            pass
def fin():
    try:
        try:
            raise ValueError("in try")
        finally:
            x = 1
    except ValueError:
        pass
w(); fin()
done()
''' % mode)
            self.assertEqual(out["reports"], [])

    def test_always_and_never_tuples_match_subclasses_and_mode_1_stops_everywhere(self):
        out = self.run_policy('''
start(0)
h.set_always_stop_excepts((LookupError,))
a()
first = list(reports)
del reports[:]
h.set_always_stop_excepts(())
a()
second = list(reports)
h.set_exception_mode(1)
h.set_never_stop_excepts((LookupError,))
a()
done(first=first, second=second, always=[t.__name__ for t in h.get_always_stop_excepts()],
     never=[t.__name__ for t in h.get_never_stop_excepts()], mode=h.get_exception_mode())
''')
        self.assertEqual(out["first"], [["c", 1, "KeyError"], ["b", 1, "KeyError"],
                                        ["a", 2, "KeyError"]])
        self.assertEqual(out["second"], [])
        # Mode 1 stops in every frame the exception passes, whatever the
        # never tuple says.
        self.assertEqual(out["reports"], out["first"])
        self.assertEqual(out["always"], [])
        self.assertEqual(out["never"], ["LookupError"])
        self.assertEqual(out["mode"], 1)

    def test_generator_thrown_exception(self):
        out = self.run_policy('''
start(1)
def gen():
    try:
        yield 1
    except ValueError:
        yield 2
g = gen()
next(g)
g.throw(ValueError("thrown"))
done()
''')
        self.assertEqual(out["reports"][0], ["gen", 2, "ValueError"])

    def test_ignored_location_is_where_the_exception_was_raised(self):
        out = self.run_policy('''
import shutil, tempfile
tmp = tempfile.mkdtemp()
with open(os.path.join(tmp, "helper.py"), "w") as f:
    f.write("def fail():\\n    raise ValueError('deep')\\n")
sys.path.insert(0, tmp)
import helper
def surfaced():
    try:
        helper.fail()
    except ValueError:
        pass
def here():
    try:
        raise KeyError("here")
    except KeyError:
        pass
me = h.get_frame_file(sys._getframe())
where = {"raised": (helper.__file__, 2), "surfaced": (me, surfaced.__code__.co_firstlineno + 2),
         "mixed": (helper.__file__, surfaced.__code__.co_firstlineno + 2),
         "here": (me, here.__code__.co_firstlineno + 2), "none": None}
start(1)
runs = {}
for name in ("none", "raised", "surfaced", "mixed", "here"):
    loc = where[name]
    h.clear_exception_ignores()
    if loc:
        h.ignore_exception_loc(loc[0], loc[1], 1)
        h.ignore_exception_loc(loc[0], loc[1], 1)
    del reports[:]
    for i in range(2):
        surfaced()
        here()
    runs[name] = [r[0] for r in reports[:len(reports) // 2]]
file, line = where["here"]
lookups = [h.exception_loc_ignored(file, line), h.exception_loc_ignored(file, (line - 1, 1))]
h.ignore_exception_loc(file, line, 0)
lookups.append(h.exception_loc_ignored(file, line))
shutil.rmtree(tmp)
done(runs=runs, lookups=lookups)
''')
        # Propagated or raised here, an exception is at the place it was
        # raised, in every frame it passes.
        self.assertEqual(out["runs"], {"none": ["fail", "surfaced", "here"],
                                       "raised": ["here"],
                                       "surfaced": ["fail", "surfaced", "here"],
                                       "mixed": ["fail", "surfaced", "here"],
                                       "here": ["fail", "surfaced"]})
        # A line given as a pair is found by its sum; removal takes it away.
        self.assertEqual(out["lookups"], [1, 1, 0])

    def test_a_caught_exception_dies_when_the_program_drops_it(self):
        # Destructors of what a caught exception holds run where they run
        # untraced, and see the same sys.exc_info(); the exception that
        # leaves a frame through its finally block is still reported there.
        out = self.run_policy('''
class Res(object):
    def __del__(self):
        log.append("del %s" % (sys.exc_info()[0] or type(None)).__name__)
class Boom(Exception):
    pass
def work():
    r = Res()
    raise Boom(r)
def catcher():
    try:
        work()
    except Boom:
        log.append("caught")
    log.append("after")
    try:
        raise KeyError("outer")
    except KeyError:
        try:
            work()
        except Boom:
            log.append("inner")
        log.append("inner handled")
    log.append("end")
def thrower():
    try:
        raise KeyError("leaves")
    finally:
        log.append("cleanup")
def parent():
    try:
        thrower()
    except KeyError:
        pass
class Info(object):
    mod_name = containing_class = "*"
    prints = parent = True
    def __init__(self, co_name):
        self.co_name = co_name
def exc(frame, info=None):
    reports.append([frame.f_code.co_name, str(info[1])])
    h.continue_run()
log = []
catcher()
untraced = list(log)
runs = {}
for mode in (2, 4):
    del log[:]
    start(mode)
    h.set_exc_catch_info_list([Info("catcher"), Info("thrower")])
    catcher()
    parent()
    h.stop_trace()
    runs[mode] = list(log)
done(untraced=untraced, runs=runs)
''')
        self.assertEqual(out["runs"]["2"], out["untraced"] + ["cleanup"])
        self.assertEqual(out["runs"]["4"], out["untraced"] + ["cleanup"])
        self.assertEqual(out["reports"], [["thrower", "'leaves'"]])

    def test_a_destructor_run_by_a_dropped_record_may_reset_the_tracer(self):
        out = self.run_policy('''
log = []
class Res(object):
    def __del__(self):
        log.append("del")
        h.reset()
def f():
    try:
        raise KeyError(Res())
    except KeyError:
        pass
    return 1
start(4)
r = f()
done(result=r, log=log)
''', PYTHONMALLOC="malloc")
        self.assertEqual((out["result"], out["log"]), (1, ["del"]))

    def test_catch_information_replaced_while_it_is_read(self):
        # Reading an instance's attribute reads a file, which lets a
        # never-traced thread replace the whole catch information meanwhile.
        out = self.run_policy('''
import threading
class Info(object):
    containing_class = "*"
    prints, parent = True, False
    def __init__(self, co_name):
        self.co_name = co_name
    @property
    def mod_name(self):
        with open(os.devnull) as f:
            f.read()
        return "*"
def catcher():
    try:
        raise KeyError("k")
    except KeyError:
        pass
running = [True]
def editor():
    while running[0]:
        h.set_exc_catch_info_list([Info("other"), Info("catcher")])
start(4)
h.set_exc_catch_info_list([Info("catcher")])
t = threading.Thread(target=editor)
t.start()
for i in range(300):
    catcher()
running[0] = False
t.join()
done()
''', PYTHONMALLOC="malloc")
        self.assertEqual(out["reports"], [["catcher", 2, "KeyError"]] * 300)

    def test_uncaught_exception_at_the_bottom_frame(self):
        for autoquit, expected in ((1, 1), (0, 0)):
            result = run_child(EXC_SERVER + PROGRAM + r'''
def exc(frame, info=None):
    print(json.dumps({"where": frame.f_code.co_name, "type": info[0].__name__,
                      "exiting": h.exiting_on_exception()}))
    sys.stdout.flush()
    h.continue_run()
start(2)
h.set_autoquit(%d)
c()
''' % autoquit)
            self.assertChildExited(result, 1)
            out = json.loads([l for l in result.out.splitlines() if l.startswith("{")][-1])
            self.assertEqual(out, {"where": "<module>", "type": "KeyError", "exiting": expected})
            self.assertIn("KeyError", result.err)
        # Caught by the bottom frame itself: its try block (a block on the
        # frame, or from 3.11 a range of the code's exception table) tells.
        out = self.run_policy(r'''
start(2)
try:
    with open(os.devnull) as f:
        c()
except KeyError:
    pass
done(after=True)
''')
        self.assertEqual(out, {"after": True, "reports": []})

    def test_catch_information_modes(self):
        out = self.run_policy('''
class Info(object):
    def __init__(self, co_name, prints, parent, mod_name="*", containing_class="*"):
        self.co_name, self.prints, self.parent = co_name, prints, parent
        self.mod_name, self.containing_class = mod_name, containing_class
class Broken(object):
    co_name = "b"
    @property
    def prints(self):
        raise ValueError("no")
start(4)
h.set_exc_catch_info_list([Info("a", True, False), Broken()])
a()
first = list(reports)
del reports[:]
h.set_exc_catch_info_list([Info("a", True, False, containing_class="Nope")])
a()
second = list(reports)
h.set_exc_catch_info_list([])
h.reset()
done(first=first, second=second)
''')
        # The handler in a() prints the exception: as good as unhandled there.
        self.assertEqual(out["first"], [["a", 2, "KeyError"]])
        self.assertEqual(out["second"], [])


if __name__ == "__main__":
    unittest.main()
