"""A bad-input sweep over every module function.

Each function gets a list of bad calls: wrong types, None, too few and too
many arguments, keyword arguments, 10 MB strings, huge and negative
integers, bogus thread-state ids, frames of finished threads, and a few
scenarios with misbehaving callbacks, hooks and catch information.  All the
calls of one function run in one child interpreter, in three states of the
tracer: before `init`, after `init` with a minimal debug server, and with
tracing started.  Every call must raise an ordinary exception or return;
none may crash the child, hang it, raise SystemError (a result returned with
an exception set, or an exception missing) or leave an exception pending
(checked by running a little traced code after each call).

When a call crashes the child, the child is started again after that call,
so one test reports every fault of its function.
"""
from __future__ import print_function

import re
import unittest

import e2e_support
from e2e_support import run_child

# ---------------------------------------------------------------------------
# What the calls are made of.  Each value is a Python expression evaluated
# in the child, where the fixtures below (HUGE, DEAD_FRAME, ...) exist.
# Integers, floats and strings are converted by the interpreter's argument
# parser: one wrong type and one overflow each reach its error paths; the
# values it accepts reach ours.

BAD = {
    "int": ["None", "1.5", "BIG", "2**31", "2**31-1", "-2**31", "-1"],
    "float": ["None", "-1.0", "float('nan')", "float('inf')", "-float('inf')", "1e300", "BIG",
              "2**2000"],
    "str": ["None", "HUGE", "HUGE_B", "'a\\x00b'", "u'\\u20ac'", "u'\\ud800'", "b'\\xff'", "''"],
    "cond": ["42", "HUGE", "u'\\ud800'", "b'x'", "''", "'1/0'", "'('", "object()"],
    "obj": ["None", "HUGE", "BIG", "object()", "DEAD_FRAME", "HUGE_FRAME", "CODE", "TB"],
    "tid": ["None", "0", "-1", "1", "BIG", "-BIG", "2**63-1", "-2**63", "RAND64", "DEAD_TID",
            "'x'", "1.5", "HUGE", "ME+1", "ME-8"],
    "frame": ["None", "42", "DEAD_FRAME", "HUGE_FRAME", "CLEARED_FRAME", "GEN_FRAME",
              "FakeFrame()", "CODE", "TB", "HUGE"],
    "tuple": ["None", "[]", "HUGE", "(42,)", "(None, HUGE)", "(DEAD_FRAME, ValueError)",
              "TupleSub((KeyError,))"],
    "list": ["None", "()", "HUGE", "[None]", "[42]", "[HUGE]", "[object()]"],
    "cb": ["None", "42", "HUGE", "raiser", "lambda: None", "lambda *a: HUGE",
           "lambda *a: BIG ** 4", "object()"],
    "dict": ["None", "[]", "HUGE", "DictSub()", "{HUGE: 1}", "{1: 2, None: 3}"],
    "log": ["42", "HUGE", "BadSink()", "Sink()", "object()", "NoFlush()"],
    "module": ["None", "42", "HUGE", "sys", "object()", "mod_file(HUGE)", "mod_file(42)",
               "mod_file(None)", "mod_file(b'x.py')", "mod_file(u'\\ud800.py')",
               "mod_file('a\\x00b.py')", "mod_file('')", "ModSub('m')"],
    "exc": ["5", "ValueError", "HUGE", "object()", "DEAD_FRAME"],
    "line": ["None", "'x'", "BIG", "2**100", "(1,)", "()", "(BIG, 1)", "(1, 2, 3)",
             "('a', 'b')", "-1", "HUGE", "1.5", "[1, 2]", "TupleSub((1, 2))"],
    "event": ["None", "42", "''", "HUGE", "b'line'", "u'\\u20ac'", "'exception'", "'return'",
              "'call'", "'c_call'"],
    "evarg": ["42", "()", "(1,)", "(ValueError, ValueError(), 42)", "(1, 2, 3)", "HUGE",
              "(ValueError, None, TB)", "TupleSub((ValueError, ValueError(), None))",
              "(ValueError, ValueError(), DEAD_TB)"],
    "file": ["None", "42", "HUGE", "CLOSED_FILE", "NULL_FILE", "Sink()", "BadSink()",
             "object()"],
    "buffer": ["None", "b'abc'", "HUGE", "bytearray(0)", "memoryview(bytearray(10))[::2]",
               "HUGE_B", "array.array('i', [1, 2])", "bytearray(HUGE_B)"],
    "data": ["None", "1", "HUGE_B", "HUGE", "bytearray(b'x')", "u'\\ud800'"],
    "iname": ["None", "42", "HUGE", "''", "'.'", "'..x'", "'a\\x00b'", "u'\\ud800'", "b'os'",
              "'os.'", "'no_such_module_here'", "'json'"],
}

