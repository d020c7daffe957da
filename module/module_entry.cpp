/*
** The module's face towards the interpreter: the init exports, the order of
** start-up work and the table of functions the debug server calls.
*/
#include "binding/xpy_c_api.h"
#include "binding/xpy_objects.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"
#include "module/module_funcs.h"

#include <stdio.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

PyObject *tracer_module;
PyObject *tuple_type, *frame_type, *list_type;
unsigned long (*thread_ident_func)(void);

#define V XPY_METH_VARARGS
#define FN(f) (void *)(f)

/* In the order of the debug server's reference; entries join as their
   subsystems land. */
static xpy_method_def module_methods[] = {
  {"set_dprintf_mask", FN(dprintf_fn_set_dprintf_mask), V,
   "set_dprintf_mask(mask): choose the categories of the tracer's debug log\n"
   "(0x02 file names, 0x04 trace flow, 0x08 breakpoints, 0x10 exception\n"
   "policy, 0x20 input wait, 0x40 failures)."},
  {"get_dprintf_mask", FN(dprintf_fn_get_dprintf_mask), V,
   "get_dprintf_mask() -> int: the categories the debug log writes."},
  {"locals_to_fast", FN(module_fn_locals_to_fast), V,
   "locals_to_fast(frame): copy changes made in the frame's locals dictionary\n"
   "back into the running frame."},
  {"fork_ok", FN(module_fn_fork_ok), V,
   "fork_ok(): the tracer keeps debugging after a fork without further action."},
  {"getpid", FN(module_fn_getpid), V,
   "getpid() -> int: the process id.  This call exists to work around process\n"
   "jails that cause os.getpid to lie."},
  {"CopyIntoBuffer", FN(xpy_fn_CopyIntoBuffer), V,
   "CopyIntoBuffer(buffer, offset, data) -> int: copy data into a writable\n"
   "buffer at offset, truncated to fit; returns the number of bytes copied."},
  {"PyFrame_LocalsToFast", FN(xpy_fn_PyFrame_LocalsToFast), V,
   "PyFrame_LocalsToFast(frame, clear): the interpreter's PyFrame_LocalsToFast."},
  {0, 0, 0, 0}};

#undef V
#undef FN

static PyObject *refuse(PyObject *module, const char *message) {
  XPy_XDECREF(module);
  tracer_module = 0;
  if (xpy.PyErr_SetString && xpy.PyExc_RuntimeError) {
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, message);
  }
  return 0;
}

/* Reasons this interpreter cannot be served, or null. */
static const char *unsupported_reason(char *buf, size_t size) {
  if (xpy_major_version < 2) return "Unable to get version numbers";
  if (xpy_major_version == 2 && xpy_minor_version <= 3)
    return "Python 2.3 and before are not supported";
  /* Newer interpreters lay out their records differently; guessing would
     corrupt memory. */
  if (xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 10))
    return "Python 3.10 and later are not supported";
  if (*xpy_missing_required()) {
    snprintf(buf, size, "The interpreter lacks C-API entries the tracer needs: %s",
             xpy_missing_required());
    return buf;
  }
  return 0;
}

/* What the module bound to, for diagnostics: the interpreter library, its
   version and generation, and the structure offsets in use. */
static void publish_binding_info(PyObject *module) {
  const void *anchor = xpy.Py_InitModule4 ? (const void *)xpy.Py_InitModule4
                                          : (const void *)xpy.PyModule_Create2;
  const char *library = plat_object_path(anchor);
  PyObject *info = xpy.Py_BuildValue(
      "{s:s,s:(iii),s:i,s:i,s:i,s:i,s:{s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L}}",
      "library", library ? library : "", "version", xpy_major_version,
      xpy_minor_version, xpy_micro_version, "api_version", xpy_api_version,
      "generation", xpy_api_generation, "trace_refs", xpy_trace_refs,
      "is_libpython", xpy_is_libpython, "offsets",
      "ob_refcnt", (long long)xpy_ob_refcnt_offset, "ob_type", (long long)xpy_ob_type_offset,
      "tstate.interp", (long long)xpy_tstate_interp_offset,
      "tstate.frame", (long long)xpy_tstate_frame_offset,
      "tstate.tracing", (long long)xpy_tstate_tracing_offset,
      "tstate.use_tracing", (long long)xpy_tstate_use_tracing_offset,
      "tstate.c_traceobj", (long long)xpy_tstate_c_traceobj_offset,
      "tstate.thread_id", (long long)xpy_tstate_thread_id_offset,
      "frame.f_back", (long long)xpy_frame_f_back_offset,
      "frame.f_globals", (long long)xpy_frame_f_globals_offset,
      "frame.f_locals", (long long)xpy_frame_f_locals_offset,
      "frame.f_trace", (long long)xpy_frame_f_trace_offset,
      "frame.f_iblock", (long long)xpy_frame_f_iblock_offset,
      "interp.eval_frame", (long long)xpy_interp_eval_frame_offset);
  if (!info || xpy.PyDict_SetItemString(xpy.PyModule_GetDict(module), "_binding_info", info) < 0)
    xpy.PyErr_Clear();
  XPy_XDECREF(info);
}

EXPORT PyObject *PyInit_hooktracer_x64(void) {
  tracer_module = XPyInitModule(module_methods);
  if (!tracer_module) return 0;
  DPRINTF(0x04, "Initialize dbgtracer module started\n");

  tuple_type = xpy.PyTuple_Type;
  frame_type = xpy.PyFrame_Type;
  list_type = xpy.PyList_Type;

  char buf[1200];
  const char *reason = unsupported_reason(buf, sizeof buf);
  if (reason) return refuse(tracer_module, reason);

  void *ident = plat_symbol(xpy_python_dll, "PyThread_get_thread_ident");
  thread_ident_func = (unsigned long (*)(void))ident;
  DPRINTF(0x04, "Thread ident function is %p\n", ident);
  if (!ident && xpy.PyErr_Occurred()) xpy.PyErr_Clear();

  publish_binding_info(tracer_module);
  init_tracercore();
  DPRINTF(0x04, "Initialize dbgtracer module complete\n");
  return tracer_module;
}

/* Generation 2 ignores the result: the module is in sys.modules already,
   or an exception is pending. */
EXPORT void inithooktracer_x64(void) { PyInit_hooktracer_x64(); }
