/*
** The sys.monitoring event source (3.12 and later): the module's own C
** functions registered as the callbacks of one monitoring tool.
**
** Events are the interpreter's, not a thread's: every thread runs the
** callbacks, and the thread policy is applied here, on the record found for
** the calling thread.  A thread seen for the first time is put into the tracer as the
** thread hooks would (the thread state's unique id tells a new thread from
** one that reuses the address of an ended one).
**
** Global events give calls, returns and exceptions, mapped as the
** interpreter's own trace function machinery maps them:
**   PY_START, PY_RESUME, PY_THROW  -> call
**   PY_RETURN, PY_YIELD            -> return (value)
**   PY_UNWIND                      -> return without a value (exception exit)
**   RAISE                          -> exception (type, value, traceback)
** Line events are local to the code objects where the engine set a frame's
** f_trace (lines_wanted): LINE, and JUMP for a backward jump within one line
** (a loop on one line runs its line again).  A line that can stop nowhere
** (no breakpoint on it, no thread stepping, nothing pending) answers
** DISABLE; restart_events() brings such lines back when stops become
** possible in new places (changed).  While nothing can stop but at
** breakpoints, call and return events that change nothing answer DISABLE
** too (see "Events switched off"), so that a program running past a
** breakpoint elsewhere, or a thread the policy ignores, runs at nearly full
** speed.
**
** The interpreter raises the thread's tracing counter around callbacks, so
** the debugger's own Python code run from here makes no events.  Callbacks
** get a code object, not a frame: the frame running the event is the
** thread's current frame (PyEval_GetFrame), and that is what the engine and
** the debug server get.
*/
#include <errno.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/engine_quick.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

#define XPY_METH_FASTCALL 0x0080

/* What the source holds: the monitoring namespace, the tool, and entries
   of the interpreter found by name. */
typedef struct monitoring_state {
  PyObject *mon;           /* sys.monitoring */
  PyObject *disable;       /* sys.monitoring.DISABLE */
  int tool;                /* -1 until a tool id is held */
  int registered;          /* callbacks registered */
  long ev_line, ev_jump, ev_global;
  PyObject *(*get_frame)(void);                 /* PyEval_GetFrame: borrowed */
  int (*addr2line)(PyObject *code, int offset);  /* PyCode_Addr2Line */
} monitoring_state;

static monitoring_state mon_state = {0, 0, -1, 0, 0, 0, 0, 0, 0};

/* ---- Python-level calls ---------------------------------------------------- */

static void drop_failure(const char *what) {
  if (!xpy.PyErr_Occurred()) return;
  DPRINTF(0x04, "sys.monitoring: %s failed\n", what);
  DPRINTF_EXCEPTION();
  xpy.PyErr_Clear();
}

/* Calls sys.monitoring.<name>(*args) and releases `args` (a tuple from
   Py_BuildValue, or null after its failure); 0 or -1, failures logged. */
static int mon_call(const char *name, PyObject *args) {
  PyObject *fn = args ? xpy.PyObject_GetAttrString(mon_state.mon, name) : 0;
  PyObject *r = fn ? xpy.PyObject_CallObject(fn, args) : 0;
  XPy_XDECREF(args);
  XPy_XDECREF(fn);
  if (!r) {
    drop_failure(name);
    return -1;
  }
  XPy_DECREF(r);
  return 0;
}

static long event_bit(PyObject *events, const char *name) {
  PyObject *v = xpy.PyObject_GetAttrString(events, name);
  long bit = v ? (long)XPy_AsSsize_t(v) : 0;
  XPy_XDECREF(v);
  if (xpy.PyErr_Occurred()) {
    drop_failure(name);
    return 0;
  }
  return bit;
}

/* ---- Events switched off ------------------------------------------------------------ */

