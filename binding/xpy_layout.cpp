/*
** Layout tables of interpreter records and the offset computation.
**
** A table lists a record's fields in declaration order.  Sizes that depend on
** the platform's data model (a C long) or on build options (fields under
** HAVE_DLOPEN or MS_WINDOWS) are marked as such rather than written down as
** numbers, so the same tables give the right offsets on 64-bit Windows and on
** LP64 systems.  Only versions whose records have been measured get tables
** (up to 3.13); a record family a version lacks (the cframe record outside
** 3.10-3.12, the interpreter frame before 3.11) has none, and its fields
** come out as -1.
*/
#include "binding/xpy_layout.h"

#include <string.h>

#define P 8                    /* a pointer */
#define I 4                    /* an int */
#define C 1                    /* a char */
#define L XPY_SIZE_C_LONG      /* a C long */
#define X XPY_SIZE_COMPUTED    /* an embedded record, sized at start-up */
#define END {0, 0, 0}

/* ---- Object header and module definition ---------------------------- */

static const xpy_field layout_OH[] = {
  {"ob_refcnt", P, 0}, {"ob_type", P, 0}, END};

static const xpy_field layout_MD[] = {
  {"m_base.ob_refcnt", P, 0}, {"m_base.ob_type", P, 0}, {"m_base.m_init", P, 0},
  {"m_base.m_index", P, 0}, {"m_base.m_copy", P, 0}, {"m_name", P, 0},
  {"m_doc", P, 0}, {"m_size", P, 0}, {"m_methods", P, 0}, END};

/* ---- Thread state ------------------------------------------------------ */

static const xpy_field layout_TS2[] = {
  {"next", P, 0}, {"interp", P, 0}, {"frame", P, 0}, {"recursion_depth", I, 0},
  {"tracing", I, 0}, {"use_tracing", I, 0}, {"c_profilefunc", P, 0},
  {"c_tracefunc", P, 0}, {"c_profileobj", P, 0}, {"c_traceobj", P, 0},
  {"curexc_type", P, 0}, {"curexc_value", P, 0}, {"curexc_traceback", P, 0},
  {"exc_type", P, 0}, {"exc_value", P, 0}, {"exc_traceback", P, 0},
  {"dict", P, 0}, {"tick_counter", I, 0}, {"gilstate_counter", I, 0},
  {"async_exc", P, 0}, {"thread_id", L, 0}, END};