NO_ARGS = []        # the function takes no arguments (or ignores them)

# name -> [(kind, valid expression), ...]
SIGNATURES = {
    "init": [("float", "0.0"), ("int", "2")] + [("cb", "noop")] * 7 +
            [("cb", "None"), ("cb", "ORIG_IMPORT"), ("log", "None"), ("dict", "{}")],
    "reset": NO_ARGS, "destroy": NO_ARGS,
    "set_autoquit": [("int", "1")],
    "set_idle_period": [("float", "0.0")],
    "set_debug_all_threads": [("int", "1")],
    "set_debug_thread_cb": [("cb", "noop")],
    "set_dprintf_mask": [("int", "0x54")],
    "get_dprintf_mask": NO_ARGS,
    "start_trace": NO_ARGS, "stop_trace": NO_ARGS,
    "step_into": NO_ARGS, "step_over": NO_ARGS, "step_over_line": NO_ARGS,
    "step_over_line_range": [("int", "1"), ("int", "2")],
    "step_out": NO_ARGS,
    "step_out_to_frame": [("frame", "GOOD_FRAME")],
    "step_to_frame": [("frame", "GOOD_FRAME")],
    "continue_run": NO_ARGS, "stop": NO_ARGS,
    "request_stop": [("tid", "ME")],
    "get_threads": NO_ARGS,
    "get_curr_frame": [("tid", "ME")],
    "get_thread_name": [("tid", "ME")],
    "is_botframe": [("frame", "GOOD_FRAME")],
    "get_tracing": NO_ARGS,
    "set_break": [("str", "'f.py'"), ("str", "''"), ("int", "1"), ("int", "1"), ("int", "0"),
                  ("cond", "None"), ("int", "0")],
    "clear_breaks": [("str", "'f.py'"), ("int", "1")],
    "enable_breaks": [("str", "'f.py'"), ("int", "1"), ("int", "1")],
    "ignore_breaks": [("str", "'f.py'"), ("int", "1"), ("int", "0")],
    "set_breaks_cond": [("str", "'f.py'"), ("int", "1"), ("cond", "None")],
    "clear_all_breaks": NO_ARGS,
    "get_breaks": [("str", "'f.py'"), ("int", "1")],
    "get_file_breaks": [("str", "'f.py'")],
    "set_exception_mode": [("int", "2")],
    "get_exception_mode": NO_ARGS,
    "ignore_exception_loc": [("str", "'f.py'"), ("line", "1"), ("int", "1")],
    "exception_loc_ignored": [("str", "'f.py'"), ("line", "1")],
    "clear_exception_ignores": NO_ARGS,
    "exiting_on_exception": NO_ARGS,
    "set_always_stop_excepts": [("tuple", "()")],
    "get_always_stop_excepts": NO_ARGS,
    "set_never_stop_excepts": [("tuple", "()")],
    "get_never_stop_excepts": NO_ARGS,
    "set_ignored_exception_handlers": [("obj", "None")],
    "set_exc_catch_info_list": [("list", "[]")],
    "get_new_imports": NO_ARGS,
    "set_import_cb": [("cb", "None")],
    "register_module": [("module", "MOD")],
    "register_sub_language_hook": [("obj", "None")],
    "sub_language_get_active_hook": [("tid", "ME")],
    "sub_language_get_frame_category": [("tid", "ME"), ("frame", "GOOD_FRAME")],
    "add_to_tstate_tracing": [("int", "0")],
    "get_tstate_tracing": NO_ARGS,
    "set_tstate_use_tracing": [("int", "SAVED_USE_TRACING")],
    "get_tstate_use_tracing": NO_ARGS,
    "set_use_eval_frame": [("int", "1")],
    "get_use_eval_frame": NO_ARGS,
    "set_selective_tracing": [("int", "1")],
    "get_selective_tracing": NO_ARGS,
    "acquire_dbgserver_mutex": NO_ARGS,
    "release_dbgserver_mutex": NO_ARGS,
    "dbgserver_mutex_held": NO_ARGS,
    "raise_exception": [("obj", "None"), ("exc", "None")],
    "locals_to_fast": [("frame", "GOOD_FRAME")],
    "get_frame_file": [("frame", "GOOD_FRAME")],
    "get_current_tstate_id": NO_ARGS,
    "get_thread_ident_for_tstate_id": [("tid", "ME")],
    "is_internal_frame": [("frame", "GOOD_FRAME")],
    "fork_ok": NO_ARGS, "getpid": NO_ARGS,
    "enable_checksums": [("int", "1")],
    "get_changed_bps_lists": NO_ARGS,
    "GetUserName": NO_ARGS, "GetUserAppDataPath": NO_ARGS,
    "PyFile_SetEncoding": [("file", "NULL_FILE"), ("str", "'utf-8'")],
    "PyFile_WriteObject": [("obj", "'text'"), ("file", "Sink()"), ("int", "1")],
    "WaitForInputWin32": [("file", "NULL_FILE"), ("list", "[]"), ("int", "0")],
    "GetFileBufferCount": [("file", "NULL_FILE")],
    "CopyIntoBuffer": [("buffer", "bytearray(10)"), ("int", "0"), ("data", "b'abc'")],
    "PyFrame_LocalsToFast": [("frame", "GOOD_FRAME"), ("int", "0")],
    "breakpointhook": NO_ARGS,
    "trace_dispatch": [("frame", "GOOD_FRAME"), ("event", "'line'"), ("evarg", "None")],
    "bootstrap_new_thread": [("frame", "GOOD_FRAME"), ("event", "'line'"), ("evarg", "None")],
    "thread_exiting": NO_ARGS,
    "__import__": [("iname", "'os'"), ("obj", "None"), ("obj", "None"), ("obj", "None"),
                   ("int", "0")],
}

