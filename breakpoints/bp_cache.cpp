/*
** Per-code-object breakpoint cache: whether any breakpoint lies on one of a
** code object's lines in its own file.  Frames whose code cannot hit a
** breakpoint run without line events, so the answer is asked at every call
** and must mostly come from the cache.
*/
#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

/* Line increments of co_lnotab are signed from 3.6 on: that is how the
   interpreter itself reads them.  (3.6 and 3.7 never emit negative ones, so
   reading them either way gives the same lines there.) */
static int signed_line_increments(void) {
  return xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 6);
}

/* What a code object's lines are matched against: its file's interned
   module name, worked out at the first line that has breakpoints. */
typedef struct code_module_state {
  int known;
  int no_file;
  const char *module;
} code_module_state;

/* 1 when a breakpoint at `line` applies to the code's file.  Resolving the
   file runs Python code, which may change the table: the chain is fetched
   only after it. */
static int line_matches(int line, PyObject *frame, code_module_state *state) {
  if (!bp_line_chain(line)) return 0;
  DPRINTF(0x08, "breakpoints found for line %d\n", line);
  if (!state->known) {
    state->module = get_code_module(frame, &state->no_file);
    state->known = 1;
  }
  if (!state->module) return 0;
  for (breakpoint *bp = bp_line_chain(line); bp; bp = bp->next_at_line) {
    if (bp->module_filename == state->module) {
      DPRINTF(0x08, "  bp found on line %d\n", line);
      return 1;
    }
  }
  return 0;
}

/* The lines of a code object from 3.10: co_lines() gives (start, end, line)
   ranges, line None for instructions without one.  (co_lnotab is rebuilt
   at every read from 3.10 and warns from 3.12, in the program's name.) */
static int match_co_lines(PyObject *code, PyObject *frame, code_module_state *state) {
  PyObject *ranges = xpy.PyObject_CallMethod(code, "co_lines", 0);
  PyObject *iter = ranges ? xpy.PyObject_GetIter(ranges) : 0;
  XPy_XDECREF(ranges);
  if (!iter) return -1;
  int found = 0, last = -1;
  PyObject *item;
  while (!found && !state->no_file && (item = xpy.PyIter_Next(iter)) != 0) {
    PyObject *lineobj = xpy.PyTuple_Size(item) == 3 ? xpy.PyTuple_GetItem(item, 2) : 0;
    if (lineobj && lineobj != xpy.Py_None) {
      int line = (int)xpy.PyLong_AsSsize_t(lineobj);
      if (line != last) found = line_matches(line, frame, state);
      last = line;
    }
    XPy_DECREF(item);
  }
  XPy_DECREF(iter);
  if (xpy.PyErr_Occurred() && !state->no_file) return -1;
  return found;
}

static int calculate_any_bps(PyObject *code, PyObject *frame) {
  if (log_stream) {
    PyObject *repr = xpy.PyObject_Repr(code);
    if (repr) {
      DPRINTF(0x08, "calculate_any_bps: co = %s\n", DPRINTF_OBJ(repr));
      XPy_DECREF(repr);
    } else {
      DPRINTF(0x08, "exception getting repr in DPRINTF_REPR\n");
      DPRINTF_EXCEPTION();
      xpy.PyErr_Clear();
    }
  }
  if (xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 10)) {
    code_module_state state = {0, 0, 0};
    int first = get_code_firstlineno(code);
    int found = first == -1 ? 0 : line_matches(first, frame, &state);
    if (!found && !state.no_file) found = match_co_lines(code, frame, &state);
    if (state.no_file) {
      xpy.PyErr_Clear();
      return 0;
    }
    if (found < 0) DPRINTF(0x40, "calculate_any_bps failed\n");
    return found;
  }
  PyObject *lnotab = xpy.PyObject_GetAttrString(code, "co_lnotab");
  int first = lnotab ? get_code_firstlineno(code) : -1;
  const char *bytes = lnotab ? xpy.PyBytes_AsString(lnotab) : 0;
  Py_ssize_t size = bytes ? xpy.PyBytes_Size(lnotab) : -1;
  if (!lnotab || !bytes || size < 0 || first == -1) {
    DPRINTF(0x40, "calculate_any_bps failed\n");
    XPy_XDECREF(lnotab);
    if (!xpy.PyErr_Occurred())
      xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Unable to read the code object's lines");
    return -1;
  }
  code_module_state state = {0, 0, 0};
  int line = first;
  int found = line_matches(line, frame, &state);
  int is_signed = signed_line_increments();
  for (Py_ssize_t i = 1; !found && !state.no_file && i < (size / 2) * 2; i += 2) {
    /* Every intermediate line is looked at, also those of pairs that only
       carry part of a large increment. */
    line += is_signed ? (int)(signed char)bytes[i] : (int)(unsigned char)bytes[i];
    found = line_matches(line, frame, &state);
  }
  XPy_DECREF(lnotab);
  if (state.no_file) {
    /* No code file: nothing can match, which is an answer, not an error. */
    xpy.PyErr_Clear();
    return 0;
  }
  return found;
}

int any_bps_cached(PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  co_entry *e = code ? GetCOEntry(&registry, code, 0) : 0;
  return e && e->any_bps != ANY_BPS_UNKNOWN &&
         e->any_bps_generation == registry.any_bps_generation;
}

int tracer_any_bps(PyObject *frame) {
  /* With no breakpoints at all no code object can hit one. */
  if (bp_table_empty()) return 0;
  PyObject *code = get_frame_code(frame);
  if (!code) return 0;
  if (log_stream) {
    PyObject *name = get_code_name(code);
    DPRINTF(0x08, "tracer_any_bps() called for name = %s, lineno = %d\n", DPRINTF_OBJ(name),
            get_code_firstlineno(code));
    XPy_XDECREF(name);
  }
  co_entry *e = GetCOEntry(&registry, code, 0);
  if (e && e->any_bps != ANY_BPS_UNKNOWN &&
      e->any_bps_generation == registry.any_bps_generation)
    return e->any_bps;
  DPRINTF(0x08, "  no cached value\n");
  /* The answer is stamped with the generation it started in: a change made
     while it was worked out (Python code runs) leaves it stale at once. */
  uint32_t generation = registry.any_bps_generation;
  int r = calculate_any_bps(code, frame);
  if (r < 0) {
    DPRINTF(0x40, "tracer_any_bps failed\n");
    return -1;
  }
  e = GetCOEntry(&registry, code, 1);
  if (!e) {
    DPRINTF(0x40, "SetAnyBpsInCodeObject failed\n");
    DPRINTF(0x40, "tracer_any_bps failed\n");
    return -1;
  }
  e->any_bps = r;
  e->any_bps_generation = generation;
  DPRINTF(0x08, "  tracer_any_bps() returning %s\n", r ? "True" : "False");
  return r;
}
