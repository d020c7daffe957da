/*
** The breakpoint table: every breakpoint the debug server has set, indexed
** by line number, with hit and ignore counts, conditions, temporary
** breakpoints and the list of changes the debug server collects.
**
** Conditions, file-system questions and the checksum callback run Python
** code, and the debug server may change breakpoints meanwhile (from a
** condition, or from another thread: IDEs edit breakpoints from their own).
** The rule everywhere here: no pointer into the tables (a breakpoint, a hash
** cursor, a chain) outlives a call that can run Python code -- pin, look up
** again, snapshot, or defer the free.  Records removed while a hit test runs
** are kept until the outermost hit test ends, and a hit test that sees the
** table change stops walking its chain; the listing functions copy what
** they report before they make Python objects of it.
*/
#include "breakpoints/bp_table.h"

#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

bp_table bps;

static int hit_test_depth;
static breakpoint *graveyard;
static uint32_t table_mutations;

/* ---- Records -------------------------------------------------------------- */

static void free_bp_now(breakpoint *bp) {
  free(bp->user_filename);
  free(bp->checksum);
  free(bp->cond); /* module_filename belongs to the module file map */
  free(bp);
}

/* A hit test may hold the record across a condition: it is marked dead and
   kept on a list of its own (the change list may still be walked) until the
   outermost hit test ends. */
static void free_bp(breakpoint *bp) {
  if (hit_test_depth > 0) {
    bp->dead = 1;
    bp->next_dead = graveyard;
    graveyard = bp;
    return;
  }
  free_bp_now(bp);
}

static void empty_graveyard(void) {
  while (graveyard) {
    breakpoint *bp = graveyard;
    graveyard = bp->next_dead;
    free_bp_now(bp);
  }
}

/* Counts changes, so that a listing clears only what it reported. */
static uint32_t change_serial;

static void mark_changed(breakpoint *bp) {
  bp->change_serial = ++change_serial;
  if (bp->in_changed_list) return;
  bp->in_changed_list = 1;
  bp->next_changed = bps.changed_bps;
  bps.changed_bps = bp;
}

static void unlink_changed(breakpoint *bp) {
  if (!bp->in_changed_list) return;
  for (breakpoint **p = &bps.changed_bps; *p; p = &(*p)->next_changed) {
    if (*p == bp) {
      *p = bp->next_changed;
      break;
    }
  }
  bp->in_changed_list = 0;
  bp->next_changed = 0;
}

static hash_entry *line_entry(int line) {
  int32_t key = line;
  return hash_find(&bps.line_table, &key);
}

breakpoint *bp_line_chain(int line) {
  if (!bps.ready || bps.line_table.entry_count == 0) return 0;
  hash_entry *e = line_entry(line);
  return e ? (breakpoint *)hash_get_value(e) : 0;
}

int bp_line_has_breaks(int line) { return bp_line_chain(line) != 0; }

int bp_table_empty(void) { return !bps.ready || bps.line_table.entry_count == 0; }

/* Unlink the records of a chain for which `drop` says so; the line entry
   goes when its chain is empty.  Returns how many were unlinked. */
static int unlink_from_line(int line, int (*drop)(breakpoint *, const void *),
                            const void *arg, int free_them) {
  hash_entry *e = line_entry(line);
  if (!e) return 0;
  int n = 0;
  breakpoint *head = (breakpoint *)hash_get_value(e);
  for (breakpoint **p = &head; *p;) {
    breakpoint *bp = *p;
    if (!drop(bp, arg)) {
      p = &bp->next_at_line;
      continue;
    }
    *p = bp->next_at_line;
    bp->next_at_line = 0;
    n++;
    if (free_them) {
      unlink_changed(bp);
      free_bp(bp);
    }
  }
  if (head) hash_set_value(e, head);
  else hash_delete_entry(e);
  if (n) table_mutations++;
  return n;
}

static int same_user_file(breakpoint *bp, const void *file) {
  return strcmp(bp->user_filename, (const char *)file) == 0;
}

static int is_deleted(breakpoint *bp, const void *) { return bp->deleted; }


/* ---- Life of the table ------------------------------------------------------ */

/* Drop every breakpoint, the changes waiting to be collected and the module
   file map. */
static void bp_table_empty_all(void) {
  bp_table_clear_all();
  while (bps.changed_bps) {
    breakpoint *bp = bps.changed_bps;
    bps.changed_bps = bp->next_changed;
    bp->in_changed_list = 0;
    if (bp->deleted) free_bp(bp);
  }
  module_file_map_reset();
}

