/*
** The module's face towards the interpreter: the init exports, the order of
** start-up work and the table of functions the debug server calls.
*/
#include "binding/xpy_c_api.h"
#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "core/engine.h"
#include "core/engine_functions.h"
#include "core/selective_eval.h"
#include "core/thread_data.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"
#include "io/ioops.h"
#include "module/module_funcs.h"

#include <stdio.h>

// Gives the two init entry points C linkage and default visibility. The interpreter's loader can
// then find them by name even when the rest of the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

// The module object made by PyInit_hooktracer_x64. refuse sets it back to null, so after a refusal
// no code keeps a module that failed to start. Under generation 2 the reference is borrowed from
// sys.modules.
PyObject *tracer_module;
// Type objects copied from the binding's table at the start of PyInit_hooktracer_x64, before the
// support checks run. They stay null until then.
PyObject *tuple_type, *frame_type, *list_type;
// PyThread_get_thread_ident as found by name in the interpreter library. It stays null when the
// library does not export it, so every caller must test it before calling.
unsigned long (*thread_ident_func)(void);

extern "C" {
// Handlers defined in other files with C linkage. __import__ alone takes a third, keyword
// argument, matching the XPY_METH_KEYWORDS flag its table entry carries.
PyObject *import_fn___import__(PyObject *, PyObject *, PyObject *);
PyObject *import_fn_get_new_imports(PyObject *, PyObject *);
PyObject *import_fn_set_import_cb(PyObject *, PyObject *);
PyObject *import_fn_register_module(PyObject *, PyObject *);
PyObject *import_fn_is_internal_frame(PyObject *, PyObject *);
PyObject *import_fn_get_frame_file(PyObject *, PyObject *);
PyObject *exc_fn_set_exception_mode(PyObject *, PyObject *);
PyObject *exc_fn_get_exception_mode(PyObject *, PyObject *);
PyObject *exc_fn_ignore_exception_loc(PyObject *, PyObject *);
PyObject *exc_fn_exception_loc_ignored(PyObject *, PyObject *);
PyObject *exc_fn_clear_exception_ignores(PyObject *, PyObject *);
PyObject *exc_fn_exiting_on_exception(PyObject *, PyObject *);
PyObject *exc_fn_set_always_stop_excepts(PyObject *, PyObject *);
PyObject *exc_fn_get_always_stop_excepts(PyObject *, PyObject *);
PyObject *exc_fn_set_never_stop_excepts(PyObject *, PyObject *);
PyObject *exc_fn_get_never_stop_excepts(PyObject *, PyObject *);
PyObject *exc_fn_set_ignored_exception_handlers(PyObject *, PyObject *);
PyObject *exc_fn_set_exc_catch_info_list(PyObject *, PyObject *);
PyObject *sub_fn_register_sub_language_hook(PyObject *, PyObject *);
PyObject *sub_fn_sub_language_get_active_hook(PyObject *, PyObject *);
PyObject *sub_fn_sub_language_get_frame_category(PyObject *, PyObject *);
}

// Short forms used only while building the table; both are undefined right after it. Most entries
// take positional arguments only.
#define V XPY_METH_VARARGS
// Casts every handler to void * so that handlers with two or three parameters fit one field. The
// flag word of each entry is what tells the interpreter which shape to call.
#define FN(f) (void *)(f)

/* In the order of the debug server's reference; entries join as their
   subsystems land. */
