/*
** Per-code-object breakpoint cache: whether any breakpoint lies on one of a
** code object's lines in its own file.  Frames whose code cannot hit a
** breakpoint run without line events, so the answer is asked at every call
** and must mostly come from the cache.
*/
#include <stdlib.h>
#include <string.h>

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

/* A growing list of line numbers; consecutive repeats are kept once. */
typedef struct line_list {
  int32_t *items;
  int32_t count, capacity;
} line_list;

static int line_list_add(line_list *list, int line) {
  if (list->count > 0 && list->items[list->count - 1] == line) return 0;
  if (list->count == list->capacity) {
    int32_t capacity = list->capacity ? list->capacity * 2 : 16;
    int32_t *items = (int32_t *)realloc(list->items, (size_t)capacity * sizeof *items);
    if (!items) {
      xpy.PyErr_NoMemory();
      return -1;
    }
    list->items = items;
    list->capacity = capacity;
  }
  list->items[list->count++] = line;
  return 0;
}

/* From 3.10: co_lines() gives (start, end, line) ranges, line None for
   instructions without one.  (co_lnotab is rebuilt at every read from 3.10
   and warns from 3.12, in the program's name.) */
static int read_co_lines(PyObject *code, line_list *list) {
  PyObject *ranges = xpy.PyObject_CallMethod(code, "co_lines", 0);
  PyObject *iter = ranges ? xpy.PyObject_GetIter(ranges) : 0;
  XPy_XDECREF(ranges);
  if (!iter) return -1;
  int failed = 0;
  PyObject *item;
  while (!failed && (item = xpy.PyIter_Next(iter)) != 0) {
    PyObject *lineobj = xpy.PyTuple_Size(item) == 3 ? xpy.PyTuple_GetItem(item, 2) : 0;
    if (lineobj && lineobj != xpy.Py_None)
      failed = line_list_add(list, (int)xpy.PyLong_AsSsize_t(lineobj)) != 0;
    XPy_DECREF(item);
  }
  XPy_DECREF(iter);
  return failed || xpy.PyErr_Occurred() ? -1 : 0;
}

/* Up to 3.9: co_lnotab pairs of (bytecode, line) increments.  Every
   intermediate line is listed, also those of pairs that only carry part of
   a large increment. */
static int read_lnotab(PyObject *code, int first, line_list *list) {
  PyObject *lnotab = xpy.PyObject_GetAttrString(code, "co_lnotab");
  const char *bytes = lnotab ? xpy.PyBytes_AsString(lnotab) : 0;
  Py_ssize_t size = bytes ? xpy.PyBytes_Size(lnotab) : -1;
  int failed = size < 0;
  int line = first, is_signed = signed_line_increments();
  for (Py_ssize_t i = 1; !failed && i < (size / 2) * 2; i += 2) {
    line += is_signed ? (int)(signed char)bytes[i] : (int)(unsigned char)bytes[i];
    failed = line_list_add(list, line) != 0;
  }
  XPy_XDECREF(lnotab);
  return failed ? -1 : 0;
}

/*
** The lines of a code object, its first line first: a heap array the
** caller frees, or null with an exception set.  A code object's lines never
** change, so they are worked out once and kept in its registry entry; the
** caller gets a copy, since matching them runs Python code that may drop
** the entry.
*/
static int32_t *code_lines(PyObject *code, int32_t *count) {
  co_entry *e = GetCOEntry(&registry, code, 0);
  line_list list = {0, 0, 0};
  if (e && e->lines) {
    list.items = (int32_t *)malloc((size_t)(e->line_count ? e->line_count : 1) * sizeof(int32_t));
    if (!list.items) {
      xpy.PyErr_NoMemory();
      return 0;
    }
    memcpy(list.items, e->lines, (size_t)e->line_count * sizeof(int32_t));
    *count = e->line_count;
    return list.items;
  }
  int first = get_code_firstlineno(code);
  int failed = first == -1 || line_list_add(&list, first) != 0;
  if (!failed) {
    failed = (xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 10))
                 ? read_co_lines(code, &list)
                 : read_lnotab(code, first, &list);
  }
  if (failed) {
    free(list.items);
    if (!xpy.PyErr_Occurred())
      xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Unable to read the code object's lines");
    return 0;
  }
  /* Looked up again: reading the lines can run a collection, and so
     Python code. */
  e = GetCOEntry(&registry, code, 1);
  if (e && !e->lines) {
    e->lines = (int32_t *)malloc((size_t)list.count * sizeof(int32_t));
    if (e->lines) {
      memcpy(e->lines, list.items, (size_t)list.count * sizeof(int32_t));
      e->line_count = list.count;
    }
  }
  xpy.PyErr_Clear();
  *count = list.count;
  return list.items;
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
  int32_t count = 0;
  int32_t *lines = code_lines(code, &count);
  if (!lines) {
    DPRINTF(0x40, "calculate_any_bps failed\n");
    return -1;
  }
  code_module_state state = {0, 0, 0};
  int found = 0;
  for (int32_t i = 0; i < count && !found && !state.no_file; i++)
    found = line_matches(lines[i], frame, &state);
  free(lines);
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
