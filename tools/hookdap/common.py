"""What the console debugger (hookdb) and the DAP server share: how a
yield is told from a return, which exceptions are control flow, which
frames start threads, and how values and exit codes are shown.

Runs in the program's interpreter (2.7 and 3.6 on).  Nothing here is ever a
place to stop: both debuggers name this file among their own.
"""
import dis
import numbers
import sys

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

THIS_FILE = sys._getframe().f_code.co_filename

# Functions of the threading module that start a thread and call its
# target: they belong to the machinery, not to the program.
THREAD_RUNNER_NAMES = frozenset([
    "run", "_bootstrap", "_bootstrap_inner", "__bootstrap", "__bootstrap_inner"])

# Exceptions the interpreter uses for control flow (a loop or a generator
# ending, a generator closed): they stop only when asked for by type.
CONTROL_FLOW_EXCEPTIONS = tuple(getattr(builtins, name) for name in
                                ("StopIteration", "StopAsyncIteration", "GeneratorExit")
                                if hasattr(builtins, name))

# Code flags of generators, coroutines and asynchronous generators, whose
# frames return at every yield (or await).
GENERATOR_FLAGS = 0x20 | 0x80 | 0x100 | 0x200
_YIELD_VALUE = dis.opmap.get("YIELD_VALUE")
_YIELD_FROM = dis.opmap.get("YIELD_FROM")
_RESUME = dis.opmap.get("RESUME")


def at_yield(frame):
    """Whether a return event of `frame` is a yield (the frame will run
    again) rather than its real return.  The instruction at f_lasti tells:
    YIELD_VALUE or YIELD_FROM; up to 3.10 f_lasti stays one instruction
    before the YIELD_FROM of a yield from or an await; in 3.13 it is on the
    RESUME after the YIELD_VALUE."""
    code = frame.f_code
    if not code.co_flags & GENERATOR_FLAGS:
        return False
    ops = bytearray(code.co_code)
    i = frame.f_lasti

    def op(j):
        return ops[j] if 0 <= j < len(ops) else None
    if op(i) in (_YIELD_VALUE, _YIELD_FROM):
        return True
    if _YIELD_FROM is not None and op(i + 2) == _YIELD_FROM:
        return True
    return _RESUME is not None and op(i) == _RESUME and op(i - 2) == _YIELD_VALUE


def machinery_frame(frame):
    """Whether `frame` belongs to the interpreter's machinery rather than to
    the program: the import system's frozen modules (they carry no source)
    and the threading functions that start a thread and call its target."""
    code = frame.f_code
    if code.co_filename.startswith("<frozen "):
        return True
    return (code.co_name in THREAD_RUNNER_NAMES and
            frame.f_globals.get("__name__") == "threading")


def join_other_threads():
    """Waits for every non-daemon thread but the caller, as the interpreter
    would at exit; threads started meanwhile are waited for too."""
    import threading
    me = threading.current_thread()
    while True:
        waiting = [t for t in threading.enumerate()
                   if t is not me and not t.daemon and t.is_alive()]
        if not waiting:
            return
        for t in waiting:
            t.join()


def exception_text(exc_type, exc_value):
    name = getattr(exc_type, "__name__", None) or safe_repr(exc_type)
    try:
        text = str(exc_value) if exc_value is not None else ""
    except Exception:
        text = "<unprintable %s>" % name
    return "%s: %s" % (name, text) if text else name


def safe_repr(value, limit=None):
    try:
        text = repr(value)
    except Exception:
        exc_type, exc_value = sys.exc_info()[:2]
        return "<repr failed: %s>" % exception_text(exc_type, exc_value)
    if limit is not None and len(text) > limit:
        text = text[:limit - 3] + "..."
    return text


def exit_status(code):
    """The process status for a SystemExit code, as the interpreter sets it."""
    if code is None:
        return 0
    if isinstance(code, numbers.Integral):
        return int(code)
    try:
        sys.stderr.write("%s\n" % (code,))
    except Exception:
        pass
    return 1