static const xpy_field layout_TS30[] = {
  {"next", P, 0}, {"interp", P, 0}, {"frame", P, 0}, {"recursion_depth", I, 0},
  {"overflowed", C, 0}, {"recursion_critical", C, 0}, {"tracing", I, 0},
  {"use_tracing", I, 0}, {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0},
  {"c_profileobj", P, 0}, {"c_traceobj", P, 0}, {"curexc_type", P, 0},
  {"curexc_value", P, 0}, {"curexc_traceback", P, 0}, {"exc_type", P, 0},
  {"exc_value", P, 0}, {"exc_traceback", P, 0}, {"dict", P, 0},
  {"tick_counter", I, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

static const xpy_field layout_TS34[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"frame", P, 0},
  {"recursion_depth", I, 0}, {"overflowed", C, 0}, {"recursion_critical", C, 0},
  {"tracing", I, 0}, {"use_tracing", I, 0}, {"c_profilefunc", P, 0},
  {"c_tracefunc", P, 0}, {"c_profileobj", P, 0}, {"c_traceobj", P, 0},
  {"curexc_type", P, 0}, {"curexc_value", P, 0}, {"curexc_traceback", P, 0},
  {"exc_type", P, 0}, {"exc_value", P, 0}, {"exc_traceback", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

static const xpy_field layout_TS37[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"frame", P, 0},
  {"recursion_depth", I, 0}, {"overflowed", C, 0}, {"recursion_critical", C, 0},
  {"stackcheck_counter", I, 0}, {"tracing", I, 0}, {"use_tracing", I, 0},
  {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0}, {"c_profileobj", P, 0},
  {"c_traceobj", P, 0}, {"curexc_type", P, 0}, {"curexc_value", P, 0},
  {"curexc_traceback", P, 0}, {"exc_state", 4 * P, 0}, {"exc_info", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

/* 3.10 moves use_tracing into the evaluator's CFrame (see layout_CF310). */
static const xpy_field layout_TS310[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"frame", P, 0},
  {"recursion_depth", I, 0}, {"recursion_headroom", I, 0},
  {"stackcheck_counter", I, 0}, {"tracing", I, 0}, {"cframe", P, 0},
  {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0}, {"c_profileobj", P, 0},
  {"c_traceobj", P, 0}, {"curexc_type", P, 0}, {"curexc_value", P, 0},
  {"curexc_traceback", P, 0}, {"exc_state", 4 * P, 0}, {"exc_info", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

/* 3.11: no frame object pointer; the running frame is
   cframe->current_frame, an interpreter frame. */
static const xpy_field layout_TS311[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"_initialized", I, 0},
  {"_static", I, 0}, {"recursion_remaining", I, 0}, {"recursion_limit", I, 0},
  {"recursion_headroom", I, 0}, {"tracing", I, 0}, {"tracing_what", I, 0},
  {"cframe", P, 0}, {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0},
  {"c_profileobj", P, 0}, {"c_traceobj", P, 0}, {"curexc_type", P, 0},
  {"curexc_value", P, 0}, {"curexc_traceback", P, 0}, {"exc_info", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

/* 3.12: _status is a record of unsigned int bit fields, 32 bits in all. */
static const xpy_field layout_TS312[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"_status", I, 0},
  {"py_recursion_remaining", I, 0}, {"py_recursion_limit", I, 0},
  {"c_recursion_remaining", I, 0}, {"recursion_headroom", I, 0},
  {"tracing", I, 0}, {"what_event", I, 0}, {"cframe", P, 0},
  {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0}, {"c_profileobj", P, 0},
  {"c_traceobj", P, 0}, {"current_exception", P, 0}, {"exc_info", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

/* 3.13: no cframe; the running interpreter frame is in the thread state. */
static const xpy_field layout_TS313[] = {
  {"prev", P, 0}, {"next", P, 0}, {"interp", P, 0}, {"eval_breaker", P, 0},
  {"_status", I, 0}, {"_whence", I, 0}, {"state", I, 0},
  {"py_recursion_remaining", I, 0}, {"py_recursion_limit", I, 0},
  {"c_recursion_remaining", I, 0}, {"recursion_headroom", I, 0},
  {"tracing", I, 0}, {"what_event", I, 0}, {"current_frame", P, 0},
  {"c_profilefunc", P, 0}, {"c_tracefunc", P, 0}, {"c_profileobj", P, 0},
  {"c_traceobj", P, 0}, {"current_exception", P, 0}, {"exc_info", P, 0},
  {"dict", P, 0}, {"gilstate_counter", I, 0}, {"async_exc", P, 0},
  {"thread_id", L, 0}, END};

/* ---- Evaluator's C-stack frame record (3.10 to 3.12) --------------------- */

static const xpy_field layout_CF310[] = {
  {"use_tracing", I, 0}, {"previous", P, 0}, END};

/* use_tracing is a byte holding 0 or 255 here, never 1. */
static const xpy_field layout_CF311[] = {
  {"use_tracing", C, 0}, {"current_frame", P, 0}, {"previous", P, 0}, END};

static const xpy_field layout_CF312[] = {
  {"current_frame", P, 0}, {"previous", P, 0}, END};

/* ---- Frame ------------------------------------------------------------ */

static const xpy_field layout_FR2[] = {
  {XPY_OBJECT_VAR_HEAD, 0, 0}, {"f_back", P, 0}, {"f_code", P, 0},
  {"f_builtins", P, 0}, {"f_globals", P, 0}, {"f_locals", P, 0},
  {"f_valuestack", P, 0}, {"f_stacktop", P, 0}, {"f_trace", P, 0},
  {"f_exc_type", P, 0}, {"f_exc_value", P, 0}, {"f_exc_traceback", P, 0},
  {"f_tstate", P, 0}, {"f_lasti", I, 0}, {"f_lineno", I, 0},
  {"f_iblock", I, 0}, END};

static const xpy_field layout_FR34[] = {
  {XPY_OBJECT_VAR_HEAD, 0, 0}, {"f_back", P, 0}, {"f_code", P, 0},
  {"f_builtins", P, 0}, {"f_globals", P, 0}, {"f_locals", P, 0},
  {"f_valuestack", P, 0}, {"f_stacktop", P, 0}, {"f_trace", P, 0},
  {"f_exc_type", P, 0}, {"f_exc_value", P, 0}, {"f_exc_traceback", P, 0},
  {"f_gen", P, 0}, {"f_lasti", I, 0}, {"f_lineno", I, 0},
  {"f_iblock", I, 0}, END};

static const xpy_field layout_FR37[] = {
  {XPY_OBJECT_VAR_HEAD, 0, 0}, {"f_back", P, 0}, {"f_code", P, 0},
  {"f_builtins", P, 0}, {"f_globals", P, 0}, {"f_locals", P, 0},
  {"f_valuestack", P, 0}, {"f_stacktop", P, 0}, {"f_trace", P, 0},
  {"f_trace_lines", C, 0}, {"f_trace_opcodes", C, 0}, {"f_gen", P, 0},
  {"f_lasti", I, 0}, {"f_lineno", I, 0}, {"f_iblock", I, 0}, END};

static const xpy_field layout_FR310[] = {
  {XPY_OBJECT_VAR_HEAD, 0, 0}, {"f_back", P, 0}, {"f_code", P, 0},
  {"f_builtins", P, 0}, {"f_globals", P, 0}, {"f_locals", P, 0},
  {"f_valuestack", P, 0}, {"f_trace", P, 0}, {"f_stackdepth", I, 0},
  {"f_trace_lines", C, 0}, {"f_trace_opcodes", C, 0}, {"f_gen", P, 0},
  {"f_lasti", I, 0}, {"f_lineno", I, 0}, {"f_iblock", I, 0}, END};

/* From 3.11 a frame object is a thin wrapper of an interpreter frame; the
   head below is shared by 3.11 to 3.13.  Its f_back is null while the frame
   runs: the caller is reached through the interpreter. */
static const xpy_field layout_FR311[] = {
  {XPY_OBJECT_HEAD, 0, 0}, {"f_back", P, 0}, {"f_frame", P, 0},
  {"f_trace", P, 0}, {"f_lineno", I, 0}, END};

/* ---- Interpreter frame (3.11 and later; not an object) ------------------ */

static const xpy_field layout_IF311[] = {
  {"f_func", P, 0}, {"f_globals", P, 0}, {"f_builtins", P, 0},
  {"f_locals", P, 0}, {"f_code", P, 0}, {"frame_obj", P, 0},
  {"previous", P, 0}, END};

static const xpy_field layout_IF312[] = {
  {"f_code", P, 0}, {"previous", P, 0}, {"f_funcobj", P, 0},
  {"f_globals", P, 0}, {"f_builtins", P, 0}, {"f_locals", P, 0},
  {"frame_obj", P, 0}, END};

/* 3.13 names the code slot f_executable (a code object, or None for a
   frame that runs no Python code). */
static const xpy_field layout_IF313[] = {
  {"f_executable", P, 0}, {"previous", P, 0}, {"f_funcobj", P, 0},
  {"f_globals", P, 0}, {"f_builtins", P, 0}, {"f_locals", P, 0},
  {"frame_obj", P, 0}, END};

/* ---- Configuration records embedded in the interpreter state ------------ */

static const xpy_field layout_CC37[] = {
  {"install_signal_handlers", I, 0}, {"ignore_environment", I, 0},
  {"use_hash_seed", I, 0}, {"hash_seed", L, 0}, {"allocator", P, 0},
  {"dev_mode", I, 0}, {"faulthandler", I, 0}, {"tracemalloc", I, 0},
  {"import_time", I, 0}, {"show_ref_count", I, 0}, {"show_alloc_count", I, 0},
  {"dump_refs", I, 0}, {"malloc_stats", I, 0}, {"coerce_c_locale", I, 0},
  {"coerce_c_locale_warn", I, 0}, {"utf8_mode", I, 0}, {"program_name", P, 0},
  {"argc", I, 0}, {"argv", P, 0}, {"program", P, 0}, {"nxoption", I, 0},
  {"xoptions", P, 0}, {"nwarnoption", I, 0}, {"warnoptions", P, 0},
  {"module_search_path_env", P, 0}, {"home", P, 0},
  {"nmodule_search_path", I, 0}, {"module_search_paths", P, 0},
  {"executable", P, 0}, {"prefix", P, 0}, {"base_prefix", P, 0},
  {"exec_prefix", P, 0}, {"base_exec_prefix", P, 0},
  {"_disable_importlib", I, 0}, END};

static const xpy_field layout_MC37[] = {
  {"install_signal_handlers", I, 0}, {"argv", P, 0}, {"executable", P, 0},
  {"prefix", P, 0}, {"base_prefix", P, 0}, {"exec_prefix", P, 0},
  {"base_exec_prefix", P, 0}, {"warnoptions", P, 0}, {"xoptions", P, 0},
  {"module_search_path", P, 0}, END};

static const xpy_field layout_CF38[] = {
  {"_config_init", I, 0}, {"isolated", I, 0}, {"use_environment", I, 0},
  {"dev_mode", I, 0}, {"install_signal_handlers", I, 0}, {"use_hash_seed", I, 0},
  {"hash_seed", L, 0}, {"faulthandler", I, 0}, {"tracemalloc", I, 0},
  {"import_time", I, 0}, {"show_ref_count", I, 0}, {"show_alloc_count", I, 0},
  {"dump_refs", I, 0}, {"malloc_stats", I, 0}, {"filesystem_encoding", P, 0},
  {"filesystem_errors", P, 0}, {"pycache_prefix", P, 0}, {"parse_argv", I, 0},
  {"argv", 2 * P, 0}, {"program_name", P, 0}, {"xoptions", 2 * P, 0},
  {"warnoptions", 2 * P, 0}, {"site_import", I, 0}, {"bytes_warning", I, 0},
  {"inspect", I, 0}, {"interactive", I, 0}, {"optimization_level", I, 0},
  {"parser_debug", I, 0}, {"write_bytecode", I, 0}, {"verbose", I, 0},
  {"quiet", I, 0}, {"user_site_directory", I, 0}, {"configure_c_stdio", I, 0},
  {"buffered_stdio", I, 0}, {"stdio_encoding", P, 0}, {"stdio_errors", P, 0},
  {"legacy_windows_stdio", I, XPY_FIELD_WINDOWS_ONLY},
  {"check_hash_pycs_mode", P, 0}, {"pathconfig_warnings", I, 0},
  {"pythonpath_env", P, 0}, {"home", P, 0}, {"module_search_paths_set", I, 0},
  {"module_search_paths", 2 * P, 0}, {"executable", P, 0},
  {"base_executable", P, 0}, {"prefix", P, 0}, {"base_prefix", P, 0},
  {"exec_prefix", P, 0}, {"base_exec_prefix", P, 0},
  {"skip_source_first_line", I, 0}, {"run_command", P, 0}, {"run_module", P, 0},
  {"run_filename", P, 0}, {"_install_importlib", I, 0}, {"_init_main", I, 0},
  END};

/* ---- Interpreter state (only 3.6 to 3.8 carry a frame-evaluation hook
   that the tracer may install) ----------------------------------------- */

static xpy_field layout_IS36[] = {
  {"next", P, 0}, {"tstate_head", P, 0}, {"modules", P, 0},
  {"modules_by_index", P, 0}, {"sysdict", P, 0}, {"builtins", P, 0},
  {"importlib", P, 0}, {"codec_search_path", P, 0}, {"codec_search_cache", P, 0},
  {"codec_error_registry", P, 0}, {"codecs_initialized", I, 0},
  {"fscodec_initialized", I, 0}, {"dlopenflags", I, XPY_FIELD_DLOPEN_ONLY},
  {"builtins_copy", P, 0}, {"import_func", P, 0}, {"eval_frame", P, 0}, END};

static xpy_field layout_IS37[] = {
  {"next", P, 0}, {"tstate_head", P, 0}, {"id", 8, 0}, {"id_refcount", 8, 0},
  {"id_mutex", P, 0}, {"modules", P, 0}, {"modules_by_index", P, 0},
  {"sysdict", P, 0}, {"builtins", P, 0}, {"importlib", P, 0},
  {"check_interval", I, 0}, {"num_threads", L, 0}, {"pythread_stacksize", P, 0},
  {"codec_search_path", P, 0}, {"codec_search_cache", P, 0},
  {"codec_error_registry", P, 0}, {"codecs_initialized", I, 0},
  {"fscodec_initialized", I, 0}, {"core_config", X, 0}, {"config", X, 0},
  {"dlopenflags", I, XPY_FIELD_DLOPEN_ONLY}, {"builtins_copy", P, 0},
  {"import_func", P, 0}, {"eval_frame", P, 0}, END};

static xpy_field layout_IS38[] = {
  {"next", P, 0}, {"tstate_head", P, 0}, {"id", 8, 0}, {"id_refcount", 8, 0},
  {"requires_idref", I, 0}, {"id_mutex", P, 0}, {"finalizing", I, 0},
  {"modules", P, 0}, {"modules_by_index", P, 0}, {"sysdict", P, 0},
  {"builtins", P, 0}, {"importlib", P, 0}, {"check_interval", I, 0},
  {"num_threads", L, 0}, {"pythread_stacksize", P, 0},
  {"codec_search_path", P, 0}, {"codec_search_cache", P, 0},
  {"codec_error_registry", P, 0}, {"codecs_initialized", I, 0},
  /* fs_codec.error_handler is an enum, but the record it ends is padded to
     pointer alignment, so it is counted as 8 */
  {"fscodec.encoding", P, 0}, {"fscodec.errors", P, 0},
  {"fscodec.error_handler", 8, 0}, {"config", X, 0},
  {"dlopenflags", I, XPY_FIELD_DLOPEN_ONLY}, {"dict", P, 0},
  {"builtins_copy", P, 0}, {"import_func", P, 0}, {"eval_frame", P, 0}, END};

/* ---- Where the count of traced threads lives (3.8, 3.9) ------------------

   Up to 3.9 the evaluator takes its slow instruction dispatch whenever any
   thread has a trace function; PyEval_SetTrace keeps that count.  Only the
   records up to the count are listed.  An int followed by a record that holds
   pointers is counted as 8 (the padding). */

/* 3.7: _PyRuntime, the runtime state, to ceval.tracing_possible.  Its gc
   list head is a union with a long double: 32 bytes, aligned to 16 on the
   LP64 systems (only there is this table used), which pads the ints and
   the pointer before records that hold one.  The warnings record ends
   with a C long, padded to 8 before the pointer-aligned ceval record. */
static const xpy_field layout_RT37[] = {
  {"initialized", I, 0}, {"core_initialized", I, 0}, {"finalizing", P, 0},
  {"interpreters.mutex", P, 0}, {"interpreters.head", P, 0}, {"interpreters.main", P, 0},
  {"interpreters.next_id", 8, 0}, {"exitfuncs", 32 * P, 0}, {"nexitfuncs", 16, 0},
  {"gc.trash_delete_later", P, 0}, {"gc.trash_delete_nesting", I, 0}, {"gc.enabled", I, 0},
  {"gc.debug", 16, 0}, {"gc.generations", 3 * 48, 0}, {"gc.generation0", 16, 0},
  {"gc.permanent_generation", 48, 0}, {"gc.generation_stats", 3 * 24, 0},
  {"gc.collecting", 8, 0}, {"gc.garbage", P, 0}, {"gc.callbacks", P, 0},
  {"gc.long_lived_total", 8, 0}, {"gc.long_lived_pending", 8, 0},
  {"warnings.filters", P, 0}, {"warnings.once_registry", P, 0},
  {"warnings.default_action", P, 0}, {"warnings.filters_version", 8, 0},
  {"ceval.recursion_limit", I, 0}, {"ceval.tracing_possible", I, 0}, END};

/* 3.8: _PyRuntime, the runtime state, to ceval.tracing_possible. */
static const xpy_field layout_RT38[] = {
  {"preinitializing", I, 0}, {"preinitialized", I, 0}, {"core_initialized", I, 0},
  {"initialized", I, 0}, {"finalizing", P, 0}, {"interpreters.mutex", P, 0},
  {"interpreters.head", P, 0}, {"interpreters.main", P, 0}, {"interpreters.next_id", 8, 0},
  {"xidregistry.mutex", P, 0}, {"xidregistry.head", P, 0}, {"main_thread", L, 0},
  {"exitfuncs", 32 * P, 0}, {"nexitfuncs", 8, 0},
  {"gc.trash_delete_later", P, 0}, {"gc.trash_delete_nesting", I, 0}, {"gc.enabled", I, 0},
  {"gc.debug", 8, 0}, {"gc.generations", 3 * 24, 0}, {"gc.generation0", P, 0},
  {"gc.permanent_generation", 24, 0}, {"gc.generation_stats", 3 * 24, 0},
  {"gc.collecting", 8, 0}, {"gc.garbage", P, 0}, {"gc.callbacks", P, 0},
  {"gc.long_lived_total", 8, 0}, {"gc.long_lived_pending", 8, 0},
  {"ceval.recursion_limit", I, 0}, {"ceval.tracing_possible", I, 0}, END};

/* 3.9: the interpreter state, to ceval.tracing_possible. */
static const xpy_field layout_IS39[] = {
  {"next", P, 0}, {"tstate_head", P, 0}, {"runtime", P, 0}, {"id", 8, 0},
  {"id_refcount", 8, 0}, {"requires_idref", I, 0}, {"id_mutex", P, 0},
  {"finalizing", 8, 0}, {"ceval.recursion_limit", I, 0}, {"ceval.tracing_possible", I, 0},
  END};

#undef P
#undef I
#undef C
#undef L
#undef X
#undef END

/* ---- Offset computation ------------------------------------------------ */

/* 1 when the entry exists in builds of the given data model. */
static int field_present(const xpy_field *f, const plat_data_model *dm) {
  if ((f->flags & XPY_FIELD_DLOPEN_ONLY) && !dm->has_dlopen) return 0;
  if ((f->flags & XPY_FIELD_WINDOWS_ONLY) && !dm->is_windows) return 0;
  return 1;
}

/* The entry's size in bytes, or -1 when it cannot be known yet. */
static int64_t field_size(const xpy_field *f, const xpy_layout_env *env) {
  if (strcmp(f->name, XPY_OBJECT_HEAD) == 0) {
    return env->ob_type_offset < 1 ? -1 : env->ob_type_offset + 8;
  }
  if (strcmp(f->name, XPY_OBJECT_VAR_HEAD) == 0) {
    return env->ob_type_offset < 1 ? -1 : env->ob_type_offset + 16;
  }
  if (f->size == XPY_SIZE_C_LONG) return env->dm.c_long_size;
  return f->size < 1 ? -1 : f->size;
}

int64_t xpy_field_offset(const char *name, const xpy_field *table,
                         const xpy_layout_env *env) {
  int64_t offset = 0;
  int first = 1;
  for (const xpy_field *f = table; f->name; f++) {
    if (!field_present(f, &env->dm)) continue;
    int64_t size = field_size(f, env);
    if (size < 1) return -1;
    if (!first) {
      int64_t align = size < 8 ? size : 8;
      offset = (offset + align - 1) / align * align;
    }
    first = 0;
    if (name && strcmp(f->name, name) == 0) return offset;
    offset += size;
  }
  return name ? -1 : offset;
}

int64_t xpy_field_size(const char *name, const xpy_field *table,
                       const xpy_layout_env *env) {
  for (const xpy_field *f = table; f && f->name; f++) {
    if (field_present(f, &env->dm) && strcmp(f->name, name) == 0)
      return field_size(f, env);
  }
  return -1;
}

/* ---- Choice of tables -------------------------------------------------- */

/* Versions after the newest measured one get no table: their records are
   unknown, and guessing would corrupt memory. */
static int measured(int major, int minor) {
  return major == 2 || (major == 3 && minor <= 13);
}

const xpy_field *xpy_thread_state_layout(int major, int minor) {
  if (!measured(major, minor)) return 0;
  if (major == 2) return layout_TS2;
  if (minor < 4) return layout_TS30;
  if (minor < 7) return layout_TS34;
  if (minor < 10) return layout_TS37;
  switch (minor) {
    case 10: return layout_TS310;
    case 11: return layout_TS311;
    case 12: return layout_TS312;
    default: return layout_TS313;
  }
}

const xpy_field *xpy_cframe_layout(int major, int minor) {
  if (major != 3) return 0;
  switch (minor) {
    case 10: return layout_CF310;
    case 11: return layout_CF311;
    case 12: return layout_CF312;
    default: return 0;
  }
}

const xpy_field *xpy_frame_layout(int major, int minor) {
  if (!measured(major, minor)) return 0;
  if (major < 3 || (major == 3 && minor < 4)) return layout_FR2;
  if (minor < 7) return layout_FR34;
  if (minor < 10) return layout_FR37;
  return minor == 10 ? layout_FR310 : layout_FR311;
}

const xpy_field *xpy_interp_frame_layout(int major, int minor) {
  if (major != 3) return 0;
  switch (minor) {
    case 11: return layout_IF311;
    case 12: return layout_IF312;
    case 13: return layout_IF313;
    default: return 0;
  }
}

const xpy_field *xpy_object_header_layout(void) { return layout_OH; }
const xpy_field *xpy_module_def_layout(void) { return layout_MD; }

static xpy_field *interp_layout(int major, int minor) {
  if (major != 3) return 0;
  switch (minor) {
    case 6: return layout_IS36;
    case 7: return layout_IS37;
    case 8: return layout_IS38;
    default: return 0;
  }
}

const xpy_field *xpy_interp_layout(int major, int minor) {
  return interp_layout(major, minor);
}

static xpy_field *find_entry(xpy_field *table, const char *name) {
  for (xpy_field *f = table; f->name; f++) {
    if (strcmp(f->name, name) == 0) return f;
  }
  return 0;
}

/* Size the embedded record `config_table` into entry `name` of `table`. */
static int size_config(xpy_field *table, const char *name,
                       const xpy_field *config_table,
                       const xpy_layout_env *env) {
  int64_t size = xpy_field_offset(0, config_table, env);
  xpy_field *entry = find_entry(table, name);
  if (size < 1 || !entry) return -1;
  entry->size = size;
  return 0;
}

int xpy_size_interp_configs(int major, int minor, const xpy_layout_env *env) {
  xpy_field *table = interp_layout(major, minor);
  if (!table || minor == 6) return 0;
  if (minor == 7) {
    if (size_config(table, "core_config", layout_CC37, env) < 0) return -1;
    return size_config(table, "config", layout_MC37, env);
  }
  return size_config(table, "config", layout_CF38, env);
}

/* ---- Every offset the tracer uses ---------------------------------------- */

static int64_t required(const char *name, const xpy_field *table,
                        const xpy_layout_env *env, int *ok,
                        void (*report)(const char *, const char *)) {
  int64_t off = xpy_field_offset(name, table, env);
  if (off < 0) {
    *ok = 0;
    if (report) report("Unable to find field offset for: ", name);
  }
  return off;
}

static int has_field(const xpy_field *table, const char *name) {
  for (const xpy_field *f = table; f && f->name; f++) {
    if (strcmp(f->name, name) == 0) return 1;
  }
  return 0;
}

/* A field the version's record may lack: -1 without a report when the
   table does not list it, required when it does. */
static int64_t if_present(const char *name, const xpy_field *table,
                          const xpy_layout_env *env, int *ok,
                          void (*report)(const char *, const char *)) {
  return has_field(table, name) ? required(name, table, env, ok, report) : -1;
}

int xpy_compute_offsets(int major, int minor, int trace_refs,
                        const plat_data_model *dm, xpy_offsets *out,
                        void (*report)(const char *, const char *)) {
  int ok = 1;
  xpy_layout_env env;
  env.ob_type_offset = 0;
  env.dm = *dm;

  /* The object header first: every record that starts with one depends on
     it.  Reference-tracing builds put two list pointers in front of it. */
  const xpy_field *oh = xpy_object_header_layout();
  out->ob_refcnt = required("ob_refcnt", oh, &env, &ok, report);
  out->ob_type = required("ob_type", oh, &env, &ok, report);
  if (trace_refs) {
    if (out->ob_refcnt >= 0) out->ob_refcnt += 16;
    if (out->ob_type >= 0) out->ob_type += 16;
  }
  env.ob_type_offset = out->ob_type;

  /* An unmeasured version has no tables: everything below stays -1 and the
     version check refuses the interpreter with its own message. */
  const xpy_field *fr = xpy_frame_layout(major, minor);
  const xpy_field *ts = xpy_thread_state_layout(major, minor);
  if (!fr || !ts) ok = 0;

  /* Fields every measured version has. */
  out->frame_f_trace = fr ? required("f_trace", fr, &env, &ok, report) : -1;
  out->frame_f_back = fr ? required("f_back", fr, &env, &ok, report) : -1;
  out->tstate_interp = ts ? required("interp", ts, &env, &ok, report) : -1;
  out->tstate_tracing = ts ? required("tracing", ts, &env, &ok, report) : -1;
  out->tstate_c_traceobj = ts ? required("c_traceobj", ts, &env, &ok, report) : -1;
  out->tstate_thread_id = ts ? required("thread_id", ts, &env, &ok, report) : -1;

  /* Up to 3.10 the frame object is the frame; from 3.11 it points at an
     interpreter frame that holds code, globals and locals. */
  out->frame_f_code = if_present("f_code", fr, &env, &ok, report);
  out->frame_f_globals = if_present("f_globals", fr, &env, &ok, report);
  out->frame_f_locals = if_present("f_locals", fr, &env, &ok, report);
  out->frame_f_lasti = if_present("f_lasti", fr, &env, &ok, report);
  out->frame_f_iblock = if_present("f_iblock", fr, &env, &ok, report);
  out->frame_f_frame = if_present("f_frame", fr, &env, &ok, report);

  const xpy_field *ifr = xpy_interp_frame_layout(major, minor);
  out->iframe_f_code = if_present(has_field(ifr, "f_executable") ? "f_executable" : "f_code",
                                  ifr, &env, &ok, report);
  out->iframe_f_globals = if_present("f_globals", ifr, &env, &ok, report);
  out->iframe_f_locals = if_present("f_locals", ifr, &env, &ok, report);
  out->iframe_frame_obj = if_present("frame_obj", ifr, &env, &ok, report);
  out->tstate_c_tracefunc = if_present("c_tracefunc", ts, &env, &ok, report);
  out->tstate_c_profilefunc = if_present("c_profilefunc", ts, &env, &ok, report);

  /* The running frame: a frame object up to 3.10, an interpreter frame
     behind cframe in 3.11 and 3.12, in the thread state itself from 3.13. */
  out->tstate_frame = if_present("frame", ts, &env, &ok, report);
  out->tstate_cframe = if_present("cframe", ts, &env, &ok, report);
  out->tstate_current_frame = if_present("current_frame", ts, &env, &ok, report);
  /* Optional: the tracer reads it as 1 where it is unknown.  From 3.10 it
     lives in the cframe record, and 3.12 has none. */
  out->tstate_use_tracing = ts ? xpy_field_offset("use_tracing", ts, &env) : -1;

  const xpy_field *cf = xpy_cframe_layout(major, minor);
  out->cframe_use_tracing = if_present("use_tracing", cf, &env, &ok, report);
  out->cframe_current_frame = if_present("current_frame", cf, &env, &ok, report);

  /* Only reported when the version has a hook to install and the record
     cannot be sized; elsewhere the hook is simply unavailable (from 3.9 the
     interpreter exports a setter for it). */
  out->interp_eval_frame = -1;
  const xpy_field *rt = major != 3               ? 0
                        : minor == 7 && !dm->is_windows ? layout_RT37
                        : minor == 8                  ? layout_RT38
                                                      : 0;
  out->runtime_tracing_possible = rt ? xpy_field_offset("ceval.tracing_possible", rt, &env) : -1;
  out->interp_tracing_possible = major == 3 && minor == 9
      ? xpy_field_offset("ceval.tracing_possible", layout_IS39, &env) : -1;
  const xpy_field *is = xpy_interp_layout(major, minor);
  if (is) {
    if (xpy_size_interp_configs(major, minor, &env) < 0) {
      if (report) report("Unable to find size of all fields", 0);
    } else {
      out->interp_eval_frame = xpy_field_offset("eval_frame", is, &env);
      if (out->interp_eval_frame < 0 && report)
        report("Unable to find field offset for: ", "eval_frame");
    }
  }

  const xpy_field *md = xpy_module_def_layout();
  out->moddef_m_name = required("m_name", md, &env, &ok, report);
  out->moddef_m_methods = required("m_methods", md, &env, &ok, report);
  if (out->moddef_m_name >= 0 && out->ob_refcnt >= 0) out->moddef_m_name += out->ob_refcnt;
  if (out->moddef_m_methods >= 0 && out->ob_refcnt >= 0) out->moddef_m_methods += out->ob_refcnt;
  return ok ? 0 : -1;
}
