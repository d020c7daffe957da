/*
** Per-thread records, the thread table and the dbgserver mutex.
**
** The rule for every pointer into these tables: it does not outlive a call
** that can run Python code (a callback, a hook method, a condition, os.stat,
** a decref that frees an object with a __del__).  Such a call can hand the
** interpreter lock to another thread, which may then reset the table or end
** a thread and free the record.  Across such a call, pin the record
** (pin_thread_data), or look it up again afterwards; a record leaving the
** table while pinned or holding the mutex is freed by its last unpin or
** release.
*/
#ifndef HOOKTRACER_THREAD_DATA_H
#define HOOKTRACER_THREAD_DATA_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "containers/hash_table.h"

typedef struct thread_data {
  uint32_t tracing;                /* the trace function is in this thread's frames */
  uint32_t c_trace_set;            /* PyEval_SetTrace(c_dispatch) was called here */
  PyThreadState *tstate;           /* table key; its address is the thread-state id */
  unsigned long thread_id;         /* copy of the thread state's thread_id */
  uint64_t serial;                 /* the thread state's unique id when inserted, or 0 */
  int32_t thread_policy;           /* -1 not asked, 0 ignored, 1 debugged */
  PyObject *thread_name;
  PyObject *bot_frame;             /* None or the outermost frame */
  PyObject *stop_frame;            /* null, None or a frame */
  PyObject *return_frame;          /* None or a frame */
  PyObject *curr_frame;            /* None or the frame being dispatched */
  int32_t step_first_line;
  int32_t step_last_line;
  uint32_t step_to_frame_only;     /* only stop_frame's events stop (step_to_frame) */
  PyObject *sub_language_frame;
  PyObject *sub_language_hook;
  uint32_t exiting_on_exception;
  PyObject *pending_exception;
  uint32_t mutex_count;
  uint32_t free_pending;
  uint32_t f_trace_update_scheduled; /* change only through set_f_trace_update_scheduled */
  uint32_t dispatch_depth;         /* events of this thread being dispatched */
  int32_t name_attempt_depth;      /* stack depth of the last failed naming attempt */
  uint32_t in_import_cb;           /* this thread runs import_cb: no stops in it */
  uint32_t in_idle_cb;             /* this thread runs idle_cb */
  struct thread_data *next_orphan; /* records left behind by a fork, to free */
} thread_data;

#define MUTEX_FREE ((unsigned long)-1)

extern hash_table thread_table;
extern int debug_all_threads;
extern PyObject *debug_thread_cb;
extern void *dbgserver_mutex;
extern unsigned long mutex_owner;

void thread_table_init(void);
thread_data *get_thread_data(PyThreadState *tstate);
/* get_thread_data through a per-thread cache of the last answer: the trace
   function asks at every event. */
thread_data *get_thread_data_cached(PyThreadState *tstate);
thread_data *find_thread_data(PyThreadState *tstate);
/* find_thread_data through the same cache: never makes a record, never runs
   Python code. */
thread_data *find_thread_data_cached(PyThreadState *tstate);
thread_data *current_thread_data(void);   /* get_thread_data + refreshed id */
void reinit_thread_data(thread_data *record, PyThreadState *tstate);
void remove_thread_data(PyThreadState *tstate);
/* Keeps a record alive across an event whose callbacks may remove it. */
void pin_thread_data(thread_data *record);
void unpin_thread_data(thread_data *record);
void reset_thread_table(void);
/* Schedules (on=1) or unschedules the record's f_trace update, keeping
   f_trace_update_count equal to the number of scheduled records in the
   table. */
void set_f_trace_update_scheduled(thread_data *record, int on);
/* The child side of fork(): keeps only the forking thread's record and gives
   the child a free mutex.  Runs before any Python code in the child, so it
   changes no reference counts (the records it drops are freed later). */
void thread_table_after_fork_child(void);
int thread_is_debugged(thread_data *record);
int acquire_dbgserver_mutex(thread_data *record);
void release_dbgserver_mutex(thread_data *record);
int dbgserver_mutex_held_by(thread_data *record);
PyObject *__get_thread_name(PyObject *frame);

/* The thread-state id of a record as an interpreter integer. */
PyObject *tstate_id_object(PyThreadState *tstate);

extern "C" {
PyObject *thread_fn_get_threads(PyObject *, PyObject *);
PyObject *thread_fn_get_curr_frame(PyObject *, PyObject *);
PyObject *thread_fn_get_thread_name(PyObject *, PyObject *);
PyObject *thread_fn_is_botframe(PyObject *, PyObject *);
PyObject *thread_fn_get_tracing(PyObject *, PyObject *);
PyObject *thread_fn_get_current_tstate_id(PyObject *, PyObject *);
PyObject *thread_fn_get_thread_ident_for_tstate_id(PyObject *, PyObject *);
PyObject *thread_fn_set_debug_all_threads(PyObject *, PyObject *);
PyObject *thread_fn_set_debug_thread_cb(PyObject *, PyObject *);
PyObject *thread_fn_acquire_dbgserver_mutex(PyObject *, PyObject *);
PyObject *thread_fn_release_dbgserver_mutex(PyObject *, PyObject *);
PyObject *thread_fn_dbgserver_mutex_held(PyObject *, PyObject *);
PyObject *thread_fn_add_to_tstate_tracing(PyObject *, PyObject *);
PyObject *thread_fn_get_tstate_tracing(PyObject *, PyObject *);
PyObject *thread_fn_set_tstate_use_tracing(PyObject *, PyObject *);
PyObject *thread_fn_get_tstate_use_tracing(PyObject *, PyObject *);
}

/* Item i of a positional argument tuple, or null with TypeError set when the
   tuple is shorter. */
PyObject *arg_item(PyObject *args, Py_ssize_t i, const char *func, Py_ssize_t needed);

/* The record named by the thread-state id in item 0 of the arguments, or
   null: *failed tells an argument error (exception set) from an unknown id
   (none), which is never dereferenced. */
thread_data *record_for_id_arg(PyObject *args, const char *func, Py_ssize_t needed,
                               int *failed);

#endif /* HOOKTRACER_THREAD_DATA_H */
