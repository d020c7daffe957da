/*
** Selective tracing: the frame-evaluation hook of the trace-function source
** (3.6 to 3.11).
**
** With a trace function installed, the interpreter pays for every event of
** every frame of the thread, even where nothing can stop.  The hook sees
** each frame just before it runs and decides, from what the engine knows
** already, whether the frame may stop:
**   - the thread is quiet: not stepping, no return awaited, no sub-language
**     frame, nothing queued, its bottom frame known (a thread still unnamed
**     is named at its next traced call);
**   - the tracer is quiet: no sub-language hooks, no queued exception, the
**     mutex free, no recorded exceptions, no f_trace update due, no idle
**     callback due, and an exception policy that stops only where an
**     exception leaves the bottom frame (modes 0 and 2 without always-stop
**     types);
**   - the frame is a function body (not module level), its code object's
**     file is settled and the registry knows it has no breakpoint.
** A frame that cannot stop is evaluated with the thread's trace function
** taken out of the thread state (c_tracefunc null, the trace object kept as
** the mark that the thread is ours), and the state is put back when the
** evaluation returns, however it ends: a return, an exception, a yield.
** Frames it calls go through the hook again: one with a breakpoint gets the
** trace function back for its own evaluation.  A generator resumed later is
** a new evaluation and is decided afresh.
**
** Decisions change while frames run.  Whatever makes a stop possible in a
** new place calls selective_changed() (through the source's `changed`): it
** bumps the generation and gives every thread that runs untraced its trace
** function back at once, so its next event reaches the engine, whose
** f_trace update and stepping machinery take it from there.  When an
** untraced frame's callee returns and the generation moved meanwhile, the
** caller is decided again instead of restored (a step out of the callee).
**
** The program's own sys.settrace wins: once the thread's trace object is
** not the tracer's, the hook leaves the thread state alone.  A hook some
** other tool installed before us is chained to, and is put back only when
** ours is still the one installed.
*/

#include "core/selective_eval.h"

#include "binding/xpy_objects.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

selective_state selective;

typedef PyObject *(*eval_frame_36)(PyObject *frame, int throwflag);
typedef PyObject *(*eval_frame_39)(PyThreadState *tstate, void *frame, int throwflag);

static void *saved_eval;      /* the evaluator we chain to */
static int hook_installed;

/* ---- Thread-state fields ----------------------------------------------------- */

static inline Py_tracefunc *ts_tracefunc(PyThreadState *tstate) {
  return &XPY_FIELD(tstate, xpy_tstate_c_tracefunc_offset, Py_tracefunc);
}

static inline int ts_profiling(PyThreadState *tstate) {
  return XPY_FIELD(tstate, xpy_tstate_c_profilefunc_offset, void *) != 0;
}

/* 3.7 to 3.9 count the threads that have a trace function, and while the
   count is not 0 every thread takes the evaluator's slow dispatch: the
   count follows the trace function in and out, as PyEval_SetTrace keeps
   it.  Null where there is no count (3.10 on) or it cannot be reached (3.6
   keeps it in a static; its untraced frames pay that dispatch). */
static char *runtime_state;   /* 3.7 and 3.8: _PyRuntime */

static inline int *tracing_count(PyThreadState *tstate) {
  if (xpy_interp_tracing_possible_offset >= 0)
    return &XPY_FIELD(XPY_FIELD(tstate, xpy_tstate_interp_offset, char *),
                      xpy_interp_tracing_possible_offset, int);
  if (runtime_state) return (int *)(runtime_state + xpy_runtime_tracing_possible_offset);
  return 0;
}

/* The trace function in or out of the thread's running evaluation; the
   interpreter's own switch (use_tracing) follows, as PyEval_SetTrace sets
   it, so an untraced frame skips even the tests for events. */
static inline void set_traced(PyThreadState *tstate, int on) {
  Py_tracefunc *slot = ts_tracefunc(tstate);
  int *count = tracing_count(tstate);
  if (count) *count += (on != 0) - (*slot != 0);
  *slot = on ? c_dispatch : 0;
  xts_set_use_tracing(tstate, on || ts_profiling(tstate));
}

/* ---- The decision ---------------------------------------------------------------- */