void bp_table_init(conames_registry *reg, PyObject *checksum_cb, int use_checksums) {
  if (bps.ready) {
    bp_table_empty_all();
  } else {
    hash_table_init(&bps.line_table, 4);
    hash_table_init(&bps.module_file_map, HASH_STRING_KEYS);
    hash_table_init(&bps.interned, HASH_STRING_KEYS);
  }
  bps.changed_bps = 0;
  bps.next_bp_id = 1;
  bps.conames_registry = reg;
  set_owned(&bps.get_checksum_cb, checksum_cb);
  bps.use_checksums = use_checksums;
  if (!bps.file_attr_name) bps.file_attr_name = XPy_NewString("__file__");
  bps.ready = 1;
  InvalidateAnyBps(reg);
  table_mutations++;
}

void bp_table_clear_all(void) {
  if (!bps.ready) return;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&bps.line_table, &cursor); e; e = hash_next(&cursor)) {
    breakpoint *bp = (breakpoint *)hash_get_value(e);
    while (bp) {
      breakpoint *next = bp->next_at_line;
      unlink_changed(bp);
      free_bp(bp);
      bp = next;
    }
  }
  hash_table_delete(&bps.line_table);
  hash_table_init(&bps.line_table, 4);
  InvalidateAnyBps(bps.conames_registry);
  table_mutations++;
}

/* Ids start again at 1; the checksum callback and switch stay. */
void bp_table_reset(void) {
  if (!bps.ready) return;
  PyObject *cb = bps.get_checksum_cb;
  if (cb) XPy_INCREF(cb);
  bp_table_init(bps.conames_registry, cb, bps.use_checksums);
  XPy_XDECREF(cb);
}

void reset_breakpoint_state(void) {
  if (bps.ready) bp_table_reset();
}

/* ---- The common tail -------------------------------------------------------- */

static PyObject *after_change(PyObject *result) {
  if (schedule_f_trace_update() == 0) return result;
  XPy_XDECREF(result);
  if (!xpy.PyErr_Occurred())
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "Failed to schedule_f_trace_update");
  return 0;
}

static int table_ready(void) {
  if (!require_initialized()) return 0;
  return 1;
}

/* A condition given as an object: null for None; a copy of a string's
   text; anything else is refused. */
static int copy_condition(PyObject *cond, char **out) {
  *out = 0;
  if (cond == xpy.Py_None) return 0;
  if (!is_text_string(cond)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError, "cond must be a string or None");
    return -1;
  }
  if (!string_as_utf8(cond)) {
    xpy.PyErr_SetString(xpy.PyExc_ValueError, "cond must be text that can be encoded as UTF-8");
    return -1;
  }
  *out = string_dup(cond);
  if (!*out) {
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return -1;
  }
  return 0;
}

/* ---- Module functions --------------------------------------------------------- */

PyObject *bp_fn_set_break(PyObject *, PyObject *args) {
  const char *file, *checksum;
  int line, enabled, temporary, ignore_count;
  PyObject *cond;
  DPRINTF(0x04, "SETTING BREAK\n");
  if (!xpy.PyArg_ParseTuple(args, "ssiiiOi:tracer_set_break", &file, &checksum, &line, &enabled,
                            &temporary, &cond, &ignore_count))
    return 0;
  if (!table_ready()) return 0;
  DPRINTF(0x04, "  line = %d, filename = %s\n", line, DPRINTF_STR(file));
  int32_t id = (int32_t)bps.next_bp_id++;

  breakpoint *bp = (breakpoint *)calloc(1, sizeof *bp);
  char *cond_text = 0;
  if (!bp || copy_condition(cond, &cond_text) < 0) {
    free(bp);
    if (!xpy.PyErr_Occurred()) xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return 0;
  }
  bp->id = id;
  bp->user_filename = strdup(file);
  bp->checksum = strdup(checksum);
  bp->lineno = line;
  bp->enabled = enabled != 0;
  bp->temporary = temporary != 0;
  bp->cond = cond_text;
  bp->ignore_count = ignore_count;
  int32_t key = line;
  int is_new;
  hash_entry *e = bp->user_filename && bp->checksum ? hash_create(&bps.line_table, &key, &is_new)
                                                    : 0;
  if (!e) {
    free_bp_now(bp);
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return 0;
  }
  bp->next_at_line = (breakpoint *)hash_get_value(e);
  hash_set_value(e, bp);
  table_mutations++;
  InvalidateAnyBps(bps.conames_registry);
  /* Runs Python code: it finds the breakpoint again by id.  file and
     checksum belong to the arguments, which outlive the call. */
  resolve_new_break(id, line, file, checksum);
  return after_change(XPy_FromSsize_t(id));
}

