/*
** Sub-language hooks: languages that run on top of the interpreter through
** Python code of their own.  A hook tells which code objects enter the
** sub-language (markers), which files implement it (hidden frames) and which
** code objects stand for positions in its sources (key frames).
*/
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

int sub_language_hooks_active;

static PyObject *pending_sub_language_hooks;   /* list or null */
static PyObject *sub_language_marker_codes;    /* code -> hook */
static PyObject *sub_language_module_paths;    /* hook -> [(prefix, value)] */
static PyObject *sub_language_key_codes;       /* code -> hook */
static PyObject *impl_hook_order;              /* hooks with paths, by first load; list or null */

/*
** The implementation answer is cached in the code object's registry entry,
** which holds the code object: an entry never outlives its code object, so a
** later code object at the same address starts with no answer.  The cached
** word is (generation << 32) | (hook slot << 1) | answer; the generation
** changes whenever hooks are registered, loaded or reset, and the slot is the
** hook's place in impl_hook_order, so an answer holds only for the hook and
** the paths it was computed with.
*/
static uint32_t impl_generation = 1;
/* Bumped when the tables are dropped: a load begun before must not bring
   its hooks back. */
static uint32_t sub_language_epoch;

static void bump_impl_generation(void) {
  if (++impl_generation == 0) impl_generation = 1;
}

static void drop_all(void) {
  sub_language_epoch++;
  set_owned(&pending_sub_language_hooks, 0);
  set_owned(&sub_language_marker_codes, 0);
  set_owned(&sub_language_module_paths, 0);
  set_owned(&sub_language_key_codes, 0);
  set_owned(&impl_hook_order, 0);
  sub_language_hooks_active = 0;
  bump_impl_generation();
}

void reset_sub_language_state(void) { drop_all(); }

/* A method call of a hook, returning a non-empty list (new reference) or
   null; an error is left for the caller to clear. */
static PyObject *hook_list(PyObject *hook, const char *method) {
  PyObject *r = xpy.PyObject_CallMethod(hook, method, 0);
  if (r && (!XPy_IsInstance(r, xpy.PyList_Type) || xpy.PyList_Size(r) == 0)) {
    XPy_DECREF(r);
    r = 0;
  }
  return r;
}

/* Stores hook under every item of `codes`; the caller owns both dicts and
   list.  Code objects hash and compare in C: no Python code runs here. */
static int store_codes(PyObject *dict, PyObject *codes, PyObject *hook) {
  Py_ssize_t n = xpy.PyList_Size(codes);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *code = xpy.PyList_GetItem(codes, i);
    if (!code || xpy.PyDict_SetItem(dict, code, hook) < 0) return -1;
  }
  return 0;
}

/* Asks the hook for its key frames and stores them in key_codes (owned by
   the caller).  1 when stored; the hook's errors are logged and dropped and
   the caller's error state is kept. */
static int __tracer_load_sub_language_frames(PyObject *hook, PyObject *key_codes) {
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *frames = hook_list(hook, "_GetSubLanguageFrames");
  int ok = 0;
  if (!frames) {
    DPRINTF(0x04, "Exception from _GetSubLanguageFrames in __tracer_load_sub_language_frames\n");
  } else {
    ok = store_codes(key_codes, frames, hook) == 0;
    XPy_DECREF(frames);
  }
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return ok;
}

/* Loads one hook into the tables (owned by the caller); 1 when loaded. */
static int load_hook(PyObject *hook, PyObject *markers_dict, PyObject *paths_dict,
                     PyObject *key_codes, PyObject *order) {
  int loaded = 0;
  PyObject *markers = hook_list(hook, "_GetMarkerFrames");
  if (markers && store_codes(markers_dict, markers, hook) == 0) {
    PyObject *paths = hook_list(hook, "_GetModulePaths");
    if (paths && xpy.PyDict_SetItem(paths_dict, hook, paths) == 0) {
      int known = 0;
      Py_ssize_t n = xpy.PyList_Size(order);
      for (Py_ssize_t i = 0; i < n && !known; i++) known = xpy.PyList_GetItem(order, i) == hook;
      if (!known && xpy.PyList_Append(order, hook) < 0) xpy.PyErr_Clear();
      bump_impl_generation();
      loaded = __tracer_load_sub_language_frames(hook, key_codes);
    }
    XPy_XDECREF(paths);
  }
  XPy_XDECREF(markers);
  xpy.PyErr_Clear();
  return loaded;
}