/*
** While nothing can stop anywhere but at breakpoints, the call and return
** events of a code object without breakpoints change nothing for any
** thread (the common case of engine_quick_event): the callback answers
** DISABLE, and the interpreter stops making that event at that place in
** every thread until restart_events().  "Nothing can stop" is the quiet
** state: no thread steps, waits for a return or runs a sub-language, every
** thread not ignored by the policy has its bottom frame, and
** nothing is pending (a queued exception, the mutex, idle callbacks,
** recorded exceptions).  Whatever ends the quiet state calls changed(),
** which restarts the events; so does the engine when a thread takes the
** mutex (the others are to wait at their next event).  Returns of the code
** of a thread's bottom frame stay on: leaving it is an event of its own.
** A thread is named at a call event: one whose calls were all switched off
** before it got its name gets it at a later call, after the next restart
** (a new thread always restarts the events).  Threads ignored by the policy
** stop nowhere; their calls are switched off too, once the code object is
** known to have no breakpoint (engine_code_without_stops).
*/
#define MAX_BOT_CODES 32

typedef struct quiet_state {
  int valid;               /* the thread part below is up to date */
  int threads_quiet;       /* every traced thread is quiet */
  int nbot;                /* bottom-frame code objects (borrowed), or -1: too many */
  PyObject *bot_codes[MAX_BOT_CODES];
  int calls_disabled;      /* some call or return event answered DISABLE */
  int lines_disabled;      /* some line answered DISABLE */
} quiet_state;

static quiet_state quiet;

static void scan_threads(void) {
  quiet.valid = 1;
  quiet.threads_quiet = 1;
  quiet.nbot = 0;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    if (!r->tracing || r->free_pending || (debug_thread_cb && r->thread_policy == 0)) continue;
    if (r->stop_frame || r->sub_language_hook || r->return_frame != xpy.Py_None ||
        r->bot_frame == xpy.Py_None || !is_frame(r->bot_frame) || r->pending_exception ||
        r->f_trace_update_scheduled) {
      quiet.threads_quiet = 0;
      return;
    }
    if (quiet.nbot < 0) continue;
    if (quiet.nbot == MAX_BOT_CODES) {
      quiet.nbot = -1;
      continue;
    }
    quiet.bot_codes[quiet.nbot++] = get_frame_code(r->bot_frame);
  }
}

/* With an idle period, the idle callback comes from the events of traced
   threads: those stay on (`traced_events`); events of threads the tracer
   is not in never make it. */
static int engine_is_quiet(int traced_events) {
  if (!tracer_run.tracing || sub_language_hooks_active || tracer_run.pending_exception_count ||
      mutex_owner != MUTEX_FREE || (traced_events && idle_sched.period) || frame_exc_info_count ||
      tracer_run.f_trace_update_count)
    return 0;
  if (!quiet.valid) scan_threads();
  return quiet.threads_quiet;
}

static int is_bottom_code(PyObject *code) {
  if (quiet.nbot < 0) return 1;
  for (int i = 0; i < quiet.nbot; i++)
    if (quiet.bot_codes[i] == code) return 1;
  return 0;
}

static void restart_events(void) {
  quiet.calls_disabled = quiet.lines_disabled = 0;
  quiet.valid = 0;
  mon_call("restart_events", xpy.Py_BuildValue("()"));
}

/* ---- Threads ------------------------------------------------------------------- */

/* Threads that said they are ending, by thread-state id: their last events
   (the returns out of the thread's bootstrap) are ignored.  Few threads end
   at once, so a short ring serves. */
#define ENDED_RING 64
static uint64_t ended_ring[ENDED_RING];
static unsigned ended_next;

static int thread_has_ended(uint64_t serial) {
  for (unsigned i = 0; i < ENDED_RING; i++)
    if (ended_ring[i] == serial && serial) return 1;
  return 0;
}

static void thread_ended(PyThreadState *tstate) {
  ended_ring[ended_next++ % ENDED_RING] = tstate_serial(tstate);
}

/* The calling thread's record when its events go to the engine, else null.
   A thread not seen since it started (its record, if any, was made for a
   thread state with another id) is put into the tracer first, as the thread
   hooks would: its policy is asked once. */
