#include "io/ioops.h"

/* Being written: each raises until it lands. */
static PyObject *not_yet(void) {
  xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "not available yet");
  return 0;
}
PyObject *io_fn_GetUserName(PyObject *, PyObject *) { return not_yet(); }
PyObject *io_fn_GetUserAppDataPath(PyObject *, PyObject *) { return not_yet(); }
PyObject *io_fn_PyFile_SetEncoding(PyObject *, PyObject *) { return not_yet(); }
PyObject *io_fn_PyFile_WriteObject(PyObject *, PyObject *) { return not_yet(); }
PyObject *io_fn_WaitForInputWin32(PyObject *, PyObject *) { return not_yet(); }
PyObject *io_fn_GetFileBufferCount(PyObject *, PyObject *) { return not_yet(); }
