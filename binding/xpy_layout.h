/*
** Structure layouts of interpreter records that the C API does not expose.
**
** Each record family is a table of its fields in declaration order with
** their sizes; offsets are computed at start-up with the platform's alignment
** rule, so one build serves every interpreter version.  Nothing here talks to
** an interpreter: the computation is pure and is unit-tested on its own.
*/
#ifndef HOOKTRACER_XPY_LAYOUT_H
#define HOOKTRACER_XPY_LAYOUT_H

#include <stdint.h>
#include "../platform/plat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Special sizes of a layout entry. */
#define XPY_SIZE_COMPUTED (-1) /* written at start-up (configuration records) */
#define XPY_SIZE_C_LONG   (-2) /* the platform's C long (4 on Windows, 8 on LP64) */

/* Entry flags. */
#define XPY_FIELD_DLOPEN_ONLY  0x1 /* present only in builds with HAVE_DLOPEN */
#define XPY_FIELD_WINDOWS_ONLY 0x2 /* present only in builds with MS_WINDOWS */

typedef struct xpy_field {
  const char *name; /* as declared in the interpreter; null ends the table */
  int64_t size;     /* bytes, or one of the XPY_SIZE_* codes */
  int flags;        /* XPY_FIELD_* */
} xpy_field;

/* Reserved names standing for an object header at the start of a record. */
#define XPY_OBJECT_HEAD     "<PyObject_HEAD>"
#define XPY_OBJECT_VAR_HEAD "<PyObject_VAR_HEAD>"

/* What an offset computation depends on besides the table. */
typedef struct xpy_layout_env {
  int64_t ob_type_offset; /* 8 plain, 24 with reference tracing */
  plat_data_model dm;
} xpy_layout_env;

/*
** Offset of the named field, or -1 when the name is absent or a size cannot
** be determined.  A null name asks for the size of all fields (end of the
** last field, no tail padding).
*/
int64_t xpy_field_offset(const char *name, const xpy_field *table,
                         const xpy_layout_env *env);

/* Size in bytes of the named field, or -1 when absent or unknown. */
int64_t xpy_field_size(const char *name, const xpy_field *table,
                       const xpy_layout_env *env);

/*
** The table of each record family chosen for an interpreter version; null
** for versions newer than the last one measured (3.13).
*/
const xpy_field *xpy_thread_state_layout(int major, int minor);
const xpy_field *xpy_frame_layout(int major, int minor);
/* The evaluator's record on the C stack that the thread state points at
   (cframe): 3.10, 3.11 and 3.12 only, null otherwise. */
const xpy_field *xpy_cframe_layout(int major, int minor);
/* The interpreter frame a frame object wraps: 3.11 and later, null before. */
const xpy_field *xpy_interp_frame_layout(int major, int minor);
const xpy_field *xpy_object_header_layout(void);
const xpy_field *xpy_module_def_layout(void);
/* Interpreter state: 3.6, 3.7 and 3.8 only, null otherwise. */
const xpy_field *xpy_interp_layout(int major, int minor);

/*
** Write the sizes of the configuration records embedded in the interpreter
** state of 3.7 and 3.8 into its table.  Returns 0, or -1 when a size cannot
** be computed.  Versions without such records return 0 at once.
*/
int xpy_size_interp_configs(int major, int minor, const xpy_layout_env *env);

/*
** Every offset the tracer uses; -1 where a field does not exist in the
** version.  Where the running frame is found:
**   up to 3.10   tstate_frame (a frame object)
**   3.11, 3.12   tstate_cframe, then cframe_current_frame (an interpreter frame)
**   3.13         tstate_current_frame (an interpreter frame)
** The trace switch: tstate_use_tracing up to 3.9 (an int); behind
** tstate_cframe at cframe_use_tracing in 3.10 (an int) and 3.11 (a byte
** holding 0 or 255); none from 3.12.
*/
typedef struct xpy_offsets {
  int64_t ob_refcnt;
  int64_t ob_type;
  int64_t tstate_interp;
  int64_t tstate_frame;
  int64_t tstate_tracing;
  int64_t tstate_use_tracing;
  int64_t tstate_c_traceobj;
  int64_t tstate_c_tracefunc;
  int64_t tstate_c_profilefunc;
  int64_t tstate_thread_id;
  int64_t tstate_cframe;
  int64_t tstate_current_frame;
  int64_t cframe_use_tracing;
  int64_t cframe_current_frame;
  int64_t frame_f_back;     /* from 3.11 null while the frame runs */
  int64_t frame_f_code;     /* up to 3.10 */
  int64_t frame_f_globals;  /* up to 3.10 */
  int64_t frame_f_locals;   /* up to 3.10 */
  int64_t frame_f_trace;
  int64_t frame_f_lasti;    /* up to 3.10 */
  int64_t frame_f_iblock;   /* up to 3.10 */
  int64_t frame_f_frame;    /* from 3.11: the interpreter frame */
  int64_t iframe_f_code;    /* from 3.11 (f_executable in 3.13) */
  int64_t iframe_f_globals; /* from 3.11 */
  int64_t iframe_f_locals;  /* from 3.11 */
  int64_t iframe_frame_obj; /* from 3.11: the frame object, or null */
  int64_t interp_eval_frame;
  int64_t runtime_tracing_possible;  /* 3.7 and 3.8: in _PyRuntime */
  int64_t interp_tracing_possible;   /* 3.9: in the interpreter state */
  int64_t moddef_m_name;    /* including the object header offset */
  int64_t moddef_m_methods; /* including the object header offset */
} xpy_offsets;

/*
** Compute every offset for an interpreter version and build kind on a data
** model.  report(name) is called for each required field that cannot be
** found (may be null); "use_tracing", fields the version's records do not
** have and the interpreter state outside 3.6-3.8 are never reported.
** Returns 0, or -1 when a required offset is missing or the version has not
** been measured (then nothing is reported).
*/
int xpy_compute_offsets(int major, int minor, int trace_refs,
                        const plat_data_model *dm, xpy_offsets *out,
                        void (*report)(const char *what, const char *name));

#ifdef __cplusplus
}
#endif

#endif /* HOOKTRACER_XPY_LAYOUT_H */
