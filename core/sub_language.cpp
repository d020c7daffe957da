/*
** Sub-language hooks.  With no hook registered every frame is ordinary code
** (category -1) and no hook claims, hides or stops anything.
*/
#include "core/engine_hooks.h"

int sub_language_hooks_active;

int __tracer_sub_language_get_frame_category(thread_data *, PyObject *) { return -1; }

void load_pending_sub_language_hooks(void) {}

PyObject *sub_language_marker_hook(PyObject *) { return 0; }

int sub_language_stop_check(dispatch_ctx *, PyObject *, int) { return 0; }

int __tracer_sub_language_in_impl(thread_data *, PyObject *) { return 0; }

void clear_sub_language_frame(thread_data *, PyObject *) {}

void reset_sub_language_state(void) {}
