/*
** File names of code objects as breakpoints see them.  Until the registry
** canonicalises them, a code object's own co_filename is its name.
*/
#include "binding/xpy_objects.h"
#include "core/engine_hooks.h"

const char *LookupCOPathname(PyObject *frame) {
  PyObject *filename = get_frame_filename(frame);
  return filename ? string_as_utf8(filename) : 0;
}
