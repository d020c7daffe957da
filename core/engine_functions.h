/*
** Module functions of the trace engine (lifecycle, run control, and the
** trampolines of the PyEval_SetTrace source).
*/
#ifndef HOOKTRACER_ENGINE_FUNCTIONS_H
#define HOOKTRACER_ENGINE_FUNCTIONS_H

#include "binding/xpy_c_api.h"

extern "C" {
/* Each has the C signature of a Python module function, as the exc_fn_ functions elsewhere in the
   engine do: the module object and an argument tuple come in, and a new reference goes out, or
   null with an exception set. The extern "C" block keeps the names unmangled, so C code and method
   tables can refer to them. The same convention holds for the settrace_fn_ and run_fn_ groups
   below. */
PyObject *lifecycle_fn_init(PyObject *, PyObject *);
PyObject *lifecycle_fn_reset(PyObject *, PyObject *);
PyObject *lifecycle_fn_destroy(PyObject *, PyObject *);
PyObject *lifecycle_fn_set_autoquit(PyObject *, PyObject *);
PyObject *lifecycle_fn_set_idle_period(PyObject *, PyObject *);
PyObject *lifecycle_fn_start_trace(PyObject *, PyObject *);
PyObject *lifecycle_fn_stop_trace(PyObject *, PyObject *);
PyObject *lifecycle_fn_set_use_eval_frame(PyObject *, PyObject *);
PyObject *lifecycle_fn_get_use_eval_frame(PyObject *, PyObject *);
PyObject *settrace_fn_trace_dispatch(PyObject *, PyObject *);
PyObject *settrace_fn_bootstrap_new_thread(PyObject *, PyObject *);
PyObject *settrace_fn_thread_exiting(PyObject *, PyObject *);
PyObject *run_fn_step_into(PyObject *, PyObject *);
PyObject *run_fn_step_over(PyObject *, PyObject *);
PyObject *run_fn_step_over_line(PyObject *, PyObject *);
PyObject *run_fn_step_over_line_range(PyObject *, PyObject *);
PyObject *run_fn_step_out(PyObject *, PyObject *);
PyObject *run_fn_step_out_to_frame(PyObject *, PyObject *);
PyObject *run_fn_step_to_frame(PyObject *, PyObject *);
PyObject *run_fn_request_stop(PyObject *, PyObject *);
PyObject *run_fn_continue_run(PyObject *, PyObject *);
PyObject *run_fn_stop(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_ENGINE_FUNCTIONS_H */
