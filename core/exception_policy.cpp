/*
** Exception stop policy.  Until the policy tables arrive the tracer stops at
** an exception only when stepping asks for it; what happens when a frame is
** left by an exception (the bottom frame, quit_cb) is already handled here.
*/
#include "binding/xpy_objects.h"
#include "core/engine_hooks.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

int ignored_top_level_exc;
int frame_exc_info_count;

int ignored_top_level_exception(PyObject *, PyObject *) { return 0; }

int stop_at_exception_no_filters(PyObject *, PyObject *) { return 0; }

int report_exception(PyObject *frame, PyObject *arg) {
  PyObject *result;
  WITH_RECURSION_LIMIT(100, {
    result = arg ? call_with_2_args(exception_cb, frame, arg)
                 : call_with_1_arg(exception_cb, frame);
  });
  if (!result) return -1;
  XPy_DECREF(result);
  return 0;
}

PyObject *frame_exc_info_lookup(PyObject *) { return 0; }

int dispatch_exception_exit(PyObject *frame, PyObject *) {
  if (!is_frame(frame)) return 0;
  thread_data *record = find_thread_data(xpy.PyThreadState_Get());
  if (record && record->bot_frame == frame) {
    set_owned(&record->bot_frame, xpy.Py_None);
    if (autoquit && !ignored_top_level_exc && quit_cb) {
      PyObject *r = xpy.PyObject_CallObject(quit_cb, 0);
      if (r) XPy_DECREF(r);
      else xpy.PyErr_Clear();
    }
    record->thread_policy = -1;
  }
  return 0;
}

int set_frame_exc_info(PyObject *, PyObject *) { return 0; }

void remove_frame_exc_info(PyObject *) {}

void reset_exception_state(void) { ignored_top_level_exc = 0; }
