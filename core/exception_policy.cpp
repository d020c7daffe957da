/*
** Exception stop policy: which exception events stop the thread besides
** those stepping asks for, where exceptions are remembered per frame, and
** which locations the debug server asked to ignore.
*/
#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

int ignored_top_level_exc;
int frame_exc_info_count;

static PyObject *frame_exc_info;          /* frame -> (type, value, traceback) */
static PyObject *catch_info_by_name;      /* co_name -> [catch information] */
static PyObject *always_stop_excepts;     /* tuple or null */
static PyObject *never_stop_excepts;      /* tuple or null */
static PyObject *ignored_exception_handlers;

/* Ignored locations: line key -> chain of (file, line object). */
typedef struct ignored_loc {
  char *filename;
  PyObject *line;
  struct ignored_loc *next;
} ignored_loc;
static hash_table exception_ignores;
static int exception_ignores_ready;

static xpy_name_cache name_co_name, name_mod_name, name_prints, name_parent, name_dunder_name,
    name_containing_class;

#define MAX_PRUNE 100
#define MAX_TB_WALK 1000

int exception_policy_wants_every_frame(void) {
  int mode = tracer_run.exception_mode;
  return mode == 1 || mode == 4 || mode == 5 || always_stop_excepts;
}

/* ---- Small helpers ----------------------------------------------------------- */

static PyObject *attr(PyObject *obj, const char *name, xpy_name_cache *cache) {
  if (!cache->name) cache->name = XPy_NewString(name);
  if (!cache->name) return 0;
  return xpy.PyObject_GetAttr(obj, cache->name);
}

static int32_t line_key(PyObject *line) {
  if (XPy_IsInstance(line, xpy.PyTuple_Type)) {
    PyObject *a = xpy.PySequence_GetItem(line, 0);
    PyObject *b = xpy.PySequence_GetItem(line, 1);
    Py_ssize_t v = (a ? XPy_AsSsize_t(a) : 0) + (b ? XPy_AsSsize_t(b) : 0);
    XPy_XDECREF(a);
    XPy_XDECREF(b);
    xpy.PyErr_Clear();
    return (int32_t)v;
  }
  Py_ssize_t v = XPy_AsSsize_t(line);
  xpy.PyErr_Clear();
  return (int32_t)v;
}

static PyObject *frame_back(PyObject *frame) { return get_frame_back(frame); }

/* ---- Top-level exceptions the interpreter raises on its own ---------------------- */

int ignored_top_level_exception(PyObject *frame, PyObject *) {
  DPRINTF(0x10, "ignored_top_level_exception\n");
  if (!is_frame(frame)) return 0;
  PyObject *code = get_frame_code(frame);
  if (!code) return 0;
  PyObject *filename = get_frame_filename(frame);
  PyObject *name_obj = get_code_name(code);
  const char *file = filename ? string_as_utf8(filename) : 0;
  const char *name = name_obj ? string_as_utf8(name_obj) : 0;
  int no_caller = frame_back(frame) == 0;
  int result = 0;
  if (no_caller && file && strcmp(file, "<frozen zipimport>") == 0) {
    DPRINTF(0x10, "  NOT STOPPING - single frame with <frozen zipimport>\n");
    result = 1;
  } else if (no_caller && name && strcmp(name, "path_hook_for_FileFinder") == 0) {
    DPRINTF(0x10, "  NOT STOPPING - single frame in path_hook_for_FileFinder\n");
    result = 1;
  } else if (name && strcmp(name, "execusercustomize") == 0) {
    result = 1;
  }
  XPy_XDECREF(name_obj);
  xpy.PyErr_Clear();
  return result;
}

/* ---- Catch information -------------------------------------------------------- */

/* Whether the catch-information instance describes the frame: 1 yes, 0 no,
   -1 failure (error left set). */
