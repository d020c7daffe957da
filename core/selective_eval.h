/*
** Selective tracing through the interpreter's frame-evaluation hook
** (3.6 to 3.11): frames that cannot stop run without the trace function.
** See core/selective_eval.cpp for how it works.
*/
#ifndef HOOKTRACER_SELECTIVE_EVAL_H
#define HOOKTRACER_SELECTIVE_EVAL_H

#include <stdint.h>

#include "binding/xpy_c_api.h"

typedef struct selective_state {
  int wanted;            /* the module switch (set_selective_tracing) */
  int possible;          /* this interpreter has a hook to use: 3.6 to 3.11 */
  int active;            /* the hook is installed and deciding frames */
  uint32_t generation;   /* bumped whenever stops may become possible elsewhere */
  /* The frame whose call event is to tell whether it may go on untraced:
     its thread and code object (not owned, compared only). */
  PyThreadState *learning_tstate;
  PyObject *learning_code;
} selective_state;
extern selective_state selective;

/* Installs or removes the hook as the tracer's state asks: tracing with the
   trace-function source, and selective tracing wanted or the first frames
   of threads to be found (use_eval_frame, 3.6 to 3.8). */
void update_eval_frame_hook(void);

/* The trace function saw a call event of `frame` in `tstate` (after the
   engine): a frame traced only because its code was new goes on untraced
   when the registry now says it cannot stop. */
void selective_call_seen(PyThreadState *tstate, PyObject *frame);

/* Stops may have become possible in new places (breakpoints, stepping,
   the mutex, the policy): every thread that runs a frame untraced gets the
   trace function back at once, so its next event reaches the engine. */
void selective_changed(void);

/* Reads the module switch's default (HOOKTRACER_SELECTIVE) once, at
   module load. */
void selective_init(void);

extern "C" {
PyObject *selective_fn_set_selective_tracing(PyObject *, PyObject *);
PyObject *selective_fn_get_selective_tracing(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_SELECTIVE_EVAL_H */
