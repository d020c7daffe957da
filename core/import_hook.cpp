/*
** Import hook and module tracking.  The module's own __import__ replaces the
** interpreter's, so breakpoints in modules loaded after they were set get
** resolved and the debug server hears of every module; the execution of
** module-level code marks a load or reload.
*/
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "breakpoints/conames.h"
#include "core/engine_hooks.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

// The hook object placed into builtins, held with a reference. Non-null means install_import_hook
// has already run since the last reset_import_hook, so a second install does nothing.
static PyObject *installed_import_hook;
// List of file names of module-level code seen since it was last handed out.
// import_fn_get_new_imports gives this list to its caller and puts a fresh empty one in its place.
static PyObject *new_imports;

#define NAME_LIMIT 32000

/* ---- The debugger's own modules ------------------------------------------ */

/* 1 when a file name (a compiled file counting as its source) is a key of
   the map of the debugger's own modules. */
static int name_is_internal(const char *name) {
  if (!name || !*name || !dbg_server.internal_modules_map) return 0;
  size_t len = strlen(name);
  // A longer name is cut to its first NAME_LIMIT bytes, so names that differ only past that point
  // give the same key.
  if (len > NAME_LIMIT) len = NAME_LIMIT;
  char *copy = (char *)malloc(len + 1);
  if (!copy) return 0;
  memcpy(copy, name, len);
  copy[len] = 0;
  // The suffix is stripped on a writable copy, because the caller's name is const.
  strip_compiled_suffix(copy);
  PyObject *key = XPy_NewString(copy);
  free(copy);
  PyObject *hit = key ? xpy.PyDict_GetItem(dbg_server.internal_modules_map, key) : 0;
  XPy_XDECREF(key);
  // An error from building the key or from the lookup is dropped, so the answer is just 0 or 1.
  xpy.PyErr_Clear();
  return hit != 0;
}

static int compute_internal(PyObject *frame) {
  return name_is_internal(LookupCOPathname(&registry, frame));
}

int frame_is_internal(PyObject *frame) {
  if (!dbg_server.internal_modules_map || !is_frame(frame)) return 0;
  /* Asked at call events: the answer is kept with the code object. */
  PyObject *code = get_frame_code(frame);
  co_entry *e = code ? GetCOEntry(&registry, code, 0) : 0;
  // A negative cached value never counts. reset_import_hook bumps registry.internal_generation, so
  // after a new init, which may pass a new map, every cached answer is computed again.
  if (e && e->internal >= 0 && e->internal_generation == registry.internal_generation)
    return e->internal;
  int internal = compute_internal(frame);
  // With no registry entry for the code object, nothing is cached and the answer is recomputed at
  // every call.
  if (e) {
    e->internal = internal;
    e->internal_generation = registry.internal_generation;
  }
  return internal;
}

/* ---- Callbacks ------------------------------------------------------------------ */

/* 1 when the module's file is one of the debugger's own. */
static int module_is_internal(PyObject *module) {
  if (!dbg_server.internal_modules_map) return 0;
  PyObject *dict = xpy.PyModule_GetDict(module);
  PyObject *file = dict ? xpy.PyDict_GetItem(dict, registry.file_attr_name) : 0;
  const char *name = file && file != xpy.Py_None ? string_as_utf8(file) : 0;
  // A module with no file attribute, a None one, or one that cannot be read as UTF-8 counts as not
  // internal, and the lookup error is cleared.
  if (!name) {
    xpy.PyErr_Clear();
    return 0;
  }
  return name_is_internal(_win32_fullpath(registry.path_context, name));
}

/* The calling thread does not stop inside the callback, nor re-enter it;
   other threads go on as usual.  Its record is pinned across the call. */
