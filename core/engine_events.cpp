/*
** The engine's handling of one event, whichever source it came from: the
** thread policy and the queued exception at entry, the mutex, the idle
** callback, then per kind the stop decision and the debug server's
** callbacks (line_cb, return_cb, exception_cb, quit_cb), and the bookkeeping
** of call events (naming threads, module processing, the bottom frame, the
** f_trace of the new frame).
**
** The record is pinned from engine_enter to engine_leave, so it stays valid
** across the callbacks; anything else read from the tracer's tables is read
** again after a call that can run Python code.
**
** An exception left by a callback (or anything else the handlers run) is
** the debug server's failure: it is logged and cleared in engine_leave,
** before the event goes back to its source, so the program never sees it.  The only exception
** raised into the program is one queued with raise_exception.
*/
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* ---- Small helpers ---------------------------------------------------------- */

static PyObject *call_no_args(PyObject *cb) { return xpy.PyObject_CallObject(cb, 0); }

void drop_server_failure(const char *where) {
  if (!xpy.PyErr_Occurred()) return;
  DPRINTF(0x40, "Exception in %s\n", where);
  DPRINTF_EXCEPTION();
  xpy.PyErr_Clear();
}

/* ---- The mutex for an event ------------------------------------------------- */

int dispatch_ctx_acquire_mutex(dispatch_ctx *ctx) {
  if (ctx->mutex_acquired) return 1;
  thread_data *record = ctx->thread_data;
  if (!acquire_dbgserver_mutex(record)) {
    DPRINTF(0x04, "acquire_dbgserver_mutex failed: probable OS mutex error\n");
    return 0;
  }
  /* Tracing may have been stopped, or the record dropped, while we waited. */
  if (record->tracing && !record->free_pending && record->tstate == xpy.PyThreadState_Get()) {
    ctx->mutex_acquired = 1;
    /* Callbacks and the debugger's own Python code run only with the mutex
       held: give them room above the program's recursion. */
    ctx->saved_recursion_limit = raise_recursion_limit(50);
    return 1;
  }
  DPRINTF(0x04, "Releasing acquired mutex in dispatch_ctx_acquire_mutex because callback "
                "should not be made\n");
  release_dbgserver_mutex(record);
  return 0;
}

/*
** Call and return events take the mutex only when they are about to run a
** callback or Python code of the debugger (module processing, file system
** questions).  When another thread holds it, they wait for it first, as
** every event of a debugged thread does while one thread is stopped.
*/
static int wait_if_mutex_held(dispatch_ctx *ctx) {
  if (mutex_owner == MUTEX_FREE) return 1;
  return dispatch_ctx_acquire_mutex(ctx);
}

/* ---- Call events --------------------------------------------------------------- */

static const char *code_name_text(PyObject *frame) {
  PyObject *code = frame ? get_frame_code(frame) : 0;
  PyObject *name = code ? get_code_name(code) : 0;
  if (!name) return 0;
  const char *text = string_as_utf8(name);
  XPy_DECREF(name); /* the code object keeps its name alive */
  return text;
}

static int name_is(PyObject *frame, const char *name) {
  const char *text = code_name_text(frame);
  return text && strcmp(text, name) == 0;
}

static int file_ends_with_threading_py(PyObject *frame) {
  const char *name = LookupCOPathname(&registry, frame);
  if (!name) return 0;
  size_t len = strlen(name);
  if (len > 4 && (plat_stricmp(name + len - 4, ".pyc") == 0 ||
                  plat_stricmp(name + len - 4, ".pyo") == 0))
    len--;
  return len >= 12 && strncmp(name + len - 12, "threading.py", 12) == 0;
}