static thread_data *traced_record(PyThreadState *tstate) {
  thread_data *record = get_thread_data_cached(tstate);
  if (!record) {
    xpy.PyErr_Clear();
    return 0;
  }
  uint64_t serial = tstate_serial(tstate);
  if (record->serial == serial)
    return record->tracing && !(debug_thread_cb && record->thread_policy == 0) ? record : 0;
  if (thread_has_ended(serial)) {
    remove_thread_data(tstate);
    return 0;
  }
  reinit_thread_data(record, tstate);
  record->serial = serial;
  if (!thread_is_debugged(record)) return 0;
  /* The policy callback is Python code: look the record up again. */
  if (!find_thread_data(tstate)) return 0;
  insert_into_thread_state(tstate);
  /* A new thread is named and given its bottom frame at its calls. */
  if (quiet.calls_disabled) restart_events();
  quiet.valid = 0;
  record = find_thread_data(tstate);
  return record && record->tracing ? record : 0;
}

static int any_thread_stepping(void) {
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    if (r->tracing && (r->stop_frame || r->sub_language_hook)) return 1;
  }
  return 0;
}

/* ---- Handing events to the engine ----------------------------------------------- */

extern const event_source monitoring_source;

/* Runs the engine for one event; the callback's result: None, or null with
   the thread's queued exception set. */
static PyObject *deliver(PyThreadState *tstate, thread_data *record, PyObject *frame, int what,
                         PyObject *arg) {
  /* The engine may change any thread's state here. */
  quiet.valid = 0;
  int admitted = engine_dispatch(&monitoring_source, tstate, record, frame, what, arg);
  quiet.valid = 0;
  /* A thread left its bottom frame, an exception was recorded...: the
     events switched off are needed again. */
  if (quiet.calls_disabled && !engine_is_quiet(0)) {
    int saved_errno = errno;
    restart_events();
    errno = saved_errno;
  }
  return admitted < 0 ? 0 : XPy_NewNone();
}

static PyObject *none_or_disable(int disable) {
  PyObject *r = disable ? mon_state.disable : xpy.Py_None;
  XPy_INCREF(r);
  return r;
}

/* A call or return event of a thread the tracer is not in (ignored by the
   policy, or given up): it stops nowhere, but the event goes on reaching
   the callback until it is switched off, which it may be only when no
   thread would need it. */
static PyObject *untraced_call_or_return(PyThreadState *tstate, PyObject *code, int what,
                                         int may_disable) {
  if (!may_disable || !engine_is_quiet(0) || (what == EV_RETURN && is_bottom_code(code)))
    return XPy_NewNone();
  thread_data *record = find_thread_data(tstate);
  PyObject *frame = record ? mon_state.get_frame() : 0;
  if (!frame || !engine_code_without_stops(record, frame) || !engine_is_quiet(0))
    return XPy_NewNone();
  quiet.calls_disabled = 1;
  return none_or_disable(1);
}

/* A call or return event of `code`; `arg` is the return value, or null.
   `may_disable`: the event is one the interpreter lets a callback switch
   off. */
static PyObject *call_or_return(PyObject *code, int what, PyObject *arg, int may_disable) {
  if (!tracer_run.tracing) return XPy_NewNone();
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = traced_record(tstate);
  if (!record) return untraced_call_or_return(tstate, code, what, may_disable);
  PyObject *frame = mon_state.get_frame();
  if (!frame) return XPy_NewNone();
  if (!engine_quick_event(record, frame, what, arg, 1))
    return deliver(tstate, record, frame, what, arg);
  if (may_disable && engine_is_quiet(1) &&
      (what == EV_CALL ? !frame_f_trace(frame) : !is_bottom_code(code))) {
    quiet.calls_disabled = 1;
    return none_or_disable(1);
  }
  return XPy_NewNone();
}

/* A line can stop nowhere when no breakpoint is on it and no thread steps,
   and nothing is pending that a line event would run. */
