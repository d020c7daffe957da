/*
** Breakpoint table.  With no table yet, no line has a breakpoint.
*/
#include "core/engine_hooks.h"

int bp_line_has_breaks(int) { return 0; }

int bp_frame_matches_file(PyObject *, int) { return 0; }

int __tracer_check_bp_hit(int, thread_data *, PyObject *) { return 0; }

int tracer_any_bps(PyObject *) { return 0; }

void reset_breakpoint_state(void) {}