static void choose_thread_name(thread_data *record, PyObject *frame) {
  PyObject *back = get_frame_back(frame);
  if (!back || frame_is_internal(frame)) return;
  PyObject *back2 = get_frame_back(back);
  const char *bootstrap = xpy_major_version == 2 ? "__bootstrap_inner" : "_bootstrap_inner";
  PyObject *name = 0;
  if (name_is(back, "run") && back2 && name_is(back2, bootstrap)) {
    if (file_ends_with_threading_py(back)) {
      name = __get_thread_name(frame);
      if (name) DPRINTF(0x04, "SET THREAD NAME %s\n", DPRINTF_OBJ(name));
    } else {
      name = __get_thread_name(back);
    }
  } else {
    /* A stack no deeper than the last one that gave no name gives none
       either, short of different frames: skip the walk's file questions. */
    int depth = stack_depth(back, INT_MAX - 1);
    if (depth <= record->name_attempt_depth) return;
    int count = 0;
    PyObject *outermost = 0;
    for (PyObject *f = back; f; f = get_frame_back(f)) {
      if (frame_is_internal(f)) continue;
      count++;
      outermost = f;
    }
    if (count < 4) record->name_attempt_depth = depth;
    if (count >= 4) {
      PyObject *code = get_frame_code(outermost);
      PyObject *co_name = code ? get_code_name(code) : 0;
      const char *text = co_name ? string_as_utf8(co_name) : 0;
      if (text && strcmp(text, "_bootstrap") != 0 && strcmp(text, "__bootstrap") != 0) {
        name = co_name;
        co_name = 0;
      }
      XPy_XDECREF(co_name);
    }
  }
  if (name) {
    set_owned(&record->thread_name, name);
    XPy_DECREF(name);
  }
  xpy.PyErr_Clear();
}

static int dispatch_call(dispatch_ctx *ctx) {
  PyObject *frame = ctx->frame;
  thread_data *record = ctx->thread_data;
  if (!tracer_run.tracing) return -1;
  if (!is_frame(frame)) return 0;

  if (log_stream) {
    PyObject *code = get_frame_code(frame);
    unsigned long ident = thread_ident_func ? thread_ident_func() : 1;
    DPRINTF(0x04, "in call: name = %s, lineno = %d, locals = %p, globals = %p, thread = %ld\n",
            DPRINTF_STR(code_name_text(frame) ? code_name_text(frame) : "<null>"),
            code ? get_code_firstlineno(code) : -1,
            (void *)xfr_locals_field(frame), (void *)xfr_globals(frame), (long)ident);
  }

  if (!record->thread_name) choose_thread_name(record, frame);

  if (xfr_is_module_level(frame)) {
    if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
    if (__tracer_top_level_call(frame) != 0) {
      DPRINTF(0x04, "Exiting dispatch_call on error in __tracer_top_level_call\n");
      return -2;
    }
  } else {
    PyObject *code = get_frame_code(frame);
    if (code && !CodeNameSettled(&registry, code)) {
      if (xpy.PyErr_Occurred()) return -2;
      if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
      resolve_code_filename(&registry, get_frame_globals(frame), get_frame_filename(frame), code,
                            0);
    }
  }

  if (record->bot_frame == xpy.Py_None) set_owned(&record->bot_frame, frame);

  load_pending_sub_language_hooks();
  PyObject *code = get_frame_code(frame);
  PyObject *hook = code ? sub_language_marker_hook(code) : 0;
  if (hook && !record->sub_language_frame) {
    set_owned(&record->sub_language_frame, frame);
    set_owned(&record->sub_language_hook, hook);
  }
  if (record->sub_language_hook && dispatch_ctx_acquire_mutex(ctx) &&
      sub_language_stop_check(ctx, frame, KIND_CALL)) {
    PyObject *r = call_with_1_arg(dbg_server.line_cb, frame);
    if (!r) return -1;
    XPy_DECREF(r);
  }

  if (ctx->source->delivers(record->tstate)) {
    /* A cache miss may ask the file system: hold the mutex for it. */
    if (!bp_table_empty() && !any_bps_cached(frame) && !dispatch_ctx_acquire_mutex(ctx)) return 0;
    if (set_frame_trace(frame, record) == -1) return -1;
  }
  return 0;
}

/* ---- Line events ----------------------------------------------------------------- */