static xpy_method_def module_methods[] = {
  {"init", FN(lifecycle_fn_init), V,
   "Initialize the tracer:  This must be called before using other\n"
   "functions in this module!\n\n"
   "init(idle_period, exception_mode, install_thread_hooks_cb, get_checksum_cb,\n"
   "     idle_cb, line_cb, return_cb, exception_cb, quit_cb, import_cb,\n"
   "     default_import, log_stream, internal_modules_map)\n\n"
   "idle_period: seconds between calls of idle_cb (0 for none).\n"
   "exception_mode: (0=never stop, 1=always stop, 2=stop on unhandled only).\n"
   "The callbacks are called by the tracer; import_cb may be None.  The\n"
   "default_import parameter should get\n"
   "__builtins__['__import__'] until we can access this correctly on the C side.\n"
   "log_stream receives the debug log, or None for no log.  internal_modules_map\n"
   "is a dict keyed by the file names of the debugger's own modules."},
  {"reset", FN(lifecycle_fn_reset), V,
   "reset(): stop tracing and clear the thread table, breakpoints and\n"
   "exception state; the callbacks given to init are kept."},
  {"destroy", FN(lifecycle_fn_destroy), V,
   "destroy(): like reset; the tracer stays initialised and not tracing."},
  {"set_autoquit", FN(lifecycle_fn_set_autoquit), V,
   "set_autoquit(flag): 0 prevents automatic\n"
   "dropping of the debug connection when the bottom frame is reached\n"
   "(for embedded scripting)."},
  {"set_idle_period", FN(lifecycle_fn_set_idle_period), V,
   "set_idle_period(seconds): whole seconds between calls of idle_cb; 0 for none."},
  {"set_debug_all_threads", FN(thread_fn_set_debug_all_threads), V,
   "set_debug_all_threads(flag): 1 debugs all threads, 0 debugs only\n"
   "one thread at a time and ignore all other threads entirely while one thread is stopped."},
  {"set_debug_thread_cb", FN(thread_fn_set_debug_thread_cb), V,
   "set_debug_thread_cb(cb): cb(tstate_id) is asked whether a thread is debugged.\n"
   "Returns 0 if the thread should be ignored, 1 if it should be stopped when\n"
   "any other thread is stopped, and 2 if it should be stopped only if it reaches a\n"
   "breakpoint or exception [XXX the latter is unimplemented]."},
  {"set_dprintf_mask", FN(dprintf_fn_set_dprintf_mask), V,
   "set_dprintf_mask(mask): choose the categories of the tracer's debug log\n"
   "(0x02 file names, 0x04 trace flow, 0x08 breakpoints, 0x10 exception\n"
   "policy, 0x20 input wait, 0x40 failures)."},
  {"get_dprintf_mask", FN(dprintf_fn_get_dprintf_mask), V,
   "get_dprintf_mask() -> int: the categories the debug log writes."},
  {"start_trace", FN(lifecycle_fn_start_trace), V,
   "start_trace(): start tracing the calling thread and every thread that has frames."},
  {"stop_trace", FN(lifecycle_fn_stop_trace), V,
   "stop_trace(): remove the tracer from every frame and from the calling thread."},
  {"step_into", FN(run_fn_step_into), V,
   "Set up to step into next function or to next instruction"},
  {"step_over", FN(run_fn_step_over), V, "Set up to step over the next instruction"},
  {"step_over_line", FN(run_fn_step_over_line), V, "Set up to step over the next line of code"},
  {"step_over_line_range", FN(run_fn_step_over_line_range), V,
   "Set up to step over the given range of lines"},
  {"step_out", FN(run_fn_step_out), V, "Set up to step out of the current stack frame"},
  {"step_out_to_frame", FN(run_fn_step_out_to_frame), V,
   "Set up to step out to the given stack frame (0=outermost)"},
  {"step_to_frame", FN(run_fn_step_to_frame), V,
   "step_to_frame(frame): stop at the next event of that frame only (a suspended\n"
   "generator's frame: when it is resumed)."},
  {"continue_run", FN(run_fn_continue_run), V,
   "Set up to continue running freely until next breakpoint"},
  {"stop", FN(run_fn_stop), V, "Set up to stop at next reached run location"},
  {"request_stop", FN(run_fn_request_stop), V,
   "request_stop(tstate_id) -> 1, or 0 for an unknown id: that thread stops at its\n"
   "next event."},
  {"get_threads", FN(thread_fn_get_threads), V,
   "get_threads() -> list of thread-state ids of the known threads.  Some may still\n"
   "be running if in C code and thus have no obtainable stack."},
  {"get_curr_frame", FN(thread_fn_get_curr_frame), V,
   "get_curr_frame(tstate_id) -> the frame the thread is stopped at, or None.\n"
   "This may raise IndexError\nif the given thread is still running or unknown."},
  {"get_thread_name", FN(thread_fn_get_thread_name), V,
   "get_thread_name(tstate_id) -> the name of the thread's main function, or None."},
  {"is_botframe", FN(thread_fn_is_botframe), V,
   "is_botframe(frame) -> 1 if frame is the calling thread's bottom frame, else 0."},
  {"get_tracing", FN(thread_fn_get_tracing), V,
   "get_tracing() -> 1 if any thread is known to the tracer, else 0."},
  {"set_break", FN(bp_fn_set_break), V,
   "set_break(filename, checksum, lineno, enabled, temporary, cond, ignore_count) -> id:\n"
   "add a breakpoint; cond is an expression string or None."},
  {"clear_breaks", FN(bp_fn_clear_breaks), V,
   "clear_breaks(filename, lineno): remove the breakpoints of a file at a line."},
  {"enable_breaks", FN(bp_fn_enable_breaks), V,
   "enable_breaks(filename, lineno, enable): enable or disable the breakpoints at a line."},
  {"ignore_breaks", FN(bp_fn_ignore_breaks), V,
   "ignore_breaks(filename, lineno, count): pass over the next count qualifying hits."},
  {"set_breaks_cond", FN(bp_fn_set_breaks_cond), V,
   "set_breaks_cond(filename, lineno, cond): set the condition (a string or None)."},
  {"clear_all_breaks", FN(bp_fn_clear_all_breaks), V, "clear_all_breaks(): remove every breakpoint."},
  {"get_breaks", FN(bp_fn_get_breaks), V,
   "get_breaks(filename, lineno) -> list of (id, enabled, temporary, cond, ignore_count,\n"
   "hit_count), newest first."},
  {"get_file_breaks", FN(bp_fn_get_file_breaks), V,
   "get_file_breaks(filename) -> list of (lineno, id, enabled, temporary, cond,\n"
   "ignore_count, hit_count)."},
  {"set_exception_mode", FN(exc_fn_set_exception_mode), V,
   "set_exception_mode(mode): 0=never stop, 1=always stop, 2=stop on unhandled only;\n"
   "4 and 5 add the catch information tests."},
  {"get_exception_mode", FN(exc_fn_get_exception_mode), V, "get_exception_mode() -> int."},
  {"ignore_exception_loc", FN(exc_fn_ignore_exception_loc), V,
   "ignore_exception_loc(filename, lineno, ignore): add (ignore=1) or remove (0) a location\n"
   "whose exceptions are never reported."},
  {"exception_loc_ignored", FN(exc_fn_exception_loc_ignored), V,
   "exception_loc_ignored(filename, lineno) -> 1 if exceptions there are ignored."},
  {"clear_exception_ignores", FN(exc_fn_clear_exception_ignores), V,
   "clear_exception_ignores(): forget every ignored location."},
  {"exiting_on_exception", FN(exc_fn_exiting_on_exception), V,
   "exiting_on_exception() -> 1 when an unhandled exception was seen at the bottom frame;\n"
   "always returns false when autoquit is off."},
  {"set_always_stop_excepts", FN(exc_fn_set_always_stop_excepts), V,
   "set_always_stop_excepts(types): exception types that stop in every mode."},
  {"get_always_stop_excepts", FN(exc_fn_get_always_stop_excepts), V,
   "get_always_stop_excepts() -> tuple."},
  {"set_never_stop_excepts", FN(exc_fn_set_never_stop_excepts), V,
   "set_never_stop_excepts(types): exception types that never stop, except in mode 1\n"
   "and through stepping."},
  {"get_never_stop_excepts", FN(exc_fn_get_never_stop_excepts), V,
   "get_never_stop_excepts() -> tuple."},
  {"set_ignored_exception_handlers", FN(exc_fn_set_ignored_exception_handlers), V,
   "set_ignored_exception_handlers(obj): stored for the debug server."},
  {"set_exc_catch_info_list", FN(exc_fn_set_exc_catch_info_list), V,
   "set_exc_catch_info_list(list): catch information instances (co_name, mod_name,\n"
   "containing_class, prints, parent) used by exception modes 4 and 5."},
  {"get_new_imports", FN(import_fn_get_new_imports), V,
   "get_new_imports() -> full path names of modules loaded or reloaded since the last call to\n"
   "this function.  Also clears\nthe table of new loaded/reloaded modules to blank."},
  {"set_import_cb", FN(import_fn_set_import_cb), V,
   "set_import_cb(cb): cb(module) is called for every imported module; None disables it."},
  {"register_module", FN(import_fn_register_module), V,
   "register_module(module) -> the module's file name, or None: register a loaded module."},
  {"register_sub_language_hook", FN(sub_fn_register_sub_language_hook), V,
   "register_sub_language_hook(hook): register a sub-language hook object."},
  {"sub_language_get_active_hook", FN(sub_fn_sub_language_get_active_hook), V,
   "sub_language_get_active_hook(tstate_id) -> the thread's active hook, or None."},
  {"sub_language_get_frame_category", FN(sub_fn_sub_language_get_frame_category), V,
   "sub_language_get_frame_category(tstate_id, frame) -> 1 key frame, 0 hidden frame,\n"
   "-1 ordinary frame."},
  {"add_to_tstate_tracing", FN(thread_fn_add_to_tstate_tracing), V,
   "add_to_tstate_tracing(n): add n to the calling thread state's tracing counter."},
  {"get_tstate_tracing", FN(thread_fn_get_tstate_tracing), V,
   "get_tstate_tracing() -> the calling thread state's tracing counter."},
  {"set_tstate_use_tracing", FN(thread_fn_set_tstate_use_tracing), V,
   "set_tstate_use_tracing(v): set the thread state's use_tracing field, which\n"
   "was add in Python 2.3; does nothing in Python 2.0 & 2.1."},
  {"get_tstate_use_tracing", FN(thread_fn_get_tstate_use_tracing), V,
   "get_tstate_use_tracing() -> the thread state's use_tracing field, which\n"
   "was add in Python 2.3; always returns 1 in Python 2.0 & 2.1."},
  {"set_use_eval_frame", FN(lifecycle_fn_set_use_eval_frame), V,
   "set_use_eval_frame(flag): allow the tracer's frame evaluation function.\n"
   "Note that the tracer's eval_frame function is only used if the interpreter version supports it."},
  {"get_use_eval_frame", FN(lifecycle_fn_get_use_eval_frame), V,
   "get_use_eval_frame() -> int.\n"
   "Note that the tracer's eval_frame function is only used if the interpreter version supports it."},
  {"set_selective_tracing", FN(selective_fn_set_selective_tracing), V,
   "set_selective_tracing(flag): with 1 (the default where the interpreter allows it, 3.6 to 3.11),\n"
   "frames that cannot stop run without the trace function; with 0 every frame is traced."},
  {"get_selective_tracing", FN(selective_fn_get_selective_tracing), V,
   "get_selective_tracing() -> 1 when frames that cannot stop run untraced, else 0."},
  {"acquire_dbgserver_mutex", FN(thread_fn_acquire_dbgserver_mutex), V,
   "acquire_dbgserver_mutex() -> 1 once the calling thread holds the debug server mutex, 0 on failure."},
  {"release_dbgserver_mutex", FN(thread_fn_release_dbgserver_mutex), V,
   "release_dbgserver_mutex(): release the debug server mutex once."},
  {"dbgserver_mutex_held", FN(thread_fn_dbgserver_mutex_held), V,
   "dbgserver_mutex_held() -> 1 if the calling thread holds the debug server mutex."},
  {"raise_exception", FN(dispatch_fn_raise_exception), V,
   "raise_exception(ignored, exc): raise exc in the calling thread at its next\n"
   "traced event; None cancels."},
  {"locals_to_fast", FN(module_fn_locals_to_fast), V,
   "locals_to_fast(frame): copy changes made in the frame's locals dictionary\n"
   "back into the running frame."},
  {"get_frame_file", FN(import_fn_get_frame_file), V,
   "get_frame_file(frame) -> the frame's file name, as breakpoints are matched against it."},
  {"get_current_tstate_id", FN(thread_fn_get_current_tstate_id), V,
   "get_current_tstate_id() -> the calling thread's thread-state id."},
  {"get_thread_ident_for_tstate_id", FN(thread_fn_get_thread_ident_for_tstate_id), V,
   "get_thread_ident_for_tstate_id(tstate_id) -> the thread's ident as\n"
   "threading.get_ident gives it, or None for an unknown id."},
  {"is_internal_frame", FN(import_fn_is_internal_frame), V,
   "is_internal_frame(frame) -> 1 when the frame's file is one of the debugger's own modules."},
  {"fork_ok", FN(module_fn_fork_ok), V,
   "fork_ok(): nothing to do: the tracer sets itself right in a forked child\n"
   "and goes on debugging the thread that forked."},
  {"getpid", FN(module_fn_getpid), V,
   "getpid() -> int: the process id.  This call exists to work around process\n"
   "jails that cause os.getpid to lie."},
  {"enable_checksums", FN(bp_fn_enable_checksums), V,
   "enable_checksums(flag): whether breakpoint files may be matched by checksum."},
  {"get_changed_bps_lists", FN(bp_fn_get_changed_bps_lists), V,
   "get_changed_bps_lists() -> (deleted ids, [(filename, lineno, id, enabled, temporary,\n"
   "cond, ignore_count, hit_count)]): breakpoints changed since the last call."},
  {"GetUserName", FN(io_fn_GetUserName), V,
   "GetUserName() -> the name of the user account running the program, from the\n"
   "operating system (not from environment variables)."},
  {"GetUserAppDataPath", FN(io_fn_GetUserAppDataPath), V,
   "GetUserAppDataPath() -> the user's folder for application data, or None."},
  {"PyFile_SetEncoding", FN(io_fn_PyFile_SetEncoding), V,
   "PyFile_SetEncoding(file, encoding): the interpreter's PyFile_SetEncoding\n"
   "(Python 2 file objects only)."},
  {"PyFile_WriteObject", FN(io_fn_PyFile_WriteObject), V,
   "PyFile_WriteObject(obj, file, flags): the interpreter's PyFile_WriteObject."},
  {"WaitForInputWin32", FN(io_fn_WaitForInputWin32), V,
   "WaitForInputWin32(file, sockets, flag) -> -1: the wait cannot be made here."},
  {"GetFileBufferCount", FN(io_fn_GetFileBufferCount), V,
   "GetFileBufferCount(file) -> -1 when the count cannot be determined."},
  {"CopyIntoBuffer", FN(xpy_fn_CopyIntoBuffer), V,
   "CopyIntoBuffer(buffer, offset, data) -> int: copy data into a writable\n"
   "buffer at offset, truncated to fit; returns the number of bytes copied."},
  {"PyFrame_LocalsToFast", FN(xpy_fn_PyFrame_LocalsToFast), V,
   "PyFrame_LocalsToFast(frame, clear): the interpreter's PyFrame_LocalsToFast."},
  {"breakpointhook", FN(dispatch_fn_breakpointhook), V,
   "Break at current line in the debugger"},
  {"trace_dispatch", FN(settrace_fn_trace_dispatch), V, ""},
  {"bootstrap_new_thread", FN(settrace_fn_bootstrap_new_thread), V, ""},
  {"thread_exiting", FN(settrace_fn_thread_exiting), V, ""},
  {"__import__", FN(import_fn___import__), XPY_METH_VARARGS | XPY_METH_KEYWORDS, ""},
  {0, 0, 0, 0}};

