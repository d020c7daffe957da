"""Long runs leave nothing behind: thousands of cycles of breakpoint edits,
exception-policy changes, stops and init/reset/destroy keep the reference
counts of everything the debug server and the program handed in where they
were, and the process's resident memory flat."""
from __future__ import print_function

import unittest

import e2e_support
from e2e_support import ChildMixin, run_child

CYCLES = 10000
WARM_UP = 1000

# The program: a breakpoint stops at its return line, and the exception it
# raises and catches carries an object whose life must end with the frame.
TARGET = '''\
import sys, weakref
class Token(object):
    pass
class CaughtError(Exception):
    pass
def make_error(refs):
    token = Token()
    refs.append(weakref.ref(token))
    return CaughtError(token)
def target(k, refs):
    try:
        raise make_error(refs)
    except CaughtError:
        pass
    if hasattr(sys, "exc_clear"):
        sys.exc_clear()
    return refs[-1]() is None
'''
TARGET_RAISE_LINE = 12
TARGET_RETURN_LINE = 17

CHILD = r'''
import gc, os, shutil, sys, tempfile
import hooktracer_x64 as h
try:
    import builtins
except ImportError:
    import __builtin__ as builtins

CYCLES, WARM_UP, SANITIZED = %(cycles)d, %(warm_up)d, %(sanitized)d
ROOT = tempfile.mkdtemp(prefix="hooktracer-balance-")
with open(os.path.join(ROOT, "balance_target.py"), "w") as f:
    f.write(%(target)r)
sys.path.insert(0, ROOT)
import balance_target
FILE = os.path.join(ROOT, "balance_target.py")
RAISE_LINE, RETURN_LINE = %(raise_line)d, %(return_line)d

stops = [0, 0, 0]
def hooks(flag):
    pass
def checksum(filename, unused):
    return None
def idle():
    pass
def line(frame):
    stops[0] += 1
    h.continue_run()
def ret(frame, value):
    stops[1] += 1
    h.continue_run()
def exc(frame, info):
    stops[2] += 1
    h.continue_run()
def quit():
    pass
def import_cb(module):
    pass
def thread_cb(tstate_id):
    return 1
class Sink(object):
    def write(self, text):
        pass
    def flush(self):
        pass
class AlwaysError(Exception):
    pass
class NeverError(Exception):
    pass
class CatchInfo(object):
    co_name = "target"
    mod_name = "*"
    containing_class = "*"
    prints = True
    parent = False
class Hook(object):
    def _GetMarkerFrames(self):
        return [Hook._GetMarkerFrames.__code__]
    def _GetModulePaths(self):
        return [("/nonexistent-engine", 1)]
    def _GetSubLanguageFrames(self):
        return [Hook._StopHere.__code__]
    def _StopHere(self, frame, kind, stop_kind):
        return False
default_import = builtins.__import__
sink = Sink()
internal = {"/nonexistent/server.py": 1}
# Text made at run time, so that no other code shares the objects.
cond_true = "".join(["k", " >= 0"])
cond_false = "".join(["k", " < 0"])
cond_error = "".join(["no_such", "_name"])
always = (AlwaysError, LookupError)
never = (NeverError,)
infos = [CatchInfo(), CatchInfo()]
handlers = object()
loc = (RETURN_LINE + 7, 1)  # a line the program does not have
hook = Hook()
queued = AlwaysError("queued")
refs = []
alive = [0, 0]

def cycle(k, frame):
    h.init(0.0, k %% 6, hooks, checksum, idle, line, ret, exc, quit, import_cb,
           default_import, sink, internal)
    h.set_dprintf_mask(0)
    h.set_debug_thread_cb(thread_cb)
    h.set_break(FILE, "", RETURN_LINE, 1, 0, cond_error, 0)
    h.set_break(FILE, "", RETURN_LINE, 1, k %% 2, cond_false, k %% 3)
    h.set_break(FILE, "abc", RAISE_LINE, 1, 1, None, 0)
    h.set_breaks_cond(FILE, RETURN_LINE, cond_true)
    h.enable_breaks(FILE, RAISE_LINE, k %% 2)
    h.ignore_breaks(FILE, RAISE_LINE, 1)
    h.get_breaks(FILE, RETURN_LINE)
    h.get_file_breaks(FILE)
    h.set_exception_mode((1, 2, 4, 5)[k %% 4])
    h.set_always_stop_excepts(always)
    h.set_never_stop_excepts(never)
    h.get_always_stop_excepts()
    h.get_never_stop_excepts()
    h.ignore_exception_loc(FILE, loc, 1)
    h.ignore_exception_loc(FILE, RETURN_LINE, 1)
    h.exception_loc_ignored(FILE, loc)
    h.set_exc_catch_info_list(infos)
    h.set_ignored_exception_handlers(handlers)
    h.register_sub_language_hook(hook)
    h.raise_exception(None, queued)
    h.raise_exception(None, None)
    h.get_frame_file(frame)
    h.is_internal_frame(frame)
    h.is_botframe(frame)
    h.step_out_to_frame(frame)
    h.continue_run()
    if k %% 10 == 0:
        # A traced run: exception and breakpoint stops hand frames,
        # tracebacks and the program's exception to the callbacks.
        h.start_trace()
        h.continue_run()
        dropped = balance_target.target(k, refs)
        h.stop_trace()
        # Python 2 gives a tracer no sign that sys.exc_clear() or a finally
        # block dropped the exception: in the modes whose exit report needs
        # it, the record lasts until the frame returns (checked below).
        keeps = sys.version_info[0] == 2 and k %% 4 >= 2
        if not dropped and not keeps:
            alive[0] += 1
        if refs.pop()() is not None:
            alive[1] += 1
    h.get_changed_bps_lists()
    if k %% 4 == 1:
        h.ignore_exception_loc(FILE, loc, 0)
        h.clear_exception_ignores()
        h.clear_breaks(FILE, RETURN_LINE)
        h.set_always_stop_excepts(())
        h.set_never_stop_excepts(())
        h.set_exc_catch_info_list([])
    elif k %% 4 == 2:
        h.clear_all_breaks()
    # The end of the debugging run: reset or destroy, then init again.
    if k %% 2:
        h.destroy()
    else:
        h.reset()

WATCHED = dict(hooks=hooks, checksum=checksum, idle=idle, line=line, ret=ret, exc=exc,
               quit=quit, import_cb=import_cb, thread_cb=thread_cb, sink=sink,
               internal=internal, default_import=default_import,
               cond_true=cond_true, cond_false=cond_false, cond_error=cond_error,
               always=always, never=never, AlwaysError=AlwaysError,
               NeverError=NeverError, infos=infos, info0=infos[0], handlers=handlers,
               loc=loc, hook=hook, queued=queued, Token=balance_target.Token,
               CaughtError=balance_target.CaughtError)

def counts(frame):
    gc.collect()
    result = dict((name, sys.getrefcount(obj)) for name, obj in WATCHED.items())
    result["frame"] = sys.getrefcount(frame)
    return result

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def main():
    frame = sys._getframe()
    for k in range(WARM_UP):
        cycle(k, frame)
    before, rss_before = counts(frame), resident()
    for k in range(WARM_UP, CYCLES):
        cycle(k, frame)
    after, rss_after = counts(frame), resident()
    for name in sorted(before):
        if before[name] != after[name]:
            print("REFS %%s %%d -> %%d" %% (name, before[name], after[name]))
    growth = rss_after - rss_before
    # The sanitizer's quarantine holds freed memory back on purpose.
    if not SANITIZED and growth >= 2 * 1024 * 1024:
        print("RSS grew by %%d bytes over %%d cycles" %% (growth, CYCLES - WARM_UP))
    if alive[0]:
        print("ALIVE in %%d traced cycles the tracer kept an exception the program had"
              " dropped" %% alive[0])
    if alive[1]:
        print("ALIVE in %%d traced cycles the program's object outlived its frame" %% alive[1])
    print("STOPS line=%%d return=%%d exception=%%d" %% tuple(stops))
    print("RSS growth %%d" %% growth)

try:
    main()
finally:
    shutil.rmtree(ROOT, ignore_errors=True)
'''


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ReferenceBalanceTest(ChildMixin, unittest.TestCase):

    def test_ten_thousand_cycles_keep_reference_counts_and_memory(self):
        code = CHILD % dict(cycles=CYCLES, warm_up=WARM_UP,
                            sanitized=int(e2e_support.SANITIZED), target=TARGET,
                            raise_line=TARGET_RAISE_LINE, return_line=TARGET_RETURN_LINE)
        result = run_child(code, timeout=600)
        self.assertChildOk(result)
        lines = self.childLines(result)
        problems = [l for l in lines if l.startswith(("REFS", "RSS grew", "ALIVE"))]
        self.assertEqual(problems, [], result.describe())
        # The traced cycles did stop, at the breakpoint and at exceptions.
        stops = [l for l in lines if l.startswith("STOPS")]
        self.assertEqual(len(stops), 1, result.describe())
        counts = dict(item.split("=") for item in stops[0].split()[1:])
        self.assertTrue(int(counts["line"]) > 0 and int(counts["exception"]) > 0,
                        result.describe())


if __name__ == "__main__":
    unittest.main()