PyObject *bp_fn_clear_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line;
  if (!xpy.PyArg_ParseTuple(args, "si:tracer_clear_breaks", &file, &line)) return 0;
  if (!table_ready()) return 0;
  if (line_entry(line)) {
    unlink_from_line(line, same_user_file, file, 1);
    InvalidateAnyBps(bps.conames_registry);
  }
  return after_change(XPy_NewNone());
}

/* Apply `change` to every breakpoint of a file at a line. */
static void for_file_at_line(const char *file, int line, void (*change)(breakpoint *, void *),
                             void *arg) {
  hash_entry *e = line_entry(line);
  for (breakpoint *bp = e ? (breakpoint *)hash_get_value(e) : 0; bp; bp = bp->next_at_line) {
    if (strcmp(bp->user_filename, file) == 0) change(bp, arg);
  }
}

static void set_enabled(breakpoint *bp, void *arg) { bp->enabled = *(int *)arg != 0; }
static void set_ignore(breakpoint *bp, void *arg) { bp->ignore_count = *(int *)arg; }

static void set_cond(breakpoint *bp, void *arg) {
  PyObject *cond = (PyObject *)arg;
  free(bp->cond);
  bp->cond = 0;
  if (cond == xpy.Py_None) return;
  bp->cond = string_dup(cond);
  xpy.PyErr_Clear();
}

PyObject *bp_fn_enable_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line, enable;
  if (!xpy.PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &file, &line, &enable)) return 0;
  if (!table_ready()) return 0;
  for_file_at_line(file, line, set_enabled, &enable);
  return after_change(XPy_NewNone());
}

PyObject *bp_fn_ignore_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line, count;
  if (!xpy.PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &file, &line, &count)) return 0;
  if (!table_ready()) return 0;
  for_file_at_line(file, line, set_ignore, &count);
  return after_change(XPy_NewNone());
}

PyObject *bp_fn_set_breaks_cond(PyObject *, PyObject *args) {
  const char *file;
  int line;
  PyObject *cond;
  if (!xpy.PyArg_ParseTuple(args, "siO:tracer_set_breaks_cond", &file, &line, &cond)) return 0;
  if (!table_ready()) return 0;
  char *check = 0;
  if (copy_condition(cond, &check) < 0) return 0;
  free(check);
  for_file_at_line(file, line, set_cond, cond);
  return after_change(XPy_NewNone());
}

PyObject *bp_fn_clear_all_breaks(PyObject *, PyObject *) {
  if (!table_ready()) return 0;
  bp_table_clear_all();
  return after_change(XPy_NewNone());
}

static PyObject *cond_object(const char *cond) {
  if (!cond) return XPy_NewNone();
  return XPy_NewString(cond);
}

/*
** What the listing functions report of a breakpoint, copied out of the
** table first: making Python objects can start the interpreter's collector,
** whose finalizers run Python code that may let another thread free the
** breakpoint.
*/
typedef struct bp_copy {
  int32_t id, lineno, ignore_count, hit_count;
  int enabled, temporary, deleted;
  char *user_filename;
  char *cond;
} bp_copy;

typedef struct bp_copies {
  bp_copy *items;
  int count, size;
} bp_copies;

static void free_copies(bp_copies *list) {
  for (int i = 0; i < list->count; i++) {
    free(list->items[i].user_filename);
    free(list->items[i].cond);
  }
  free(list->items);
  list->items = 0;
  list->count = list->size = 0;
}

/* Appends a copy of bp; -1 when memory runs out. */
static int copy_bp(bp_copies *list, const breakpoint *bp) {
  if (list->count == list->size) {
    int size = list->size ? list->size * 2 : 16;
    bp_copy *items = (bp_copy *)realloc(list->items, sizeof(bp_copy) * (size_t)size);
    if (!items) return -1;
    list->items = items;
    list->size = size;
  }
  bp_copy *c = &list->items[list->count];
  c->id = bp->id;
  c->lineno = bp->lineno;
  c->ignore_count = bp->ignore_count;
  c->hit_count = bp->hit_count;
  c->enabled = bp->enabled;
  c->temporary = bp->temporary;
  c->deleted = bp->deleted;
  c->user_filename = strdup(bp->user_filename);
  c->cond = bp->cond ? strdup(bp->cond) : 0;
  if (!c->user_filename || (bp->cond && !c->cond)) {
    free(c->user_filename);
    free(c->cond);
    return -1;
  }
  list->count++;
  return 0;
}

/* (id, enabled, temporary, cond, ignore_count, hit_count), optionally led
   by the line and by the file name. */
