/*
** Module functions that are no more than a call of one interpreter or
** runtime service.
*/
#ifndef HOOKTRACER_MODULE_FUNCS_H
#define HOOKTRACER_MODULE_FUNCS_H

#include "binding/xpy_c_api.h"

extern "C" {
PyObject *module_fn_locals_to_fast(PyObject *self, PyObject *args);
PyObject *module_fn_fork_ok(PyObject *self, PyObject *args);
PyObject *module_fn_getpid(PyObject *self, PyObject *args);
}

#endif /* HOOKTRACER_MODULE_FUNCS_H */