static void call_import_cb(PyObject *module) {
  if (!dbg_server.import_cb || dbg_server.import_cb == xpy.Py_None) return;
  thread_data *record = find_thread_data(xpy.PyThreadState_Get());
  // in_import_cb is set on this thread's record during the call, so an import made inside the
  // callback returns here at once.
  if (record && record->in_import_cb) return;
  if (module_is_internal(module)) return;
  PyObject *args = xpy.PyTuple_New(1);
  if (!args) {
    xpy.PyErr_Clear();
    return;
  }
  XPy_INCREF(module);
  // PyTuple_SetItem steals a reference, hence the INCREF first; the tuple then drops it along with
  // args.
  xpy.PyTuple_SetItem(args, 0, module);
  if (record) {
    pin_thread_data(record);
    record->in_import_cb = 1;
  }
  PyObject *r = xpy.PyObject_CallObject(dbg_server.import_cb, args);
  if (record) {
    // The flag is cleared while the record is still pinned.
    record->in_import_cb = 0;
    unpin_thread_data(record);
  }
  XPy_DECREF(args);
  /* The callback must not raise; if it does, the import itself must not
     fail because of the debugger. */
  if (r) XPy_DECREF(r);
  else xpy.PyErr_Clear();
}

static void process_imported_module(thread_data *record, PyObject *module) {
  int acquired = 0;
  // A mutex this thread already holds, as in an import made during a stop, is not taken again.
  // Only a mutex acquired here is released at the end.
  if (!dbgserver_mutex_held_by(record)) {
    acquired = acquire_dbgserver_mutex(record);
    if (!acquired) DPRINTF(0x04, "Failed to acquire mutex in process_imported_module!");
  }
  PyThreadState *tstate = xpy.PyThreadState_Get();
  // Raising the thread state's tracing counter keeps trace events from being dispatched while
  // breakpoints are resolved and the callback runs. It is lowered again right after.
  ++*tstate_tracing(tstate);
  resolve_bp_filenames_for_module(module);
  call_import_cb(module);
  --*tstate_tracing(tstate);
  if (acquired) release_dbgserver_mutex(record);
}

/* ---- The hook ------------------------------------------------------------------- */

extern "C" PyObject *import_fn___import__(PyObject *, PyObject *args, PyObject *kwargs) {
  // errno is restored before returning, so the debugger's work inside the import cannot change the
  // errno the caller sees.
  int saved_errno = errno;
  // default_import is set only by init, so its absence means init has not run.
  if (!dbg_server.default_import) {
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "The tracer is not initialized: call init() first");
    return 0;
  }
  thread_data *record = 0;
  PyThreadState *tstate = xpy.PyThreadState_Get();
  // Only a thread that is traced, or that is started here, gets a record. Any other thread just
  // passes through to the default import.
  if (tracer_run.tracing && start_thread_tracing_if_needed(tstate)) {
    record = get_thread_data(tstate);
    if (!record) {
      xpy.PyErr_Clear();
    } else {
      pin_thread_data(record);
      /* A thread the policy ignores (a debug server's own, say) never
         waits for the mutex: a stopped thread holds it while the server
         works, and the server's imports must not wait for that stop. */
      if (!thread_is_debugged(record)) {
        unpin_thread_data(record);
        record = 0;
      }
    }
  }
  // Every call is counted, traced or not; stop_trace prints the total.
  tracer_run.import_hook_calls++;
  PyObject *hook = dbg_server.default_import;
  // The extra reference keeps the default import alive through the call, even if init replaces
  // dbg_server.default_import meanwhile.
  XPy_INCREF(hook);
  PyObject *result = xpy.PyEval_CallObjectWithKeywords(hook, args, kwargs);
  XPy_DECREF(hook);
  // tracing is tested again because it may have been turned off during the import.
  if (tracer_run.tracing && record) {
    if (result) {
      /* The import's outcome is kept apart from the debugger's own work. */
      PyObject *type, *value, *tb;
      // Any pending error is set aside, whatever process_imported_module leaves is cleared, and
      // the saved error is put back.
      xpy.PyErr_Fetch(&type, &value, &tb);
      process_imported_module(record, result);
      xpy.PyErr_Clear();
      xpy.PyErr_Restore(type, value, tb);
    } else {
      // A failed import is only logged; its error stays set and the null result goes back to the
      // caller.
      DPRINTF(0x40, "IMPORT HOOK returning NULL\n");
      DPRINTF_EXCEPTION();
      DPRINTF(0x40, "\n");
    }
  }
  if (record) unpin_thread_data(record);
  errno = saved_errno;
  return result;
}

