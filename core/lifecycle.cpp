/*
** The tracer's life: `init`, start and stop, reset and destroy; putting the
** tracer into threads and taking it out; and the rule that decides which
** frames carry a local trace function.
**
** A frame's f_trace is the marker that line events are wanted there: the
** dispatch drops line events of frames without one after a few integer
** tests, so f_trace is set only on frames that can stop.
*/
#include <stdio.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/selective_eval.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* Autoquit and the frame-evaluation hook are on until the debug server says
   otherwise; the idle clock is read every 10 events. */
run_state tracer_run = {/* initialized, tracing, exception_mode */ 0, 0, 0,
                        /* autoquit, use_eval_frame */ 1, 1,
                        /* the counters */ 0, 0, 0, 0};
idle_schedule idle_sched = {/* period, tick */ 0, 0, /* tick_limit */ 10, /* next_time */ 0};
server_callbacks dbg_server;
PyObject *trace_obj;
PyObject *sys_settrace;

int require_initialized(void) {
  if (tracer_run.initialized) return 1;
  xpy.PyErr_SetString(xpy.PyExc_RuntimeError,
                      "The tracer is not initialized: call init() first");
  return 0;
}

/* ---- Frame walks ---------------------------------------------------------- */

/* The next frame outwards; real frames through the field, anything else in
   the chain through its attribute.  Null ends the walk. */
static PyObject *next_frame(PyObject *frame) { return get_frame_back(frame); }

static PyThreadState *first_thread_state(void) {
  PyThreadState *self = xpy.PyThreadState_Get();
  PyInterpreterState *interp = XPY_FIELD(self, xpy_tstate_interp_offset, PyInterpreterState *);
  return interp ? xpy.PyInterpreterState_ThreadHead(interp) : 0;
}

/* ---- The f_trace rule ------------------------------------------------------ */

static void store_f_trace(PyObject *frame, PyObject *value) {
  PyObject **slot = &XPY_FIELD(frame, xpy_frame_f_trace_offset, PyObject *);
  /* A local trace function of the program's own sys.settrace is its own:
     with sys.monitoring both run at once, and it must keep its events. */
  if (*slot == value || !frame_f_trace_is_ours(*slot)) return;
  if (value && event_src->lines_wanted) event_src->lines_wanted(frame);
  DPRINTF(0x04, "Setting f_trace in frame %p to %p\n", (void *)frame, (void *)value);
  /* Up to 3.9 the interpreter keeps f_lineno only while f_trace is set, and
     reports it at line events of a loop that stays on one line: a frame
     armed while it runs (a thread woken by another) needs it brought up to
     date first, which the attribute's setter does.  A frame at its call
     event (f_lasti -1) has it right already. */
  if (value && !*slot && (xpy_major_version == 2 || xpy_minor_version <= 9) &&
      xpy_frame_f_lasti_offset >= 0 && XPY_FIELD(frame, xpy_frame_f_lasti_offset, int) >= 0) {
    PyObject *type, *exc, *tb;
    xpy.PyErr_Fetch(&type, &exc, &tb);
    int failed = xpy.PyObject_SetAttrString(frame, "f_trace", value) != 0;
    if (failed) xpy.PyErr_Clear();
    xpy.PyErr_Restore(type, exc, tb);
    if (!failed) return;
  }
  set_owned(slot, value);
}

void arm_frame(PyObject *frame) { store_f_trace(frame, trace_obj); }

int set_frame_trace(PyObject *frame, thread_data *record) {
  PyObject *value = 0;
  /* The frame whose return is awaited keeps line events (that do not stop):
     without f_trace the interpreter stops keeping its f_lineno, and the
     return stop would show a line computed from the last instruction. */
  if (record->stop_frame == frame || record->stop_frame == xpy.Py_None ||
      record->return_frame == frame) {
    value = trace_obj;
  } else {
    int any = tracer_any_bps(frame);
    if (any < 0) return -1;
    if (any) {
      value = trace_obj;
    } else if (record->sub_language_hook) {
      int category = __tracer_sub_language_get_frame_category(record, frame);
      if (category == 0 || category == 1) value = trace_obj;
    }
  }
  store_f_trace(frame, value);
  return 0;
}

int update_all_f_ftrace_in_thread(PyThreadState *tstate, thread_data *record) {
  int failed = 0;
  for (PyObject *f = tstate_frame(tstate); f; f = next_frame(f)) {
    if (is_frame(f) && set_frame_trace(f, record) != 0) failed = 1;
  }
  set_f_trace_update_scheduled(record, 0);
  return failed;
}