static int line_never_stops(int line) {
  return !bp_line_has_breaks(line) && !sub_language_hooks_active &&
         tracer_run.pending_exception_count == 0 && frame_exc_info_count == 0 &&
         mutex_owner == MUTEX_FREE && idle_sched.period == 0 && !any_thread_stepping();
}

static PyObject *line_event(int line) {
  if (!tracer_run.tracing) return none_or_disable(1);
  if (tracer_run.f_trace_update_count) run_scheduled_f_trace_update();
  PyObject *frame = mon_state.get_frame();
  if (!frame) return XPy_NewNone();
  if (!frame_f_trace(frame) && tracer_run.pending_exception_count == 0 && !idle_due(0) &&
      mutex_owner == MUTEX_FREE)
  {
    int never = line_never_stops(line);
    if (never) quiet.lines_disabled = 1;
    return none_or_disable(never);
  }
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = traced_record(tstate);
  if (!record) return XPy_NewNone();
  return deliver(tstate, record, frame, EV_LINE, 0);
}

/* ---- The callbacks ------------------------------------------------------------- */

/* PY_START, PY_RESUME (code, offset); PY_THROW (code, offset, exception),
   which cannot be switched off. */
static PyObject *cb_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return call_or_return(nargs >= 1 ? args[0] : 0, EV_CALL, 0, nargs == 2);
}

/* PY_RETURN, PY_YIELD (code, offset, value). */
static PyObject *cb_return(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return call_or_return(nargs >= 1 ? args[0] : 0, EV_RETURN, nargs >= 3 ? args[2] : xpy.Py_None,
                        1);
}

/* PY_UNWIND (code, offset, exception): the frame is left by the exception. */
static PyObject *cb_unwind(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return call_or_return(nargs >= 1 ? args[0] : 0, EV_RETURN, 0, 0);
}

/* RAISE (code, offset, exception). */
static PyObject *cb_raise(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (!tracer_run.tracing || nargs < 3) return XPy_NewNone();
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = traced_record(tstate);
  PyObject *frame = record ? mon_state.get_frame() : 0;
  if (!frame) return XPy_NewNone();
  PyObject *exc = args[2];
  PyObject *tb = xpy.PyObject_GetAttrString(exc, "__traceback__");
  if (!tb) xpy.PyErr_Clear();
  PyObject *arg = xpy.Py_BuildValue("(OOO)", (PyObject *)XPy_TYPE(exc), exc, tb ? tb : xpy.Py_None);
  XPy_XDECREF(tb);
  if (!arg) {
    drop_failure("exception event");
    return XPy_NewNone();
  }
  PyObject *r = deliver(tstate, record, frame, EV_EXCEPTION, arg);
  XPy_DECREF(arg);
  return r;
}

/* LINE (code, line). */
static PyObject *cb_line(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  int line = nargs >= 2 ? (int)XPy_AsSsize_t(args[1]) : -1;
  if (line == -1) xpy.PyErr_Clear();
  return line_event(line);
}

/* JUMP (code, from, to), offsets in bytes: a backward jump to the line it
   jumps from runs that line again, which is a line event. */
static PyObject *cb_jump(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 3) return XPy_NewNone();
  int from = (int)XPy_AsSsize_t(args[1]), to = (int)XPy_AsSsize_t(args[2]);
  if (xpy.PyErr_Occurred()) {
    xpy.PyErr_Clear();
    return XPy_NewNone();
  }
  if (to > from) return none_or_disable(1);
  int line = mon_state.addr2line(args[0], to);
  if (line != mon_state.addr2line(args[0], from)) return none_or_disable(1);
  return line_event(line);
}

static xpy_method_def callback_defs[] = {
  {"_mon_call", (void *)cb_call, XPY_METH_FASTCALL, 0},
  {"_mon_return", (void *)cb_return, XPY_METH_FASTCALL, 0},
  {"_mon_unwind", (void *)cb_unwind, XPY_METH_FASTCALL, 0},
  {"_mon_raise", (void *)cb_raise, XPY_METH_FASTCALL, 0},
  {"_mon_line", (void *)cb_line, XPY_METH_FASTCALL, 0},
  {"_mon_jump", (void *)cb_jump, XPY_METH_FASTCALL, 0},
};