void install_import_hook(void) {
  DPRINTF(0x04, "********************* INSTALLING TRACE HOOK ***********************\n");
  if (installed_import_hook) {
    DPRINTF(0x04, "NOT INSTALLING TRACE HOOK\n");
    return;
  }
  // The hook is the module's own __import__ function, taken from tracer_module.
  PyObject *hook = xpy.PyObject_GetAttrString(tracer_module, "__import__");
  if (!hook) {
    xpy.PyErr_Clear();
    return;
  }
  // __module__ becomes "builtins" on Python 3 and "__builtin__" on Python 2. If it cannot be set,
  // the install is abandoned with no error left set.
  PyObject *builtins_name = XPy_NewString(xpy_major_version >= 3 ? "builtins" : "__builtin__");
  if (!builtins_name || xpy.PyObject_SetAttrString(hook, "__module__", builtins_name) < 0) {
    XPy_XDECREF(builtins_name);
    XPy_DECREF(hook);
    xpy.PyErr_Clear();
    return;
  }
  XPy_DECREF(builtins_name);
  // The hook calls default_import, so the two being equal would have it call itself. Any nonzero
  // result sets an AssertionError in place of whatever error the comparison left.
  int equal = XPy_ObjectsEqual(hook, dbg_server.default_import);
  if (equal != 0) {
    xpy.PyErr_Clear();
    xpy.PyErr_SetString(xpy.PyExc_AssertionError,
                        "The default import hook cannot be equal to our import hook");
    XPy_DECREF(hook);
    return;
  }
  // Stored even if no frame or builtins is found below, so another install in this init does
  // nothing.
  installed_import_hook = hook;
  PyObject *frame = tstate_frame(xpy.PyThreadState_Get());
  while (frame && !is_frame(frame)) frame = get_frame_back(frame);
  if (!frame) {
    DPRINTF(0x04, "Did not install __import__ hook: no PyFrame found\n");
  } else {
    // The current frame's f_builtins gets the hook as __import__. Failures are cleared and leave
    // the previous __import__ in place.
    PyObject *builtins = xpy.PyObject_GetAttrString(frame, "f_builtins");
    if (builtins) {
      if (xpy.PyDict_SetItemString(builtins, "__import__", hook) < 0) xpy.PyErr_Clear();
      XPy_DECREF(builtins);
    } else {
      xpy.PyErr_Clear();
    }
  }
  DPRINTF(0x04, "********************* DONE INSTALLING TRACE HOOK ***********************\n");
}

void reset_import_state(void) {
  // The new list is made first, so a failed allocation leaves the old list in place.
  PyObject *fresh = xpy.PyList_New(0);
  if (!fresh) {
    xpy.PyErr_Clear();
    return;
  }
  XPy_XDECREF(new_imports);
  new_imports = fresh;
}

int is_own_import_hook(PyObject *obj) {
  PyObject *hook = xpy.PyObject_GetAttrString(tracer_module, "__import__");
  if (!hook) {
    xpy.PyErr_Clear();
    return 0;
  }
  // Only identity is compared, so the reference can be dropped before the comparison.
  XPy_DECREF(hook);
  return obj == hook;
}

/* Called by init: a later init installs the hook again. */
void reset_import_hook(void) {
  // The hook is released but not removed from builtins; install_import_hook puts the new one
  // there. The generation bump invalidates every cached frame_is_internal answer.
  XPy_XDECREF(installed_import_hook);
  installed_import_hook = 0;
  registry.internal_generation++;
}