static int dispatch_line(dispatch_ctx *ctx) {
  PyObject *frame = ctx->frame;
  thread_data *record = ctx->thread_data;
  if (!tracer_run.tracing) return -1;
  if (!is_frame(frame)) return 0;

  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  if (frame_exc_info_count) frame_exc_info_line(frame);
  int result = 0;
  int line = xpy.PyFrame_GetLineNumber(frame);
  DPRINTF(0x04, "in dispatch_line: file=%s, lineno=%d\n", DPRINTF_STR(LookupCOPathname(&registry, frame)),
          line);

  if (!at_stopping_point(ctx, KIND_LINE)) {
    if (!record->sub_language_hook) {
      if (!bp_line_has_breaks(line) || frame_is_internal(frame)) goto done;
      DPRINTF(0x08, "breakpoints found for line %d\n", line);
      if (bp_frame_matches_file(frame, line) == 0) goto done;
    }
    if (!dispatch_ctx_acquire_mutex(ctx)) goto done;
    if (!__tracer_check_bp_hit(KIND_LINE, record, frame)) goto done;
    DPRINTF(0x04, "Stopping here for breakpoint\n");
  }

  if (dispatch_ctx_acquire_mutex(ctx)) {
    PyObject *r = call_with_1_arg(dbg_server.line_cb, frame);
    if (r) XPy_DECREF(r);
    else result = -1;
  }
done:
  drop_server_failure("line event");
  xpy.PyErr_Restore(type, value, tb);
  return result;
}

/* ---- Return events ---------------------------------------------------------------- */

/* The thread leaves its outermost traced frame, by a return or by an
   exception: the debug server hears of it through quit_cb (autoquit) unless
   the exception was one the interpreter raises and handles on its own.  The
   record is set before the callback: it is not ours to touch once that ran.
   The caller's error state is kept. */
static void leave_bottom_frame(dispatch_ctx *ctx, thread_data *record) {
  set_owned(&record->bot_frame, xpy.Py_None);
  record->thread_policy = -1;
  if (!tracer_run.autoquit || ignored_top_level_exc || !dbg_server.quit_cb || !dispatch_ctx_acquire_mutex(ctx)) return;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *r = call_no_args(dbg_server.quit_cb);
  if (r) XPy_DECREF(r);
  else drop_server_failure("quit_cb");
  xpy.PyErr_Restore(type, value, tb);
}

static int dispatch_return(dispatch_ctx *ctx, PyObject *retval) {
  PyObject *frame = ctx->frame;
  thread_data *record = ctx->thread_data;
  int stop = 0;
  if (!tracer_run.tracing) return -1;

  if (!retval) {
    if (ignored_top_level_exc) return 0;
    if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
    int failed = dispatch_exception_exit(frame, frame_exc_info_lookup(frame)) != 0;
    /* exception_cb may have reset the tracer: the record is looked up again. */
    thread_data *now = find_thread_data(xpy.PyThreadState_Get());
    if (is_frame(frame) && now && now->bot_frame == frame) leave_bottom_frame(ctx, now);
    if (failed) goto failure;
    if (!frame_f_trace(frame) && !tracer_run.tracing) return 0;
  }

  if (__tracer_sub_language_get_frame_category(record, frame) != -1) {
    stop = at_stopping_point(ctx, KIND_RETURN);
  } else if (record->return_frame == frame) {
    DPRINTF(0x04, "Stopping here because frame is return_frame\n");
    stop = 1;
  } else if (at_stopping_point(ctx, KIND_RETURN)) {
    DPRINTF(0x04, "Stopping here on other stopping point\n");
    stop = 1;
  }

  if (stop && dispatch_ctx_acquire_mutex(ctx)) {
    PyObject *r = call_with_2_args(dbg_server.return_cb, frame, retval ? retval : xpy.Py_None);
    if (!r) goto failure;
    XPy_DECREF(r);
  } else if (!stop && record->bot_frame == frame) {
    leave_bottom_frame(ctx, record);
    ignored_top_level_exc = 0;
    if (!frame_f_trace(frame) && !tracer_run.tracing) return 0;
  }

  /* The frame a step was made in is left: the step ends at the next line
     run, in the caller or in anything it calls next, as a step into would.
     Its stop frame becomes None so that the callees' f_trace says so too
     (set_frame_trace); the caller is armed here, it was called before.
     step_to_frame waits for the frame itself: after a yield it runs again,
     after an exception leaves it, never. */
  if (record->stop_frame == frame && (!record->step_to_frame_only || !retval)) {
    record->step_to_frame_only = 0;
    set_owned(&record->stop_frame, xpy.Py_None);
    record->step_first_line = record->step_last_line = -1;
    PyObject *back = get_frame_back(frame);
    if (is_frame(back) && !frame_f_trace(back)) arm_frame(back);
  }
  remove_frame_exc_info(frame);
  clear_sub_language_frame(record, frame);
  return 0;
failure:
  remove_frame_exc_info(frame);
  clear_sub_language_frame(record, frame);
  return -1;
}