#undef V
#undef FN

/* Path of the object the C API was found in: the interpreter library, or
   the executable of an interpreter linked statically into it. */
static const char *bound_library(void) {
  // Takes the address of whichever module-creation entry the binding resolved. Either one lives in
  // the object that exports the C API, so its address identifies that object.
  const void *anchor = xpy.Py_InitModule4 ? (const void *)xpy.Py_InitModule4
                                          : (const void *)xpy.PyModule_Create2;
  // May return null; when it does not, the text belongs to the system and must not be freed.
  const char *library = plat_object_path(anchor);
  // An empty string stands in for an unknown path. This keeps the callers' Py_BuildValue "s"
  // conversions from ever receiving a null pointer.
  return library ? library : "";
}

/* Raises RuntimeError(message); the exception also says where the binding
   found the C API (`_binding_library`), for diagnosing a refusal. */
static void raise_refusal(const char *message) {
  // Builds the exception instance by calling RuntimeError with a one-element argument tuple, so
  // the attribute can be attached before the exception is raised.
  PyObject *args = xpy.Py_BuildValue("(s)", message);
  // exc is null either when the tuple could not be built or when the call itself raised.
  PyObject *exc = args ? xpy.PyObject_CallObject(xpy.PyExc_RuntimeError, args) : 0;
  XPy_XDECREF(args);
  // The path text is converted only once an instance exists to carry it.
  PyObject *library = exc ? xpy.Py_BuildValue("s", bound_library()) : 0;
  // Any failure along the way falls back to a plain RuntimeError with the message alone.
  // PyErr_Clear first drops the error the failed step left, so the fallback becomes the pending
  // exception.
  if (!library || xpy.PyObject_SetAttrString(exc, "_binding_library", library) < 0) {
    XPy_XDECREF(library);
    XPy_XDECREF(exc);
    xpy.PyErr_Clear();
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, message);
    return;
  }
  // PyErr_SetObject takes its own references, so the local ones are released once the exception is
  // set.
  XPy_DECREF(library);
  xpy.PyErr_SetObject(xpy.PyExc_RuntimeError, exc);
  XPy_DECREF(exc);
}