static PyObject *bp_tuple(const bp_copy *bp, int with_line, int with_file) {
  PyObject *cond = cond_object(bp->cond);
  if (!cond) return 0;
  PyObject *t;
  if (with_file) {
    t = xpy.Py_BuildValue("(siiiiOii)", bp->user_filename, bp->lineno, bp->id, bp->enabled,
                          bp->temporary, cond, bp->ignore_count, bp->hit_count);
  } else if (with_line) {
    t = xpy.Py_BuildValue("(iiiiOii)", bp->lineno, bp->id, bp->enabled, bp->temporary, cond,
                          bp->ignore_count, bp->hit_count);
  } else {
    t = xpy.Py_BuildValue("(iiiOii)", bp->id, bp->enabled, bp->temporary, cond,
                          bp->ignore_count, bp->hit_count);
  }
  XPy_DECREF(cond);
  return t;
}

static int append_new(PyObject *list, PyObject *item) {
  if (!item) return -1;
  int r = xpy.PyList_Append(list, item);
  XPy_DECREF(item);
  return r;
}

/* A list of the copies' tuples; frees the copies. */
static PyObject *copies_list(bp_copies *copies, int copy_failed, int with_line) {
  PyObject *list = copy_failed ? 0 : xpy.PyList_New(0);
  for (int i = 0; list && i < copies->count; i++) {
    if (append_new(list, bp_tuple(&copies->items[i], with_line, 0)) < 0) {
      XPy_DECREF(list);
      list = 0;
    }
  }
  free_copies(copies);
  if (!list && !xpy.PyErr_Occurred())
    xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
  return list;
}

PyObject *bp_fn_get_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line;
  if (!xpy.PyArg_ParseTuple(args, "si:tracer_get_breaks", &file, &line)) return 0;
  if (!table_ready()) return 0;
  bp_copies copies = {0, 0, 0};
  int failed = 0;
  for (breakpoint *bp = bp_line_chain(line); bp && !failed; bp = bp->next_at_line) {
    if (strcmp(bp->user_filename, file) == 0) failed = copy_bp(&copies, bp) < 0;
  }
  return copies_list(&copies, failed, 0);
}

PyObject *bp_fn_get_file_breaks(PyObject *, PyObject *args) {
  const char *file;
  if (!xpy.PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &file)) return 0;
  if (!table_ready()) return 0;
  bp_copies copies = {0, 0, 0};
  int failed = 0;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&bps.line_table, &cursor); e && !failed;
       e = hash_next(&cursor)) {
    for (breakpoint *bp = (breakpoint *)hash_get_value(e); bp && !failed; bp = bp->next_at_line) {
      if (strcmp(bp->user_filename, file) == 0) failed = copy_bp(&copies, bp) < 0;
    }
  }
  return copies_list(&copies, failed, 1);
}

PyObject *bp_fn_enable_checksums(PyObject *, PyObject *args) {
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "i:enable_checksums", &flag)) return 0;
  bps.use_checksums = flag;
  return XPy_NewNone();
}

PyObject *bp_fn_get_changed_bps_lists(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_changed_bps_lists")) return 0;
  if (!table_ready()) return 0;
  bp_copies copies = {0, 0, 0};
  int failed = 0;
  uint32_t taken = change_serial;
  for (breakpoint *bp = bps.changed_bps; bp && !failed; bp = bp->next_changed)
    failed = copy_bp(&copies, bp) < 0;
  PyObject *deleted = failed ? 0 : xpy.PyList_New(0);
  PyObject *changed = failed ? 0 : xpy.PyList_New(0);
  failed = !deleted || !changed;
  for (int i = 0; i < copies.count && !failed; i++) {
    const bp_copy *c = &copies.items[i];
    failed = c->deleted ? append_new(deleted, XPy_FromSsize_t(c->id)) < 0
                        : append_new(changed, bp_tuple(c, 0, 1)) < 0;
  }
  free_copies(&copies);
  PyObject *result = failed ? 0 : xpy.Py_BuildValue("(OO)", deleted, changed);
  XPy_XDECREF(deleted);
  XPy_XDECREF(changed);
  if (!result) {
    /* The lists stay as they were for the next call. */
    if (!xpy.PyErr_Occurred()) xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
    return 0;
  }
  /* Only the changes reported go: one made while the lists were being
     built (Python code ran) waits for the next call. */
  for (breakpoint **p = &bps.changed_bps; *p;) {
    breakpoint *bp = *p;
    if ((int32_t)(bp->change_serial - taken) > 0) {
      p = &bp->next_changed;
      continue;
    }
    *p = bp->next_changed;
    bp->next_changed = 0;
    bp->in_changed_list = 0;
    if (bp->deleted) free_bp(bp);
  }
  return result;
}

