/*
** The trace engine's global state and the operations its parts share.
**
** Everything here is touched only with the interpreter's global lock held.
**
** That lock is given up whenever Python code runs: a callback, a hook method,
** a condition, os.stat, even a decref.  So no pointer into the tracer's tables
** (a thread record, a breakpoint, a hash cursor, a borrowed list item)
** outlives such a call: pin it, look it up again afterwards, work on a
** snapshot, or defer the free, as the breakpoint hit test does with removed
** breakpoints.  Facts about one thread (in a callback, stepping) live in its
** record, never in a global another thread would see.
*/
#ifndef HOOKTRACER_TRACER_CORE_H
#define HOOKTRACER_TRACER_CORE_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "binding/xpy_frames.h"

struct thread_data;

/* ---- Tracer globals ---------------------------------------------------- */

/* The tracer's run state: set by init, start/stop and the settings, read at
   every event. */
typedef struct run_state {
  int initialized;                 /* 1 from the first `init` on */
  int tracing;                     /* tracing is active */
  int exception_mode;
  int autoquit;
  int use_eval_frame;
  unsigned int instruction_count;  /* events dispatched; wraps */
  unsigned int import_hook_calls;  /* wraps */
  int f_trace_update_count;        /* records with f_trace_update_scheduled */
  int pending_exception_count;     /* records with a queued exception */
} run_state;
extern run_state tracer_run;

/* When the idle callback is next due: every `period` seconds, the clock
   being read only every `tick_limit` events. */
typedef struct idle_schedule {
  uint64_t period;                 /* seconds between idle callbacks; 0: none */
  int tick, tick_limit;
  int64_t next_time;
} idle_schedule;
extern idle_schedule idle_sched;
/* Events between clock reads while an idle callback is not due: well under
   a millisecond of events, and far below any idle period (whole seconds). */
#define IDLE_CLOCK_EVENTS 1024

/* What the debug server handed to `init`: its callbacks and the objects
   they work with (owned references). */
typedef struct server_callbacks {
  PyObject *install_thread_hooks_cb, *get_checksum_cb, *idle_cb, *line_cb, *return_cb,
      *exception_cb, *quit_cb, *import_cb, *default_import, *internal_modules_map;
} server_callbacks;
extern server_callbacks dbg_server;

extern PyObject *tracer_module;   /* the module object (module entry) */
extern PyObject *trace_obj;       /* tracer_module.trace_dispatch */
extern PyObject *sys_settrace;

/* Unsigned-long thread ident of the interpreter, or null (module entry). */
extern unsigned long (*thread_ident_func)(void);

/* ---- Lifecycle and the f_trace rule ------------------------------------ */

int init_tracercore(void);
int set_frame_trace(PyObject *frame, struct thread_data *record);
int update_all_f_ftrace_in_thread(PyThreadState *tstate, struct thread_data *record);
int schedule_f_trace_update(void);
void insert_into_thread_state(PyThreadState *tstate);
void remove_trace_from_thread(PyThreadState *tstate);
void set_thread_c_trace(int on);
/* Puts the tracer into thread `tstate` when tracing is on, the thread is
   not traced yet and the thread policy wants it; 1 when traced. */
int start_thread_tracing_if_needed(PyThreadState *tstate);
/* Calls the debug server's install_thread_hooks_cb(flag); errors dropped. */
void call_install_thread_hooks(int flag);

/* The trace function of the PyEval_SetTrace source (source_settrace.cpp). */
int c_dispatch(PyObject *obj, PyObject *frame, int what, PyObject *arg);

/* 1 when `init` has run; otherwise sets RuntimeError and returns 0. */
int require_initialized(void);

/* ---- Thread-state field access ----------------------------------------- */

static inline int *tstate_tracing(PyThreadState *tstate) {
  return &XPY_FIELD(tstate, xpy_tstate_tracing_offset, int);
}

static inline PyObject *tstate_frame(PyThreadState *tstate) { return xfr_top(tstate); }

static inline PyObject *tstate_c_traceobj(PyThreadState *tstate) {
  return XPY_FIELD(tstate, xpy_tstate_c_traceobj_offset, PyObject *);
}

/* The thread state's unique id, or 0 where the interpreter has none. */
extern uint64_t (*thread_serial_func)(PyThreadState *);
static inline uint64_t tstate_serial(PyThreadState *tstate) {
  return thread_serial_func ? thread_serial_func(tstate) : 0;
}

static inline unsigned long tstate_thread_id(PyThreadState *tstate) {
  return XPY_FIELD(tstate, xpy_tstate_thread_id_offset, unsigned long);
}

static inline int is_frame(PyObject *obj) {
  return obj && XPy_IsInstance(obj, xpy.PyFrame_Type);
}

static inline PyObject *frame_f_trace(PyObject *frame) {
  return XPY_FIELD(frame, xpy_frame_f_trace_offset, PyObject *);
}

/* An f_trace value the tracer may replace: none, or its own mark. */
static inline int frame_f_trace_is_ours(PyObject *value) {
  return !value || value == trace_obj;
}

/* Frames from `frame` outwards, counted no further than limit + 1: callers
   only ask whether the stack is deeper than `limit`.  Walks the field, so it
   runs no Python code; anything but a frame in the chain counts as deeper. */
static inline int stack_depth(PyObject *frame, int limit) {
  int depth = 0;
  for (PyObject *f = frame; f && depth <= limit;
       f = xfr_back(f)) {
    if (XPy_TYPE(f) != xpy.PyFrame_Type) return limit + 1;
    depth++;
  }
  return depth;
}

/* The debugger's own Python code (callbacks, file system questions) runs
   on top of the program's stack: it gets `extra` more levels than the
   program's recursion limit, where the interpreter lets us read and set it.
   Returns what restore_recursion_limit gives back, -1 when nothing was
   raised. */
static inline int raise_recursion_limit(int extra) {
  int limit = xpy.Py_GetRecursionLimit ? xpy.Py_GetRecursionLimit() : -1;
  if (limit == -1 || !xpy.Py_SetRecursionLimit) return -1;
  xpy.Py_SetRecursionLimit(limit + extra);
  return limit;
}

static inline void restore_recursion_limit(int saved) {
  if (saved != -1) xpy.Py_SetRecursionLimit(saved);
}

/* The interpreter's text string type: str (bytes) on 2.x, str on 3.x. */
static inline PyObject *text_string_type(void) {
  return xpy_major_version >= 3 ? xpy.PyUnicode_Type : xpy.PyString_Type;
}

/* A text string of either kind the interpreter has (2.x: str or unicode). */
static inline int is_text_string(PyObject *obj) {
  return XPy_IsInstance(obj, xpy.PyUnicode_Type) ||
         (xpy_major_version < 3 && XPy_IsInstance(obj, xpy.PyString_Type));
}

/* Replace an owned reference. */
static inline void set_owned(PyObject **field, PyObject *value) {
  PyObject *old = *field;
  if (value) XPy_INCREF(value);
  *field = value;
  XPy_XDECREF(old);
}

#endif /* HOOKTRACER_TRACER_CORE_H */