static const char *const callback_events[][3] = {
  {"PY_START", "PY_RESUME", "PY_THROW"}, {"PY_RETURN", "PY_YIELD", 0}, {"PY_UNWIND", 0, 0},
  {"RAISE", 0, 0}, {"LINE", 0, 0}, {"JUMP", 0, 0},
};

/* ---- Registration ----------------------------------------------------------------- */

/* Takes the debugger's tool id, or a free one when another tool holds it;
   0, or -1 when none is free. */
static int take_tool_id(void) {
  if (mon_state.tool >= 0) return 0;
  for (int id = 0; id <= 5; id++) {
    PyObject *holder = xpy.PyObject_CallMethod(mon_state.mon, "get_tool", "i", id);
    if (!holder) {
      drop_failure("get_tool");
      return -1;
    }
    int free_id = holder == xpy.Py_None;
    XPy_DECREF(holder);
    if (!free_id) {
      DPRINTF(0x04, "sys.monitoring tool id %d is taken\n", id);
      continue;
    }
    if (mon_call("use_tool_id", xpy.Py_BuildValue("(is)", id, "hooktracer")) == 0) {
      mon_state.tool = id;
      return 0;
    }
  }
  DPRINTF(0x04, "No free sys.monitoring tool id\n");
  return -1;
}

static int register_callbacks(void) {
  if (mon_state.registered) return 0;
  PyObject *events = xpy.PyObject_GetAttrString(mon_state.mon, "events");
  if (!events) {
    drop_failure("events");
    return -1;
  }
  long global = 0;
  int failed = 0;
  for (size_t i = 0; i < sizeof callback_defs / sizeof callback_defs[0] && !failed; i++) {
    PyObject *fn = xpy.PyCFunction_NewEx(&callback_defs[i], 0, 0);
    if (!fn) {
      drop_failure("callback");
      failed = 1;
      break;
    }
    for (int k = 0; k < 3 && callback_events[i][k]; k++) {
      long bit = event_bit(events, callback_events[i][k]);
      if (!bit || mon_call("register_callback", xpy.Py_BuildValue("(ilO)", mon_state.tool, bit, fn)) != 0) {
        failed = 1;
        break;
      }
      if (i <= 3) global |= bit;
    }
    XPy_DECREF(fn);
  }
  mon_state.ev_line = event_bit(events, "LINE");
  mon_state.ev_jump = event_bit(events, "JUMP");
  XPy_DECREF(events);
  if (failed) return -1;
  mon_state.ev_global = global;
  mon_state.registered = 1;
  return 0;
}

/* The interpreter's namespace and entries, once; -1 when unusable. */
static int prepare(void) {
  if (mon_state.mon) return 0;
  PyObject *sys = xpy.PyImport_ImportModule("sys");
  PyObject *mon = sys ? xpy.PyObject_GetAttrString(sys, "monitoring") : 0;
  XPy_XDECREF(sys);
  PyObject *disable = mon ? xpy.PyObject_GetAttrString(mon, "DISABLE") : 0;
  mon_state.get_frame = (PyObject * (*)(void)) plat_symbol(xpy_python_dll, "PyEval_GetFrame");
  mon_state.addr2line = (int (*)(PyObject *, int))plat_symbol(xpy_python_dll, "PyCode_Addr2Line");
  if (!disable || !mon_state.get_frame || !mon_state.addr2line) {
    drop_failure("sys.monitoring");
    XPy_XDECREF(mon);
    XPy_XDECREF(disable);
    return -1;
  }
  mon_state.mon = mon;
  mon_state.disable = disable;
  return 0;
}

/* ---- The source ----------------------------------------------------------------- */

/* Every thread's events come through the callbacks: nothing goes into
   threads, and no thread hook is asked for. */
