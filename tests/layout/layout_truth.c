/*
** Layout truth probe.
**
** Built once per installed interpreter, against that interpreter's own
** headers, so the compiler's offsetof() is the ground truth.  Each offset the
** tracer reads or writes is compared with what xpy_compute_offsets() gives
** for the same version; any disagreement fails the test.
**
** Only offsetof() and preprocessor macros are taken from the headers: the
** probe must not need libpython, exactly like the module itself.
**
** Written in C because the 3.8 internal headers (needed for the interpreter
** state) use C11 <stdatomic.h> names that do not compile as C++.
*/

/* Read the version before anything else: 3.8 keeps the interpreter state,
   and 3.11 and later the frame records, in internal headers that refuse to
   compile without Py_BUILD_CORE, which changes no structure layout, only
   export macros and inline helpers. */
#include <patchlevel.h>
#define PROBE_VERSION (PY_MAJOR_VERSION * 100 + PY_MINOR_VERSION)
#if (PROBE_VERSION >= 307 && PROBE_VERSION <= 309 || PROBE_VERSION >= 311) && \
    !defined(Py_BUILD_CORE)
#define Py_BUILD_CORE
#endif

#include <Python.h>
#include <frameobject.h>
#if PROBE_VERSION == 307
#include <internal/pystate.h>
#endif
#if PROBE_VERSION == 308
#include <internal/pycore_pystate.h>
#endif
#if PROBE_VERSION == 309
#include <internal/pycore_interp.h>
#endif
#if PROBE_VERSION >= 311
#include <internal/pycore_frame.h>
#endif

#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>

#include "binding/xpy_layout.h"

#if !(PROBE_VERSION == 207 || (PROBE_VERSION >= 306 && PROBE_VERSION <= 313))
#error "the layout probe only knows the measured interpreter versions"
#endif

/* The interpreter state is public in 3.6 and 3.7, internal in 3.8; the
   module does not use it elsewhere. */
#define PROBE_HAS_EVAL_FRAME (PROBE_VERSION >= 306 && PROBE_VERSION <= 308)

/* The evaluator's C-stack record behind tstate->cframe, 3.10 to 3.12. */
#if PROBE_VERSION == 310
typedef CFrame probe_cframe;
#elif PROBE_VERSION == 311 || PROBE_VERSION == 312
typedef _PyCFrame probe_cframe;
#endif

#ifdef Py_TRACE_REFS
#define PROBE_TRACE_REFS 1
#else
#define PROBE_TRACE_REFS 0
#endif

/* Marks a field the module never wrote. */
#define PROBE_UNSET ((int64_t)-999999)

static int failures = 0;

static void compare(const char *field, const char *source, int64_t expected,
                    int64_t module) {
  int ok = expected == module;
  if (!ok)
    failures++;
  printf("  %-30s %-6s %6" PRId64 "  module %6" PRId64 "  %s\n", field,
         source, expected, module, ok ? "ok" : "MISMATCH");
}

static void check(const char *field, int64_t header, int64_t module) {
  compare(field, "header", header, module);
}

/* A field this version does not have: the module must say -1. */
static void check_absent(const char *field, int64_t module) {
  compare(field, "absent", -1, module);
}

#if PY_MAJOR_VERSION < 3
static void skip(const char *field, const char *why) {
  printf("  %-30s %-30s skipped\n", field, why);
}
#endif

/* The width the module's table gives a field it reads or writes as a whole
   value, against the header's. */
static void check_size(const char *field, const xpy_field *table,
                       int64_t header) {
  xpy_layout_env env;
  env.ob_type_offset = 8;
  env.dm = *plat_native_data_model();
  compare(field, "size", header, xpy_field_size(field, table, &env));
}

#define MEMBER_SIZE(type, member) ((int64_t)sizeof(((type *)0)->member))

static void report_missing(const char *what, const char *name) {
  printf("  module reports missing: %s %s\n", what ? what : "?",
         name ? name : "?");
}