int schedule_f_trace_update(void) {
  thread_data *self = current_thread_data();
  if (!self || update_all_f_ftrace_in_thread(xpy.PyThreadState_Get(), self) != 0) return -1;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    /* A thread the tracer is not in updates all its frames when it is
       put in. */
    if (r != self && r->tracing && !r->free_pending) set_f_trace_update_scheduled(r, 1);
  }
  engine_changed();
  return 0;
}

/* ---- Putting the tracer into threads and taking it out ------------------------ */

void insert_into_thread_state(PyThreadState *tstate) {
  thread_data *record = get_thread_data(tstate);
  if (!record) {
    xpy.PyErr_Clear();
    return;
  }
  record->thread_id = tstate_thread_id(tstate);
  record->serial = tstate_serial(tstate);
  set_owned(&record->curr_frame, xpy.Py_None);
  set_owned(&record->bot_frame, xpy.Py_None);
  set_owned(&record->thread_name, 0);
  record->name_attempt_depth = 0;
  for (PyObject *f = tstate_frame(tstate); f; f = next_frame(f)) {
    DPRINTF(0x04, "\tinserting into thread state %p; frame = %p\n", (void *)tstate, (void *)f);
    if (is_frame(f)) set_owned(&record->bot_frame, f);
  }
  if (update_all_f_ftrace_in_thread(tstate, record) != 0) xpy.PyErr_Clear();
  record->tracing = 1;
}

void remove_trace_from_thread(PyThreadState *tstate) {
  thread_data *record = find_thread_data(tstate);
  if (record) record->tracing = 0;
  for (PyObject *f = tstate_frame(tstate); f; f = next_frame(f)) {
    if (is_frame(f) && trace_obj && frame_f_trace(f) == trace_obj) {
      DPRINTF(0x04, "\tremoving from thread state; frame = %p\n", (void *)f);
      set_owned(&XPY_FIELD(f, xpy_frame_f_trace_offset, PyObject *), 0);
    }
  }
}

void call_install_thread_hooks(int flag) {
  if (!dbg_server.install_thread_hooks_cb) return;
  PyObject *arg = xpy.PyLong_FromSsize_t(flag);
  if (!arg) {
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return;
  }
  PyObject *r = call_with_1_arg(dbg_server.install_thread_hooks_cb, arg);
  XPy_DECREF(arg);
  if (r) XPy_DECREF(r);
  else xpy.PyErr_Clear();
}

int start_thread_tracing_if_needed(PyThreadState *tstate) {
  if (event_src->in_thread(tstate)) return 1;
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
  event_src->enter_thread(tstate);
  return 1;
}

/* ---- init ------------------------------------------------------------------ */

static int callable_or_fail(PyObject *obj, const char *message) {
  if (xpy.PyCallable_Check(obj)) return 1;
  xpy.PyErr_SetString(xpy.PyExc_TypeError, message);
  return 0;
}

static int thread_table_ready;