/* ---- Exception events ------------------------------------------------------------- */

static void dispatch_exception(dispatch_ctx *ctx) {
  if (!dispatch_ctx_acquire_mutex(ctx)) return;
  DPRINTF(0x04, "---EXCEPTION---\n");
  if (!tracer_run.tracing) {
    DPRINTF(0x04, "TRACER EXC STOPPED TRACER\n");
    ctx->stop_tracer = 1;
    return;
  }
  PyObject *frame = ctx->frame, *arg = ctx->arg;
  if (!is_frame(frame) || !arg || XPy_TYPE(arg) != xpy.PyTuple_Type ||
      xpy.PyTuple_Size(arg) < 1) {
    DPRINTF(0x04, "  exit 0\n");
    return;
  }
  ignored_top_level_exc = ignored_top_level_exception(frame, arg);
  PyObject *type = xpy.PyTuple_GetItem(arg, 0);
  if (at_stopping_point(ctx, KIND_EXCEPTION) || stop_at_exception_no_filters(frame, type)) {
    DPRINTF(0x04, "  dispatched=TRUE\n");
    if (report_exception(frame, arg) != 0) {
      DPRINTF(0x04, "  failure\n");
      DPRINTF(0x04, "TRACER EXC STOPPED TRACER\n");
      ctx->stop_tracer = 1;
      return;
    }
  }
  if (set_frame_exc_info(frame, arg) != 0) DPRINTF(0x04, "  set_frame_exc_info failed\n");
}

/* ---- Scheduled f_trace updates ---------------------------------------------- */

/* Breakpoints or stepping changed in another thread: this thread's frames
   get their f_trace at its next line event.  The update may ask the file
   system, which runs Python code: the record is kept alive across it. */
