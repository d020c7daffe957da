/*
** Host I/O helpers: file objects' runtime streams, and facts about the user
** account that runs the program.
*/
#ifndef HOOKTRACER_IOOPS_H
#define HOOKTRACER_IOOPS_H

#include "binding/xpy_c_api.h"

extern "C" {
PyObject *io_fn_GetUserName(PyObject *, PyObject *);
PyObject *io_fn_GetUserAppDataPath(PyObject *, PyObject *);
PyObject *io_fn_PyFile_SetEncoding(PyObject *, PyObject *);
PyObject *io_fn_PyFile_WriteObject(PyObject *, PyObject *);
PyObject *io_fn_WaitForInputWin32(PyObject *, PyObject *);
PyObject *io_fn_GetFileBufferCount(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_IOOPS_H */
