/*
** Per-thread records, the thread table and the dbgserver mutex.
**
** The table is keyed by the address of the interpreter's thread state.  An id
** handed in by the debug server is only ever looked up in the table, never
** dereferenced, so a stale or bogus id cannot reach freed memory.
**
** A record is freed when it leaves the table, unless something still uses
** it: a pin (an event being dispatched, a callback, a wait for the mutex) or
** a hold of the mutex.  Then it is marked free_pending and the last unpin or
** release frees it.  No raw pointer to a record is kept across Python code
** without such a pin (see thread_data.h).
*/
#include "core/thread_data.h"

#include <errno.h>
#include <stdlib.h>

#include "binding/xpy_objects.h"
#include "core/engine.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

hash_table thread_table;
int debug_all_threads = 1;
PyObject *debug_thread_cb;
void *dbgserver_mutex;
unsigned long mutex_owner = MUTEX_FREE;
/* The record holding the mutex; it may have left the table meanwhile
   (thread_exiting inside a callback) and is then the only way to release. */
static thread_data *mutex_holder;

void thread_table_init(void) { hash_table_init(&thread_table, (int)sizeof(void *)); }

/* ---- Records ------------------------------------------------------------- */

static void record_initialise(thread_data *r) {
  r->tracing = 0;
  r->c_trace_set = 0;
  r->tstate = 0;
  r->thread_id = 0;
  r->serial = 0;
  r->thread_policy = -1;
  r->thread_name = 0;
  r->bot_frame = XPy_NewNone();
  r->stop_frame = 0;
  r->return_frame = XPy_NewNone();
  r->curr_frame = XPy_NewNone();
  r->step_first_line = -1;
  r->step_last_line = -1;
  r->step_to_frame_only = 0;
  r->sub_language_frame = 0;
  r->sub_language_hook = 0;
  r->exiting_on_exception = 0;
  r->pending_exception = 0;
  r->mutex_count = 0;
  r->free_pending = 0;
  r->f_trace_update_scheduled = 0;
  r->dispatch_depth = 0;
  r->name_attempt_depth = 0;
  r->in_import_cb = 0;
  r->in_idle_cb = 0;
  r->next_orphan = 0;
}

void set_f_trace_update_scheduled(thread_data *r, int on) {
  uint32_t flag = on ? 1 : 0;
  if (r->f_trace_update_scheduled == flag) return;
  r->f_trace_update_scheduled = flag;
  if (flag) tracer_run.f_trace_update_count++;
  else tracer_run.f_trace_update_count--;
}

static void clear_field(PyObject **field) {
  PyObject *old = *field;
  *field = 0;
  XPy_XDECREF(old);
}

static void record_clear(thread_data *r) {
  clear_field(&r->thread_name);
  clear_field(&r->bot_frame);
  clear_field(&r->stop_frame);
  clear_field(&r->return_frame);
  clear_field(&r->curr_frame);
  clear_field(&r->sub_language_frame);
  clear_field(&r->sub_language_hook);
  if (r->pending_exception) {
    clear_field(&r->pending_exception);
    tracer_run.pending_exception_count--;
  }
  r->thread_policy = -1;
  r->tracing = 0;
  r->c_trace_set = 0;
  r->step_first_line = -1;
  r->step_last_line = -1;
  r->step_to_frame_only = 0;
  r->tstate = 0;
  r->exiting_on_exception = 0;
  r->mutex_count = 0;
  set_f_trace_update_scheduled(r, 0);
}

void reinit_thread_data(thread_data *r, PyThreadState *tstate) {
  PyThreadState *old_tstate = r->tstate;
  int32_t old_policy = r->thread_policy;
  uint32_t held = r->mutex_count;
  uint32_t depth = r->dispatch_depth;
  uint32_t in_import = r->in_import_cb, in_idle = r->in_idle_cb;
  record_clear(r);
  record_initialise(r);
  r->dispatch_depth = depth;
  r->in_import_cb = in_import;
  r->in_idle_cb = in_idle;
  r->tstate = old_tstate;
  r->thread_id = tstate_thread_id(tstate);
  r->thread_policy = tstate == old_tstate ? old_policy : -1;
  /* A thread inside a callback still holds the mutex: forgetting that would
     leave the lock held for good. */
  r->mutex_count = held;
}