// Returns null so that PyInit_hooktracer_x64 can return its result directly, which is how a failed
// import is signalled.
static PyObject *refuse(PyObject *module, const char *message) {
  /* Generation 2 hands out a borrowed module that sys.modules owns. */
  if (xpy_api_generation != 2) XPy_XDECREF(module);
  // Clears the global so that no later call reaches a module whose start-up was refused.
  tracer_module = 0;
  // The guard covers a binding that could not resolve these two entries. Without it a null
  // function pointer would be called; with it the refusal returns null without an exception.
  if (xpy.PyErr_SetString && xpy.PyExc_RuntimeError) raise_refusal(message);
  // Null tells the interpreter that the module could not be created.
  return 0;
}

/* Reasons this interpreter cannot be served, or null. */
static const char *unsupported_reason(char *buf, size_t size) {
  // A major version below 2 means the binding found no version numbers at all.
  if (xpy_major_version < 2) return "Unable to get version numbers";
  // Example: 2.3 is refused and 2.4 passes. On the 3.x side, 3.13 passes while 3.14 and any 4.x
  // are refused by the next test.
  if (xpy_major_version == 2 && xpy_minor_version <= 3)
    return "Python 2.3 and before are not supported";
  /* Newer interpreters lay out their records differently; guessing would
     corrupt memory. */
  if (xpy_major_version > 3 || (xpy_major_version == 3 && xpy_minor_version >= 14))
    return "Python 3.14 and later are not supported";
  // A free-threaded build is refused before the missing-entry test runs, even when every entry is
  // present.
  if (xpy_free_threaded) return "Python built without the global interpreter lock is not supported";
  // The binding's list of missing required entries; an empty string means none are missing. It is
  // read twice, once to test and once to format.
  if (*xpy_missing_required()) {
    // snprintf cuts the text at `size` bytes and always terminates it. A long list of missing
    // names is truncated rather than written past the caller's buffer.
    snprintf(buf, size, "The interpreter lacks C-API entries the tracer needs: %s",
             xpy_missing_required());
    // The reason points into the caller's buffer, so it is valid only while that buffer lives.
    // PyInit_hooktracer_x64 hands it to refuse before its own frame ends.
    return buf;
  }
  // Null means every check passed and the interpreter can be served.
  return 0;
}