/* ---- Module-level code ------------------------------------------------------------ */

int __tracer_detect_module_reloads(PyObject *code) {
  const char *name = GetCOPathname(&registry, code);
  DPRINTF(0x04, "MODULE RELOAD DETECTION: %s\n", DPRINTF_STR(name));
  // A null name with an error set is a failure. A null name without an error just means no file is
  // known.
  if (!name && xpy.PyErr_Occurred()) {
    DPRINTF(0x04, "Exception occurred in __tracer_detect_module_reloads\n");
    return -1;
  }
  PyObject *co_name = get_code_name(code);
  const char *text = co_name ? string_as_utf8(co_name) : 0;
  // Module-level code is recognised by a co_name of "<module>", or of "?".
  int module_code = text && (strcmp(text, "<module>") == 0 || strcmp(text, "?") == 0);
  if (!module_code) DPRINTF(0x04, "NON-BLANK/UNKNOWN CODE NAME: %s\n", DPRINTF_STR(text));
  XPy_XDECREF(co_name);
  if (!module_code) return 0;
  if (!name) {
    DPRINTF(0x04, "NULL FILE NAME\n");
    return 0;
  }
  // Pseudo names are skipped unless is_ipython_input_name accepts them, so those inputs are still
  // recorded.
  if (is_pseudo_name(name) && !is_ipython_input_name(name)) {
    DPRINTF(0x04, "PSEUDO FILE NAME\n");
    return 0;
  }
  if (is_shell_url(name)) {
    DPRINTF(0x04, "SPECIAL FILE NAME\n");
    return 0;
  }
  PyObject *item = XPy_NewString(name);
  // Duplicates are not filtered: running the same module code twice appends its name twice. The
  // list holds its own reference, so the local one is dropped.
  if (!item || !new_imports || xpy.PyList_Append(new_imports, item) < 0) {
    XPy_XDECREF(item);
    return -1;
  }
  XPy_DECREF(item);
  DPRINTF(0x04, "ADDED TO MODULE LIST\n");
  return 0;
}

int __tracer_top_level_call(PyObject *frame) {
  if (!is_frame(frame)) return 0;
  PyObject *code = get_frame_code(frame);
  if (!code) return 0;
  // With no pathname cached, the name is resolved from the frame's globals and filename before the
  // internal test needs it.
  if (!GetCOPathname(&registry, code)) {
    if (xpy.PyErr_Occurred()) return -1;
    resolve_code_filename(&registry, get_frame_globals(frame), get_frame_filename(frame), code,
                          1);
  }
  /* The debugger's own modules are not news to it. */
  if (frame_is_internal(frame)) return 0;
  return __tracer_detect_module_reloads(code);
}

/* ---- Scans ---------------------------------------------------------------------- */

int initial_module_scan(void) {
  PyObject *modules = xpy.PySys_GetObject("modules");
  if (!modules) {
    xpy.PyErr_Clear();
    return 0;
  }
  // PyMapping_Values is used when the binding provides it; otherwise the mapping's values() method
  // is called.
  PyObject *values = xpy.PyMapping_Values ? xpy.PyMapping_Values(modules)
                                          : xpy.PyObject_CallMethod(modules, "values", 0);
  Py_ssize_t n = values ? xpy.PySequence_Length(values) : -1;
  if (n < 0) goto failure;
  DPRINTF(0x04, "INITIAL MODULE SCAN: %i PREVIOUSLY LOADED MODULES", (int)n);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *module = xpy.PySequence_GetItem(values, i);
    if (!module) goto failure;
    // Entries of sys.modules that are not modules are skipped. Each module is reported as if just
    // imported, its file name is resolved through its dict, and its breakpoints are resolved.
    if (XPy_IsInstance(module, xpy.PyModule_Type)) {
      call_import_cb(module);
      PyObject *dict = xpy.PyModule_GetDict(module);
      if (dict) resolve_code_filename(&registry, dict, 0, 0, 1);
      xpy.PyErr_Clear();
      resolve_bp_filenames_for_module(module);
    }
    XPy_DECREF(module);
  }
  XPy_DECREF(values);
  {
    // The main script in sys.argv[0] is resolved as well. When resolve_code_filename gives
    // nothing, the raw argv string is used.
    PyObject *argv = xpy.PySys_GetObject("argv");
    if (argv && xpy.PySequence_Length(argv) > 0) {
      PyObject *script = xpy.PySequence_GetItem(argv, 0);
      if (script) {
        const char *full = resolve_code_filename(&registry, 0, script, 0, 0);
        __tracer_resolve_bp_filenames(full ? full : string_as_utf8(script));
        XPy_DECREF(script);
      }
    }
    xpy.PyErr_Clear();
  }
  return 0;