/* Freed now, or by the last mutex release or event end that still uses it. */
static void record_free_when_unused(thread_data *r) {
  if (r->free_pending && r->mutex_count == 0 && r->dispatch_depth == 0) {
    record_clear(r);
    free(r);
  }
}

/* Events come from one thread at a time (the interpreter lock), mostly the
   same one for long stretches: one remembered answer serves.  Any record
   leaving the table makes it stale. */
static uint64_t table_epoch = 1;
static PyThreadState *cached_tstate;
static thread_data *cached_record;
static uint64_t cached_epoch;

/* The remembered answer for `tstate`, else `lookup`'s, remembered. */
static thread_data *cached_lookup(PyThreadState *tstate,
                                  thread_data *(*lookup)(PyThreadState *)) {
  if (cached_tstate == tstate && cached_epoch == table_epoch && cached_record)
    return cached_record;
  thread_data *r = lookup(tstate);
  if (r) {
    cached_tstate = tstate;
    cached_record = r;
    cached_epoch = table_epoch;
  }
  return r;
}

thread_data *get_thread_data_cached(PyThreadState *tstate) {
  return cached_lookup(tstate, get_thread_data);
}

thread_data *find_thread_data_cached(PyThreadState *tstate) {
  return cached_lookup(tstate, find_thread_data);
}

/* The record has left the table. */
static void record_free(thread_data *r) {
  table_epoch++;
  set_f_trace_update_scheduled(r, 0);
  if (r->mutex_count != 0 || r->dispatch_depth != 0) {
    r->free_pending = 1;
    return;
  }
  record_clear(r);
  free(r);
}

thread_data *find_thread_data(PyThreadState *tstate) {
  hash_entry *e = hash_find(&thread_table, &tstate);
  return e ? (thread_data *)hash_get_value(e) : 0;
}

/* Records of threads a fork left behind; see thread_table_after_fork_child. */
static thread_data *orphans;

/* Frees the orphans.  Their decrefs may run Python code, so the list is
   taken off first: code that re-enters finds it empty. */
static void free_orphans(void) {
  while (orphans) {
    thread_data *r = orphans;
    orphans = r->next_orphan;
    record_clear(r);
    free(r);
  }
}

thread_data *get_thread_data(PyThreadState *tstate) {
  if (!tstate) return 0;
  if (orphans) free_orphans();
  int is_new = 0;
  hash_entry *e = hash_create(&thread_table, &tstate, &is_new);
  if (!e) {
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return 0;
  }
  if (!is_new) return (thread_data *)hash_get_value(e);
  thread_data *r = (thread_data *)calloc(1, sizeof *r);
  if (!r) {
    hash_delete_entry(e);
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return 0;
  }
  record_initialise(r);
  r->tstate = tstate;
  r->thread_id = tstate_thread_id(tstate);
  hash_set_value(e, r);
  return r;
}

thread_data *current_thread_data(void) {
  PyThreadState *tstate = xpy.PyThreadState_Get();
  thread_data *r = get_thread_data(tstate);
  if (r) r->thread_id = tstate_thread_id(tstate);
  return r;
}

void remove_thread_data(PyThreadState *tstate) {
  hash_entry *e = hash_find(&thread_table, &tstate);
  if (!e) return;
  thread_data *r = (thread_data *)hash_get_value(e);
  hash_delete_entry(e);
  record_free(r);
}

void reset_thread_table(void) {
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    hash_delete_entry(e);
    record_free(r);
  }
  hash_table_delete(&thread_table);
  thread_table_init();
  table_epoch++;
  free_orphans();
}