/* What the module bound to, for diagnostics: the interpreter library, its
   version and generation, and the structure offsets in use. */
static void publish_binding_info(PyObject *module) {
  // Every offset is cast to long long to match an "L" code, whatever the offset's declared type.
  // The format holds 21 "s:L" pairs, one for each name and value that follows. Adding an offset
  // means adding one pair to the format and one name/value pair to the arguments, in the same
  // position.
  PyObject *info = xpy.Py_BuildValue(
      "{s:s,s:(iii),s:i,s:i,s:i,s:i,s:{s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:L}}",
      "library", bound_library(), "version", xpy_major_version,
      xpy_minor_version, xpy_micro_version, "api_version", xpy_api_version,
      "generation", xpy_api_generation, "trace_refs", xpy_trace_refs,
      "is_libpython", xpy_is_libpython, "offsets",
      "ob_refcnt", (long long)xpy_ob_refcnt_offset, "ob_type", (long long)xpy_ob_type_offset,
      "tstate.interp", (long long)xpy_tstate_interp_offset,
      "tstate.frame", (long long)xpy_tstate_frame_offset,
      "tstate.tracing", (long long)xpy_tstate_tracing_offset,
      "tstate.use_tracing", (long long)xpy_tstate_use_tracing_offset,
      "tstate.c_traceobj", (long long)xpy_tstate_c_traceobj_offset,
      "tstate.thread_id", (long long)xpy_tstate_thread_id_offset,
      "frame.f_back", (long long)xpy_frame_f_back_offset,
      "frame.f_code", (long long)xpy_frame_f_code_offset,
      "frame.f_globals", (long long)xpy_frame_f_globals_offset,
      "frame.f_locals", (long long)xpy_frame_f_locals_offset,
      "frame.f_trace", (long long)xpy_frame_f_trace_offset,
      "frame.f_iblock", (long long)xpy_frame_f_iblock_offset,
      "interp.eval_frame", (long long)xpy_interp_eval_frame_offset,
      "frame.f_frame", (long long)xpy_frame_f_frame_offset,
      "iframe.f_code", (long long)xpy_iframe_f_code_offset,
      "iframe.f_globals", (long long)xpy_iframe_f_globals_offset,
      "iframe.f_locals", (long long)xpy_iframe_f_locals_offset,
      "tstate.cframe", (long long)xpy_tstate_cframe_offset,
      "cframe.use_tracing", (long long)xpy_cframe_use_tracing_offset);
  // Failing to publish is not fatal. The error is cleared so that start-up goes on with no
  // exception pending. PyModule_GetDict gives a borrowed dictionary, so it is not released here.
  if (!info || xpy.PyDict_SetItemString(xpy.PyModule_GetDict(module), "_binding_info", info) < 0)
    xpy.PyErr_Clear();
  // The dictionary holds its own reference to the value, so the local one is released whether or
  // not the store succeeded.
  XPy_XDECREF(info);
}