# Scenarios beyond argument values: statements run as one call.  `F` is the
# function under test.
SCENARIOS = {
    "init": [
        # A log stream that is no stream, or fails, while the tracer logs.
        "do_init(log=42); traced_work(); h.set_dprintf_mask(-1); traced_work()",
        "do_init(log=NoFlush()); h.set_dprintf_mask(-1); traced_work()",
        "do_init(log=Reentrant()); h.set_dprintf_mask(-1); traced_work()",
        # Thread hooks that fail or take the wrong arguments (the other
        # callbacks failing are the failing-server test's).
        "do_init(hooks=raiser); h.start_trace(); h.stop_trace()",
        "do_init(hooks=lambda: None, idle=raiser, quit=raiser); h.start_trace(); h.stop_trace()",
        "do_init(checksum=lambda *a: 42); h.set_break(threading.__file__, 'abc', 1, 1, 0, None,"
        " 0); h.register_module(threading)",
        "do_init(checksum=lambda *a: HUGE); h.set_break(threading.__file__, 'abc', 1, 1, 0,"
        " None, 0); h.register_module(threading)",
        # An import function that returns no module, or fails.
        "do_init(dflt=lambda *a, **k: 42); h.start_trace(); import json; h.stop_trace()",
        "do_init(dflt=lambda *a, **k: None); h.start_trace(); import json; h.stop_trace()",
        "do_init(dflt=raiser); h.start_trace(); swallow_import(); h.stop_trace()",
        "do_init(dflt=h.__import__)",
        # Odd maps of internal modules.
        "do_init(internal={HUGE: 1, None: 2}); h.start_trace(); traced_work(); h.stop_trace()",
        "do_init(internal=DictSub()); h.start_trace(); traced_work(); h.stop_trace()",
        "do_init(mode=-2**31); h.start_trace(); swallow(); h.stop_trace()",
        "do_init(period=3.9); do_init(period=0.5)",
    ],
    "start_trace": [
        "F(); exec(compile('x = 1\\ny = 2\\n', HUGE, 'exec'), {}); h.stop_trace()",
        "F(); h.step_into(); exec(compile('x = 1\\ny = 2\\n', HUGE, 'exec'), {});"
        " h.continue_run(); h.stop_trace()",
        "h.set_break(HUGE, '', 2, 1, 0, None, 0); F();"
        " exec(compile('x = 1\\ny = 2\\n', HUGE, 'exec'), {}); h.stop_trace()",
        "h.set_break('<string>', '', 2, 1, 0, '1/0', 0); F();"
        " exec(compile('x = 1\\ny = 2\\n', '<string>', 'exec'), {}); h.stop_trace()",
        "F(); F(); h.stop_trace(); h.stop_trace()",
    ],
    "step_out_to_frame": [
        "F(42); trivial(); swallow()", "F(DEAD_FRAME); trivial()", "F(FakeFrame()); trivial()",
    ],
    "step_to_frame": [
        "F(42); trivial(); swallow(); h.continue_run()", "F(DEAD_FRAME); trivial(); h.continue_run()",
    ],
    "set_exception_mode": [
        "F(1); swallow()", "F(4); swallow()", "F(5); swallow()", "F(-1); swallow()",
        "F(2**31-1); swallow()",
    ],
    "set_always_stop_excepts": [
        "F((42, None, HUGE)); swallow()", "F((DEAD_FRAME,)); swallow()",
        "F((ValueError,)); swallow()",
    ],
    "set_never_stop_excepts": [
        "F((42, None, HUGE)); swallow()", "F((DEAD_FRAME,)); h.set_exception_mode(1); swallow()",
    ],
    "ignore_exception_loc": [
        "F('<string>', (BIG, 1), 1); F('<string>', 2**100, 1); swallow()",
        "F(HUGE, 1, 1); F(HUGE, 1, 1); F(HUGE, 1, 0); F(HUGE, 1, 0)",
        "F('x', TupleSub((1, 2)), 1); h.exception_loc_ignored('x', (2, 1)); h.clear_exception_ignores()",
    ],
    "set_exc_catch_info_list": [
        "exercise_catch([CatchInfo(co_name=[])])",
        "exercise_catch([CatchInfo(co_name=HUGE)])",
        "exercise_catch([CatchInfo(mod_name=42)])",
        "exercise_catch([CatchInfo(containing_class=42)])",
        "exercise_catch([CatchInfo(containing_class='Nope')])",
        "exercise_catch([CatchInfo(prints=Raising())])",
        "exercise_catch([CatchInfo(parent=Raising())])",
        "exercise_catch([CatchInfo(skip='mod_name')])",
        "exercise_catch([CatchInfo(skip='containing_class')])",
        "exercise_catch([CatchInfo(), CatchInfo(co_name='catcher'), 42])",
        "exercise_catch([CatchInfo(parent=True, co_name='thrower')])",
    ],
    "set_debug_thread_cb": [
        "F(lambda tid: 'junk'); traced_work()", "F(lambda tid: BIG ** 4); traced_work()",
        "F(lambda tid: None); traced_work()",
        "F(lambda tid: 0); traced_work(); run_thread(trivial)",
    ],
    "set_import_cb": [
        "F(lambda m: HUGE); import json", "F(lambda m: h.step_into()); import json",
        "F(lambda m: h.stop_trace()); import json",
    ],
    "register_module": [
        "F(mod_with_huge_code())",
        "h.set_break(HUGE, '', 1, 1, 0, None, 0); F(mod_file(HUGE))",
        "h.set_break('x.py', '', 1, 1, 0, None, 0); F(mod_file('x.py'))",
        "F(mod_file(HUGE)); F(mod_file(HUGE))",
    ],
    "register_sub_language_hook": [
        "exercise_hook(object())",
        "exercise_hook(Hook(markers=42))",
        "exercise_hook(Hook(markers=[42, None]))",
        "exercise_hook(Hook(paths=[42]))",
        "exercise_hook(Hook(paths=[(None, 1)]))",
        "exercise_hook(Hook(paths=[('', BIG ** 4)]))",
        "exercise_hook(Hook(keys=raiser))",
        "exercise_hook(Hook(stop=lambda *a: Raising()))",
        "exercise_hook(Hook(translate=lambda *a: 42))",
        "exercise_hook(Hook(translate=lambda *a: ('x',)))",
        "exercise_hook(Hook(translate=lambda *a: (None, None)))",
        "exercise_hook(Hook(translate=lambda *a: (HUGE, (1, BIG))))",
        "exercise_hook(Hook(evaluate=lambda *a: Raising()))",
        "exercise_hook(Hook(step_out=lambda *a: 42))",
        "exercise_hook(Hook(paths=[('', 1)]))",
    ],
    "add_to_tstate_tracing": ["F(2**31-1); F(1)", "F(-2**31); F(-1)"],
    "set_tstate_use_tracing": ["F(0); trivial()", "F(-1); trivial()", "F(2**31-1); trivial()"],
    "set_use_eval_frame": ["F(0); F(1); F(0); run_thread(trivial)", "F(-1); run_thread(trivial)"],
    "set_selective_tracing": ["F(0); F(1); F(0); run_thread(trivial)", "F(-1); trivial()"],
    "acquire_dbgserver_mutex": ["F(); F(); h.release_dbgserver_mutex(); h.release_dbgserver_mutex()"],
    "release_dbgserver_mutex": ["F(); F(); F()", "F(); h.acquire_dbgserver_mutex(); F(); F()"],
    "raise_exception": [
        "F(HUGE, None)", "F(DEAD_FRAME, None)", "F(None, None); F(None, None)",
    ],
    "locals_to_fast": ["F(sys._getframe())", "F(frame_with_locals(HUGE))"],
    "PyFrame_LocalsToFast": ["F(frame_with_locals(HUGE), 1)", "F(frame_with_cells(), 1)"],
    "PyFile_WriteObject": ["F(BadStr(), Sink(), 0)", "F(BadStr(), Sink(), 1)",
                           "F(HUGE, NULL_FILE, 1)", "F(HUGE_B, Sink(), 0)"],
    "breakpointhook": [
        "F()", "h.step_into(); F(); h.continue_run()",
        "h.add_to_tstate_tracing(1); F(); h.add_to_tstate_tracing(-1)",
        "run_thread(F)",
    ],
    "trace_dispatch": [
        "h.set_exception_mode(1); F(GOOD_FRAME, 'exception', (ValueError, ValueError(), 42))",
        "h.set_exception_mode(1); F(GOOD_FRAME, 'exception', (ValueError, ValueError(), DEAD_TB))",
        "h.set_exception_mode(1); F(DEAD_FRAME, 'exception', (1,))",
        "h.set_exception_mode(1); F(HUGE_FRAME, 'exception', (KeyError, None, None))",
        "h.set_exception_mode(4); F(GOOD_FRAME, 'exception', (ValueError, 1, TB))",
        "h.step_into(); F(DEAD_FRAME, 'call', None); F(DEAD_FRAME, 'line', None);"
        " F(DEAD_FRAME, 'return', 42); h.continue_run()",
        "h.step_into(); F(HUGE_FRAME, 'call', None); F(HUGE_FRAME, 'line', None);"
        " F(HUGE_FRAME, 'return', None); h.continue_run()",
        "h.step_into(); F(GEN_FRAME, 'line', None); F(CLEARED_FRAME, 'line', None);"
        " h.continue_run()",
        "h.set_break('<string>', '', GOOD_FRAME.f_lineno, 1, 0, '(', 0);"
        " F(GOOD_FRAME, 'line', None); F(GOOD_FRAME, 'line', None)",
        "F(sys._getframe(), 'return', None); trivial()",
        "h.raise_exception(None, KeyError('pending')); expect_key_error(F, GOOD_FRAME)",
    ],
    "bootstrap_new_thread": [
        "F(DEAD_FRAME, 'call', None); trivial()",
        "F(sys._getframe(), 'call', None); trivial()",
        "h.set_debug_thread_cb(lambda t: 0); F(GOOD_FRAME, 'call', None); trivial()",
    ],
    "thread_exiting": [
        "F(); F(); trivial()", "h.acquire_dbgserver_mutex(); F(); h.release_dbgserver_mutex()",
        "h.acquire_dbgserver_mutex(); F(); h.get_threads(); F(); h.release_dbgserver_mutex();"
        " trivial()",
    ],
    "get_curr_frame": ["F()"],
    "get_new_imports": ["F(); exec(compile('x = 1', 'new_mod.py', 'exec'), {}); F(); F()"],
    "__import__": [
        "IMPORT('os', level=BIG)", "IMPORT(name='os')", "IMPORT('os', bogus=1)",
        "IMPORT('json', None, None, 42)", "IMPORT('json', None, None, [HUGE])",
        "IMPORT('json', None, None, [None])", "IMPORT('os', 42, 42, 42, 0)",
        "IMPORT('x', {'__name__': 'a.b', '__package__': 'a'}, None, None, 1)",
        "IMPORT('x', {'__package__': 42}, None, None, 1)",
        "IMPORT('os', **{HUGE: 1})",
    ],
}