extern "C" PyObject *lifecycle_fn_init(PyObject *, PyObject *args) {
  float period;
  int mode;
  PyObject *hooks_cb, *checksum_cb, *idle, *line, *ret, *exc, *quit, *import,
      *dflt_import, *stream, *internal_map;
  DPRINTF(0x04, "STARTING DBGTRACER INIT\n");
  fflush(stdout);
  fflush(stderr);
  if (!xpy.PyArg_ParseTuple(args, "fiOOOOOOOOOOO:tracer_init", &period, &mode, &hooks_cb,
                            &checksum_cb, &idle, &line, &ret, &exc, &quit, &import,
                            &dflt_import, &stream, &internal_map))
    return 0;
  if (!callable_or_fail(hooks_cb, "install_thread_hooks_cb must be callable") ||
      !callable_or_fail(checksum_cb, "get_checksum_cb must be callable") ||
      !callable_or_fail(idle, "idle_cb must be callable") ||
      !callable_or_fail(line, "line_cb must be callable") ||
      !callable_or_fail(ret, "return_cb must be callable") ||
      !callable_or_fail(exc, "exception_cb must be callable") ||
      !callable_or_fail(quit, "quit_cb must be callable"))
    return 0;
  if (import != xpy.Py_None && !xpy.PyCallable_Check(import)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError, "import_cb must be None or callable");
    return 0;
  }
  if (!callable_or_fail(dflt_import, "default_import must be callable")) return 0;
  /* After a first init, builtins.__import__ is our hook: a debug server that
     passes it again means the interpreter's own, which we still hold. */
  if (is_own_import_hook(dflt_import)) {
    if (!dbg_server.default_import) {
      xpy.PyErr_SetString(xpy.PyExc_AssertionError,
                          "The default import hook cannot be equal to our import hook");
      return 0;
    }
    dflt_import = dbg_server.default_import;
  }
  if (!XPy_IsInstance(internal_map, xpy.PyDict_Type)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError, "internal_modules_map must be a dict");
    return 0;
  }
  /* Refuse values that cannot be a number of seconds before anything
     changes. */
  if (!(period >= 0.0f) || period > 1.8e19f) {
    xpy.PyErr_SetString(xpy.PyExc_ValueError, "idle_period must be a number of seconds >= 0");
    return 0;
  }

  /* Everything that can fail is got before anything changes, so a failed
     init leaves the previous state whole. */
  void *lock = 0;
  if (!dbgserver_mutex) {
    lock = xpy.PyThread_allocate_lock();
    if (!lock) {
      xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Unable to allocate the debugger mutex");
      return 0;
    }
  }
  PyObject *dispatch = xpy.PyObject_GetAttrString(tracer_module, "trace_dispatch");
  PyObject *settrace = dispatch ? xpy.PySys_GetObject("settrace") : 0;
  if (!settrace) {
    if (dispatch)
      xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Missing sys attribute: settrace");
    XPy_XDECREF(dispatch);
    if (lock) xpy.PyThread_free_lock(lock);
    return 0;
  }

  dprintf_set_stream(stream);
  DPRINTF(0x04, "INIT CORE\n");
  tracer_run.tracing = 0;
  tracer_run.exception_mode = mode;
  idle_sched.period = (uint64_t)period;

  set_owned(&dbg_server.install_thread_hooks_cb, hooks_cb);
  set_owned(&dbg_server.get_checksum_cb, checksum_cb);
  set_owned(&dbg_server.idle_cb, idle);
  set_owned(&dbg_server.line_cb, line);
  set_owned(&dbg_server.return_cb, ret);
  set_owned(&dbg_server.exception_cb, exc);
  set_owned(&dbg_server.quit_cb, quit);
  set_owned(&dbg_server.import_cb, import);
  set_owned(&dbg_server.default_import, dflt_import);
  set_owned(&dbg_server.internal_modules_map, internal_map);

  /* The mutex is kept as it is: a thread holding it (init called from a
     callback) releases it as usual, and waiters keep waiting for that. */
  if (lock) dbgserver_mutex = lock;
  if (thread_table_ready) reset_thread_table();
  else thread_table_init();
  thread_table_ready = 1;

  set_owned(&trace_obj, dispatch);
  XPy_DECREF(dispatch);
  set_owned(&sys_settrace, settrace);

  reset_sub_language_state();
  tracer_run.autoquit = 1;
  debug_all_threads = 1;
  set_owned(&debug_thread_cb, 0);
  idle_sched.tick = 0;
  idle_sched.tick_limit = 10;
  idle_sched.next_time = 0;
  bp_table_init(&registry, dbg_server.get_checksum_cb, 1);
  reset_exception_state();
  reset_import_state();
  reset_import_hook();
  install_import_hook();
  if (xpy.PyErr_Occurred()) return 0;
  tracer_run.instruction_count = 0;
  tracer_run.pending_exception_count = 0;
  tracer_run.use_eval_frame = 1;
  tracer_run.initialized = 1;
  DPRINTF(0x04, "DONE WITH INIT DBGTRACER\n");
  return XPy_NewNone();
}

/* ---- start, stop, reset, destroy --------------------------------------------- */

static void initial_frame_scan(void) {
  for (PyThreadState *ts = first_thread_state(); ts; ts = xpy.PyThreadState_Next(ts)) {
    for (PyObject *f = tstate_frame(ts); f; f = next_frame(f)) {
      if (!is_frame(f) || frame_is_internal(f)) continue;
      if (!xfr_is_module_level(f)) continue;
      if (__tracer_top_level_call(f) != 0) {
        DPRINTF(0x40, "Failure in initial_frame_scan\n");
        DPRINTF_EXCEPTION();
        xpy.PyErr_Clear();
        return;
      }
    }
  }
}

extern "C" PyObject *lifecycle_fn_start_trace(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  DPRINTF(0x04, "START TRACING\n");
  if (tracer_run.tracing) return XPy_NewNone();
  tracer_run.instruction_count = 0;
  tracer_run.tracing = 1;
  if (initial_module_scan() != 0) xpy.PyErr_Clear();
  initial_frame_scan();
  for (PyThreadState *ts = first_thread_state(); ts; ts = xpy.PyThreadState_Next(ts)) {
    insert_into_thread_state(ts);
  }
  event_src->start();
  return XPy_NewNone();
}