/*
** Hook methods are Python code: any of them can hand the interpreter lock to
** another thread, which may load hooks as well, register one or reset.  So
** the pending list is taken out of the global before the first call (each
** pending hook is loaded by one thread only), the tables and every hook are
** held by references of our own across the calls, and the hooks still
** pending are merged back into whatever pending list exists afterwards,
** unless a reset came in between.
*/
void load_pending_sub_language_hooks(void) {
  if (!pending_sub_language_hooks) return;
  PyObject *mine = pending_sub_language_hooks;
  pending_sub_language_hooks = 0;
  PyObject *tables[4] = {sub_language_marker_codes, sub_language_module_paths,
                         sub_language_key_codes, impl_hook_order};
  if (!impl_hook_order) tables[3] = impl_hook_order = xpy.PyList_New(0);
  PyObject *still = xpy.PyList_New(0);
  if (!tables[0] || !tables[1] || !tables[2] || !tables[3] || !still) {
    XPy_XDECREF(still);
    xpy.PyErr_Clear();
    pending_sub_language_hooks = mine;   /* nothing ran: put it back as it was */
    return;
  }
  for (int i = 0; i < 4; i++) XPy_INCREF(tables[i]);
  uint32_t epoch = sub_language_epoch;
  /* The hooks' own errors never reach the program. */
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  Py_ssize_t n = xpy.PyList_Size(mine);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *hook = xpy.PyList_GetItem(mine, i);
    if (!hook) break;
    XPy_INCREF(hook);
    if (!load_hook(hook, tables[0], tables[1], tables[2], tables[3]) &&
        xpy.PyList_Append(still, hook) < 0)
      xpy.PyErr_Clear();
    XPy_DECREF(hook);
  }
  XPy_DECREF(mine);
  if (epoch == sub_language_epoch && xpy.PyList_Size(still) > 0) {
    if (!pending_sub_language_hooks) {
      pending_sub_language_hooks = still;
      still = 0;
    } else {
      Py_ssize_t m = xpy.PyList_Size(still);
      for (Py_ssize_t i = 0; i < m; i++) {
        if (xpy.PyList_Append(pending_sub_language_hooks, xpy.PyList_GetItem(still, i)) < 0)
          xpy.PyErr_Clear();
      }
    }
  }
  for (int i = 0; i < 4; i++) XPy_DECREF(tables[i]);
  XPy_XDECREF(still);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
}

PyObject *sub_language_marker_hook(PyObject *code) {
  if (!sub_language_marker_codes) return 0;
  PyObject *hook = xpy.PyDict_GetItem(sub_language_marker_codes, code);
  xpy.PyErr_Clear();
  return hook;
}

void clear_sub_language_frame(thread_data *record, PyObject *frame) {
  if (!record || !record->sub_language_frame || record->sub_language_frame != frame) return;
  set_owned(&record->sub_language_frame, 0);
  set_owned(&record->sub_language_hook, 0);
}

/* ---- Categories --------------------------------------------------------------------- */

static PyObject *key_code_hook(PyObject *code) {
  if (!sub_language_key_codes || !code) return 0;
  PyObject *hook = xpy.PyDict_GetItem(sub_language_key_codes, code);
  xpy.PyErr_Clear();
  return hook;
}

static int prefix_matches(const char *path, const char *prefix) {
  for (; *prefix; prefix++, path++) {
    if (!*path || tolower((unsigned char)*path) != tolower((unsigned char)*prefix)) return 0;
  }
  return 1;
}