static int catch_info_fits(PyObject *info, PyObject *frame, PyObject *code) {
  PyObject *mod_name = attr(info, "mod_name", &name_mod_name);
  if (!mod_name) return -1;
  int match = 0;
  if (is_text_string(mod_name)) {
    const char *text = string_as_utf8(mod_name);
    if (text && strcmp(text, "*") == 0) {
      match = 1;
    } else {
      PyObject *globals = get_frame_globals(frame);
      if (!name_dunder_name.name) name_dunder_name.name = XPy_NewString("__name__");
      PyObject *modname = globals && name_dunder_name.name
                              ? xpy.PyDict_GetItem(globals, name_dunder_name.name)
                              : 0;
      if (!modname) {
        XPy_DECREF(mod_name);
        return -1;
      }
      match = strings_equal(modname, mod_name);
    }
  }
  XPy_DECREF(mod_name);
  if (!match) return 0;
  DPRINTF(0x10, "  match1\n");
  PyObject *cls_name = attr(info, "containing_class", &name_containing_class);
  if (!cls_name || !is_text_string(cls_name)) {
    XPy_XDECREF(cls_name);
    return -1;
  }
  const char *cls_text = string_as_utf8(cls_name);
  if (!cls_text || strcmp(cls_text, "*") != 0) {
    PyObject *cls = FindClassForCode(get_frame_globals(frame), code);
    if (!cls) {
      XPy_DECREF(cls_name);
      return -1;
    }
    int same = 0;
    if (cls != xpy.Py_None) {
      PyObject *name = GetPyClassName(cls);
      same = XPy_ObjectsEqual(name, cls_name);
      XPy_DECREF(name);
    }
    XPy_DECREF(cls);
    match = same;
  }
  XPy_DECREF(cls_name);
  return match;
}

/*
** The frame's catch-information instance (new reference), or null.  Any
** failure counts as none, with its error cleared; the caller's error state
** is kept.  The instances are the debug server's objects, whose attributes
** may run Python code, during which another thread may replace the list:
** the list and each instance are held while they are read.
*/
static PyObject *find_catch_info(PyObject *frame) {
  DPRINTF(0x10, "find_catch_info\n");
  if (!catch_info_by_name || !is_frame(frame)) {
    DPRINTF(0x10, "  null dict or not frame\n");
    return 0;
  }
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *code = get_frame_code(frame);
  PyObject *co_name = code ? get_code_name(code) : 0;
  PyObject *list = co_name ? xpy.PyDict_GetItem(catch_info_by_name, co_name) : 0;
  PyObject *found = 0;
  if (!list) {
    DPRINTF(0x10, "  null info_list; looking for %s\n", DPRINTF_OBJ(co_name));
  } else if (!XPy_IsInstance(list, xpy.PyList_Type)) {
    DPRINTF(0x10, "  not list\n");
    DPRINTF(0x10, "  failure\n");
  } else {
    XPy_INCREF(list);
    for (Py_ssize_t i = 0; i < xpy.PyList_Size(list); i++) {
      PyObject *info = xpy.PyList_GetItem(list, i);
      if (!info) break;
      XPy_INCREF(info);
      int fits = catch_info_fits(info, frame, code);
      if (fits > 0) {
        DPRINTF(0x10, "  match2\n");
        found = info;
        break;
      }
      XPy_DECREF(info);
      if (fits < 0) {
        DPRINTF(0x10, "  failure\n");
        break;
      }
    }
    XPy_DECREF(list);
  }
  XPy_XDECREF(co_name);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return found;
}

/* Truth of info.prints and info.parent; -1 (error cleared) when unreadable. */
static int prints_and_parent(PyObject *info, int *prints, int *parent) {
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *p = attr(info, "prints", &name_prints);
  *prints = p ? xpy.PyObject_IsTrue(p) : -1;
  XPy_XDECREF(p);
  PyObject *q = *prints >= 0 ? attr(info, "parent", &name_parent) : 0;
  *parent = q ? xpy.PyObject_IsTrue(q) : -1;
  XPy_XDECREF(q);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  if (*prints < 0 || *parent < 0) {
    DPRINTF(0x10, "get_prints_and_parent failed\n");
    return -1;
  }
  DPRINTF(0x10, "prints=%i, parent=%i\n", *prints, *parent);
  return 0;
}