/* Nothing anywhere needs the events of frames without breakpoints. */
static inline int tracer_quiet(void) {
  return tracer_run.tracing && !sub_language_hooks_active && !tracer_run.pending_exception_count &&
         mutex_owner == MUTEX_FREE && !frame_exc_info_count && !tracer_run.f_trace_update_count &&
         !exception_policy_wants_every_frame();
}

static inline int thread_quiet(const thread_data *r) {
  return r->tracing && !r->free_pending && !r->stop_frame && !r->sub_language_hook &&
         r->return_frame == xpy.Py_None && r->bot_frame != xpy.Py_None && !r->pending_exception &&
         !r->f_trace_update_scheduled && !r->in_idle_cb &&
         !(debug_thread_cb && r->thread_policy != 1);
}

enum { RUN_UNTRACED = 0, RUN_TRACED = 1, RUN_TRACED_TO_LEARN = 2 };

/* Code objects known to have no breakpoint, in a direct-mapped cache
   before the registry's hash: the hook asks at every call.  An answer
   holds while the breakpoints and the registry's entries are unchanged
   (the registry owns its code objects, so an address is reused only after
   its entry went). */
#define KNOWN_SLOTS 512
typedef struct known_slot {
  PyObject *code;
  uint32_t bps_generation, entries_freed;
} known_slot;
static known_slot known_cache[KNOWN_SLOTS];

static inline known_slot *known_slot_of(PyObject *code) {
  return &known_cache[((uintptr_t)code >> 4) & (KNOWN_SLOTS - 1)];
}

static inline int known_cache_hit(const known_slot *slot, PyObject *code) {
  return slot->code == code && slot->bps_generation == registry.any_bps_generation &&
         slot->entries_freed == registry.entries_freed;
}

static int code_known_without_stops(PyObject *code) {
  known_slot *slot = known_slot_of(code);
  if (known_cache_hit(slot, code)) return 1;
  int known = engine_code_known_without_stops(code);
  if (known == 1) {
    slot->code = code;
    slot->bps_generation = registry.any_bps_generation;
    slot->entries_freed = registry.entries_freed;
  }
  return known;
}

/* How a frame with this code (and frame object, when it has one yet) runs
   in the thread of `record`.  RUN_TRACED_TO_LEARN: traced because the
   registry does not know the code yet; its call event works that out, and
   the rest of the frame may then run untraced (selective_call_seen). */
static int decide(thread_data *record, PyObject *code, PyObject *frame_obj, int module_level) {
  if (!selective.active || module_level || !code || (frame_obj && frame_f_trace(frame_obj)))
    return RUN_TRACED;
  if (!record || !tracer_quiet() || !thread_quiet(record) || frame_obj == record->bot_frame)
    return RUN_TRACED;
  /* An idle callback that is due is made at this frame's call event. */
  if (idle_sched.period && idle_due(record)) return RUN_TRACED;
  int known = code_known_without_stops(code);
  return known == 1 ? RUN_UNTRACED : known == 0 ? RUN_TRACED : RUN_TRACED_TO_LEARN;
}

/* The same decision for the frame the thread runs now (after a callee
   returned into it); its trace function is already back. */
static int running_frame_must_trace(PyThreadState *tstate) {
  PyObject *frame = xfr_top(tstate);
  if (!frame) return 1;
  return decide(find_thread_data_cached(tstate), xfr_code(frame), frame,
                xfr_is_module_level(frame)) != RUN_UNTRACED;
}

void selective_call_seen(PyThreadState *tstate, PyObject *frame) {
  PyObject *code = xfr_code(frame);
  int learning = selective.learning_code == code;
  selective.learning_tstate = 0;
  selective.learning_code = 0;
  if (learning && tstate_c_traceobj(tstate) == trace_obj &&
      decide(find_thread_data_cached(tstate), code, frame, xfr_is_module_level(frame)) ==
          RUN_UNTRACED)
    set_traced(tstate, 0);
}

/* ---- The hook -------------------------------------------------------------------- */

static inline PyObject *chain(PyThreadState *tstate, void *frame, int throwflag) {
  if (xpy_minor_version >= 9) return ((eval_frame_39)saved_eval)(tstate, frame, throwflag);
  return ((eval_frame_36)saved_eval)((PyObject *)frame, throwflag);
}