/* The hook's slot in impl_hook_order, or -1. */
static Py_ssize_t hook_slot(PyObject *hook) {
  Py_ssize_t n = impl_hook_order ? xpy.PyList_Size(impl_hook_order) : 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    if (xpy.PyList_GetItem(impl_hook_order, i) == hook) return i;
  }
  return -1;
}

/* Whether the path name falls under one of the (prefix, value) items of
   paths: the first matching prefix's value, else 0.  Items may be objects
   of the debug server whose item access runs Python code, so each is held
   while it is read. */
static int paths_value(PyObject *paths, const char *pathname) {
  int value = 0;
  Py_ssize_t n = XPy_IsInstance(paths, xpy.PyList_Type) ? xpy.PyList_Size(paths) : 0;
  for (Py_ssize_t i = 0; i < n && i < xpy.PyList_Size(paths); i++) {
    PyObject *t = xpy.PyList_GetItem(paths, i);
    if (!t) break;
    XPy_INCREF(t);
    PyObject *prefix = xpy.PySequence_GetItem(t, 0);
    const char *text = prefix ? string_as_utf8(prefix) : 0;
    int match = text && (!*text || prefix_matches(pathname, text));
    XPy_XDECREF(prefix);
    if (match) {
      PyObject *v = xpy.PySequence_GetItem(t, 1);
      value = v ? (int)XPy_AsSsize_t(v) : 0;
      XPy_XDECREF(v);
    }
    XPy_DECREF(t);
    xpy.PyErr_Clear();
    if (match) break;
  }
  return value;
}

int __tracer_sub_language_in_impl(thread_data *record, PyObject *frame) {
  if (!record || !record->sub_language_hook) return 0;
  PyObject *hook = record->sub_language_hook;
  PyObject *code = get_frame_code(frame);
  co_entry *e = code ? GetCOEntry(&registry, code, 0) : 0;
  Py_ssize_t slot = hook_slot(hook);
  if (e && e->pathname && slot >= 0 && (uint32_t)(e->sub_language_impl >> 32) == impl_generation &&
      (uint32_t)e->sub_language_impl >> 1 == (uint32_t)slot)
    return (int)(e->sub_language_impl & 1);
  PyObject *paths = sub_language_module_paths
                        ? xpy.PyDict_GetItem(sub_language_module_paths, hook)
                        : 0;
  if (!paths || !e || !e->pathname || slot < 0) {
    xpy.PyErr_Clear();
    return 0;
  }
  /* The entry, the path name and the slot are not to be trusted once the
     debug server's objects have run: hold the code and the paths, copy the
     name, and look the entry up again to store the answer. */
  XPy_INCREF(paths);
  XPy_INCREF(code);
  XPy_INCREF(hook);
  char *pathname = strdup(e->pathname);
  uint32_t generation = impl_generation;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  int answer = pathname ? paths_value(paths, pathname) != 0 : 0;
  xpy.PyErr_Restore(type, value, tb);
  free(pathname);
  XPy_DECREF(paths);
  e = generation == impl_generation ? GetCOEntry(&registry, code, 0) : 0;
  slot = e ? hook_slot(hook) : -1;
  if (e && slot >= 0)
    e->sub_language_impl = ((uint64_t)generation << 32) | ((uint64_t)(uint32_t)slot << 1) |
                           (uint64_t)answer;
  XPy_DECREF(hook);
  XPy_DECREF(code);
  return answer;
}

int __tracer_sub_language_get_frame_category(thread_data *record, PyObject *frame) {
  if (!record || !record->sub_language_hook) return -1;
  if (key_code_hook(get_frame_code(frame))) return 1;
  return __tracer_sub_language_in_impl(record, frame) ? 0 : -1;
}

