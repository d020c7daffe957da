/*
** Run control: each command only rewrites the calling thread's stepping
** fields and recomputes which of its frames need line events.
**
** request_stop is the one command aimed at another thread: it writes the
** target's fields (the interpreter lock is held, so the target is between
** two bytecodes or waiting for the mutex) and schedules the target's own
** f_trace update, which the sources bring about at its next line event
** even in frames they run without events (engine_changed).
*/
#include "binding/xpy_objects.h"
#include "core/engine.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"

#define KEEP_RETURN_FRAME ((PyObject *)1)

/* Dropping the old frames and asking the file system for the new f_trace
   values run Python code, which may reset the tracer from another thread:
   the record is pinned throughout. */
static PyObject *apply(thread_data *record, PyObject *stop_frame, PyObject *return_frame,
                       int first, int last, int only = 0) {
  pin_thread_data(record);
  record->step_to_frame_only = only;
  set_owned(&record->stop_frame, stop_frame);
  if (return_frame != KEEP_RETURN_FRAME) set_owned(&record->return_frame, return_frame);
  record->step_first_line = first;
  record->step_last_line = last;
  int failed = update_all_f_ftrace_in_thread(xpy.PyThreadState_Get(), record);
  unpin_thread_data(record);
  engine_changed();
  if (!failed) return XPy_NewNone();
  if (!xpy.PyErr_Occurred())
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Failed to set update_all_f_ftrace_in_thread");
  return 0;
}

static thread_data *stepping_record(void) {
  if (!require_initialized()) return 0;
  return current_thread_data();
}

/* The frame a thread is stopped at; None outside a stop. */
static PyObject *curr(thread_data *record) {
  return record->curr_frame ? record->curr_frame : xpy.Py_None;
}

extern "C" PyObject *run_fn_step_into(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  return r ? apply(r, xpy.Py_None, xpy.Py_None, -1, -1) : 0;
}

extern "C" PyObject *run_fn_step_over(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  return r ? apply(r, curr(r), curr(r), -1, -1) : 0;
}

extern "C" PyObject *run_fn_step_over_line(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  if (!r) return 0;
  PyObject *frame = curr(r);
  int line = is_frame(frame) ? xpy.PyFrame_GetLineNumber(frame) : -1;
  return apply(r, frame, frame, line, line);
}

extern "C" PyObject *run_fn_step_over_line_range(PyObject *, PyObject *args) {
  thread_data *r = stepping_record();
  if (!r) return 0;
  int first, last;
  if (!xpy.PyArg_ParseTuple(args, "ii", &first, &last)) return 0;
  return apply(r, curr(r), curr(r), first, last);
}

extern "C" PyObject *run_fn_step_out(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  if (!r) return 0;
  /* A hook's method is Python code: the record and the hook are held
     across it. */
  pin_thread_data(r);
  PyObject *target, *hook = r->sub_language_hook;
  if (hook) {
    XPy_INCREF(hook);
    target = xpy.PyObject_CallMethod(hook, "_GetStepOutFrame", "O", curr(r));
    XPy_DECREF(hook);
  } else {
    PyObject *frame = curr(r);
    target = frame != xpy.Py_None ? get_frame_back(frame) : 0;
    if (!target) target = xpy.Py_None;
    XPy_INCREF(target);
  }
  PyObject *result = target ? apply(r, target, curr(r), -1, -1) : 0;
  XPy_XDECREF(target);
  unpin_thread_data(r);
  return result;
}

extern "C" PyObject *run_fn_step_out_to_frame(PyObject *, PyObject *args) {
  thread_data *r = stepping_record();
  if (!r) return 0;
  PyObject *frame;
  if (!xpy.PyArg_ParseTuple(args, "O:step_out_to_frame", &frame)) return 0;
  return apply(r, frame, xpy.Py_None, -1, -1);
}

/* Only the given frame's events stop; its return (a yield) keeps the mode,
   so a suspended generator is waited for until it runs again. */
extern "C" PyObject *run_fn_step_to_frame(PyObject *, PyObject *args) {
  thread_data *r = stepping_record();
  if (!r) return 0;
  PyObject *frame;
  if (!xpy.PyArg_ParseTuple(args, "O:step_to_frame", &frame)) return 0;
  return apply(r, frame, xpy.Py_None, -1, -1, 1);
}

extern "C" PyObject *run_fn_continue_run(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  return r ? apply(r, 0, xpy.Py_None, -1, -1) : 0;
}

extern "C" PyObject *run_fn_stop(PyObject *, PyObject *) {
  thread_data *r = stepping_record();
  return r ? apply(r, xpy.Py_None, KEEP_RETURN_FRAME, -1, -1) : 0;
}

/* Another thread is to stop at its next event, as stop() would make it.
   All fields are written before the old stop frame is released: that
   release may run Python code, after which the record may be gone. */
extern "C" PyObject *run_fn_request_stop(PyObject *, PyObject *args) {
  if (!require_initialized()) return 0;
  int failed;
  thread_data *r = record_for_id_arg(args, "request_stop", 1, &failed);
  if (failed) return 0;
  if (!r) return XPy_FromSsize_t(0);
  if (r->tstate == xpy.PyThreadState_Get()) {
    PyObject *result = apply(r, xpy.Py_None, KEEP_RETURN_FRAME, -1, -1);
    if (!result) return 0;
    XPy_DECREF(result);
    return XPy_FromSsize_t(1);
  }
  PyObject *old = r->stop_frame;
  r->stop_frame = XPy_NewNone();
  r->step_to_frame_only = 0;
  r->step_first_line = r->step_last_line = -1;
  /* Its frames get f_trace at its next line event.  A thread the tracer is
     not in updates them when it is put in; a record that left the table is
     not counted among the scheduled ones. */
  if (r->tracing && !r->free_pending) set_f_trace_update_scheduled(r, 1);
  engine_changed();
  XPy_XDECREF(old);
  return XPy_FromSsize_t(1);
}
