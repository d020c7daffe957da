/*
** Bringing up the binding: version detection, structure offsets and the
** creation of the module object for the interpreter's generation.
*/
#include "binding/xpy_c_api.h"
#include "binding/xpy_convert.h"

#include <stdlib.h>

extern "C" {
// Each offset stays -1, meaning unknown, until InitFieldOffsets copies in the computed value; code
// below tests for a negative value before writing through one.
int64_t xpy_tstate_interp_offset = -1;
int64_t xpy_tstate_frame_offset = -1;
int64_t xpy_tstate_c_traceobj_offset = -1;
int64_t xpy_tstate_c_tracefunc_offset = -1;
int64_t xpy_runtime_tracing_possible_offset = -1;
int64_t xpy_interp_tracing_possible_offset = -1;
int64_t xpy_tstate_c_profilefunc_offset = -1;
int64_t xpy_iframe_frame_obj_offset = -1;
int64_t xpy_tstate_thread_id_offset = -1;
int64_t xpy_tstate_tracing_offset = -1;
int64_t xpy_tstate_use_tracing_offset = -1;
int64_t xpy_frame_f_trace_offset = -1;
int64_t xpy_frame_f_iblock_offset = -1;
int64_t xpy_frame_f_lasti_offset = -1;
int64_t xpy_frame_f_locals_offset = -1;
int64_t xpy_frame_f_globals_offset = -1;
int64_t xpy_frame_f_back_offset = -1;
int64_t xpy_frame_f_code_offset = -1;
int64_t xpy_interp_eval_frame_offset = -1;
int64_t xpy_frame_f_frame_offset = -1;
int64_t xpy_iframe_f_code_offset = -1;
int64_t xpy_iframe_f_globals_offset = -1;
int64_t xpy_iframe_f_locals_offset = -1;
int64_t xpy_tstate_cframe_offset = -1;
int64_t xpy_cframe_use_tracing_offset = -1;
// Set at start-up from whether the frame layout has f_frame; the frame accessors choose their path
// on it.
int xpy_thin_frames;
int64_t xpy_moddef_m_name_offset = -1;
int64_t xpy_moddef_m_methods_offset = -1;
}

#define MODULE_NAME "hooktracer_x64"
// Room reserved for the module definition record; only m_name and m_methods are written, and the
// rest stays zero from calloc.
#define MODULE_DEF_SIZE 2048

/* The module definition record of generation 3; lives for the process. */
static char *module_def;

/* Converts item i of a sequence; -1 (and a pending error) on failure. */
static int version_item(PyObject *seq, Py_ssize_t i) {
  // PyObject_GetItem takes the index as an object, which is released once used.
  PyObject *index = xpy.PyLong_FromSsize_t(i);
  if (!index) return -1;
  PyObject *item = xpy.PyObject_GetItem(seq, index);
  XPy_DECREF(index);
  if (!item) return -1;
  Py_ssize_t v = XPy_AsSsize_t(item);
  XPy_DECREF(item);
  // On failure the caller detects the pending error through PyErr_Occurred, not through this
  // value.
  return xpy_truncate_int32(v);
}

static void read_versions(void) {
  int failed = 0;
  PyObject *info = xpy.PySys_GetObject("version_info");
  if (!info) {
    failed = 1;
  } else {
    // Items 0, 1 and 2 go in that order to major, minor and micro; the first pending error stops
    // the loop and leaves the later ones unchanged.
    int *const dest[] = {&xpy_major_version, &xpy_minor_version, &xpy_micro_version};
    for (int i = 0; i < 3; i++) {
      *dest[i] = version_item(info, i);
      if (xpy.PyErr_Occurred()) {
        failed = 1;
        break;
      }
    }
  }
  if (!failed) {
    // api_version is read only after the whole version triple was read.
    PyObject *api = xpy.PySys_GetObject("api_version");
    if (!api) {
      failed = 1;
    } else {
      xpy_api_version = xpy_truncate_int32(XPy_AsSsize_t(api));
      if (xpy.PyErr_Occurred()) failed = 1;
    }
  }
  // A failure is only reported and the pending error printed; start-up continues with whatever
  // numbers were read.
  if (failed) {
    xpy_report("Unable to get version numbers\n");
    if (xpy.PyErr_Occurred()) xpy.PyErr_Print();
  }
}

// Matches the report callback of xpy_compute_offsets, which passes a null name for messages
// without a field.
static void report_offset(const char *what, const char *name) {
  xpy_report(what);
  if (name) xpy_report(name);
  xpy_report("\n");
}