static int exc_printed_by_parent(PyObject *frame) {
  PyObject *info = find_catch_info(frame);
  if (!frame_back(frame)) {
    XPy_XDECREF(info);
    return 1;
  }
  if (!info) return 0;
  int prints, parent;
  int ok = prints_and_parent(info, &prints, &parent) == 0;
  XPy_DECREF(info);
  return ok && prints && parent;
}

/* ---- The stop decision ------------------------------------------------------------ */

int stop_at_exception_no_filters(PyObject *frame, PyObject *exc_type) {
  thread_data *record = find_thread_data(xpy.PyThreadState_Get());
  DPRINTF(0x10, "stop_at_exception_no_filters\n");
  if (ignored_top_level_exc) return 0;
  if (tracer_run.exception_mode == 1) return 1;
  if (never_stop_excepts && xpy.PyErr_GivenExceptionMatches(exc_type, never_stop_excepts)) {
    DPRINTF(0x10, "  never stop\n");
    return 0;
  }
  if (record && is_frame(frame) && record->bot_frame == frame &&
      !xfr_in_try(frame)) {
    record->exiting_on_exception = 1;
    DPRINTF(0x10, "  leaving bottom frame\n");
    return 1;
  }
  if (always_stop_excepts && xpy.PyErr_GivenExceptionMatches(exc_type, always_stop_excepts)) {
    DPRINTF(0x10, "  always stop\n");
    return 1;
  }
  if (tracer_run.exception_mode != 4 && tracer_run.exception_mode != 5) return 0;
  PyObject *info = find_catch_info(frame);
  DPRINTF(0x10, "frame_prints_exc");
  if (!info) {
    DPRINTF(0x10, "catch_info == NULL\n");
    return 0;
  }
  int prints, parent;
  int ok = prints_and_parent(info, &prints, &parent) == 0;
  XPy_DECREF(info);
  if (ok && prints && !parent) {
    DPRINTF(0x10, "  frame prints\n");
    return 1;
  }
  return 0;
}

/* ---- Ignored locations ---------------------------------------------------------- */

static void ensure_ignores(void) {
  if (exception_ignores_ready) return;
  hash_table_init(&exception_ignores, 4);
  exception_ignores_ready = 1;
}

/* The same-file test may ask os.stat, which can hand the interpreter lock
   to a thread that edits the ignored locations: compare against copies of
   the chain's names, never against the chain itself. */
static int location_ignored(const char *filename, PyObject *line) {
  ensure_ignores();
  int32_t key = line_key(line);
  hash_entry *e = hash_find(&exception_ignores, &key);
  int n = 0;
  for (ignored_loc *loc = e ? (ignored_loc *)hash_get_value(e) : 0; loc; loc = loc->next) n++;
  if (n == 0) return 0;
  char **names = (char **)calloc((size_t)n, sizeof *names);
  if (!names) return 0;
  int i = 0;
  for (ignored_loc *loc = (ignored_loc *)hash_get_value(e); loc && i < n; loc = loc->next)
    names[i++] = strdup(loc->filename);
  int found = 0;
  for (i = 0; i < n && !found; i++)
    found = names[i] && is_same_file(registry.path_context, names[i], filename);
  for (i = 0; i < n; i++) free(names[i]);
  free(names);
  return found;
}

static void free_loc(ignored_loc *loc) {
  free(loc->filename);
  XPy_DECREF(loc->line);
  free(loc);
}

static void clear_ignores(void) {
  if (!exception_ignores_ready) return;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&exception_ignores, &cursor); e; e = hash_next(&cursor)) {
    ignored_loc *loc = (ignored_loc *)hash_get_value(e);
    while (loc) {
      ignored_loc *next = loc->next;
      free_loc(loc);
      loc = next;
    }
    hash_delete_entry(e);
  }
  hash_table_delete(&exception_ignores);
  hash_table_init(&exception_ignores, 4);
}

