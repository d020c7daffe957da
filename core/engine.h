/*
** The seam between where events come from and what the engine decides.
**
** An event source (today the trace function of PyEval_SetTrace, in
** source_settrace.cpp) turns the interpreter's notice of a call, line,
** return or exception into one dispatch_ctx and hands it to the engine:
**
**   engine_enter   admits the event: the thread's record, a queued
**                  exception to raise, the thread policy and the mutex
**                  rules; pins the record and puts the program's error
**                  state aside;
**   engine_call, engine_line, engine_return, engine_exception
**                  decide whether the thread stops and call the debug
**                  server (engine_events.cpp, stop_decision.cpp);
**   engine_leave   gives everything back, and asks the source to take itself
**                  out of the thread when the engine stopped tracing.
**
** A source answers the frequent events that cannot stop by itself, before
** engine_enter, as cheaply as it can; everything else goes through the three
** steps above, in that order, on the event's own thread.
*/
#ifndef HOOKTRACER_ENGINE_H
#define HOOKTRACER_ENGINE_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "platform/plat.h"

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

/* What a source provides.  One source serves the whole process, chosen
   when the module loads (event_src). */
typedef struct event_source {
  const char *name;
  /* Tracing starts or stops in the whole interpreter; every thread's
     record was updated already. */
  void (*start)(void);
  void (*stop)(void);
  /* Whether thread `tstate` is traced already, by the tracer or by anyone
     else's trace function (which the tracer leaves alone). */
  int (*in_thread)(PyThreadState *tstate);
  /* Whether the events of thread `tstate` come to the tracer. */
  int (*delivers)(PyThreadState *tstate);
  /* Puts the source into the calling thread, whose record was just
     inserted. */
  void (*enter_thread)(PyThreadState *tstate);
  /* Takes the source out of the calling thread `tstate`: the tracer was
     stopped, or the engine gave up on this thread. */
  void (*withdraw)(PyThreadState *tstate);
  /* The calling thread `tstate` is ending (the debug server's thread hook
     said so) and its record was dropped: its last events are to bring
     nothing back. */
  void (*thread_ended)(PyThreadState *tstate);
  /* The engine set a frame's f_trace: line events of its code are wanted.
     May be null. */
  void (*lines_wanted)(PyObject *frame);
  /* Breakpoints, stepping or queued work changed: events the source had
     switched off may matter again.  May be null. */
  void (*changed)(void);
} event_source;

extern const event_source *event_src;
extern const event_source settrace_source;
/* Chooses the source for this interpreter (module entry). */
void choose_event_source(void);

/* Gives `frame` the f_trace that marks it as wanting line events. */
void arm_frame(PyObject *frame);
/* Tells the source that stops became possible in new places. */
static inline void engine_changed(void) {
  if (event_src->changed) event_src->changed();
}

typedef struct dispatch_ctx {
  PyObject *frame;          /* borrowed */
  int what;                 /* EV_* */
  PyObject *arg;            /* borrowed, may be null */
  struct thread_data *thread_data;   /* pinned between enter and leave */
  uint32_t mutex_acquired;
  uint32_t stop_tracer;     /* the handlers ask the source to withdraw */
  int saved_recursion_limit;  /* -1 unless raised for this event's callbacks */
  const event_source *source;
  PyThreadState *tstate;
  PyObject *saved_frame;    /* the record's curr_frame before this event */
  PyObject *exc_type, *exc_value, *exc_tb;   /* the program's error state */
} dispatch_ctx;

/* 1: the event is the engine's, call one handler and then engine_leave;
   0: the thread is not debugged now, return to the interpreter at once;
   -1: the thread's queued exception is raised (set), the source hands it to
   the program.  `record` is the source's lookup of tstate's record, or
   null. */
int engine_enter(dispatch_ctx *ctx, const event_source *source, PyThreadState *tstate,
                 thread_data *record, PyObject *frame, int what, PyObject *arg);
void engine_call(dispatch_ctx *ctx);
void engine_line(dispatch_ctx *ctx);
void engine_return(dispatch_ctx *ctx);
void engine_exception(dispatch_ctx *ctx);
void engine_leave(dispatch_ctx *ctx);
/* The three steps for one event, errno kept: what engine_enter answered. */
int engine_dispatch(const event_source *source, PyThreadState *tstate, thread_data *record,
                    PyObject *frame, int what, PyObject *arg);

/* Whether the idle callback is due.  `record` is the event's thread, or null
   where it was not looked up: a thread already in idle_cb is then sent on
   and turned back later.  Asked on the hot path: a few integer tests while
   no idle period is set. */
/* The clock part of the idle test, once the tick passed its limit. */
static inline int idle_clock_due(void) {
  if (plat_time_seconds() >= idle_sched.next_time) return 1;
  /* Not yet: the clock is read again only after IDLE_CLOCK_EVENTS more
     events, so that the test costs next to nothing per event. */
  idle_sched.tick = 0;
  idle_sched.tick_limit = IDLE_CLOCK_EVENTS;
  return 0;
}

static inline int idle_due(const thread_data *record) {
  if (!tracer_run.tracing || (record && record->in_idle_cb) || idle_sched.period == 0) return 0;
  if (++idle_sched.tick <= idle_sched.tick_limit) return 0;
  return idle_clock_due();
}

/* Breakpoints or stepping changed in another thread: the calling thread's
   frames get their f_trace now (a source calls it at line events while
   tracer_run.f_trace_update_count is not 0). */
void run_scheduled_f_trace_update(void);

/* For a source that switches an event off for every thread at once: 1 when
   calls and returns of the frame's code object can stop no thread while no
   thread steps (a function body, its file known, no breakpoint in it).
   Works the answer out when it is not known yet, under the mutex (the file
   system is asked); `record` is the calling thread's. */
int engine_code_without_stops(thread_data *record, PyObject *frame);
/* The registry's answer alone, never working it out: 1 when the code is
   known to have no breakpoint and its file is settled, 0 when it has one,
   -1 when not known yet.  Runs no Python code. */
int engine_code_known_without_stops(PyObject *code);

/* Takes the debug server's mutex for the rest of the event, once; 0 when it
   cannot, or when the thread should make no callback after waiting for it. */
int dispatch_ctx_acquire_mutex(dispatch_ctx *ctx);
/* Whether run control (stepping, a sub-language hook) stops the thread at
   the event; may run the breakpoint hit test. */
int at_stopping_point(dispatch_ctx *ctx, int kind);

/* A callback of the debug server (or other Python code the tracer ran) left
   an exception: it is the server's failure, never the program's, so it is
   logged and cleared. */
void drop_server_failure(const char *where);

extern "C" {
PyObject *dispatch_fn_breakpointhook(PyObject *, PyObject *);
PyObject *dispatch_fn_raise_exception(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_ENGINE_H */
