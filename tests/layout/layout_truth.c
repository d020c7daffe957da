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

/* Read the version before anything else: 3.8 keeps the interpreter state in
   an internal header that refuses to compile without Py_BUILD_CORE, which
   changes no structure layout, only export macros. */
#include <patchlevel.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 8 && !defined(Py_BUILD_CORE)
#define Py_BUILD_CORE
#endif

#include <Python.h>
#include <frameobject.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 8
#include <internal/pycore_pystate.h>
#endif

#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>

#include "binding/xpy_layout.h"

#if !((PY_MAJOR_VERSION == 2 && PY_MINOR_VERSION == 7) || \
      (PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 6 && PY_MINOR_VERSION <= 9))
#error "the layout probe only knows the supported interpreter versions"
#endif

/* The interpreter state is public in 3.6 and 3.7, internal in 3.8; the
   module does not use it elsewhere. */
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 6 && PY_MINOR_VERSION <= 8
#define PROBE_HAS_EVAL_FRAME 1
#else
#define PROBE_HAS_EVAL_FRAME 0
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

#if !PROBE_HAS_EVAL_FRAME
/* A field the module must leave alone on this version: it must say -1. */
static void check_absent(const char *field, int64_t module) {
  compare(field, "absent", -1, module);
}
#endif

#if PY_MAJOR_VERSION < 3
static void skip(const char *field, const char *why) {
  printf("  %-30s %-30s skipped\n", field, why);
}
#endif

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
  check("PyThreadState.frame", offsetof(PyThreadState, frame),
        out.tstate_frame);
  check("PyThreadState.tracing", offsetof(PyThreadState, tracing),
        out.tstate_tracing);
  check("PyThreadState.use_tracing", offsetof(PyThreadState, use_tracing),
        out.tstate_use_tracing);
  check("PyThreadState.c_traceobj", offsetof(PyThreadState, c_traceobj),
        out.tstate_c_traceobj);
  check("PyThreadState.thread_id", offsetof(PyThreadState, thread_id),
        out.tstate_thread_id);

  check("PyFrameObject.f_back", offsetof(PyFrameObject, f_back),
        out.frame_f_back);
  check("PyFrameObject.f_code", offsetof(PyFrameObject, f_code),
        out.frame_f_code);
  check("PyFrameObject.f_globals", offsetof(PyFrameObject, f_globals),
        out.frame_f_globals);
  check("PyFrameObject.f_locals", offsetof(PyFrameObject, f_locals),
        out.frame_f_locals);
  check("PyFrameObject.f_trace", offsetof(PyFrameObject, f_trace),
        out.frame_f_trace);
  check("PyFrameObject.f_iblock", offsetof(PyFrameObject, f_iblock),
        out.frame_f_iblock);

#if PROBE_HAS_EVAL_FRAME
  check("PyInterpreterState.eval_frame",
        offsetof(PyInterpreterState, eval_frame), out.interp_eval_frame);
#else
  /* The tracer must not touch the interpreter state on these versions. */
  check_absent("PyInterpreterState.eval_frame", out.interp_eval_frame);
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