/* ---- Reporting ---------------------------------------------------------------------- */

/* sre_parse raises and catches on its own at this line of these versions. */
static int sre_parse_line(void) {
  int M = xpy_major_version, m = xpy_minor_version;
  if (M == 1 && m == 5) return 116;
  if (M == 2 && (m == 0 || m == 1)) return 132;
  if (M == 2 && (m == 2 || m == 3)) return 138;
  if (M == 2 && m == 4) return 131;
  if (M == 2 && m == 5) return 137;
  if (M == 2 && (m == 6 || m == 7)) return 139;
  if (M == 3 && (m == 0 || m == 1)) return 134;
  return -1;
}

static int ends_with(const char *s, const char *suffix) {
  size_t ls = strlen(s), lx = strlen(suffix);
  return ls >= lx && strcmp(s + ls - lx, suffix) == 0;
}

/*
** The location an exception is reported at, for the ignored locations and
** the sub-language translation alike, is where it was raised: the innermost
** traceback entry's frame and line, whichever frame the event is in.
*/
int report_exception(PyObject *frame, PyObject *arg) {
  thread_data *record = find_thread_data(xpy.PyThreadState_Get());
  PyObject *tb = arg && xpy.PyTuple_Size(arg) > 2 ? xpy.PyTuple_GetItem(arg, 2) : 0;
  if (!tb) {
    xpy.PyErr_Clear();
    return 0;
  }
  PyObject *f = frame, *raised_line = 0;
  XPy_INCREF(f);
  if (tb != xpy.Py_None) {
    PyObject *entry = tb;
    XPy_INCREF(entry);
    for (int i = 0; i < MAX_TB_WALK; i++) {
      PyObject *next = xpy.PyObject_GetAttrString(entry, "tb_next");
      if (!next || next == xpy.Py_None) {
        XPy_XDECREF(next);
        break;
      }
      XPy_DECREF(entry);
      entry = next;
    }
    PyObject *tf = xpy.PyObject_GetAttrString(entry, "tb_frame");
    raised_line = xpy.PyObject_GetAttrString(entry, "tb_lineno");
    XPy_DECREF(entry);
    if (tf && is_frame(tf)) {
      XPy_DECREF(f);
      f = tf;
    } else {
      XPy_XDECREF(tf);
    }
    xpy.PyErr_Clear();
    if (!raised_line) {
      XPy_DECREF(f);
      return -1;
    }
  }

  PyObject *file_obj = 0, *line = 0;
  const char *file = 0;
  int category = __tracer_sub_language_get_frame_category(record, f);
  if (category == 0) {
    XPy_DECREF(f);
    XPy_XDECREF(raised_line);
    return 0;
  }
  if (category == 1) {
    /* The hook's methods are the debug server's code: hold the hook across
       them and keep the program's error state, whatever they raise. */
    PyObject *hook = record ? record->sub_language_hook : 0;
    if (hook) XPy_INCREF(hook);
    int stop = hook ? sub_language_translate(hook, f, -1, -1, 1, &file_obj, &line) : 0;
    XPy_XDECREF(hook);
    if (stop == 0) {
      XPy_DECREF(f);
      XPy_XDECREF(raised_line);
      return 0;
    }
    if (file_obj) file = string_as_utf8(file_obj);
    if (!file || !line) {
      xpy.PyErr_Clear();
      XPy_XDECREF(file_obj);
      XPy_XDECREF(line);
      file_obj = line = 0;
      file = 0;
    }
  }
  if (!file) {
    file = LookupCOPathname(&registry, f);
    line = raised_line ? raised_line : XPy_FromSsize_t(xpy.PyFrame_GetLineNumber(f));
    raised_line = 0;
  }

  /* The name may live in a shared buffer: keep a copy across the tests. */
  char *file_copy = file ? strdup(file) : 0;
  int result = 0, skip = 0;
  if (file_copy && line && exception_ignores_ready && location_ignored(file_copy, line)) skip = 1;
  int sre = sre_parse_line();
  if (!skip && file_copy && sre > 0 && ends_with(file_copy, "sre_parse.py") &&
      xpy.PyFrame_GetLineNumber(f) == sre)
    skip = 1;
  free(file_copy);
  if (!skip) {
    int saved_limit = raise_recursion_limit(100);
    PyObject *r =
        arg ? call_with_2_args(dbg_server.exception_cb, frame, arg) : call_with_1_arg(dbg_server.exception_cb, frame);
    restore_recursion_limit(saved_limit);
    if (!r) result = -1;
    else XPy_DECREF(r);
  }
  XPy_DECREF(f);
  XPy_XDECREF(file_obj);
  XPy_XDECREF(line);
  XPy_XDECREF(raised_line);
  return result;
}