/* The decided evaluation: `frame` runs traced or not, and the caller's
   state is put back however it ends.  Kept out of line so that the common
   case in evaluate() saves no registers. */
static __attribute__((noinline)) PyObject *evaluate_decided(PyThreadState *tstate, void *frame,
                                                            int throwflag, PyObject *code,
                                                            PyObject *frame_obj, int module_level) {
  int traced = *ts_tracefunc(tstate) != 0;
  int decision = decide(find_thread_data_cached(tstate), code, frame_obj, module_level);
  int want = decision != RUN_UNTRACED;
  if (want == traced && decision != RUN_TRACED_TO_LEARN) return chain(tstate, frame, throwflag);

  if (decision == RUN_TRACED_TO_LEARN) {
    /* Its call event comes first, before any other frame of any thread. */
    selective.learning_tstate = tstate;
    selective.learning_code = code;
  }
  uint32_t generation = selective.generation;
  set_traced(tstate, want);
  PyObject *result = chain(tstate, frame, throwflag);
  /* Still the tracer's thread (stop_trace or the program's sys.settrace
     take it over otherwise): the caller runs as it did, unless stops
     became possible meanwhile and it must now be traced. */
  if (tstate_c_traceobj(tstate) == trace_obj) {
    int back = traced;
    if (!back && generation != selective.generation) back = running_frame_must_trace(tstate);
    set_traced(tstate, back);
  }
  return result;
}

/* Evaluates `frame` (a frame object up to 3.10, an interpreter frame in
   3.11) traced or not, as decided. */
static PyObject *evaluate(PyThreadState *tstate, void *frame, int throwflag) {
  if (!selective.active || tstate_c_traceobj(tstate) != trace_obj || *tstate_tracing(tstate))
    return chain(tstate, frame, throwflag);

  PyObject *code, *frame_obj;
  int module_level;
  if (xpy_thin_frames) {
    code = XPY_FIELD(frame, xpy_iframe_f_code_offset, PyObject *);
    frame_obj = XPY_FIELD(frame, xpy_iframe_frame_obj_offset, PyObject *);
    module_level = XPY_FIELD(frame, xpy_iframe_f_locals_offset, PyObject *) ==
                   XPY_FIELD(frame, xpy_iframe_f_globals_offset, PyObject *);
  } else {
    frame_obj = (PyObject *)frame;
    code = xfr_code(frame_obj);
    module_level = xfr_is_module_level(frame_obj);
  }
  /* Inside an untraced frame the thread and the tracer were quiet when it
     started, and anything that ended that woke the thread (traced again):
     only the callee's own code and the idle clock are left to ask about.
     Anything else (a cache miss, the clock to read) takes the long way. */
  if (!*ts_tracefunc(tstate) && !module_level && !(frame_obj && frame_f_trace(frame_obj)) &&
      known_cache_hit(known_slot_of(code), code) &&
      (!idle_sched.period || idle_sched.tick < idle_sched.tick_limit)) {
    if (idle_sched.period) idle_sched.tick++;
    return chain(tstate, frame, throwflag);
  }
  return evaluate_decided(tstate, frame, throwflag, code, frame_obj, module_level);
}

/* Sees the first frame of every thread, so that threads no thread hook
   announces are traced too (3.6 to 3.8, use_eval_frame). */
static inline void find_thread(PyThreadState *tstate, PyObject *frame) {
  if (tracer_run.use_eval_frame && tracer_run.tracing && xpy_minor_version <= 8 &&
      !XPY_FIELD(frame, xpy_frame_f_back_offset, PyObject *))
    start_thread_tracing_if_needed(tstate);
}

static PyObject *hook_36(PyObject *frame, int throwflag) {
  PyThreadState *tstate = xpy.PyThreadState_Get();
  find_thread(tstate, frame);
  return evaluate(tstate, frame, throwflag);
}


/* ---- Installing it ---------------------------------------------------------------- */

static PyInterpreterState *current_interp(void) {
  PyThreadState *tstate = xpy.PyThreadState_Get();
  return tstate ? XPY_FIELD(tstate, xpy_tstate_interp_offset, PyInterpreterState *) : 0;
}

