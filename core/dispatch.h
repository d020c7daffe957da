/*
** The per-event record of the trace function and the handlers' interface.
*/
#ifndef HOOKTRACER_DISPATCH_H
#define HOOKTRACER_DISPATCH_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "core/thread_data.h"

/* Event codes of the interpreter. */
#define EV_CALL 0
#define EV_EXCEPTION 1
#define EV_LINE 2
#define EV_RETURN 3

/* Event kinds of the stop decision. */
#define KIND_CALL 0
#define KIND_LINE 1
#define KIND_RETURN 2
#define KIND_EXCEPTION (-1)

typedef struct dispatch_ctx {
  PyObject *frame;          /* borrowed */
  int what;
  PyObject *arg;            /* borrowed, may be null */
  struct thread_data *thread_data;
  uint32_t mutex_acquired;
  uint32_t stop_tracer;
  int saved_recursion_limit;  /* -1 unless raised for this event's callbacks */
} dispatch_ctx;

int dispatch_ctx_acquire_mutex(dispatch_ctx *ctx);
int at_stopping_point(dispatch_ctx *ctx, int kind);

extern "C" {
PyObject *dispatch_fn_breakpointhook(PyObject *, PyObject *);
PyObject *dispatch_fn_raise_exception(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_DISPATCH_H */