def calls_for(name):
    """The source of every bad call of `name`, in order."""
    sig = SIGNATURES[name]
    valid = [v for _, v in sig]
    arg_lists = []
    if not sig:
        arg_lists += [[], ["None"], ["1"] * 20]
    else:
        arg_lists += [[], valid[:-1], valid + ["None"], ["None"] * len(valid)]
        for i, (kind, _) in enumerate(sig):
            for bad in BAD[kind]:
                args = list(valid)
                args[i] = bad
                arg_lists.append(args)
    seen = set()
    calls = []
    for args in arg_lists:
        source = "%s(%s)" % ("IMPORT" if name == "__import__" else "F", ", ".join(args))
        if source not in seen:
            seen.add(source)
            calls.append(source)
    calls.append("IMPORT(x=1)" if name == "__import__" else "F(x=1)")
    calls += SCENARIOS.get(name, [])
    return calls


# ---------------------------------------------------------------------------
# The child.  It prints "B phase index" before each call and
# "R phase index seconds OK|EXC type|FAULT text" after it.

CHILD = r'''
import array, os, random, sys, threading, time, types
import hooktracer_x64 as h
try:
    import builtins
except ImportError:
    import __builtin__ as builtins

NAME = %(name)r
CALLS = %(calls)r
HANG_SECONDS = %(hang)r
PHASES = ("before init", "after init", "tracing")

ORIG_IMPORT = builtins.__import__
PY2 = sys.version_info[0] == 2
HUGE = "x" * (10 << 20)
HUGE_B = b"y" * (10 << 20)
BIG = 2 ** 64
RAND64 = random.Random(20240917).randrange(-2 ** 63, 2 ** 63)

def noop(*args, **kwargs):
    return None

def raiser(*args, **kwargs):
    raise ValueError("callback failed on purpose")

def line(frame):
    return None

def trivial():
    return 1

def swallow():
    def thrower():
        raise ValueError("swallowed")
    def catcher():
        try:
            thrower()
        except ValueError:
            pass
    catcher()
    try:
        raise KeyError("here")
    except KeyError:
        pass

def swallow_import():
    try:
        import json
    except Exception:
        pass

def traced_work():
    trivial()
    swallow()
    [i for i in range(3)]

class Sink(object):
    def write(self, text):
        pass
    def flush(self):
        pass

class BadSink(object):
    def write(self, text):
        raise IOError("write failed on purpose")
    def flush(self):
        raise IOError("flush failed on purpose")

class NoFlush(object):
    def write(self, text):
        return HUGE

class Reentrant(object):
    def write(self, text):
        h.get_threads()
        h.get_tstate_tracing()
        trivial()
    def flush(self):
        h.getpid()

class BadStr(object):
    def __str__(self):
        raise ValueError("no str")
    def __repr__(self):
        raise ValueError("no repr")

class Raising(object):
    def __bool__(self):
        raise ValueError("no truth")
    __nonzero__ = __bool__

class DictSub(dict):
    def __getitem__(self, key):
        raise ValueError("no item")
    def __hash__(self):
        raise ValueError("no hash")

class TupleSub(tuple):
    pass

class ModSub(types.ModuleType):
    def __getattribute__(self, name):
        raise ValueError("no attribute")

class FakeFrame(object):
    f_back = None
    f_code = trivial.__code__
    f_lineno = 1
    f_globals = {}
    f_locals = {}
    f_trace = None

def mod_file(value):
    m = types.ModuleType("fixture_module")
    m.__file__ = value
    return m

def mod_with_huge_code():
    m = types.ModuleType("huge_code_module")
    m.__file__ = "huge_code_module.py"
    exec(compile("def f():\n    return 1\nclass C(object):\n    def g(self):\n        return 2\n",
                 HUGE, "exec"), m.__dict__)
    return m

def finished_frame():
    a = 1
    frame = sys._getframe()
    frame.f_locals
    return frame

def frame_with_locals(value):
    a = value
    frame = sys._getframe()
    frame.f_locals["a"] = value
    frame.f_locals["b"] = value
    return frame

def frame_with_cells():
    x = 1
    def inner():
        return x
    frame = sys._getframe()
    frame.f_locals["x"] = 2
    frame.f_locals["inner"] = None
    return frame

def gen():
    b = 2
    yield sys._getframe()

def dead_thread():
    box = {}
    def work():
        frame = sys._getframe()
        frame.f_locals
        box["frame"] = frame
        box["tid"] = h.get_current_tstate_id()
        try:
            raise ValueError("in a thread")
        except ValueError:
            box["tb"] = sys.exc_info()[2]
    t = threading.Thread(target=work)
    t.start()
    t.join()
    return box["frame"], box["tid"], box["tb"]

def run_thread(target):
    t = threading.Thread(target=target)
    t.start()
    t.join()

GOOD_FRAME = finished_frame()
_gen = gen()
GEN_FRAME = next(_gen)
CLEARED_FRAME = finished_frame()
if hasattr(CLEARED_FRAME, "clear"):
    CLEARED_FRAME.clear()
DEAD_FRAME, DEAD_TID, DEAD_TB = dead_thread()
_ns = {}
exec(compile("import sys\ndef huge_file():\n    return sys._getframe()\n", HUGE, "exec"), _ns)
HUGE_FRAME = _ns["huge_file"]()
del _ns
CODE = trivial.__code__
try:
    raise ValueError("fixture")
except ValueError:
    TB = sys.exc_info()[2]
ME = h.get_current_tstate_id()
MOD = mod_file("fixture_module.py")
NULL_FILE = open(os.devnull, "w")
CLOSED_FILE = open(os.devnull, "w")
CLOSED_FILE.close()

class CatchInfo(object):
    def __init__(self, co_name="catcher", mod_name="*", containing_class="*", prints=True,
                 parent=False, skip=None):
        self.co_name = co_name
        self.mod_name = mod_name
        self.containing_class = containing_class
        self.prints = prints
        self.parent = parent
        if skip:
            delattr(self, skip)

def exercise_catch(infos):
    h.set_exc_catch_info_list(infos)
    for mode in (4, 5):
        h.set_exception_mode(mode)
        swallow()

class Hook(object):
    """A sub-language hook whose answers can be replaced with junk."""
    def __init__(self, markers=None, paths=None, keys=None, stop=None, translate=None,
                 evaluate=None, step_out=None):
        self.markers = markers
        self.paths = paths
        self.keys = keys
        self.stop = stop
        self.translate = translate
        self.evaluate = evaluate
        self.step_out = step_out
    def _value(self, value, default, *args):
        if value is None:
            return default
        return value(*args) if callable(value) else value
    def _GetMarkerFrames(self):
        return self._value(self.markers, [hook_marker.__code__])
    def _GetModulePaths(self):
        return self._value(self.paths, [("no/such/prefix", 1)])
    def _GetSubLanguageFrames(self):
        return self._value(self.keys, [hook_key.__code__])
    def _StopHere(self, frame, kind, stop_kind):
        # By default: no stepping stops, but breakpoint tests and exception
        # reports go on to _TranslateFrame and _Eval.
        default = stop_kind == 1 or (kind, stop_kind) == (-1, -1)
        return self._value(self.stop, default, frame, kind, stop_kind)
    def _TranslateFrame(self, *args):
        return self._value(self.translate, ("template.txt", 3), *args)
    def _Eval(self, *args):
        return self._value(self.evaluate, True, *args)
    def _GetStepOutFrame(self, *args):
        return self._value(self.step_out, None, *args)

def hook_key(n):
    x = n + 1
    if n:
        h.step_out()
        h.step_into()
        raise KeyError("from a key frame")
    return x

def hook_marker():
    hook_key(0)
    try:
        hook_key(1)
    except KeyError:
        pass
    return hook_key(0)

def exercise_hook(hook):
    h.register_sub_language_hook(hook)
    was_tracing = sys.gettrace() is not None
    if not was_tracing:
        h.start_trace()
        h.continue_run()
    key_line = hook_key.__code__.co_firstlineno + 1
    h.set_break("template.txt", "", 3, 1, 0, "x", 0)
    h.set_break("<string>", "", key_line, 1, 0, "x", 0)
    for mode in (1, 2):
        h.set_exception_mode(mode)
        trivial()
        hook_marker()
        hook_marker()
    h.sub_language_get_active_hook(ME)
    h.sub_language_get_frame_category(ME, sys._getframe())
    h.continue_run()
    if not was_tracing:
        h.stop_trace()

def expect_key_error(fn, frame):
    try:
        fn(frame, "line", None)
    except KeyError:
        pass

def do_init(period=0.0, mode=2, hooks=noop, checksum=noop, idle=noop, line=line, ret=noop,
            exc=noop, quit=noop, import_cb=None, dflt=ORIG_IMPORT, log=None, internal=None):
    h.init(period, mode, hooks, checksum, idle, line, ret, exc, quit, import_cb, dflt, log,
           {} if internal is None else internal)

def initialised():
    try:
        h.get_tracing()
        return True
    except RuntimeError:
        return False

class HarnessFault(Exception):
    """A misbehaviour the harness itself detected."""

def IMPORT(*args, **kwargs):
    """__import__ must fail, or succeed, as the interpreter's own does."""
    try:
        ORIG_IMPORT(*args, **kwargs)
        expected = None
    except Exception as e:
        expected = type(e).__name__
    try:
        h.__import__(*args, **kwargs)
        got = None
    except Exception as e:
        got = type(e).__name__
    if got != expected and not (got == "RuntimeError" and not initialised()):
        raise HarnessFault("__import__ differs from the builtin: builtin %%s, hook %%s"
                           %% (expected, got))

SAVED_TRACING = h.get_tstate_tracing()
SAVED_USE_TRACING = h.get_tstate_use_tracing()

def fix_thread_state():
    if threading._trace_hook is not None:
        threading.settrace(None)
    delta = SAVED_TRACING - h.get_tstate_tracing()
    delta = ((delta + 2 ** 31) %% 2 ** 32) - 2 ** 31
    if delta:
        h.add_to_tstate_tracing(delta)
    h.set_tstate_use_tracing(SAVED_USE_TRACING)
    h.set_dprintf_mask(0x54)

def restore(phase):
    global SAVED_USE_TRACING
    fix_thread_state()
    if initialised():
        for _ in range(1000):
            if not h.dbgserver_mutex_held():
                break
            h.release_dbgserver_mutex()
        h.raise_exception(None, None)
    if phase == 0:
        if initialised() or builtins.__import__ is not ORIG_IMPORT:
            do_init()
            h.destroy()
    elif phase == 1:
        if initialised():
            h.stop_trace()
        do_init()
    else:
        if initialised():
            h.stop_trace()
        do_init()
        h.start_trace()
        h.continue_run()
    SAVED_USE_TRACING = h.get_tstate_use_tracing()

def check_mutex():
    """The debug server mutex must be free to take again (or this hangs)."""
    if initialised():
        h.acquire_dbgserver_mutex()
        h.release_dbgserver_mutex()

def probe():
    """Code that notices an exception left pending by the last call."""
    for _ in iter(()):
        pass
    trivial()
    try:
        raise KeyError("probe")
    except KeyError:
        pass
    h.getpid()
    h.fork_ok()

def describe(e):
    text = str(e)
    if len(text) > 200:
        text = text[:200] + "..."
    cause = getattr(e, "__cause__", None) or getattr(e, "__context__", None)
    extra = " (cause %%s: %%.100s)" %% (type(cause).__name__, cause) if cause is not None else ""
    return "%%s: %%s%%s" %% (type(e).__name__, text.replace("\n", " "), extra)

F = getattr(h, NAME)
out = sys.stdout
clock = time.time

# A call that hangs ends the child at once, with a word on stderr, instead of
# at the parent's time limit.
try:
    import faulthandler
except ImportError:
    faulthandler = None
if faulthandler is not None:
    faulthandler.enable()
    def arm():
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    def disarm():
        faulthandler.cancel_dump_traceback_later()
else:
    # 2.7: a hang ends at the parent's time limit instead.
    def arm():
        pass
    disarm = arm

def emit(text):
    out.write(text + "\n")
    out.flush()

for phase in range(len(PHASES)):
    restore(phase)
    if phase == 2:
        # A thread that ended while traced: on some versions its record stays.
        DEAD_FRAME, DEAD_TID, DEAD_TB = dead_thread()
        h.continue_run()
    for index, source in enumerate(CALLS):
        emit("B %%d %%d" %% (phase, index))
        arm()
        started = clock()
        namespace = dict(globals())
        verdict = "OK"
        try:
            exec(source, namespace)
        except HarnessFault as e:
            verdict = "FAULT " + describe(e)
        except SystemError as e:
            verdict = "FAULT " + describe(e)
        except Exception as e:
            verdict = "EXC " + type(e).__name__
        except BaseException as e:
            verdict = "FAULT not an ordinary exception: " + describe(e)
        namespace = None
        try:
            probe()
        except BaseException as e:
            verdict = "FAULT exception pending after the call: " + describe(e)
        try:
            restore(phase)
            probe()
            check_mutex()
        except BaseException as e:
            verdict = "FAULT the tracer could not be put back after the call: " + describe(e)
        disarm()
        emit("R %%d %%d %%.3f %%s" %% (phase, index, clock() - started, verdict))
restore(0)
emit("DONE")
'''