int main(void) {
  xpy_offsets out;
  int64_t *slot;
  int rc;

  /* Anything left unwritten must show up as a mismatch, not as a lucky 0. */
  for (slot = (int64_t *)&out; slot < (int64_t *)(&out + 1); slot++)
    *slot = PROBE_UNSET;

  printf("layout truth for %d.%d (headers %s)%s\n", PY_MAJOR_VERSION,
         PY_MINOR_VERSION, PY_VERSION,
         PROBE_TRACE_REFS ? ", reference tracing build" : "");

  rc = xpy_compute_offsets(PY_MAJOR_VERSION, PY_MINOR_VERSION,
                           PROBE_TRACE_REFS, plat_native_data_model(), &out,
                           report_missing);
  if (rc != 0) {
    printf("  xpy_compute_offsets returned %d\n", rc);
    failures++;
  }

  check("PyObject.ob_refcnt", offsetof(PyObject, ob_refcnt), out.ob_refcnt);
  check("PyObject.ob_type", offsetof(PyObject, ob_type), out.ob_type);

  check("PyThreadState.interp", offsetof(PyThreadState, interp),
        out.tstate_interp);
  check("PyThreadState.tracing", offsetof(PyThreadState, tracing),
        out.tstate_tracing);
  check("PyThreadState.c_traceobj", offsetof(PyThreadState, c_traceobj),
        out.tstate_c_traceobj);
  check("PyThreadState.thread_id", offsetof(PyThreadState, thread_id),
        out.tstate_thread_id);

#if PROBE_VERSION <= 310
  check("PyThreadState.frame", offsetof(PyThreadState, frame),
        out.tstate_frame);
#else
  check_absent("PyThreadState.frame", out.tstate_frame);
#endif
#if PROBE_VERSION <= 309
  check("PyThreadState.use_tracing", offsetof(PyThreadState, use_tracing),
        out.tstate_use_tracing);
#else
  check_absent("PyThreadState.use_tracing", out.tstate_use_tracing);
#endif
#if PROBE_VERSION >= 313
  check("PyThreadState.current_frame", offsetof(PyThreadState, current_frame),
        out.tstate_current_frame);
#else
  check_absent("PyThreadState.current_frame", out.tstate_current_frame);
#endif

#if PROBE_VERSION >= 310 && PROBE_VERSION <= 312
  check("PyThreadState.cframe", offsetof(PyThreadState, cframe),
        out.tstate_cframe);
#else
  check_absent("PyThreadState.cframe", out.tstate_cframe);
#endif
#if PROBE_VERSION == 310 || PROBE_VERSION == 311
  check("cframe.use_tracing", offsetof(probe_cframe, use_tracing),
        out.cframe_use_tracing);
#else
  check_absent("cframe.use_tracing", out.cframe_use_tracing);
#endif
#if PROBE_VERSION == 311 || PROBE_VERSION == 312
  check("cframe.current_frame", offsetof(probe_cframe, current_frame),
        out.cframe_current_frame);
#else
  check_absent("cframe.current_frame", out.cframe_current_frame);
#endif

  /* Widths: the trace switch is an int up to 3.10 and a byte in 3.11. */
  check_size("tracing", xpy_thread_state_layout(PY_MAJOR_VERSION, PY_MINOR_VERSION),
             MEMBER_SIZE(PyThreadState, tracing));
  check_size("thread_id", xpy_thread_state_layout(PY_MAJOR_VERSION, PY_MINOR_VERSION),
             MEMBER_SIZE(PyThreadState, thread_id));
#if PROBE_VERSION <= 309
  check_size("use_tracing", xpy_thread_state_layout(PY_MAJOR_VERSION, PY_MINOR_VERSION),
             MEMBER_SIZE(PyThreadState, use_tracing));
#elif PROBE_VERSION <= 311
  check_size("use_tracing", xpy_cframe_layout(PY_MAJOR_VERSION, PY_MINOR_VERSION),
             MEMBER_SIZE(probe_cframe, use_tracing));
#endif

  check("PyFrameObject.f_back", offsetof(PyFrameObject, f_back),
        out.frame_f_back);
  check("PyFrameObject.f_trace", offsetof(PyFrameObject, f_trace),
        out.frame_f_trace);
#if PROBE_VERSION <= 310
  check("PyFrameObject.f_code", offsetof(PyFrameObject, f_code),
        out.frame_f_code);
  check("PyFrameObject.f_globals", offsetof(PyFrameObject, f_globals),
        out.frame_f_globals);
  check("PyFrameObject.f_locals", offsetof(PyFrameObject, f_locals),
        out.frame_f_locals);
  check("PyFrameObject.f_lasti", offsetof(PyFrameObject, f_lasti),
        out.frame_f_lasti);
  check("PyFrameObject.f_iblock", offsetof(PyFrameObject, f_iblock),
        out.frame_f_iblock);
  check_absent("PyFrameObject.f_frame", out.frame_f_frame);
  check_absent("interpreter frame f_code", out.iframe_f_code);
  check_absent("interpreter frame f_globals", out.iframe_f_globals);
  check_absent("interpreter frame f_locals", out.iframe_f_locals);
#else
  check_absent("PyFrameObject.f_code", out.frame_f_code);
  check_absent("PyFrameObject.f_globals", out.frame_f_globals);
  check_absent("PyFrameObject.f_locals", out.frame_f_locals);
  check_absent("PyFrameObject.f_lasti", out.frame_f_lasti);
  check_absent("PyFrameObject.f_iblock", out.frame_f_iblock);
  check("PyFrameObject.f_frame", offsetof(PyFrameObject, f_frame),
        out.frame_f_frame);
#if PROBE_VERSION >= 313
  check("_PyInterpreterFrame.f_executable",
        offsetof(_PyInterpreterFrame, f_executable), out.iframe_f_code);
#else
  check("_PyInterpreterFrame.f_code", offsetof(_PyInterpreterFrame, f_code),
        out.iframe_f_code);
#endif
  check("_PyInterpreterFrame.f_globals",
        offsetof(_PyInterpreterFrame, f_globals), out.iframe_f_globals);
  check("_PyInterpreterFrame.f_locals",
        offsetof(_PyInterpreterFrame, f_locals), out.iframe_f_locals);
#endif

#if PROBE_HAS_EVAL_FRAME
  check("PyInterpreterState.eval_frame",
        offsetof(PyInterpreterState, eval_frame), out.interp_eval_frame);
#else
  /* The tracer must not touch the interpreter state on these versions. */
  check_absent("PyInterpreterState.eval_frame", out.interp_eval_frame);
#endif

#if PROBE_VERSION == 307 || PROBE_VERSION == 308
  check("_PyRuntimeState.ceval.tracing_possible",
        offsetof(_PyRuntimeState, ceval.tracing_possible), out.runtime_tracing_possible);
#else
  check_absent("_PyRuntimeState.ceval.tracing_possible", out.runtime_tracing_possible);
#endif
#if PROBE_VERSION == 309
  check("PyInterpreterState.ceval.tracing_possible",
        offsetof(PyInterpreterState, ceval.tracing_possible), out.interp_tracing_possible);
#else
  check_absent("PyInterpreterState.ceval.tracing_possible", out.interp_tracing_possible);
#endif

#if PY_MAJOR_VERSION >= 3
  check("PyModuleDef.m_name", offsetof(PyModuleDef, m_name),
        out.moddef_m_name);
  check("PyModuleDef.m_methods", offsetof(PyModuleDef, m_methods),
        out.moddef_m_methods);
#else
  skip("PyModuleDef.m_name", "(no module definitions)");
  skip("PyModuleDef.m_methods", "(no module definitions)");
#endif

  if (failures) {
    printf("%d mismatch(es)\n", failures);
    return 1;
  }
  printf("all offsets agree\n");
  return 0;
}