/* ---- Exceptions remembered per frame -------------------------------------------------- */

/* References that a traceback holds to `frame` through its entries' frames
   and their callers. */
static Py_ssize_t traceback_refs(PyObject *tb, PyObject *frame) {
  Py_ssize_t count = 0;
  PyObject *entry = tb;
  XPy_INCREF(entry);
  for (int walked = 0; entry != xpy.Py_None; walked++) {
    if (walked >= MAX_TB_WALK) {
      count = 0;
      break;
    }
    PyObject *tf = xpy.PyObject_GetAttrString(entry, "tb_frame");
    for (PyObject *f = tf; f; f = get_frame_back(f)) {
      if (f == frame) count++;
    }
    XPy_XDECREF(tf);
    PyObject *next = xpy.PyObject_GetAttrString(entry, "tb_next");
    XPy_DECREF(entry);
    if (!next) {
      entry = 0;
      break;
    }
    entry = next;
  }
  XPy_XDECREF(entry);
  xpy.PyErr_Clear();
  return count;
}

/*
** Drops records kept alive only by the table or by their own traceback.  A
** released record may run the program's destructors, and so other threads
** that change the table: the keys are held while the table is edited, and
** the records are released only after the last edit.
*/
static int prune_frame_exc_info(void) {
  PyObject *dict = frame_exc_info;
  if (!dict) return 0;
  PyObject *drop[MAX_PRUNE], *gone[MAX_PRUNE];
  int n = 0, m = 0, result = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (n < MAX_PRUNE && xpy.PyDict_Next(dict, &pos, &key, &value)) {
    int64_t refs = XPy_REFCNT(key);
    int stale = refs < 2;
    if (!stale && XPy_TYPE(value) == xpy.PyTuple_Type && xpy.PyTuple_Size(value) >= 3) {
      PyObject *tb = xpy.PyTuple_GetItem(value, 2);
      if (tb && XPy_IsInstance(tb, xpy.PyTraceBack_Type))
        stale = refs - traceback_refs(tb, key) < 2;
    }
    if (stale) drop[n++] = key;
  }
  for (int i = 0; i < n; i++) XPy_INCREF(drop[i]);
  for (int i = 0; i < n && result == 0; i++) {
    PyObject *v = xpy.PyDict_GetItem(dict, drop[i]);
    if (!v) continue;
    XPy_INCREF(v);
    gone[m++] = v;
    if (xpy.PyDict_DelItem(dict, drop[i]) < 0) result = -1;
  }
  for (int i = 0; i < n; i++) XPy_DECREF(drop[i]);
  for (int i = 0; i < m; i++) XPy_DECREF(gone[i]);
  return result;
}

static void count_frame_exc_info(void) {
  frame_exc_info_count = frame_exc_info ? (int)xpy.PyDict_Size(frame_exc_info) : 0;
}

