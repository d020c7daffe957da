/*
** Whether the run-control state of a thread asks for a stop at an event.
*/
#include "binding/xpy_objects.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* A stop by stepping counts as a hit of a breakpoint on the same line, so
   hit and ignore counts do not depend on how the stop came about.  The hit
   test runs conditions: it needs the mutex, as the stop's callback will. */
static int hit_accounting(dispatch_ctx *ctx, int kind, thread_data *record, PyObject *frame) {
  if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
  /* Breakpoints are hit by lines: a return or exception stop on the same
     line must not count it again. */
  if (kind == KIND_LINE) __tracer_check_bp_hit(kind, record, frame);
  return 1;
}

int at_stopping_point(dispatch_ctx *ctx, int kind) {
  PyObject *frame = ctx->frame;
  thread_data *record = ctx->thread_data;
  if (record && record->in_import_cb) {
    DPRINTF(0x04, "Not stopping here because import callback is active\n");
    return 0;
  }
  if (!tracer_run.tracing) {
    DPRINTF(0x04, "Not stopping here because no longer tracing\n");
    return 0;
  }
  if (!record) {
    DPRINTF(0x04, "ERROR: UNEXPECTED thread_data == NULL (while still tracing)!\n");
    return 0;
  }
  /* The debugger's own code is never a place to stop: a step goes on
     through it to the program's next event. */
  if (frame_is_internal(frame)) return 0;
  if (record->sub_language_hook) {
    if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
    if (sub_language_stop_check(ctx, frame, kind)) {
      DPRINTF(0x04, "Stopping here for sub-language\n");
      return 1;
    }
    if (__tracer_sub_language_in_impl(record, frame) != 0) return 0;
  }

  PyObject *stop_frame = record->stop_frame;
  if (!stop_frame) {
    DPRINTF(0x04, "Not stopping here because stop_frame == NULL\n");
    return 0;
  }
  /* step_to_frame: the frame alone, wherever it is (a suspended generator's
     frame is on no stack until it is resumed). */
  if (record->step_to_frame_only) {
    if (stop_frame != frame || !hit_accounting(ctx, kind, record, frame)) return 0;
    DPRINTF(0x04, "Stopping here because the frame stepped to is reached\n");
    return 1;
  }
  if (stop_frame == xpy.Py_None) {
    if (!hit_accounting(ctx, kind, record, frame)) return 0;
    DPRINTF(0x04, "Stopping here because stop_frame == None\n");
    return 1;
  }
  if (stop_frame == frame) {
    int line = record->step_first_line == -1 ? 0 : xpy.PyFrame_GetLineNumber(frame);
    if (record->step_first_line == -1 || line < record->step_first_line ||
        line > record->step_last_line) {
      if (!hit_accounting(ctx, kind, record, frame)) return 0;
      DPRINTF(0x04, "Stopping here because stop_frame == current frame\n");
      return 1;
    }
  }
  for (PyObject *f = frame; f; f = get_frame_back(f)) {
    if (f == stop_frame) return 0;
    if (f == record->bot_frame) {
      /* The stop is at the event's frame, so its line is the one hit. */
      if (!hit_accounting(ctx, kind, record, frame)) return 0;
      DPRINTF(0x04, "Stopping because bot_frame is found before the stop frame\n");
      return 1;
    }
  }
  return 0;
}