void run_scheduled_f_trace_update(void) {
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

/* ---- Code objects that never stop ------------------------------------------ */

/* Whether the code is known to have no breakpoint, and its file settled:
   1, 0 (it has one), or -1 (not known yet). */
int engine_code_known_without_stops(PyObject *code) {
  if (bp_table_empty()) return CodeNameSettled(&registry, code) ? 1 : -1;
  co_entry *e = GetCOEntry(&registry, code, 0);
  if (!e || !(e->pathname || e->unnamed) || e->any_bps == ANY_BPS_UNKNOWN ||
      e->any_bps_generation != registry.any_bps_generation)
    return -1;
  return e->any_bps ? 0 : 1;
}

int engine_code_without_stops(thread_data *record, PyObject *frame) {
  if (!is_frame(frame) || xfr_is_module_level(frame)) return 0;
  PyObject *code = xfr_code(frame);
  int known = engine_code_known_without_stops(code);
  if (known >= 0) return known;
  if (mutex_owner != MUTEX_FREE) return 0;
  /* Settling the file name and looking for breakpoints ask the file system
     (Python code): under the mutex, as at a traced thread's call. */
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  pin_thread_data(record);
  int answer = 0;
  if (acquire_dbgserver_mutex(record)) {
    int saved_limit = raise_recursion_limit(50);
    XPy_INCREF(code);
    if (!CodeNameSettled(&registry, code))
      resolve_code_filename(&registry, get_frame_globals(frame), get_frame_filename(frame), code,
                            0);
    if (!xpy.PyErr_Occurred() && tracer_any_bps(frame) == 0)
      answer = engine_code_known_without_stops(code) == 1;
    XPy_DECREF(code);
    restore_recursion_limit(saved_limit);
    release_dbgserver_mutex(record);
  }
  unpin_thread_data(record);
  drop_server_failure("breakpoint lookup");
  xpy.PyErr_Restore(type, value, tb);
  return answer;
}

/* ---- Entry points -------------------------------------------------------------------- */

int engine_enter(dispatch_ctx *ctx, const event_source *source, PyThreadState *tstate,
                 thread_data *record, PyObject *frame, int what, PyObject *arg) {
  *ctx = dispatch_ctx{frame, what, arg, 0, 0, 0, -1, source, tstate, 0, 0, 0, 0};
  if (!record) {
    xpy.PyErr_Clear();
    return 0;
  }
  record->thread_id = tstate_thread_id(tstate);
  ctx->thread_data = record;

  if (tracer_run.pending_exception_count && record->pending_exception) {
    PyObject *exc = record->pending_exception;
    DPRINTF(0x04, "Raising pending exception: %p\n", (void *)exc);
    xpy.PyErr_SetObject(XPy_TYPE(exc), exc);
    record->pending_exception = 0;
    XPy_DECREF(exc);
    tracer_run.pending_exception_count--;
    return -1;
  }
  if (mutex_owner == record->thread_id) {
    DPRINTF(0x04, "recursive c_dispatch\n");
    return 0;
  }
  if (!debug_all_threads && mutex_owner != MUTEX_FREE) {
    DPRINTF(0x04, "ignoring thread in c_dispatch\n");
    return 0;
  }
  int asked = debug_thread_cb && record->thread_policy == -1;
  if (!thread_is_debugged(record)) {
    DPRINTF(0x04, "ignore thread by policy\n");
    return 0;
  }
  if (asked) {
    /* The policy callback ran Python code that may have reset the tracer. */
    record = find_thread_data(tstate);
    if (!record) return 0;
    ctx->thread_data = record;
  }

  pin_thread_data(record);
  ctx->saved_frame = record->curr_frame;
  record->curr_frame = frame;
  XPy_INCREF(frame);
  /* The interpreter calls us with its own exception, if any, put aside;
     keep one anyway, so that what the handlers leave behind can only be
     theirs. */
  xpy.PyErr_Fetch(&ctx->exc_type, &ctx->exc_value, &ctx->exc_tb);
  return 1;
}

void engine_leave(dispatch_ctx *ctx) {
  thread_data *record = ctx->thread_data;
  restore_recursion_limit(ctx->saved_recursion_limit);
  /* Only an exception queued with raise_exception goes to the program (see
     above); the failure of a callback (return_cb, exception_cb, a
     condition, a hook method...) or of the tracer itself stops here. */
  drop_server_failure("trace function");

  if (ctx->stop_tracer || !tracer_run.tracing) ctx->source->withdraw(ctx->tstate);

  PyObject *event_frame = record->curr_frame;
  record->curr_frame = ctx->saved_frame;
  XPy_XDECREF(event_frame);
  if (ctx->mutex_acquired) release_dbgserver_mutex(record);
  unpin_thread_data(record);
  xpy.PyErr_Restore(ctx->exc_type, ctx->exc_value, ctx->exc_tb);
}

/* What every event does first: counts it, notices that tracing stopped, and
   makes the idle callback when it is due.  0 when the event goes no
   further. */
static int begin_event(dispatch_ctx *ctx) {
  tracer_run.instruction_count++;
  if (!tracer_run.tracing) {
    DPRINTF(0x04, "IDLE STOPPED TRACER\n");
    ctx->stop_tracer = 1;
    return 0;
  }
  /* A thread that waited for the mutex may find the callback just made. */
  if (idle_due(ctx->thread_data) && dispatch_ctx_acquire_mutex(ctx) &&
      plat_time_seconds() >= idle_sched.next_time) {
    ctx->thread_data->in_idle_cb = 1;
    DPRINTF(0x04, "Calling idle cb\n");
    PyObject *r = call_no_args(dbg_server.idle_cb);
    if (r) XPy_DECREF(r);
    else drop_server_failure("idle_cb");
    ctx->thread_data->in_idle_cb = 0;
    idle_sched.tick = 0;
    idle_sched.next_time = plat_time_seconds() + (int64_t)idle_sched.period;
  }
  return 1;
}

void engine_call(dispatch_ctx *ctx) {
  if (!begin_event(ctx) || !wait_if_mutex_held(ctx)) return;
  int r = dispatch_call(ctx);
  if (r == -2) {
    /* The tracer's own bookkeeping failed: the program is not told. */
    DPRINTF(0x40, "Failure at a call event: the exception is dropped\n");
  } else if (r != 0) {
    DPRINTF(0x04, "TRACER CALL STOPPED TRACER\n");
    ctx->stop_tracer = 1;
  }
}

void engine_line(dispatch_ctx *ctx) {
  if (!begin_event(ctx)) return;
  if (dispatch_line(ctx) != 0) {
    DPRINTF(0x04, "TRACER LINE STOPPED TRACER\n");
    ctx->stop_tracer = 1;
  }
}

void engine_return(dispatch_ctx *ctx) {
  if (!begin_event(ctx) || !wait_if_mutex_held(ctx)) return;
  if (dispatch_return(ctx, ctx->arg) != 0) {
    DPRINTF(0x04, "TRACER RETURN STOPPED TRACER\n");
    ctx->stop_tracer = 1;
  }
}

void engine_exception(dispatch_ctx *ctx) {
  if (begin_event(ctx)) dispatch_exception(ctx);
}

/* ---- Module functions ---------------------------------------------------------------- */

PyObject *dispatch_fn_breakpointhook(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":breakpointhook")) return 0;
  if (!require_initialized()) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  start_thread_tracing_if_needed(tstate);
  thread_data *record = current_thread_data();
  if (!record) return 0;
  pin_thread_data(record);
  int held = acquire_dbgserver_mutex(record);
  PyObject *frame = tstate_frame(tstate);
  /* The stop is at the caller's frame: run control during the callback
     steps relative to it, as at any other stop. */
  PyObject *saved_frame = record->curr_frame;
  record->curr_frame = frame ? frame : xpy.Py_None;
  XPy_INCREF(record->curr_frame);
  ++*tstate_tracing(tstate);
  PyObject *r = frame ? call_with_1_arg(dbg_server.line_cb, frame) : XPy_NewNone();
  --*tstate_tracing(tstate);
  PyObject *stop_frame = record->curr_frame;
  record->curr_frame = saved_frame;
  XPy_DECREF(stop_frame);
  if (held) release_dbgserver_mutex(record);
  unpin_thread_data(record);
  if (!r) {
    DPRINTF(0x40, "Exception in breakpointhook");
    DPRINTF_EXCEPTION();
    xpy.PyErr_Clear();
  } else {
    XPy_DECREF(r);
  }
  return XPy_NewNone();
}