PyObject *frame_exc_info_lookup(PyObject *frame) {
  if (!frame_exc_info) return 0;
  PyObject *v = xpy.PyDict_GetItem(frame_exc_info, frame);
  xpy.PyErr_Clear();
  return v;
}

/*
** A recorded exception serves one purpose: the report made in modes 4 and 5
** when the frame is left by it, since the return event does not carry the
** exception.  It must not keep alive what the program has dropped, so it is
** made only in those modes, and it is dropped at the frame's first line
** event at which the exception is no longer being handled (the program
** caught it and went on).  While an except, finally or with block runs
** because of it, the interpreter holds it as sys.exc_info() anyway.  The
** frame gets a trace function so that its line events come.  Python 2 keeps
** a caught exception in sys.exc_info() until the frame returns, and does
** not show one that runs a finally block, so there the record stays until
** the return.
*/
int set_frame_exc_info(PyObject *frame, PyObject *arg) {
  DPRINTF(0x10, "set_frame_exc_info\n");
  if (tracer_run.exception_mode != 4 && tracer_run.exception_mode != 5) {
    /* A later event supersedes an earlier record of the frame. */
    if (frame_exc_info && xpy.PyDict_GetItem(frame_exc_info, frame)) remove_frame_exc_info(frame);
    xpy.PyErr_Clear();
    return 0;
  }
  if (prune_frame_exc_info() < 0) xpy.PyErr_Clear();
  if (!frame_exc_info) {
    frame_exc_info = xpy.PyDict_New();
    if (!frame_exc_info) {
      DPRINTF(0x04, "  set_frame_exc_info failed\n");
      xpy.PyErr_Clear();
      return -1;
    }
  }
  PyObject *old = xpy.PyDict_GetItem(frame_exc_info, frame);
  if (old) XPy_INCREF(old);
  int r = xpy.PyDict_SetItem(frame_exc_info, frame, arg);
  if (r < 0) {
    DPRINTF(0x04, "  set_frame_exc_info failed\n");
    xpy.PyErr_Clear();
  } else if (xpy_major_version >= 3 && trace_obj && is_frame(frame) && !frame_f_trace(frame)) {
    arm_frame(frame);
  }
  count_frame_exc_info();
  if (old) XPy_DECREF(old);   /* last: it may run the program's destructors */
  return r < 0 ? -1 : 0;
}

/* The value of the exception the thread is handling (sys.exc_info()[1]),
   new reference or null. */
static PyObject *handled_exception_value(void) {
  PyObject *fn = xpy.PySys_GetObject("exc_info");
  PyObject *info = fn ? xpy.PyObject_CallObject(fn, 0) : 0;
  PyObject *value = info && XPy_IsInstance(info, xpy.PyTuple_Type) && xpy.PyTuple_Size(info) > 1
                        ? xpy.PyTuple_GetItem(info, 1)
                        : 0;
  if (value) XPy_INCREF(value);
  XPy_XDECREF(info);
  xpy.PyErr_Clear();
  return value;
}

void frame_exc_info_line(PyObject *frame) {
  if (!frame_exc_info || xpy_major_version < 3) return;
  PyObject *recorded = xpy.PyDict_GetItem(frame_exc_info, frame);
  if (!recorded || !XPy_IsInstance(recorded, xpy.PyTuple_Type) || xpy.PyTuple_Size(recorded) < 2) {
    xpy.PyErr_Clear();
    return;
  }
  PyObject *handled = handled_exception_value();
  int still = handled && handled == xpy.PyTuple_GetItem(recorded, 1);
  XPy_XDECREF(handled);
  if (still) return;
  remove_frame_exc_info(frame);
}