PHASE_NAMES = ("before init", "after init", "tracing")
# A watchdog against hangs, not a speed test: the sanitized copy is several
# times slower at walking the 10 MB names above, and a loaded machine (the
# test command runs two suites at once) slows both.
HANG_SECONDS = 40 if e2e_support.SANITIZED else 30
CHILD_TIMEOUT = 120
_LINE = re.compile(r"^([BR]) (\d+) (\d+)(?: ([\d.]+) (.*))?$")


def sweep(name):
    """Run every bad call of `name` in one child; returns the faults found.
    A crash or hang names the call it happened in; later calls are not run."""
    calls = calls_for(name)
    result = run_child(CHILD % {"name": name, "calls": calls, "hang": HANG_SECONDS},
                       timeout=CHILD_TIMEOUT)
    faults, begun = [], None
    for m in filter(None, map(_LINE.match, result.out.splitlines())):
        key = (int(m.group(2)), int(m.group(3)))
        begun = key if m.group(1) == "B" else None
        if (m.group(5) or "").startswith("FAULT"):
            faults.append("%s, call %r: %s" % (PHASE_NAMES[key[0]], calls[key[1]],
                                               m.group(5)[6:]))
    if result.out.endswith("DONE\n") and result.returncode == 0 and not result.timed_out:
        return faults
    where = ("%s, call %r" % (PHASE_NAMES[begun[0]], calls[begun[1]]) if begun
             else "outside any call")
    faults.append("%s: the child crashed or hung (status %r, killed at the time limit %r)\n%s"
                  % (where, result.returncode, result.timed_out,
                     "\n".join(result.err.splitlines()[-12:])))
    return faults


def _make_test(name):
    def test(self):
        faults = sweep(name)
        self.assertEqual(faults, [], "%s: %d faulty call(s)\n%s"
                         % (name, len(faults), "\n".join(faults)))
    test.__name__ = "test_%s" % name
    test.__doc__ = "bad calls of %s" % name
    return test


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class BadInputSweepTest(unittest.TestCase):

    def test_every_module_function_is_swept(self):
        h = e2e_support.load_module()
        names = set(n for n in dir(h) if callable(getattr(h, n))
                    and not (n.startswith("__") and n.endswith("__") and n != "__import__"))
        self.assertEqual(names, set(SIGNATURES))
        self.assertEqual(set(SCENARIOS) - set(SIGNATURES), set())


for _name in sorted(SIGNATURES):
    setattr(BadInputSweepTest, "test_%s" % _name, _make_test(_name))
del _name


if __name__ == "__main__":
    unittest.main()