PyObject *dispatch_fn_raise_exception(PyObject *, PyObject *args) {
  PyObject *ignored, *exc;
  if (!xpy.PyArg_ParseTuple(args, "OO:raise_exception", &ignored, &exc)) return 0;
  if (!require_initialized()) return 0;
  /* Raising anything but an exception instance would corrupt the
     interpreter's error state at the next event. */
  if (exc != xpy.Py_None && xpy.PyExc_BaseException &&
      !XPy_IsInstance(exc, xpy.PyExc_BaseException)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError,
                        "raise_exception() argument 2 must be an exception instance or None");
    return 0;
  }
  thread_data *record = current_thread_data();
  if (!record) return 0;
  if (record->pending_exception) {
    set_owned(&record->pending_exception, 0);
    tracer_run.pending_exception_count--;
  }
  if (exc == xpy.Py_None) {
    DPRINTF(0x04, "Clearing pending exception\n");
  } else {
    DPRINTF(0x04, "Setting pending exception to %p\n", (void *)exc);
    set_owned(&record->pending_exception, exc);
    tracer_run.pending_exception_count++;
    engine_changed();
  }
  return XPy_NewNone();
}

int engine_dispatch(const event_source *source, PyThreadState *tstate, thread_data *record,
                    PyObject *frame, int what, PyObject *arg) {
  int saved_errno = errno;
  dispatch_ctx ctx;
  int admitted = engine_enter(&ctx, source, tstate, record, frame, what, arg);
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
  return admitted;
}