void remove_frame_exc_info(PyObject *frame) {
  if (!frame_exc_info) return;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *dict = frame_exc_info;
  XPy_INCREF(dict);
  PyObject *gone = xpy.PyDict_GetItem(dict, frame);
  if (gone) {
    XPy_INCREF(gone);
    if (xpy.PyDict_DelItem(dict, frame) < 0) xpy.PyErr_Clear();
  }
  if (prune_frame_exc_info() < 0) xpy.PyErr_Clear();
  if (frame_exc_info == dict && xpy.PyDict_Size(dict) == 0) set_owned(&frame_exc_info, 0);
  count_frame_exc_info();
  XPy_DECREF(dict);
  if (gone) XPy_DECREF(gone);   /* last: it may run the program's destructors */
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
}

int dispatch_exception_exit(PyObject *frame, PyObject *recorded) {
  if (!is_frame(frame)) return 0;
  int result = 0;
  if ((tracer_run.exception_mode == 4 || tracer_run.exception_mode == 5) && exc_printed_by_parent(frame)) {
    PyObject *tuple = recorded;
    if (tuple) {
      XPy_INCREF(tuple);
    } else {
      PyObject *type, *value, *tb;
      xpy.PyErr_Fetch(&type, &value, &tb);
      tuple = xpy.Py_BuildValue("(OOO)", type ? type : xpy.Py_None, value ? value : xpy.Py_None,
                                tb ? tb : xpy.Py_None);
      xpy.PyErr_Restore(type, value, tb);
      if (!tuple) return -1;
    }
    result = report_exception(frame, tuple);
    XPy_DECREF(tuple);
  }
  return result;
}

void reset_exception_state(void) {
  clear_ignores();
  set_owned(&always_stop_excepts, 0);
  set_owned(&never_stop_excepts, 0);
  set_owned(&ignored_exception_handlers, 0);
  set_owned(&frame_exc_info, 0);
  /* A debug server that resets expects no stale catch policy afterwards. */
  set_owned(&catch_info_by_name, 0);
  frame_exc_info_count = 0;
  ignored_top_level_exc = 0;
}

/* ---- Module functions ----------------------------------------------------------------- */

extern "C" PyObject *exc_fn_set_exception_mode(PyObject *, PyObject *args) {
  int mode;
  if (!xpy.PyArg_ParseTuple(args, "i:tracer_set_exception_mode", &mode)) return 0;
  tracer_run.exception_mode = mode;
  engine_changed();
  return XPy_NewNone();
}

extern "C" PyObject *exc_fn_get_exception_mode(PyObject *, PyObject *) {
  return XPy_FromSsize_t(tracer_run.exception_mode);
}

static PyObject *set_tuple(PyObject *args, const char *format, PyObject **slot) {
  PyObject *t;
  if (!xpy.PyArg_ParseTuple(args, format, xpy.PyTuple_Type, &t)) return 0;
  set_owned(slot, xpy.PyTuple_Size(t) > 0 ? t : 0);
  return XPy_NewNone();
}

static PyObject *get_tuple(PyObject *args, const char *format, PyObject *value) {
  if (!xpy.PyArg_ParseTuple(args, format)) return 0;
  if (value) {
    XPy_INCREF(value);
    return value;
  }
  return xpy.PyTuple_New(0);
}

extern "C" PyObject *exc_fn_set_always_stop_excepts(PyObject *, PyObject *args) {
  PyObject *r = set_tuple(args, "O!:set_always_stop_excepts", &always_stop_excepts);
  if (r) engine_changed();
  return r;
}
extern "C" PyObject *exc_fn_get_always_stop_excepts(PyObject *, PyObject *args) {
  return get_tuple(args, ":get_always_stop_excepts", always_stop_excepts);
}
extern "C" PyObject *exc_fn_set_never_stop_excepts(PyObject *, PyObject *args) {
  return set_tuple(args, "O!:set_never_stop_excepts", &never_stop_excepts);
}
extern "C" PyObject *exc_fn_get_never_stop_excepts(PyObject *, PyObject *args) {
  return get_tuple(args, ":get_never_stop_excepts", never_stop_excepts);
}