// A failure is logged and cleared and 0 is still returned, so starting to trace goes on.
failure:
  DPRINTF(0x40, "Failure in initial_module_scan\n");
  DPRINTF_EXCEPTION();
  xpy.PyErr_Clear();
  XPy_XDECREF(values);
  return 0;
}

/* ---- Module functions ------------------------------------------------------------- */

extern "C" PyObject *import_fn_get_new_imports(PyObject *, PyObject *) {
  if (!require_initialized()) return 0;
  PyObject *fresh = xpy.PyList_New(0);
  if (!fresh) return 0;
  PyObject *list = new_imports;
  new_imports = fresh;
  // The caller receives the reference that new_imports held, so no INCREF is needed. With no list
  // yet, an empty one is returned.
  return list ? list : xpy.PyList_New(0);
}

extern "C" PyObject *import_fn_set_import_cb(PyObject *, PyObject *args) {
  PyObject *cb = arg_item(args, 0, "set_import_cb", 1);
  if (!cb) return 0;
  if (!require_initialized()) return 0;
  // The previous callback is replaced. None is stored as is and makes call_import_cb do nothing.
  set_owned(&dbg_server.import_cb, cb);
  return XPy_NewNone();
}

extern "C" PyObject *import_fn_register_module(PyObject *, PyObject *args) {
  PyObject *module;
  if (!xpy.PyArg_ParseTuple(args, "O:register_module", &module)) return 0;
  if (!require_initialized()) return 0;
  if (!XPy_IsInstance(module, xpy.PyModule_Type)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError, "object is not a module instance");
    return 0;
  }
  call_import_cb(module);
  PyObject *dict = xpy.PyModule_GetDict(module);
  // The module is handled like an initial scan entry, and the resolved file name is returned, or
  // None if none could be resolved.
  const char *name = dict ? resolve_code_filename(&registry, dict, 0, 0, 1) : 0;
  xpy.PyErr_Clear();
  resolve_bp_filenames_for_module(module);
  return name ? XPy_NewString(name) : XPy_NewNone();
}

extern "C" PyObject *import_fn_is_internal_frame(PyObject *, PyObject *args) {
  PyObject *frame;
  // O! accepts only real frame objects.
  if (!xpy.PyArg_ParseTuple(args, "O!:is_internal_frame", xpy.PyFrame_Type, &frame)) return 0;
  if (!require_initialized()) return 0;
  return XPy_FromSsize_t(frame_is_internal(frame));
}

extern "C" PyObject *import_fn_get_frame_file(PyObject *, PyObject *args) {
  PyObject *frame;
  if (!xpy.PyArg_ParseTuple(args, "O!:get_frame_file", xpy.PyFrame_Type, &frame)) return 0;
  // No require_initialized check here, so this also runs before init.
  const char *name = LookupCOPathname(&registry, frame);
  if (!name) return XPy_NewNone();
  return XPy_NewString(name);
}
