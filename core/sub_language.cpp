/*
** Sub-language hooks: languages that run on top of the interpreter through
** Python code of their own.  A hook tells which code objects enter the
** sub-language (markers), which files implement it (hidden frames) and which
** code objects stand for positions in its sources (key frames).
*/
#include <ctype.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/dispatch.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

int sub_language_hooks_active;

static PyObject *pending_sub_language_hooks;   /* list or null */
static PyObject *sub_language_marker_codes;    /* code -> hook */
static PyObject *sub_language_module_paths;    /* hook -> [(prefix, value)] */
static PyObject *sub_language_key_codes;       /* code -> hook */
static hash_table sub_language_impl_cache;     /* code address -> value + 1 */
static int impl_cache_ready;

static void drop_all(void) {
  set_owned(&pending_sub_language_hooks, 0);
  set_owned(&sub_language_marker_codes, 0);
  set_owned(&sub_language_module_paths, 0);
  set_owned(&sub_language_key_codes, 0);
  sub_language_hooks_active = 0;
}

void reset_sub_language_state(void) {
  drop_all();
  if (impl_cache_ready) hash_table_delete(&sub_language_impl_cache);
  hash_table_init(&sub_language_impl_cache, (int)sizeof(void *));
  impl_cache_ready = 1;
}

/* A method call of a hook, returning a list or null (error cleared when
   `clear` is set). */
static PyObject *hook_list(PyObject *hook, const char *method) {
  PyObject *r = xpy.PyObject_CallMethod(hook, method, 0);
  if (r && (!XPy_IsInstance(r, xpy.PyList_Type) || xpy.PyList_Size(r) == 0)) {
    XPy_DECREF(r);
    r = 0;
  }
  return r;
}

static int store_codes(PyObject *dict, PyObject *codes, PyObject *hook) {
  Py_ssize_t n = xpy.PyList_Size(codes);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *code = xpy.PyList_GetItem(codes, i);
    if (!code || xpy.PyDict_SetItem(dict, code, hook) < 0) return -1;
  }
  return 0;
}

static int __tracer_load_sub_language_frames(PyObject *hook) {
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  if (!sub_language_key_codes) {
    xpy.PyErr_Restore(type, value, tb);
    return 0;
  }
  PyObject *frames = hook_list(hook, "_GetSubLanguageFrames");
  if (!frames) {
    DPRINTF(0x04, "Exception from _GetSubLanguageFrames in __tracer_load_sub_language_frames\n");
    xpy.PyErr_Clear();
    xpy.PyErr_Restore(type, value, tb);
    return 0;
  }
  xpy.PyErr_Restore(type, value, tb);
  int ok = store_codes(sub_language_key_codes, frames, hook) == 0;
  XPy_DECREF(frames);
  if (!ok) xpy.PyErr_Clear();
  return ok;
}

void load_pending_sub_language_hooks(void) {
  if (!pending_sub_language_hooks) return;
  PyObject *still = xpy.PyList_New(0);
  if (!still) {
    xpy.PyErr_Clear();
    return;
  }
  /* The hooks' own errors never reach the program. */
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  Py_ssize_t n = xpy.PyList_Size(pending_sub_language_hooks);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *hook = xpy.PyList_GetItem(pending_sub_language_hooks, i);
    if (!hook) break;
    int loaded = 0;
    PyObject *markers = hook_list(hook, "_GetMarkerFrames");
    if (markers && store_codes(sub_language_marker_codes, markers, hook) == 0) {
      PyObject *paths = hook_list(hook, "_GetModulePaths");
      if (paths && xpy.PyDict_SetItem(sub_language_module_paths, hook, paths) == 0)
        loaded = __tracer_load_sub_language_frames(hook);
      XPy_XDECREF(paths);
    }
    XPy_XDECREF(markers);
    xpy.PyErr_Clear();
    if (!loaded && xpy.PyList_Append(still, hook) < 0) xpy.PyErr_Clear();
  }
  xpy.PyErr_Restore(type, value, tb);
  XPy_DECREF(pending_sub_language_hooks);
  pending_sub_language_hooks = 0;
  if (xpy.PyList_Size(still) > 0) pending_sub_language_hooks = still;
  else XPy_DECREF(still);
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