void thread_table_after_fork_child(void) {
  unsigned long self = thread_ident_func ? thread_ident_func() : MUTEX_FREE;
  /* The mutex may be held by a thread the child does not have: the child
     gets a fresh lock.  The old one is left alone (it may be held), unless
     the forking thread itself holds it and will release it. */
  if (mutex_owner != self || !mutex_holder) {
    if (dbgserver_mutex) dbgserver_mutex = xpy.PyThread_allocate_lock();
    mutex_owner = MUTEX_FREE;
    mutex_holder = 0;
  }
  table_epoch++;
  if (self == MUTEX_FREE) return;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    if (r->thread_id == self) continue;
    hash_delete_entry(e);
    set_f_trace_update_scheduled(r, 0);
    /* Pins and holds belong to threads that do not exist here. */
    r->next_orphan = orphans;
    orphans = r;
  }
}

/* ---- Thread policy ------------------------------------------------------ */

PyObject *tstate_id_object(PyThreadState *tstate) {
  return xpy.PyLong_FromSsize_t((Py_ssize_t)tstate);
}

int thread_is_debugged(thread_data *r) {
  if (!r) return 0;
  if (!debug_thread_cb) return 1;
  if (r->thread_policy != -1) return r->thread_policy;

  PyThreadState *tstate = xpy.PyThreadState_Get();
  int saved_errno = errno;
  ++*tstate_tracing(tstate);
  PyObject *id = tstate_id_object(r->tstate);
  PyObject *result = id ? call_with_1_arg(debug_thread_cb, id) : 0;
  XPy_XDECREF(id);
  --*tstate_tracing(tstate);
  errno = saved_errno;

  Py_ssize_t answer = 1;
  if (result) {
    answer = XPy_AsSsize_t(result);
    XPy_DECREF(result);
  }
  if (!result || (answer == -1 && xpy.PyErr_Occurred())) {
    DPRINTF(0x04, "ignoring failure to call debug_thread_cb");
    xpy.PyErr_Clear();
    r->thread_policy = 1;
    return 1;
  }
  r->thread_policy = answer != 0;
  return (int)answer;
}

/* ---- The dbgserver mutex -------------------------------------------------- */

int acquire_dbgserver_mutex(thread_data *r) {
  if (r->mutex_count != 0) {
    r->mutex_count++;
    return 1;
  }
  if (dbgserver_mutex) {
    int saved_errno = errno;
    void *lock = dbgserver_mutex;
    int got = xpy.PyThread_acquire_lock(lock, 0);
    if (!got && XPy_IsFinalizing()) {
      /* The interpreter is shutting down, and only the thread doing it runs
         Python from here on: any other ends as it takes the interpreter lock
         again, so a holder never gets to release this one.  Waiting would
         hang the exit; the event goes unreported instead. */
      DPRINTF(0x04, "Not waiting for the debugger mutex: the interpreter is shutting down\n");
    } else if (!got) {
      /* Wait without the interpreter lock so the holder can go on.  The
         holder may reset the table meanwhile: the pin keeps the record. */
      r->dispatch_depth++;
      PyThreadState *saved = xpy.PyEval_SaveThread();
      got = xpy.PyThread_acquire_lock(lock, 1);
      xpy.PyEval_RestoreThread(saved);
      r->dispatch_depth--;
    }
    errno = saved_errno;
    if (!got) {
      record_free_when_unused(r);
      return 0;
    }
  }
  mutex_owner = r->thread_id;
  mutex_holder = r;
  r->mutex_count++;
  /* Other threads are to wait at their next event while this one is in
     the debug server: the source must deliver those events. */
  engine_changed();
  return 1;
}

void release_dbgserver_mutex(thread_data *r) {
  /* A release without a matching acquire would hand away another thread's
     lock. */
  if (r->mutex_count == 0) return;
  r->mutex_count--;
  if (r->mutex_count == 0 && mutex_holder == r) {
    mutex_owner = MUTEX_FREE;
    mutex_holder = 0;
    if (dbgserver_mutex) {
      int saved_errno = errno;
      xpy.PyThread_release_lock(dbgserver_mutex);
      errno = saved_errno;
    }
  }
  record_free_when_unused(r);
}

