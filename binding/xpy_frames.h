/*
** Frames and thread states across interpreter versions.
**
** Up to 3.10 a frame object is the frame: code, globals, locals and the
** caller are fields of it, and the thread state points at the running frame
** object.  From 3.11 the frame object is a thin wrapper made on demand: the
** code, globals and locals live in the interpreter frame it points at
** (f_frame), the caller is reached through the interpreter (the raw f_back
** is null while the frame runs), and the thread state points at an
** interpreter frame.  These accessors hide the difference; the fields they
** read directly are the cheap ones the trace function needs at every event.
**
** "Borrowed" results: the caller frames that PyFrame_GetBack and
** PyThreadState_GetFrame hand out are owned by their interpreter frames (or,
** for a finished frame, by the frame object that took them over), so the
** reference they return is released at once and the frame stays alive as
** long as the frame below it does.
*/
#ifndef HOOKTRACER_XPY_FRAMES_H
#define HOOKTRACER_XPY_FRAMES_H

#include "binding/xpy_c_api.h"

static inline char *xfr_iframe(PyObject *frame) {
  return XPY_FIELD(frame, xpy_frame_f_frame_offset, char *);
}

/* The frame's code object (borrowed); the frame must be a real frame. */
static inline PyObject *xfr_code(PyObject *frame) {
  if (!xpy_thin_frames) return XPY_FIELD(frame, xpy_frame_f_code_offset, PyObject *);
  return XPY_FIELD(xfr_iframe(frame), xpy_iframe_f_code_offset, PyObject *);
}

static inline PyObject *xfr_globals(PyObject *frame) {
  if (!xpy_thin_frames) return XPY_FIELD(frame, xpy_frame_f_globals_offset, PyObject *);
  return XPY_FIELD(xfr_iframe(frame), xpy_iframe_f_globals_offset, PyObject *);
}

/* The locals field itself: a dict for module and class bodies (the globals,
   for a module), null or a stale snapshot for a function from 3.11. */
static inline PyObject *xfr_locals_field(PyObject *frame) {
  if (!xpy_thin_frames) return XPY_FIELD(frame, xpy_frame_f_locals_offset, PyObject *);
  return XPY_FIELD(xfr_iframe(frame), xpy_iframe_f_locals_offset, PyObject *);
}

/* A module's top-level code runs with its globals as locals. */
static inline int xfr_is_module_level(PyObject *frame) {
  return xfr_locals_field(frame) == xfr_globals(frame);
}

/* The caller of a real frame (borrowed), or null. */
static inline PyObject *xfr_back(PyObject *frame) {
  if (!xpy_thin_frames) return XPY_FIELD(frame, xpy_frame_f_back_offset, PyObject *);
  PyObject *back = xpy.PyFrame_GetBack(frame);
  if (back) XPy_DECREF(back);
  return back;
}

/* The running frame of a thread (borrowed), or null. */
static inline PyObject *xfr_top(PyThreadState *tstate) {
  if (!xpy_thin_frames) return XPY_FIELD(tstate, xpy_tstate_frame_offset, PyObject *);
  PyObject *frame = xpy.PyThreadState_GetFrame(tstate);
  if (frame) XPy_DECREF(frame);
  return frame;
}

/* The frame's locals as a mapping to evaluate code in (new reference; a
   write-through proxy from 3.13), or null with an exception set. */
PyObject *xfr_locals(PyObject *frame);

/* 1 when the frame's current instruction is inside a try block (or a with
   block), 0 when not. */
int xfr_in_try(PyObject *frame);

/* 1 when a 3.12 frame stands at a return or yield instruction.  3.12 (not
   3.11, not 3.13) hands a native trace function None instead of null as
   the argument of the return event of a frame that an exception leaves;
   only the instruction tells the two apart. */
int xfr_at_return_312(PyObject *frame);

/* The interpreter's "check for a trace function" switch of the calling
   thread: a field of the thread state up to 3.9, of the running evaluator's
   cframe record in 3.10 and 3.11 (a byte there, 0 or 255); 3.12 has none,
   and reads as 1. */
int xts_get_use_tracing(PyThreadState *tstate);
void xts_set_use_tracing(PyThreadState *tstate, int value);

#endif /* HOOKTRACER_XPY_FRAMES_H */