static void InitFieldOffsets(void) {
  xpy_offsets o;
  // The offsets depend on the version, on reference-tracing builds (which shift the object header)
  // and on the native data model; missing fields are reported through report_offset.
  xpy_compute_offsets(xpy_major_version, xpy_minor_version, xpy_trace_refs,
                      plat_native_data_model(), &o, report_offset);
  xpy_frame_f_trace_offset = o.frame_f_trace;
  xpy_frame_f_iblock_offset = o.frame_f_iblock;
  xpy_frame_f_lasti_offset = o.frame_f_lasti;
  xpy_frame_f_locals_offset = o.frame_f_locals;
  xpy_frame_f_globals_offset = o.frame_f_globals;
  xpy_frame_f_back_offset = o.frame_f_back;
  xpy_frame_f_code_offset = o.frame_f_code;
  xpy_tstate_interp_offset = o.tstate_interp;
  xpy_tstate_frame_offset = o.tstate_frame;
  xpy_tstate_c_traceobj_offset = o.tstate_c_traceobj;
  xpy_tstate_c_tracefunc_offset = o.tstate_c_tracefunc;
  xpy_runtime_tracing_possible_offset = o.runtime_tracing_possible;
  xpy_interp_tracing_possible_offset = o.interp_tracing_possible;
  xpy_tstate_c_profilefunc_offset = o.tstate_c_profilefunc;
  xpy_iframe_frame_obj_offset = o.iframe_frame_obj;
  xpy_tstate_tracing_offset = o.tstate_tracing;
  xpy_tstate_use_tracing_offset = o.tstate_use_tracing;
  xpy_tstate_thread_id_offset = o.tstate_thread_id;
  xpy_interp_eval_frame_offset = o.interp_eval_frame;
  xpy_frame_f_frame_offset = o.frame_f_frame;
  xpy_iframe_f_code_offset = o.iframe_f_code;
  xpy_iframe_f_globals_offset = o.iframe_f_globals;
  xpy_iframe_f_locals_offset = o.iframe_f_locals;
  xpy_tstate_cframe_offset = o.tstate_cframe;
  xpy_cframe_use_tracing_offset = o.cframe_use_tracing;
  xpy_thin_frames = o.frame_f_frame >= 0;
  xpy_moddef_m_name_offset = o.moddef_m_name;
  xpy_moddef_m_methods_offset = o.moddef_m_methods;
}

/* What reading the version needs.  A library that lacks one of them is no
   working interpreter: it cannot even be told it is refused, so the
   import fails with the names on the standard error stream. */
static int bootstrap_entries_present(void) {
  // Checks just the four entries that read_versions and its error handling call.
  if (xpy.PySys_GetObject && xpy.PyObject_GetItem && xpy.PyErr_Occurred && xpy.PyErr_Print)
    return 1;
  xpy_report("The interpreter lacks C-API entries the tracer needs: ");
  xpy_report(xpy_missing_required());
  xpy_report("\n");
  return 0;
}

PyObject *XPyInitModule(xpy_method_def *methods) {
  // Loading, version reading and offset computation run once per process; later calls only create
  // another module object.
  if (!xpy_initialized) {
    if (LoadPythonAPI() < 0 || !bootstrap_entries_present()) return 0;
    read_versions();
    InitFieldOffsets();
    xpy_initialized = 1;
  }

  // Generation 2 takes the method table directly; otherwise a definition record laid out by the
  // computed offsets is needed.
  if (xpy_api_generation == 2) {
    return xpy.Py_InitModule4(MODULE_NAME, methods, 0, 0, xpy_api_version);
  }
  if (!module_def) {
    if (xpy_moddef_m_name_offset < 0 || xpy_moddef_m_methods_offset < 0) {
      xpy_report("Unable to find field offset for: ");
      // Only the first missing field is named, m_name being checked before m_methods.
      xpy_report(xpy_moddef_m_name_offset < 0 ? "m_name\n" : "m_methods\n");
      return 0;
    }
    // The record is made once and never freed, so later calls reuse it.
    module_def = (char *)calloc(1, MODULE_DEF_SIZE);
    if (!module_def) return 0;
    // These offsets already include the shift that reference-tracing builds put in front of the
    // object header.
    XPY_FIELD(module_def, xpy_moddef_m_name_offset, const char *) = MODULE_NAME;
    XPY_FIELD(module_def, xpy_moddef_m_methods_offset, xpy_method_def *) = methods;
  }
  return xpy.PyModule_Create2(module_def, xpy_api_version);
}

int xpy_set_eval_frame(void *function) {
  // Negative when this version's interpreter state has no measured eval_frame field, in which case
  // the hook cannot be set.
  if (xpy_interp_eval_frame_offset < 0) return -1;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  if (!tstate) return -1;
  PyInterpreterState *interp = XPY_FIELD(tstate, xpy_tstate_interp_offset, PyInterpreterState *);
  if (!interp) return -1;
  // The hook is stored in the interpreter state, so it applies to all threads of the calling
  // thread's interpreter.
  XPY_FIELD(interp, xpy_interp_eval_frame_offset, void *) = function;
  return 0;
}