void pin_thread_data(thread_data *r) { r->dispatch_depth++; }

void unpin_thread_data(thread_data *r) {
  r->dispatch_depth--;
  record_free_when_unused(r);
}

int dbgserver_mutex_held_by(thread_data *r) { return mutex_owner == r->thread_id; }

/* ---- Thread names -------------------------------------------------------- */

PyObject *__get_thread_name(PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  if (!code) return 0;
  /* Class-qualified names need the code-object registry; until then the
     code's own name is used. */
  return get_code_name(code);
}

/* ---- Module functions ------------------------------------------------------ */

PyObject *arg_item(PyObject *args, Py_ssize_t i, const char *func, Py_ssize_t needed) {
  if (!XPy_IsInstance(args, xpy.PyTuple_Type) || xpy.PyTuple_Size(args) <= i) {
    xpy.PyErr_Format(xpy.PyExc_TypeError, "%s() takes %d positional arguments",
                     func, (int)needed);
    return 0;
  }
  return xpy.PyTuple_GetItem(args, i);
}

/* The record named by a thread-state id argument, or null (no exception
   when the id is simply unknown). */
thread_data *record_for_id_arg(PyObject *args, const char *func, Py_ssize_t needed,
                               int *failed) {
  *failed = 0;
  PyObject *id = arg_item(args, 0, func, needed);
  if (!id) {
    *failed = 1;
    return 0;
  }
  Py_ssize_t v = XPy_AsSsize_t(id);
  if (v == -1 && xpy.PyErr_Occurred()) {
    *failed = 1;
    return 0;
  }
  return find_thread_data((PyThreadState *)v);
}

PyObject *thread_fn_get_threads(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  PyObject *list = xpy.PyList_New(0);
  if (!list) return xpy.PyErr_NoMemory();
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    thread_data *r = (thread_data *)hash_get_value(e);
    PyObject *id = tstate_id_object(r->tstate);
    if (!id || xpy.PyList_Append(list, id) < 0) {
      XPy_XDECREF(id);
      XPy_DECREF(list);
      return 0;
    }
    XPy_DECREF(id);
  }
  return list;
}

PyObject *thread_fn_get_curr_frame(PyObject *, PyObject *args) {
  if (!require_initialized()) return 0;
  int failed;
  thread_data *r = record_for_id_arg(args, "get_curr_frame", 1, &failed);
  if (failed) {
    /* No id can be found: the thread is as unknown as a dead one. */
    if (xpy.PyErr_GivenExceptionMatches(xpy.PyErr_Occurred(), xpy.PyExc_TypeError) &&
        xpy.PyTuple_Size(args) == 0) {
      xpy.PyErr_Clear();
    } else {
      return 0;
    }
  }
  if (!r) {
    xpy.PyErr_SetString(xpy.PyExc_IndexError,
                        "get_curr_frame called for unknown or terminated thread");
    return 0;
  }
  PyObject *frame = r->curr_frame ? r->curr_frame : xpy.Py_None;
  XPy_INCREF(frame);
  return frame;
}

PyObject *thread_fn_get_thread_name(PyObject *, PyObject *args) {
  if (!require_initialized()) return 0;
  int failed;
  thread_data *r = record_for_id_arg(args, "get_thread_name", 1, &failed);
  if (failed) return 0;
  PyObject *name = r && r->thread_name ? r->thread_name : xpy.Py_None;
  XPy_INCREF(name);
  return name;
}

PyObject *thread_fn_is_botframe(PyObject *, PyObject *args) {
  if (!require_initialized()) return 0;
  PyObject *frame = arg_item(args, 0, "is_botframe", 1);
  if (!frame) return 0;
  thread_data *r = find_thread_data(xpy.PyThreadState_Get());
  return XPy_FromSsize_t(r && r->bot_frame == frame);
}

PyObject *thread_fn_get_tracing(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_tracing")) return 0;
  if (!require_initialized()) return 0;
  hash_cursor cursor;
  return XPy_FromSsize_t(hash_first(&thread_table, &cursor) != 0);
}