static void __tracer_stop_trace(void) {
  DPRINTF(0x04, "in __tracer_stop_trace()\n");
  tracer_run.tracing = 0;
  for (PyThreadState *ts = first_thread_state(); ts; ts = xpy.PyThreadState_Next(ts)) {
    remove_trace_from_thread(ts);
  }
  event_src->stop();
}

extern "C" PyObject *lifecycle_fn_stop_trace(PyObject *, PyObject *args) {
  DPRINTF(0x04, "STOP TRACE AFTER %u INSTRUCTIONS\n", tracer_run.instruction_count);
  DPRINTF(0x04, "%u IMPORT HOOK CALLS WERE MADE\n", tracer_run.import_hook_calls);
  DPRINTF(0x04, "%i THREADS SCHEDULED FOR AN F_TRACE UPDATE\n", tracer_run.f_trace_update_count);
  DPRINTF(0x04, "%i UNIQUE IMPORTS WERE MADE\n", (int)bps.unique_imports);
  if (!xpy.PyArg_ParseTuple(args, ":tracer_stop_trace")) return 0;
  if (!require_initialized()) return 0;
  __tracer_stop_trace();
  return XPy_NewNone();
}

static void __tracer_reset(void) {
  __tracer_stop_trace();
  DPRINTF(0x04, "RESET THREAD TABLE\n");
  reset_thread_table();
  reset_exception_state();
  reset_breakpoint_state();
  reset_import_state();
  tracer_run.autoquit = 1;
  debug_all_threads = 1;
  set_owned(&debug_thread_cb, 0);
  update_eval_frame_hook();
}

extern "C" PyObject *lifecycle_fn_reset(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  DPRINTF(0x04, "RESET REACHED\n");
  __tracer_reset();
  return XPy_NewNone();
}

/* The tracer is left initialised and not tracing: the callbacks, the mutex
   and the import hook stay, so a debug server may still reset, read its
   breakpoints or start again. */
extern "C" PyObject *lifecycle_fn_destroy(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  DPRINTF(0x04, "DESTROY REACHED\n");
  __tracer_reset();
  return XPy_NewNone();
}

/* ---- Settings ----------------------------------------------------------------- */

extern "C" PyObject *lifecycle_fn_set_autoquit(PyObject *, PyObject *args) {
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "i:set_autoquit", &flag)) return 0;
  tracer_run.autoquit = flag;
  return XPy_NewNone();
}

extern "C" PyObject *lifecycle_fn_set_idle_period(PyObject *, PyObject *args) {
  float period;
  if (!xpy.PyArg_ParseTuple(args, "f:tracer_set_idle_period", &period)) return 0;
  if (!(period >= 0.0f) || period > 1.8e19f) {
    xpy.PyErr_SetString(xpy.PyExc_ValueError, "idle_period must be a number of seconds >= 0");
    return 0;
  }
  idle_sched.period = (uint64_t)period;
  engine_changed();
  return XPy_NewNone();
}

extern "C" PyObject *lifecycle_fn_set_use_eval_frame(PyObject *, PyObject *args) {
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "i:set_use_eval_frame", &flag)) return 0;
  tracer_run.use_eval_frame = flag;
  update_eval_frame_hook();
  return XPy_NewNone();
}

extern "C" PyObject *lifecycle_fn_get_use_eval_frame(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_use_eval_frame")) return 0;
  return XPy_FromSsize_t(tracer_run.use_eval_frame);
}

/* Runs in the child of every fork() of the process, before the child runs
   any Python code. */
static void after_fork_child(void) {
  if (thread_table_ready) thread_table_after_fork_child();
}

uint64_t (*thread_serial_func)(PyThreadState *);

int init_tracercore(void) {
  DPRINTF(0x04, "In init_tracercore()\n");
  /* The unique id of a thread state (3.9 and later): a new thread may get
     the address of one that ended. */
  thread_serial_func = (uint64_t (*)(PyThreadState *))plat_symbol(xpy_python_dll, "PyThreadState_GetID");
  if (xpy.PyErr_Occurred()) xpy.PyErr_Clear();
  choose_event_source();
  selective_init();
  /* Queries about threads work, and find nothing, before `init`. */
  if (!thread_table_ready) {
    thread_table_init();
    thread_table_ready = 1;
  }
  static int fork_handler_set;
  if (!fork_handler_set) {
    if (plat_at_fork_child(after_fork_child) != 0) return -1;
    fork_handler_set = 1;
  }
  file_ops_data *ops = create_file_ops_data();
  if (!ops) return -1;
  return init_conames_registry(ops);
}