extern "C" PyObject *exc_fn_ignore_exception_loc(PyObject *, PyObject *args) {
  const char *filename;
  PyObject *line;
  int ignore;
  if (!xpy.PyArg_ParseTuple(args, "sOi:tracer_ignore_exception_loc", &filename, &line, &ignore))
    return 0;
  ensure_ignores();
  int32_t key = line_key(line);
  if (ignore) {
    if (location_ignored(filename, line)) return XPy_NewNone();
    ignored_loc *loc = (ignored_loc *)calloc(1, sizeof *loc);
    int is_new;
    hash_entry *e = loc ? hash_create(&exception_ignores, &key, &is_new) : 0;
    if (loc) loc->filename = strdup(filename);
    if (!e || !loc->filename) {
      if (loc) free(loc->filename);
      free(loc);
      xpy.PyErr_SetString(xpy.PyExc_MemoryError, "Out of memory");
      return 0;
    }
    XPy_INCREF(line);
    loc->line = line;
    loc->next = (ignored_loc *)hash_get_value(e);
    hash_set_value(e, loc);
  } else {
    hash_entry *e = hash_find(&exception_ignores, &key);
    if (e) {
      ignored_loc *head = (ignored_loc *)hash_get_value(e);
      for (ignored_loc **p = &head; *p; p = &(*p)->next) {
        if (strcmp((*p)->filename, filename) == 0) {
          ignored_loc *gone = *p;
          *p = gone->next;
          free_loc(gone);
          break;
        }
      }
      if (head) hash_set_value(e, head);
      else hash_delete_entry(e);
    }
  }
  return XPy_NewNone();
}

extern "C" PyObject *exc_fn_exception_loc_ignored(PyObject *, PyObject *args) {
  const char *filename;
  PyObject *line;
  if (!xpy.PyArg_ParseTuple(args, "sO:tracer_exception_loc_ignored", &filename, &line)) return 0;
  return XPy_FromSsize_t(location_ignored(filename, line));
}

extern "C" PyObject *exc_fn_clear_exception_ignores(PyObject *, PyObject *) {
  ensure_ignores();
  clear_ignores();
  return XPy_NewNone();
}

extern "C" PyObject *exc_fn_exiting_on_exception(PyObject *, PyObject *) {
  thread_data *record = find_thread_data(xpy.PyThreadState_Get());
  return XPy_FromSsize_t(tracer_run.autoquit && record && record->exiting_on_exception);
}

extern "C" PyObject *exc_fn_set_ignored_exception_handlers(PyObject *, PyObject *args) {
  PyObject *obj;
  if (!xpy.PyArg_ParseTuple(args, "O:set_ignored_exception_handlers", &obj)) return 0;
  set_owned(&ignored_exception_handlers, obj);
  return XPy_NewNone();
}

extern "C" PyObject *exc_fn_set_exc_catch_info_list(PyObject *, PyObject *args) {
  PyObject *list;
  if (!xpy.PyArg_ParseTuple(args, "O!:set_exc_catch_info_list", xpy.PyList_Type, &list)) return 0;
  set_owned(&catch_info_by_name, 0);
  Py_ssize_t n = xpy.PyList_Size(list);
  if (n < 0) return 0;
  if (n == 0) return XPy_NewNone();
  PyObject *by_name = xpy.PyDict_New();
  if (!by_name) return 0;
  catch_info_by_name = by_name;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *info = xpy.PyList_GetItem(list, i);
    PyObject *name = info ? attr(info, "co_name", &name_co_name) : 0;
    if (!name) return 0;
    PyObject *entries = xpy.PyDict_GetItem(by_name, name);
    if (!entries) {
      entries = xpy.PyList_New(0);
      if (!entries || xpy.PyDict_SetItem(by_name, name, entries) < 0) {
        XPy_XDECREF(entries);
        XPy_DECREF(name);
        return 0;
      }
      XPy_DECREF(entries);
    }
    XPy_DECREF(name);
    if (xpy.PyList_Append(entries, info) < 0) return 0;
  }
  return XPy_NewNone();
}