PyObject *thread_fn_get_current_tstate_id(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_current_tstate_id")) return 0;
  return tstate_id_object(xpy.PyThreadState_Get());
}

PyObject *thread_fn_get_thread_ident_for_tstate_id(PyObject *, PyObject *args) {
  PyObject *id;
  if (!xpy.PyArg_ParseTuple(args, "O:get_thread_ident_for_tstate_id", &id)) return 0;
  if (!require_initialized()) return 0;
  Py_ssize_t v = XPy_AsSsize_t(id);
  if (v == -1 && xpy.PyErr_Occurred()) return 0;
  thread_data *r = find_thread_data((PyThreadState *)v);
  if (!r) return XPy_NewNone();
  /* The ident is an unsigned long: keep it whole. */
  return xpy.PyLong_FromVoidPtr((void *)(uintptr_t)r->thread_id);
}

PyObject *thread_fn_set_debug_all_threads(PyObject *, PyObject *args) {
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "i:set_debug_all_threads", &flag)) return 0;
  debug_all_threads = flag;
  engine_changed();
  return XPy_NewNone();
}

PyObject *thread_fn_set_debug_thread_cb(PyObject *, PyObject *args) {
  PyObject *cb;
  if (!xpy.PyArg_ParseTuple(args, "O:set_debug_thread_cb", &cb)) return 0;
  if (!require_initialized()) return 0;
  set_owned(&debug_thread_cb, cb);
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&thread_table, &cursor); e; e = hash_next(&cursor)) {
    ((thread_data *)hash_get_value(e))->thread_policy = -1;
  }
  engine_changed();
  return XPy_NewNone();
}

static thread_data *calling_record(void) {
  if (!require_initialized()) return 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  if (mutex_holder && mutex_holder->free_pending && mutex_holder->tstate == tstate)
    return mutex_holder;
  thread_data *r = current_thread_data();
  if (!r && !xpy.PyErr_Occurred())
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Unable to get debugger per-thread data");
  return r;
}

PyObject *thread_fn_acquire_dbgserver_mutex(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":acquire_dbgserver_mutex")) return 0;
  thread_data *r = calling_record();
  if (!r) return 0;
  return XPy_FromSsize_t(acquire_dbgserver_mutex(r));
}

PyObject *thread_fn_release_dbgserver_mutex(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":release_dbgserver_mutex")) return 0;
  thread_data *r = calling_record();
  if (!r) return 0;
  release_dbgserver_mutex(r);
  return XPy_NewNone();
}

PyObject *thread_fn_dbgserver_mutex_held(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":dbgserver_mutex_held")) return 0;
  thread_data *r = calling_record();
  if (!r) return 0;
  return XPy_FromSsize_t(dbgserver_mutex_held_by(r));
}

PyObject *thread_fn_add_to_tstate_tracing(PyObject *, PyObject *args) {
  int n;
  if (!xpy.PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &n)) return 0;
  /* The counter wraps like the interpreter's int rather than overflow. */
  int *counter = tstate_tracing(xpy.PyThreadState_Get());
  *counter = (int)((unsigned int)*counter + (unsigned int)n);
  return XPy_NewNone();
}

PyObject *thread_fn_get_tstate_tracing(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_tstate_tracing")) return 0;
  return XPy_FromSsize_t(*tstate_tracing(xpy.PyThreadState_Get()));
}

PyObject *thread_fn_set_tstate_use_tracing(PyObject *, PyObject *args) {
  int v;
  if (!xpy.PyArg_ParseTuple(args, "i:set_tstate_use_tracing", &v)) return 0;
  xts_set_use_tracing(xpy.PyThreadState_Get(), v);
  return XPy_NewNone();
}

PyObject *thread_fn_get_tstate_use_tracing(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_tstate_use_tracing")) return 0;
  return XPy_FromSsize_t(xts_get_use_tracing(xpy.PyThreadState_Get()));
}