/* ---- The hit test ---------------------------------------------------------------- */

/* Evaluates a condition in the frame: 1 true, 0 false, -1 when it cannot
   be evaluated (which stops, like a breakpoint without one). */
static int evaluate_condition(const breakpoint *bp, PyObject *frame, PyObject *hook) {
  /* A copy: set_breaks_cond from another thread frees the text, and Python
     code runs from here on (even building the frame's locals can). */
  char *cond = strdup(bp->cond);
  if (!cond) return -1;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  xpy.PyFrame_FastToLocals(frame);
  PyObject *result = 0;
  if (hook) {
    PyObject *text = XPy_NewString(cond);
    if (text) {
      result = xpy.PyObject_CallMethod(hook, "_Eval", "OO", text, frame);
      XPy_DECREF(text);
    }
  } else {
    PyObject *locals = xfr_locals(frame);
    if (locals) {
      result = xpy.PyRun_String(cond, XPY_Py_eval_input, xfr_globals(frame), locals);
      XPy_DECREF(locals);
    }
  }
  free(cond);
  int truth = -1;
  if (result && !xpy.PyErr_Occurred()) {
    truth = xpy.PyObject_IsTrue(result);
    if (truth < 0 || xpy.PyErr_Occurred()) truth = -1;
  }
  XPy_XDECREF(result);
  /* Whatever the condition raised is dropped; the program's own pending
     exception comes back unchanged. */
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return truth;
}

/* Line and code file of a frame claimed by a sub-language hook; 0 when the
   hook does not stop here. */
static int translate_sub_language(PyObject *hook, PyObject *frame, int kind, int *line,
                                  const char **code_file, PyObject **keep) {
  PyObject *file, *lineobj;
  if (sub_language_translate(hook, frame, kind, 1, 0, &file, &lineobj) != 2) return 0;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  *code_file = file ? string_as_utf8(file) : 0;
  *line = lineobj ? (int)XPy_AsSsize_t(lineobj) : -1;
  XPy_XDECREF(lineobj);
  *keep = file; /* keeps the code file's text alive */
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return 1;
}

int __tracer_check_bp_hit(int kind, thread_data *record, PyObject *frame) {
  if (!is_frame(frame) || bp_table_empty()) return 0;
  int sub_language = 0, line;
  const char *code_file = 0;
  PyObject *keep = 0, *hook = 0;
  if (record && record->sub_language_hook &&
      __tracer_sub_language_get_frame_category(record, frame) == 1 &&
      record->sub_language_hook) {
    /* Pinned: the record is not read again once Python code has run. */
    hook = record->sub_language_hook;
    XPy_INCREF(hook);
    if (!translate_sub_language(hook, frame, kind, &line, &code_file, &keep)) {
      XPy_DECREF(hook);
      return 0;
    }
    sub_language = 1;
  } else {
    line = xpy.PyFrame_GetLineNumber(frame);
  }

  if (!bp_line_chain(line)) {
    XPy_XDECREF(keep);
    XPy_XDECREF(hook);
    return 0;
  }
  DPRINTF(0x08, "Found bp table entry for lineno %d\n", line);
  hit_test_depth++;
  /* Resolving the code's file runs Python code: the chain is fetched after
     it, and only changes made during the walk stop the walk. */
  const char *code_module = 0;
  int no_file = 0;
  if (!sub_language) code_module = get_code_module(frame, &no_file);
  uint32_t mutations = table_mutations;

  int stop = 0;
  for (breakpoint *bp = bp_line_chain(line); bp && mutations == table_mutations;
       bp = bp->next_at_line) {
    int match = files_match(bp, code_module, code_file, sub_language);
    DPRINTF(0x08, "files_match = %d\n", match);
    if (!match || !bp->enabled) continue;
    bp->hit_count++;
    mark_changed(bp);
    if (bp->cond) {
      int truth = evaluate_condition(bp, frame, hook);
      /* The condition ran Python code: the breakpoint may be gone. */
      if (bp->dead) break;
      if (truth < 0) {
        stop = 1;
        continue;
      }
      if (!truth) continue;
    }
    if (bp->ignore_count > 0) {
      bp->ignore_count--;
      mark_changed(bp);
    } else {
      stop = 1;
      if (bp->temporary) {
        bp->deleted = 1;
        mark_changed(bp);
      }
    }
  }
  unlink_from_line(line, is_deleted, 0, 0);
  hit_test_depth--;
  if (hit_test_depth == 0) empty_graveyard();
  XPy_XDECREF(keep);
  XPy_XDECREF(hook);
  return stop;
}