int __tracer_sub_language_in_impl(thread_data *record, PyObject *frame) {
  if (!record || !record->sub_language_hook) return 0;
  PyObject *code = get_frame_code(frame);
  hash_entry *cached = code && impl_cache_ready ? hash_find(&sub_language_impl_cache, &code) : 0;
  if (cached) return (int)(intptr_t)hash_get_value(cached) - 1;
  PyObject *paths = sub_language_module_paths
                        ? xpy.PyDict_GetItem(sub_language_module_paths, record->sub_language_hook)
                        : 0;
  if (!paths) {
    xpy.PyErr_Clear();
    return 0;
  }
  const char *pathname = code ? GetCOPathname(&registry, code) : 0;
  if (!pathname) {
    if (!xpy.PyErr_Occurred()) return 0;
    DPRINTF(0x04, "Could not find code object in __tracer_sub_language_in_impl\n");
    DPRINTF_EXCEPTION();
    xpy.PyErr_Clear();
    return -1;
  }
  int value = 0;
  Py_ssize_t n = XPy_IsInstance(paths, xpy.PyList_Type) ? xpy.PyList_Size(paths) : 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *t = xpy.PyList_GetItem(paths, i);
    PyObject *prefix = t ? xpy.PySequence_GetItem(t, 0) : 0;
    const char *text = prefix ? string_as_utf8(prefix) : 0;
    int match = text && (!*text || prefix_matches(pathname, text));
    XPy_XDECREF(prefix);
    if (match) {
      PyObject *v = xpy.PySequence_GetItem(t, 1);
      value = v ? (int)XPy_AsSsize_t(v) : 0;
      XPy_XDECREF(v);
      break;
    }
  }
  xpy.PyErr_Clear();
  int is_new;
  hash_entry *e = code && impl_cache_ready ? hash_create(&sub_language_impl_cache, &code, &is_new) : 0;
  if (e) hash_set_value(e, (void *)(intptr_t)(value + 1));
  return value;
}

int __tracer_sub_language_get_frame_category(thread_data *record, PyObject *frame) {
  if (!record || !record->sub_language_hook) return -1;
  if (key_code_hook(get_frame_code(frame))) return 1;
  int v = __tracer_sub_language_in_impl(record, frame);
  if (v == -1 && xpy.PyErr_Occurred()) {
    DPRINTF(0x40, "__tracer_sub_language_get_frame_category failed");
    DPRINTF_EXCEPTION();
    xpy.PyErr_Clear();
    return -1;
  }
  return v == 0 ? -1 : 0;
}

int sub_language_stop_check(dispatch_ctx *ctx, PyObject *frame, int kind) {
  thread_data *record = ctx->thread_data;
  if (!tracing || !record || !record->sub_language_hook) return 0;
  PyObject *hook = key_code_hook(get_frame_code(frame));
  if (!hook) return 0;
  int stop_kind;
  if (!record->stop_frame) stop_kind = -1;
  else if (record->return_frame && record->return_frame != xpy.Py_None) stop_kind = 2;
  else if (record->stop_frame == xpy.Py_None) stop_kind = 0;
  else stop_kind = key_code_hook(get_frame_code(record->stop_frame)) ? 1 : -1;
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  XPy_INCREF(hook);
  PyObject *r = xpy.PyObject_CallMethod(hook, "_StopHere", "Oii", frame, kind, stop_kind);
  XPy_DECREF(hook);
  int stop = r ? xpy.PyObject_IsTrue(r) > 0 : 0;
  XPy_XDECREF(r);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  if (stop) return 1;
  return __tracer_check_bp_hit(kind, record, frame);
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
  return XPy_FromSsize_t(__tracer_sub_language_get_frame_category(record, frame));
}