/* The hook slot's value (null: the default evaluator, 3.11). */
static void *read_hook(PyInterpreterState *interp) {
  if (xpy_minor_version >= 9) return xpy._PyInterpreterState_GetEvalFrameFunc(interp);
  return XPY_FIELD(interp, xpy_interp_eval_frame_offset, void *);
}

static void write_hook(PyInterpreterState *interp, void *function) {
  if (xpy_minor_version >= 9) xpy._PyInterpreterState_SetEvalFrameFunc(interp, function);
  else XPY_FIELD(interp, xpy_interp_eval_frame_offset, void *) = function;
}

static void *our_hook(void) {
  /* From 3.9 the hook receives the thread state: evaluate() is it. */
  return xpy_minor_version >= 9 ? (void *)evaluate : (void *)hook_36;
}

/* Every thread running an untraced frame gets its trace function back. */
static void wake_all(void) {
  PyInterpreterState *interp = current_interp();
  if (!interp || !trace_obj) return;
  /* Other threads wait for the interpreter lock, which we hold: their
     thread states are theirs to read again when they resume. */
  for (PyThreadState *t = xpy.PyInterpreterState_ThreadHead(interp); t;
       t = xpy.PyThreadState_Next(t)) {
    if (tstate_c_traceobj(t) == trace_obj && !*ts_tracefunc(t)) set_traced(t, 1);
  }
}

void update_eval_frame_hook(void) {
  int finding = tracer_run.use_eval_frame && xpy_minor_version <= 8;
  int want = selective.possible && tracer_run.tracing && event_src == &settrace_source &&
             (selective.wanted || finding);
  int active = want && selective.wanted;
  /* Threads left untraced would never hear that tracing stopped: their
     next event is what takes the tracer out of them. */
  if (selective.active && !active) {
    /* Evaluations that return meanwhile must not take it away again. */
    selective.generation++;
    wake_all();
  }
  selective.active = active;
  PyInterpreterState *interp = current_interp();
  if (!interp || want == hook_installed) return;
  if (want) {
    void *previous = read_hook(interp);
    if (!previous) previous = xpy._PyEval_EvalFrameDefault;
    if (!previous || previous == our_hook()) return;
    saved_eval = previous;
    write_hook(interp, our_hook());
    hook_installed = 1;
    DPRINTF(0x04, "Succeeded to set eval_frame function\n");
  } else if (read_hook(interp) == our_hook()) {
    /* Put back as found: null stays null (3.11's default). */
    write_hook(interp, saved_eval == xpy._PyEval_EvalFrameDefault && xpy_minor_version >= 11
                           ? (void *)0 : saved_eval);
    hook_installed = 0;
  } else {
    /* Another hook chained to ours since: ours stays, passing through. */
    DPRINTF(0x04, "Failed to reset eval_frame function back to the default\n");
  }
}

void selective_changed(void) {
  selective.generation++;
  if (selective.active) wake_all();
}

void selective_init(void) {
  selective.possible = xpy_major_version == 3 && xpy_minor_version >= 6 &&
                       xpy_minor_version <= 11 && xpy_tstate_c_tracefunc_offset >= 0 &&
                       xpy_tstate_c_profilefunc_offset >= 0 &&
                       (xpy_minor_version >= 9 ? xpy._PyInterpreterState_GetEvalFrameFunc &&
                                                     xpy._PyInterpreterState_SetEvalFrameFunc
                                               : xpy_interp_eval_frame_offset >= 0) &&
                       (xpy_minor_version < 11 ||
                        (xpy._PyEval_EvalFrameDefault && xpy_iframe_frame_obj_offset >= 0));
  if (xpy_runtime_tracing_possible_offset >= 0)
    runtime_state = (char *)plat_symbol(xpy_python_dll, "_PyRuntime");
  const char *env = plat_getenv("HOOKTRACER_SELECTIVE");
  selective.wanted = !(env && env[0] == '0');
}

/* ---- Module functions ------------------------------------------------------------- */

extern "C" PyObject *selective_fn_set_selective_tracing(PyObject *, PyObject *args) {
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "i:set_selective_tracing", &flag)) return 0;
  selective.wanted = flag != 0;
  update_eval_frame_hook();
  return XPy_NewNone();
}

extern "C" PyObject *selective_fn_get_selective_tracing(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_selective_tracing")) return 0;
  return XPy_FromSsize_t(selective.wanted && selective.possible);
}
