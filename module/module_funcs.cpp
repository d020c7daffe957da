#include "module/module_funcs.h"

PyObject *module_fn_locals_to_fast(PyObject *, PyObject *args) {
  PyObject *frame;
  if (!xpy.PyArg_ParseTuple(args, "O!:locals_to_fast", xpy.PyFrame_Type, &frame)) return 0;
  xpy.PyFrame_LocalsToFast(frame, 0);
  return XPy_NewNone();
}

/* Nothing to redo after a fork: the tracer's state belongs to the thread
   that forked, which is the only thread of the child. */
PyObject *module_fn_fork_ok(PyObject *, PyObject *) { return XPy_NewNone(); }

PyObject *module_fn_getpid(PyObject *, PyObject *) {
  return XPy_FromSsize_t((Py_ssize_t)plat_getpid());
}
