/*
** The PyEval_SetTrace event source: the native trace function (c_dispatch)
** that the interpreter calls at every call, line, return and exception of a
** traced thread, the Python-level trampolines that bring a thread to it
** (trace_dispatch, bootstrap_new_thread).  Frames that cannot stop run
** without it: see core/selective_eval.cpp.
**
** Line events are by far the most frequent, so a line event in a frame
** without f_trace, with nothing pending, returns after a few integer tests
** and never touches the thread table.  Call and return events of a running
** thread that change nothing take the common-case path (quick_event): one
** registry lookup, no callback.  Everything else goes to the engine through
** engine_enter / engine_<kind> / engine_leave (engine.h).
*/

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_quick.h"
#include "core/engine_functions.h"
#include "core/engine_hooks.h"
#include "core/selective_eval.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* ---- The trace function ----------------------------------------------------------------- */

static void withdraw(PyThreadState *tstate) {
  remove_trace_from_thread(tstate);
  set_thread_c_trace(0);
}

/* The calling thread gets the trace function; new threads get it through the
   debug server's thread hooks (bootstrap_new_thread) or the frame-evaluation
   hook. */
static void start(void) {
  set_thread_c_trace(1);
  call_install_thread_hooks(1);
  update_eval_frame_hook();
}

static void stop(void) {
  set_thread_c_trace(0);
  call_install_thread_hooks(0);
  update_eval_frame_hook();
}

static int in_thread(PyThreadState *tstate) { return tstate_c_traceobj(tstate) != 0; }

static int delivers(PyThreadState *tstate) { return tstate_c_traceobj(tstate) == trace_obj; }

static void enter_thread(PyThreadState *) { set_thread_c_trace(1); }

static void thread_ended(PyThreadState *tstate) {
  if (trace_obj && tstate_c_traceobj(tstate) == trace_obj) xpy.PyEval_SetTrace(0, 0);
}

const event_source settrace_source = {"settrace",   start,    stop,         in_thread,
                                      delivers,     enter_thread, withdraw, thread_ended,
                                      0,            selective_changed};

/* The interpreter's trace function for every traced thread.  Returns -1 only
   with the thread's queued exception set (raise_exception); the debug
   server's failures never reach the program. */

int c_dispatch(PyObject *, PyObject *frame, int what, PyObject *arg) {
  if (what == EV_LINE) {
    if (tracer_run.f_trace_update_count) run_scheduled_f_trace_update();
    if (!frame_f_trace(frame) && tracer_run.pending_exception_count == 0 && !idle_due(0) &&
        mutex_owner == MUTEX_FREE)
      return 0;
  }

  /* An exception leaving the frame: the engine expects no return value. */
  if (what == EV_RETURN && arg == xpy.Py_None && xpy_minor_version == 12 &&
      xpy_major_version == 3 && !xfr_at_return_312(frame))
    arg = 0;

  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = get_thread_data_cached(tstate);
  int r = 0;
  if (!(record && (what == EV_CALL || what == EV_RETURN) && record->tstate == tstate &&
        engine_quick_event(record, frame, what, arg,
                           tstate_c_traceobj(record->tstate) == trace_obj)))
    r = engine_dispatch(&settrace_source, tstate, record, frame, what, arg) < 0 ? -1 : 0;
  if (what == EV_CALL && selective.learning_tstate == tstate) selective_call_seen(tstate, frame);
  return r;
}

/* ---- Putting the trace function into threads ---------------------------------------------- */

void set_thread_c_trace(int on) {
  thread_data *record = current_thread_data();
  if (!record) {
    xpy.PyErr_Clear();
    return;
  }
  if (on && !record->c_trace_set) {
    xpy.PyEval_SetTrace(c_dispatch, trace_obj);
    record->c_trace_set = 1;
  } else if (!on && (record->c_trace_set ||
                     tstate_c_traceobj(xpy.PyThreadState_Get()) == trace_obj)) {
    /* A record made after a reset does not know the function is still
       installed; the trace object tells. */
    xpy.PyEval_SetTrace(0, 0);
    record->c_trace_set = 0;
  }
}


/* ---- Python-level trace functions ------------------------------------------ */

static int event_code(PyObject *event) {
  const char *text = string_as_utf8(event);
  if (!text) return -1;
  switch (text[0]) {
    case 'c': return EV_CALL;
    case 'e': return EV_EXCEPTION;
    case 'l': return EV_LINE;
    case 'r': return EV_RETURN;
    default: return -1;
  }
}

static PyObject *python_level_dispatch(PyObject *frame, PyObject *event, PyObject *arg) {
  int what = event_code(event);
  if (what >= 0) {
    if (c_dispatch(tracer_module, frame, what, arg) != 0) {
      return xpy.PyErr_Occurred() ? 0 : XPy_NewNone();
    }
  }
  PyThreadState *tstate = xpy.PyThreadState_Get();
  /* Still behind the Python-level trampoline: switch to the direct
     function. */
  if (tstate_c_traceobj(tstate) == trace_obj) {
    xpy.PyEval_SetTrace(c_dispatch, trace_obj);
    thread_data *record = find_thread_data(tstate);
    if (record) record->c_trace_set = 1;
  }
  XPy_INCREF(trace_obj);
  return trace_obj;
}

static int trace_args(PyObject *args, const char *func, PyObject **frame, PyObject **event,
                      PyObject **arg) {
  if (!(*frame = arg_item(args, 0, func, 3)) || !(*event = arg_item(args, 1, func, 3)) ||
      !(*arg = arg_item(args, 2, func, 3)))
    return 0;
  if (!is_frame(*frame)) {
    xpy.PyErr_Format(xpy.PyExc_TypeError, "%s() argument 1 must be a frame", func);
    return 0;
  }
  return 1;
}

extern "C" PyObject *settrace_fn_trace_dispatch(PyObject *, PyObject *args) {
  PyObject *frame, *event, *arg;
  if (!trace_args(args, "trace_dispatch", &frame, &event, &arg)) return 0;
  if (!require_initialized()) return 0;
  return python_level_dispatch(frame, event, arg);
}

extern "C" PyObject *settrace_fn_bootstrap_new_thread(PyObject *, PyObject *args) {
  PyObject *frame, *event, *arg;
  if (!trace_args(args, "bootstrap_new_thread", &frame, &event, &arg)) return 0;
  if (!require_initialized()) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = current_thread_data();
  if (!record) return 0;
  reinit_thread_data(record, tstate);
  if (!thread_is_debugged(record)) {
    xpy.PyEval_SetTrace(0, 0);
    return XPy_NewNone();
  }
  insert_into_thread_state(tstate);
  if (event_src != &settrace_source) {
    /* The thread's events come from the other source: a trace function
       here would only slow the whole interpreter down. */
    xpy.PyEval_SetTrace(0, 0);
    return XPy_NewNone();
  }
  set_thread_c_trace(1);
  return python_level_dispatch(frame, event, arg);
}

extern "C" PyObject *settrace_fn_thread_exiting(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  /* The thread is ending: its last events would only bring the record
     back, to outlive the thread with an address a new thread may reuse. */
  remove_thread_data(tstate);
  event_src->thread_ended(tstate);
  return XPy_NewNone();
}

