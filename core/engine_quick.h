/*
** The common case of call and return events, shared by the event sources'
** hot paths: inline, so that a source answers it without a call.
**
** Most call and return events of a running (not stepping) thread change
** nothing: the frame gets the f_trace its code's cached breakpoint answer
** asks for, and a return is neither a stop nor the end of the bottom frame.
** This handles exactly those with one registry lookup; anything else (a
** stop, a first sight of a code object, a thread still unnamed, pending
** work, an idle callback due) returns 0 and takes the full path.  `source_in_thread`: the
** source delivers this thread's events (its trace function is ours).
*/
#ifndef HOOKTRACER_ENGINE_QUICK_H
#define HOOKTRACER_ENGINE_QUICK_H

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"

static inline int engine_quick_event(thread_data *record, PyObject *frame, int what, PyObject *arg,
                                     int source_in_thread) {
  if (record->stop_frame || record->sub_language_hook || sub_language_hooks_active ||
      tracer_run.pending_exception_count || mutex_owner != MUTEX_FREE || !tracer_run.tracing ||
      !record->tracing)
    return 0;
  /* An idle callback that is due is made on the full path. */
  if (idle_sched.period && idle_due(record)) return 0;
  if (debug_thread_cb && record->thread_policy != 1) return 0;
  if (what == EV_RETURN) {
    if (!arg || record->return_frame == frame || record->bot_frame == frame ||
        frame_exc_info_count)
      return 0;
    tracer_run.instruction_count++;
    return 1;
  }
  /* A call event.  An unnamed thread is named here unless its stack is no
     deeper than at the last attempt that found no name. */
  if (!record->thread_name &&
      stack_depth(xfr_back(frame),
                  record->name_attempt_depth) > record->name_attempt_depth)
    return 0;
  if (record->bot_frame == xpy.Py_None || !source_in_thread || XPy_TYPE(frame) != xpy.PyFrame_Type ||
      xfr_is_module_level(frame))
    return 0;
  PyObject *code = xfr_code(frame);
  PyObject *value = 0;
  if (!bp_table_empty()) {
    co_entry *e = GetCOEntry(&registry, code, 0);
    if (!e || !(e->pathname || e->unnamed) || e->any_bps == ANY_BPS_UNKNOWN ||
        e->any_bps_generation != registry.any_bps_generation)
      return 0;
    if (e->any_bps) value = trace_obj;
  } else if (!CodeNameSettled(&registry, code)) {
    return 0;
  }
  tracer_run.instruction_count++;
  PyObject **slot = &XPY_FIELD(frame, xpy_frame_f_trace_offset, PyObject *);
  if (*slot != value && frame_f_trace_is_ours(*slot)) {
    if (value && event_src->lines_wanted) event_src->lines_wanted(frame);
    set_owned(slot, value);
  }
  return 1;
}

#endif /* HOOKTRACER_ENGINE_QUICK_H */
