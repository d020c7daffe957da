/*
** Import hook and module tracking.  Module-level code needs no extra work
** until breakpoints are resolved against imported modules; telling the
** debugger's own frames apart is needed from the start (thread names).
*/
#include <string.h>

#include "binding/xpy_objects.h"
#include "core/engine_hooks.h"
#include "core/tracer_core.h"

int __tracer_top_level_call(PyObject *) { return 0; }

int frame_is_internal(PyObject *frame) {
  if (!internal_modules_map) return 0;
  PyObject *filename = get_frame_filename(frame);
  const char *name = filename ? string_as_utf8(filename) : 0;
  if (!name) return 0;
  size_t len = strlen(name);
  int compiled = len > 4 && (plat_stricmp(name + len - 4, ".pyc") == 0 ||
                             plat_stricmp(name + len - 4, ".pyo") == 0);
  if (!compiled) {
    /* This runs at call events: look the code's own name object up rather
       than making a new one. */
    PyObject *hit = xpy.PyDict_GetItem(internal_modules_map, filename);
    xpy.PyErr_Clear();
    return hit != 0;
  }
  /* Compiled files count as their source. */
  char buf[4096];
  if (len >= sizeof buf) return 0;
  memcpy(buf, name, len - 1);
  buf[len - 1] = 0;
  PyObject *key = XPy_NewString(buf);
  if (!key) {
    xpy.PyErr_Clear();
    return 0;
  }
  PyObject *hit = xpy.PyDict_GetItem(internal_modules_map, key);
  XPy_DECREF(key);
  xpy.PyErr_Clear();
  return hit != 0;
}

int initial_module_scan(void) { return 0; }

int detect_module_reload(PyObject *) { return 0; }

void reset_import_state(void) {}