static void start(void) {
  if (prepare() != 0 || take_tool_id() != 0 || register_callbacks() != 0) {
    DPRINTF(0x40, "The sys.monitoring event source could not start\n");
    return;
  }
  mon_call("set_events", xpy.Py_BuildValue("(il)", mon_state.tool, mon_state.ev_global));
  /* Events switched off while tracing was off (or before) may matter
     again. */
  restart_events();
}

/* Line events still on in code objects answer DISABLE from now on. */
static void stop(void) {
  if (mon_state.tool < 0 || !mon_state.registered) return;
  mon_call("set_events", xpy.Py_BuildValue("(il)", mon_state.tool, 0L));
}

static int in_thread(PyThreadState *tstate) {
  thread_data *record = find_thread_data(tstate);
  return record && record->tracing && record->serial == tstate_serial(tstate);
}

static void enter_thread(PyThreadState *) {}

/* The callbacks see the record's flag: the thread's events stop at the
   lookup. */
static void withdraw(PyThreadState *tstate) { remove_trace_from_thread(tstate); }

static void lines_wanted_in(PyObject *code) {
  if (!code || mon_state.tool < 0) return;
  co_entry *e = GetCOEntry(&registry, code, 1);
  if (!e) {
    xpy.PyErr_Clear();
    return;
  }
  if (e->source_lines) return;
  long mask = mon_state.ev_line | mon_state.ev_jump;
  if (mon_call("set_local_events", xpy.Py_BuildValue("(iOl)", mon_state.tool, code, mask)) != 0)
    return;
  /* The entry is looked up again after the call. */
  e = GetCOEntry(&registry, code, 0);
  if (e) e->source_lines = 1;
}

static void lines_wanted(PyObject *frame) { lines_wanted_in(get_frame_code(frame)); }

/* Lines answered DISABLE come back; threads that are to update their
   f_trace get line events in every code object on their stacks, so that
   they reach that update even in a loop that makes no call. */
static void changed(void) {
  quiet.valid = 0;
  if (mon_state.tool < 0 || !tracer_run.tracing) return;
  if (!quiet.calls_disabled && !quiet.lines_disabled && !tracer_run.f_trace_update_count) return;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  /* The code objects are gathered first: turning their lines on is a call
     into the interpreter, which no table cursor outlives. */
  PyObject *codes = tracer_run.f_trace_update_count ? xpy.PyList_New(0) : 0;
  if (codes) {
    /* Only live thread states are walked: a record may outlive its thread. */
    PyThreadState *self = xpy.PyThreadState_Get();
    PyInterpreterState *interp = XPY_FIELD(self, xpy_tstate_interp_offset, PyInterpreterState *);
    for (PyThreadState *ts = interp ? xpy.PyInterpreterState_ThreadHead(interp) : 0; ts;
         ts = xpy.PyThreadState_Next(ts)) {
      thread_data *r = find_thread_data(ts);
      if (!r || !r->f_trace_update_scheduled) continue;
      for (PyObject *f = tstate_frame(ts); f; f = get_frame_back(f)) {
        PyObject *code = is_frame(f) ? get_frame_code(f) : 0;
        if (code && xpy.PyList_Append(codes, code) != 0) xpy.PyErr_Clear();
      }
    }
    for (Py_ssize_t i = 0; i < xpy.PyList_Size(codes); i++)
      lines_wanted_in(xpy.PyList_GetItem(codes, i));
    XPy_DECREF(codes);
  }
  restart_events();
  xpy.PyErr_Restore(type, value, tb);
}

const event_source monitoring_source = {"monitoring", start,        stop,         in_thread,
                                        in_thread,    enter_thread, withdraw,     thread_ended,
                                        lines_wanted, changed};

const event_source *event_src = &settrace_source;

void choose_event_source(void) {
  const char *forced = plat_getenv("HOOKTRACER_EVENT_SOURCE");
  int newer = xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 12);
  event_src = newer && !(forced && strcmp(forced, "settrace") == 0) ? &monitoring_source
                                                                      : &settrace_source;
}
