/*
** Reading interpreter objects without reference-count bookkeeping in the
** callers.  "Borrowed" results must not be released; "new" results are owned
** by the caller.
*/
#ifndef HOOKTRACER_XPY_OBJECTS_H
#define HOOKTRACER_XPY_OBJECTS_H

#include "binding/xpy_c_api.h"

/* A cached attribute-name object, created on first use, kept for the
   process. */
typedef struct xpy_name_cache {
  PyObject *name;
} xpy_name_cache;

PyObject *borrow_attrib(PyObject *obj, const char *name, xpy_name_cache *cache);

PyObject *get_frame_code(PyObject *frame);          /* borrowed */
PyObject *get_code_name(PyObject *code);            /* new */
PyObject *get_frame_filename(PyObject *frame);      /* borrowed */
PyObject *get_frame_back(PyObject *frame);          /* borrowed, None as null */
PyObject *get_frame_trace(PyObject *frame);         /* borrowed, None as null */
PyObject *get_frame_globals(PyObject *frame);       /* borrowed */
int get_code_firstlineno(PyObject *code);           /* -1 on failure */

/* UTF-8 text of a string object, owned by the object; null on failure
   (no exception left pending). */
const char *string_as_utf8(PyObject *obj);
/* A heap copy of the UTF-8 text, freed by the caller with free(). */
char *string_dup(PyObject *obj);
/* 1 when both are string objects with the same UTF-8 text. */
int strings_equal(PyObject *a, PyObject *b);

PyObject *call_with_1_arg(PyObject *func, PyObject *a);              /* new */
PyObject *call_with_2_args(PyObject *func, PyObject *a, PyObject *b); /* new */

/* sys.modules[name] as a new reference; a lookup error stays pending. */
PyObject *get_loaded_module(const char *name);

/* Display form of an object for the debug log. */
const char *describe_string_object(PyObject *obj);

/* Module functions of this file. */
extern "C" {
PyObject *xpy_fn_PyFrame_LocalsToFast(PyObject *self, PyObject *args);
PyObject *xpy_fn_CopyIntoBuffer(PyObject *self, PyObject *args);
}

#endif /* HOOKTRACER_XPY_OBJECTS_H */