int sub_language_stop_check(dispatch_ctx *ctx, PyObject *frame, int kind) {
  thread_data *record = ctx->thread_data;
  if (!tracer_run.tracing || !record || !record->sub_language_hook) return 0;
  PyObject *hook = key_code_hook(get_frame_code(frame));
  if (!hook) return 0;
  XPy_INCREF(hook);
  int stop_kind;
  if (!record->stop_frame) stop_kind = -1;
  else if (record->return_frame && record->return_frame != xpy.Py_None) stop_kind = 2;
  else if (record->stop_frame == xpy.Py_None) stop_kind = 0;
  else stop_kind = key_code_hook(get_frame_code(record->stop_frame)) ? 1 : -1;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  PyObject *r = xpy.PyObject_CallMethod(hook, "_StopHere", "Oii", frame, kind, stop_kind);
  XPy_DECREF(hook);
  int stop = r ? xpy.PyObject_IsTrue(r) > 0 : 0;
  XPy_XDECREF(r);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  if (stop) return 1;
  return __tracer_check_bp_hit(kind, record, frame);
}

int sub_language_translate(PyObject *hook, PyObject *frame, int kind, int stop_kind,
                           int translate_arg, PyObject **file, PyObject **line) {
  *file = *line = 0;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  int result = 0;
  PyObject *r = xpy.PyObject_CallMethod(hook, "_StopHere", "Oii", frame, kind, stop_kind);
  int stop = r ? xpy.PyObject_IsTrue(r) : -1;
  XPy_XDECREF(r);
  if (stop < 0) {
    DPRINTF(0x04, "Exception from the sub-language hook's _StopHere\n");
  } else if (stop > 0) {
    PyObject *t = xpy.PyObject_CallMethod(hook, "_TranslateFrame", "Oi", frame, translate_arg);
    if (!t) {
      DPRINTF(0x04, "Exception from the sub-language hook's _TranslateFrame\n");
      result = 1;
    } else {
      *file = xpy.PySequence_GetItem(t, 0);
      *line = xpy.PySequence_GetItem(t, 1);
      XPy_DECREF(t);
      result = 2;
    }
  }
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return result;
}

/* ---- Module functions ------------------------------------------------------------------ */

extern "C" PyObject *sub_fn_register_sub_language_hook(PyObject *, PyObject *args) {
  PyObject *hook;
  if (!xpy.PyArg_ParseTuple(args, "O:register_sub_language_hook", &hook)) return 0;
  if (!pending_sub_language_hooks) pending_sub_language_hooks = xpy.PyList_New(0);
  if (!sub_language_marker_codes) sub_language_marker_codes = xpy.PyDict_New();
  if (!sub_language_module_paths) sub_language_module_paths = xpy.PyDict_New();
  if (!sub_language_key_codes) sub_language_key_codes = xpy.PyDict_New();
  if (!pending_sub_language_hooks || !sub_language_marker_codes || !sub_language_module_paths ||
      !sub_language_key_codes || xpy.PyList_Append(pending_sub_language_hooks, hook) < 0) {
    drop_all();
    xpy.PyErr_Clear();
    return XPy_NewNone();
  }
  sub_language_hooks_active = 1;
  engine_changed();
  bump_impl_generation();
  return XPy_NewNone();
}

extern "C" PyObject *sub_fn_sub_language_get_active_hook(PyObject *, PyObject *args) {
  int failed;
  thread_data *record = record_for_id_arg(args, "sub_language_get_active_hook", 1, &failed);
  if (failed) return 0;
  PyObject *hook = record && record->sub_language_hook ? record->sub_language_hook : xpy.Py_None;
  XPy_INCREF(hook);
  return hook;
}

extern "C" PyObject *sub_fn_sub_language_get_frame_category(PyObject *, PyObject *args) {
  if (!arg_item(args, 1, "sub_language_get_frame_category", 2)) return 0;
  int failed;
  thread_data *record = record_for_id_arg(args, "sub_language_get_frame_category", 2, &failed);
  if (failed) return 0;
  PyObject *frame = xpy.PyTuple_GetItem(args, 1);
  if (!is_frame(frame)) return XPy_FromSsize_t(-1);
  /* The answer may ask the file system (Python code): pin the record. */
  if (!record) return XPy_FromSsize_t(-1);
  pin_thread_data(record);
  int category = __tracer_sub_language_get_frame_category(record, frame);
  unpin_thread_data(record);
  return XPy_FromSsize_t(category);
}
