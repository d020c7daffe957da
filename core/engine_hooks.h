/*
** What the trace engine asks of the exception policy, the sub-language
** hooks, the import hook and the breakpoint machinery.  Each answers here
** with what it promises when it has nothing to say: no exception stop, no
** sub-language, no breakpoint.
*/
#ifndef HOOKTRACER_ENGINE_HOOKS_H
#define HOOKTRACER_ENGINE_HOOKS_H

#include "binding/xpy_c_api.h"
#include "core/engine.h"

/* Exception policy */
extern int ignored_top_level_exc;
extern int frame_exc_info_count;
/* Whether exceptions may stop in any frame, not only where one leaves the
   bottom frame: every always-stop type and modes 1, 4 and 5. */
int exception_policy_wants_every_frame(void);   /* frames with a recorded exception */
int ignored_top_level_exception(PyObject *frame, PyObject *arg);
int stop_at_exception_no_filters(PyObject *frame, PyObject *exc_type);
int report_exception(PyObject *frame, PyObject *arg);
PyObject *frame_exc_info_lookup(PyObject *frame);   /* borrowed or null */
/* A frame left by an exception: in modes 4 and 5, the report its return
   event cannot make (`recorded` is the frame's record, or null).  Runs
   exception_cb. */
int dispatch_exception_exit(PyObject *frame, PyObject *recorded);
/* Records an exception event's (type, value, traceback) for a report at
   the frame's exit, in the modes that make one. */
int set_frame_exc_info(PyObject *frame, PyObject *arg);
/* A line event of a frame with a record: drops the record once the program
   is no longer handling that exception.  May run destructors. */
void frame_exc_info_line(PyObject *frame);
void remove_frame_exc_info(PyObject *frame);
void reset_exception_state(void);

/* Sub-language hooks */
extern int sub_language_hooks_active;   /* any hook registered or pending */
/* 1 key frame, 0 hidden implementation frame, -1 anything else. */
int __tracer_sub_language_get_frame_category(thread_data *record, PyObject *frame);
/* Runs hook methods (Python code): callers hold no pointer into the
   tracer's tables across it. */
void load_pending_sub_language_hooks(void);
PyObject *sub_language_marker_hook(PyObject *code);  /* borrowed or null */
int sub_language_stop_check(dispatch_ctx *ctx, PyObject *frame, int kind);
/* Asks the hook whether the thread stops at `frame` (_StopHere with `kind`
   and `stop_kind`) and, if so, where in the sub-language's sources
   (_TranslateFrame with `translate_arg`).  0: no stop, or _StopHere failed;
   1: a stop that could not be translated; 2: a stop, with *file and *line
   the translation's items (new references, null where unreadable).  The
   hook's errors are logged and dropped; the caller's error state is kept.
   Hook methods are Python code: the caller holds the hook, and no pointer
   into the tracer's tables, across it. */
int sub_language_translate(PyObject *hook, PyObject *frame, int kind, int stop_kind,
                           int translate_arg, PyObject **file, PyObject **line);
/* 1 when the frame's code belongs to the active hook's implementation. */
int __tracer_sub_language_in_impl(thread_data *record, PyObject *frame);
void clear_sub_language_frame(thread_data *record, PyObject *frame);
void reset_sub_language_state(void);

/* Import hook and module tracking */
int __tracer_top_level_call(PyObject *frame);
int frame_is_internal(PyObject *frame);
int initial_module_scan(void);
int __tracer_detect_module_reloads(PyObject *code);
void reset_import_state(void);
void install_import_hook(void);
void reset_import_hook(void);
int is_own_import_hook(PyObject *obj);

/* Breakpoints: the line table says whether a line has any; the file test
   is 1 (a breakpoint applies), 0 (none does) or -1 (no file name). */
int bp_line_has_breaks(int line);
int bp_table_empty(void);
int bp_frame_matches_file(PyObject *frame, int line);
int __tracer_check_bp_hit(int kind, thread_data *record, PyObject *frame);
int tracer_any_bps(PyObject *frame);   /* 1 yes, 0 no, -1 error */
void reset_breakpoint_state(void);

#endif /* HOOKTRACER_ENGINE_HOOKS_H */