// Start-up runs in a fixed order: create the module, cache the type objects, refuse unsupported
// interpreters, find the thread-ident function, publish the binding facts, and set up the tracer
// core. The module is created first so that each refusal has a module to release through refuse.
EXPORT PyObject *PyInit_hooktracer_x64(void) {
  tracer_module = XPyInitModule(module_methods);
  // Null means the module could not be made. Whatever exception the binding left is returned to
  // the importer unchanged.
  if (!tracer_module) return 0;
  // Category 0x04 is trace flow in the debug-log mask.
  DPRINTF(0x04, "Initialize dbgtracer module started\n");

  // These are cached before the support test, so they are set even when start-up is then refused.
  tuple_type = xpy.PyTuple_Type;
  frame_type = xpy.PyFrame_Type;
  list_type = xpy.PyList_Type;

  // 1200 bytes holds the text about missing C-API entries; a longer list is truncated by snprintf.
  char buf[1200];
  const char *reason = unsupported_reason(buf, sizeof buf);
  // refuse releases the module (except under generation 2), raises RuntimeError carrying the
  // message and returns null.
  if (reason) return refuse(tracer_module, reason);

  // A missing symbol is tolerated: thread_ident_func simply stays null.
  void *ident = plat_symbol(xpy_python_dll, "PyThread_get_thread_ident");
  thread_ident_func = (unsigned long (*)(void))ident;
  DPRINTF(0x04, "Thread ident function is %p\n", ident);
  // A missing symbol is no reason to fail. Any Python error the failed lookup left pending is
  // cleared, so that a successful import does not return with an exception set.
  if (!ident && xpy.PyErr_Occurred()) xpy.PyErr_Clear();

  // The binding facts are published before the core is set up. If start-up is then refused, the
  // module is released and only the exception's _binding_library reaches the caller.
  publish_binding_info(tracer_module);
  // Any non-zero result is a failure. A pending error is cleared first so that refuse raises its
  // own RuntimeError with the binding path attached.
  if (init_tracercore() != 0) {
    if (xpy.PyErr_Occurred()) xpy.PyErr_Clear();
    return refuse(tracer_module, "The tracer could not set up its tables and fork handler");
  }
  /* Which event source feeds the engine in this interpreter. */
  PyObject *source_name = xpy.Py_BuildValue("s", event_src->name);
  // The error from a failed conversion or store is cleared, so start-up still succeeds without
  // _event_source.
  if (!source_name ||
      xpy.PyDict_SetItemString(xpy.PyModule_GetDict(tracer_module), "_event_source", source_name) < 0)
    xpy.PyErr_Clear();
  // The dictionary keeps its own reference to the name.
  XPy_XDECREF(source_name);
  DPRINTF(0x04, "Initialize dbgtracer module complete\n");
  // Returned as a new reference for the interpreter's PyInit convention. The generation 2 entry
  // point discards it.
  return tracer_module;
}

/* Generation 2 ignores the result: the module is in sys.modules already,
   or an exception is pending. */
EXPORT void inithooktracer_x64(void) { PyInit_hooktracer_x64(); }
