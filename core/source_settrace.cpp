/*
** The PyEval_SetTrace event source: the native trace function (c_dispatch)
** that the interpreter calls at every call, line, return and exception of a
** traced thread, the Python-level trampolines that bring a thread to it
** (trace_dispatch, bootstrap_new_thread), and the frame-evaluation hook that
** finds threads no thread hook announces.
**
** Line events are by far the most frequent, so a line event in a frame
** without f_trace, with nothing pending, returns after a few integer tests
** and never touches the thread table.  Call and return events of a running
** thread that change nothing take the common-case path (quick_event): one
** registry lookup, no callback.  Everything else goes to the engine through
** engine_enter / engine_<kind> / engine_leave (engine.h).
*/
#include <errno.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_functions.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* ---- The common case of call and return events ----------------------------------------------- */

/*
** Most call and return events of a running (not stepping) thread change
** nothing: the frame gets the f_trace its code's cached breakpoint answer
** asks for, and a return is neither a stop nor the end of the bottom frame.
** This handles exactly those with one registry lookup; anything else (a
** stop, a first sight of a code object, a thread still unnamed, pending
** work) returns 0 and takes the full path.
*/
static int quick_event(thread_data *record, PyObject *frame, int what, PyObject *arg) {
  if (record->stop_frame || record->sub_language_hook || sub_language_hooks_active ||
      tracer_run.pending_exception_count || mutex_owner != MUTEX_FREE || !tracer_run.tracing || idle_sched.period ||
      !record->tracing)
    return 0;
  if (debug_thread_cb && record->thread_policy != 1) return 0;
  if (what == EV_RETURN) {
    if (!arg || record->return_frame == frame || record->bot_frame == frame ||
        frame_exc_info_count)
      return 0;
    tracer_run.instruction_count++;
    return 1;
  }
  /* A call event.  An unnamed thread is named here unless its stack is no
     deeper than at the last attempt that found no name. */
  if (!record->thread_name &&
      stack_depth(xfr_back(frame),
                  record->name_attempt_depth) > record->name_attempt_depth)
    return 0;
  if (record->bot_frame == xpy.Py_None ||
      tstate_c_traceobj(record->tstate) != trace_obj || XPy_TYPE(frame) != xpy.PyFrame_Type ||
      xfr_is_module_level(frame))
    return 0;
  PyObject *code = xfr_code(frame);
  PyObject *value = 0;
  if (!bp_table_empty()) {
    co_entry *e = GetCOEntry(&registry, code, 0);
    if (!e || !(e->pathname || e->unnamed) || e->any_bps == ANY_BPS_UNKNOWN ||
        e->any_bps_generation != registry.any_bps_generation)
      return 0;
    if (e->any_bps) value = trace_obj;
  } else if (!CodeNameSettled(&registry, code)) {
    return 0;
  }
  tracer_run.instruction_count++;
  PyObject **slot = &XPY_FIELD(frame, xpy_frame_f_trace_offset, PyObject *);
  if (*slot != value) set_owned(slot, value);
  return 1;
}

/* ---- The trace function ----------------------------------------------------------------- */

static void withdraw(PyThreadState *tstate) {
  remove_trace_from_thread(tstate);
  set_thread_c_trace(0);
}

static const event_source settrace_source = {"PyEval_SetTrace", withdraw};

/* Breakpoints or stepping changed in another thread: this thread's frames
   get their f_trace at its next line event.  The update may ask the file
   system, which runs Python code: the record is kept alive across it. */
static void run_scheduled_f_trace_update(void) {
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *record = find_thread_data(tstate);
  if (!record || !record->f_trace_update_scheduled) return;
  pin_thread_data(record);
  int saved_limit = raise_recursion_limit(50);
  int failed = update_all_f_ftrace_in_thread(tstate, record);
  restore_recursion_limit(saved_limit);
  unpin_thread_data(record);
  if (failed) drop_server_failure("f_trace update");
}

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
  if (record && (what == EV_CALL || what == EV_RETURN) && record->tstate == tstate &&
      quick_event(record, frame, what, arg))
    return 0;

  int saved_errno = errno;
  dispatch_ctx ctx;
  int admitted = engine_enter(&ctx, &settrace_source, tstate, record, frame, what, arg);
  if (admitted > 0) {
    switch (what) {
      case EV_CALL: engine_call(&ctx); break;
      case EV_LINE: engine_line(&ctx); break;
      case EV_RETURN: engine_return(&ctx); break;
      case EV_EXCEPTION: engine_exception(&ctx); break;
      default: break;
    }
    engine_leave(&ctx);
  }
  errno = saved_errno;
  return admitted < 0 ? -1 : 0;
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

int start_thread_tracing_if_needed(PyThreadState *tstate) {
  if (tstate_c_traceobj(tstate)) return 1;
  if (!tracer_run.tracing || *tstate_tracing(tstate) != 0) return 0;
  thread_data *record = get_thread_data(tstate);
  if (!record) {
    xpy.PyErr_Clear();
    return 0;
  }
  record->thread_id = tstate_thread_id(tstate);
  if (!thread_is_debugged(record)) return 0;
  reinit_thread_data(record, tstate);
  insert_into_thread_state(tstate);
  set_thread_c_trace(1);
  return 1;
}


/* ---- The frame-evaluation hook (3.6 to 3.8) ----------------------------------- */

typedef PyObject *(*eval_frame_func)(PyObject *frame, int throwflag);
static eval_frame_func saved_eval_frame;

/* Sees the first frame of every thread, so threads that no thread hook
   announces are traced too. */
static PyObject *tracer_eval_frame(PyObject *frame, int throwflag) {
  if (tracer_run.tracing && !XPY_FIELD(frame, xpy_frame_f_back_offset, PyObject *)) {
    start_thread_tracing_if_needed(xpy.PyThreadState_Get());
  }
  return saved_eval_frame(frame, throwflag);
}

static eval_frame_func *eval_frame_slot(void) {
  if (xpy_interp_eval_frame_offset < 0) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  if (!tstate) return 0;
  PyInterpreterState *interp = XPY_FIELD(tstate, xpy_tstate_interp_offset, PyInterpreterState *);
  if (!interp) return 0;
  return &XPY_FIELD(interp, xpy_interp_eval_frame_offset, eval_frame_func);
}

void update_eval_frame_hook(void) {
  if (tracer_run.use_eval_frame && tracer_run.tracing) {
    if (saved_eval_frame) return;
    eval_frame_func *slot = eval_frame_slot();
    if (!slot || !*slot || *slot == tracer_eval_frame) return;
    eval_frame_func previous = *slot;
    if (xpy_set_eval_frame((void *)tracer_eval_frame) != 0) {
      DPRINTF(0x04, "Failed to set eval_frame function\n");
      return;
    }
    saved_eval_frame = previous;
    DPRINTF(0x04, "Succeeded to set eval_frame function\n");
  } else if (saved_eval_frame) {
    eval_frame_func *slot = eval_frame_slot();
    if (!slot) {
      DPRINTF(0x04, "Failed to reset eval_frame function back to the default\n");
      return;
    }
    *slot = saved_eval_frame;
    saved_eval_frame = 0;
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
  set_thread_c_trace(1);
  return python_level_dispatch(frame, event, arg);
}

extern "C" PyObject *settrace_fn_thread_exiting(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  /* The thread is ending: its last events would only bring the record
     back, to outlive the thread with an address a new thread may reuse. */
  if (trace_obj && tstate_c_traceobj(tstate) == trace_obj) xpy.PyEval_SetTrace(0, 0);
  remove_thread_data(tstate);
  return XPy_NewNone();
}

