/*
** The code object pathname registry.  It asks the naming rules and the file
** system once per code object rather than at every event, keeps each code
** object's cached breakpoint answer, and lets go of code objects nobody else
** uses any more.
**
** Entries live in a table keyed by the code object's address, so a lookup
** never calls the code object's own hash or comparison.
*/
#include "breakpoints/conames.h"

#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "diag/dprintf.h"

conames_registry registry;

#define GC_PERIOD 5000
#define GC_VISITS 2000
#define GC_BATCH 256
#define WALK_DEPTH_LIMIT 10

int init_conames_registry(file_ops_data *ops) {
  hash_table_init(&registry.co_table, (int)sizeof(void *));
  registry.co_table_ready = 1;
  registry.entries_freed++;
  registry.gc_counter = 0;
  registry.gc_bucket = 0;
  registry.any_bps_generation = 1;
  registry.internal_generation = 1;
  registry.path_context = ops;
  registry.filename_buffer[0] = 0;
  registry.file_attr_name = XPy_NewString("__file__");
  if (!registry.file_attr_name) {
    xpy.PyErr_Clear();
    return -1;
  }
  return 0;
}

/* ---- Entries ------------------------------------------------------------- */

/* The same code object is asked for several times within one event. */
static PyObject *last_code;
static co_entry *last_entry;

/*
** Every GC_PERIOD lookups, visits about GC_VISITS entries from where the
** last visit stopped and lets go of code objects only the registry holds.
** A bounded visit keeps the cost per lookup flat however many code objects
** the program made; the position is a bucket number, not a pointer, so it
** stays sound when the table grows.  Releasing a code object can run Python
** code (weak reference callbacks), so the doomed entries are unlinked first
** and released after the walk.
*/
void CollectGarbage(conames_registry *reg) {
  if (++reg->gc_counter < GC_PERIOD) return;
  reg->gc_counter = 0;
  co_entry *doomed[GC_BATCH];
  int count = 0, visited = 0;
  hash_table *table = &reg->co_table;
  int32_t bucket = reg->gc_bucket < table->bucket_count ? reg->gc_bucket : 0;
  for (int32_t scanned = 0; scanned < table->bucket_count && visited < GC_VISITS &&
                            count < GC_BATCH;
       scanned++) {
    hash_entry *he = table->buckets[bucket];
    while (he && count < GC_BATCH) {
      hash_entry *next = he->next;
      co_entry *e = (co_entry *)hash_get_value(he);
      visited++;
      /* Only the registry still holds it. */
      if (XPy_REFCNT(e->code) == 1) {
        hash_delete_entry(he);
        if (last_entry == e) {
          last_code = 0;
          last_entry = 0;
        }
        doomed[count++] = e;
      }
      he = next;
    }
    bucket = bucket + 1 < table->bucket_count ? bucket + 1 : 0;
  }
  reg->gc_bucket = bucket;
  if (count) reg->entries_freed++;
  for (int i = 0; i < count; i++) {
    XPy_DECREF(doomed[i]->code);
    free(doomed[i]->pathname);
    free(doomed[i]->lines);
    free(doomed[i]);
  }
}

co_entry *GetCOEntry(conames_registry *reg, PyObject *code, int create) {
  if (!reg->co_table_ready || !code) return 0;
  CollectGarbage(reg);
  if (code == last_code) return last_entry;
  hash_entry *he = hash_find(&reg->co_table, &code);
  if (he) {
    last_code = code;
    last_entry = (co_entry *)hash_get_value(he);
    return last_entry;
  }
  if (!create) return 0;
  int is_new = 0;
  he = hash_create(&reg->co_table, &code, &is_new);
  if (!he) {
    xpy.PyErr_NoMemory();
    return 0;
  }
  if (!is_new) return (co_entry *)hash_get_value(he);
  co_entry *e = (co_entry *)calloc(1, sizeof *e);
  if (!e) {
    hash_delete_entry(he);
    xpy.PyErr_NoMemory();
    return 0;
  }
  XPy_INCREF(code);
  e->code = code;
  e->any_bps = ANY_BPS_UNKNOWN;
  e->internal = -1;
  hash_set_value(he, e);
  return e;
}

const char *GetCOPathname(conames_registry *reg, PyObject *code) {
  co_entry *e = GetCOEntry(reg, code, 0);
  return e ? e->pathname : 0;
}

int CodeNameSettled(conames_registry *reg, PyObject *code) {
  co_entry *e = GetCOEntry(reg, code, 0);
  return e && (e->pathname || e->unnamed);
}

/* Code compiled from strings has no file to register; remember that, so
   its every call does not work it out again. */
static void mark_unnamed(conames_registry *reg, PyObject *code) {
  co_entry *e = code ? GetCOEntry(reg, code, 1) : 0;
  if (e) e->unnamed = 1;
  else xpy.PyErr_Clear();
}

int InvalidateAnyBps(conames_registry *reg) {
  /* Every cached answer carries the generation it was computed in. */
  reg->any_bps_generation++;
  return 0;
}

/* ---- Object accessors ------------------------------------------------------ */

static PyObject *attr_or_none(PyObject *obj, const char *name, const char *failure) {
  PyObject *v = xpy.PyObject_GetAttrString(obj, name);
  if (!v) {
    if (log_stream) {
      DPRINTF(0x40, "%s", failure);
      DPRINTF_EXCEPTION();
    }
    xpy.PyErr_Clear();
    v = XPy_NewNone();
  }
  return v;
}

static PyObject *GetFunctionCode(PyObject *f) {
  return attr_or_none(f, xpy_major_version >= 3 ? "__code__" : "func_code",
                      "Exception in GetFunctionCode\n");
}

static PyObject *GetFunctionGlobals(PyObject *f) {
  return attr_or_none(f, xpy_major_version >= 3 ? "__globals__" : "func_globals",
                      "Exception in GetFunctionGlobals\n");
}

static PyObject *GetMethodFunction(PyObject *m) {
  if (xpy_major_version >= 3) {
    XPy_INCREF(m);
    return m;
  }
  return attr_or_none(m, "im_func", "Exception in GetMethodFunction\n");
}

static PyObject *GetObjectDict(PyObject *obj) {
  PyObject **slot = xpy._PyObject_GetDictPtr(obj);
  if (xpy.PyErr_Occurred()) {
    if (log_stream) {
      DPRINTF(0x40, "Exception raised by _PyObject_GetDictPtr\n");
      DPRINTF_EXCEPTION();
    }
    xpy.PyErr_Clear();
    return XPy_NewNone();
  }
  PyObject *d = slot && *slot ? *slot : xpy.Py_None;
  XPy_INCREF(d);
  return d;
}

static int is_class(PyObject *obj) {
  return XPy_IsInstance(obj, xpy.PyType_Type) ||
         (xpy.PyClass_Type && XPy_IsInstance(obj, xpy.PyClass_Type));
}

/* ---- Registration ------------------------------------------------------------ */

int RegisterCodeObject(conames_registry *reg, PyObject *code, const char *pathname,
                       int override) {
  if (log_stream) {
    PyObject *name = code ? get_code_name(code) : 0;
    DPRINTF(0x02, "Registering %s as pathname for code object %p (%s)\n", DPRINTF_STR(pathname),
            (void *)code, DPRINTF_OBJ(name));
    XPy_XDECREF(name);
  }
  CollectGarbage(reg);
  if (!code) {
    xpy._PyErr_BadInternalCall("conames", __LINE__);
    xpy.PyErr_Clear();
    return -1;
  }
  co_entry *e = GetCOEntry(reg, code, 1);
  if (!e) {
    xpy.PyErr_Clear();
    return -1;
  }
  /* The first registration wins unless told otherwise; nested code is then
     not visited again either. */
  if (!override && e->pathname) return 0;
  if (!e->pathname || strcmp(e->pathname, pathname) != 0) {
    char *copy = strdup(pathname);
    if (!copy) return -1;
    free(e->pathname);
    e->pathname = copy;
  }

  PyObject *consts = xpy.PyObject_GetAttrString(code, "co_consts");
  if (!consts) {
    if (log_stream) {
      DPRINTF(0x40, "Exception in GetCodeConstants\n");
      DPRINTF_EXCEPTION();
    }
    xpy.PyErr_Clear();
    return 0;
  }
  int result = 0;
  if (XPy_IsInstance(consts, xpy.PyTuple_Type)) {
    Py_ssize_t n = xpy.PyTuple_Size(consts);
    for (Py_ssize_t i = 0; i < n && result == 0; i++) {
      PyObject *item = xpy.PyTuple_GetItem(consts, i);
      if (item && XPy_IsInstance(item, xpy.PyCode_Type))
        result = RegisterCodeObject(reg, item, pathname, override);
    }
  }
  XPy_DECREF(consts);
  xpy.PyErr_Clear();
  return result;
}

typedef struct walk_context {
  conames_registry *reg;
  const char *pathname;
  PyObject *globals;
  int override;
  hash_table seen;   /* addresses of dictionaries already walked */
} walk_context;

static int RegisterMatchingDictValues(walk_context *ctx, PyObject *dict, int depth);

static int RegisterMatchingFunction(walk_context *ctx, PyObject *func, int depth) {
  if (!XPy_IsInstance(func, xpy.PyFunction_Type)) {
    DPRINTF(0x02, "Non-function object passed to RegisterMatchingFunction\n");
    return -1;
  }
  if (log_stream) {
    PyObject *name = xpy.PyObject_GetAttrString(
        func, xpy_major_version >= 3 ? "__name__" : "func_name");
    DPRINTF(0x02, "RegisterMatchingFunction called on %s; depth = %i\n", DPRINTF_OBJ(name),
            depth);
    XPy_XDECREF(name);
    xpy.PyErr_Clear();
  }
  if (depth > WALK_DEPTH_LIMIT - 1) return 0;
  PyObject *code = GetFunctionCode(func);
  PyObject *globals = GetFunctionGlobals(func);
  int result = 0;
  /* Functions imported into these globals from elsewhere are not ours. */
  if (XPy_IsInstance(code, xpy.PyCode_Type) && globals == ctx->globals)
    result = RegisterCodeObject(ctx->reg, code, ctx->pathname, ctx->override);
  XPy_DECREF(code);
  XPy_DECREF(globals);
  return result;
}

static int RegisterMatchingDictValues(walk_context *ctx, PyObject *dict, int depth) {
  DPRINTF(0x02, "RegisterMatchingDictValues: obj = %p; pathname = %s; globals = %p; depth = %d\n",
          (void *)dict, DPRINTF_STR(ctx->pathname), (void *)ctx->globals, depth);
  if (depth >= WALK_DEPTH_LIMIT) return 0;
  int is_new = 0;
  hash_entry *seen = hash_create(&ctx->seen, &dict, &is_new);
  if (!seen) return -1;
  if (!is_new) {
    DPRINTF(0x02, "  Already seen obj\n");
    return 0;
  }
  DPRINTF(0x02, "  Starting iteration; dict len = %d\n", (int)xpy.PyDict_Size(dict));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (xpy.PyDict_Next(dict, &pos, &key, &value)) {
    int r = 0;
    /* Pinned: registering can release code objects, which can run Python
       code that rebinds the dictionary's items. */
    XPy_INCREF(value);
    if (XPy_IsInstance(value, xpy.PyFunction_Type)) {
      r = RegisterMatchingFunction(ctx, value, depth + 1);
    } else if (XPy_IsInstance(value, xpy.PyMethod_Type)) {
      PyObject *f = GetMethodFunction(value);
      if (XPy_IsInstance(f, xpy.PyFunction_Type)) r = RegisterMatchingFunction(ctx, f, depth + 1);
      XPy_DECREF(f);
    } else if (is_class(value)) {
      PyObject *d = GetObjectDict(value);
      if (XPy_IsInstance(d, xpy.PyDict_Type)) {
        DPRINTF(0x02, "  Recursing into type/class bound to %s\n", DPRINTF_OBJ(key));
        r = RegisterMatchingDictValues(ctx, d, depth + 1);
      }
      XPy_DECREF(d);
    }
    XPy_DECREF(value);
    if (r != 0) DPRINTF(0x02, "Returning %i from RegisterMatchingDictValues()\n", r);
  }
  return 0;
}

int RegisterMatchingCodeValues(conames_registry *reg, const char *pathname, PyObject *globals) {
  DPRINTF(0x02, "RegisterMatchingCodeValues: globals = %p\n", (void *)globals);
  if (!globals || !XPy_IsInstance(globals, xpy.PyDict_Type)) return 0;
  walk_context ctx;
  ctx.reg = reg;
  ctx.pathname = pathname;
  ctx.globals = globals;
  ctx.override = 0;
  hash_table_init(&ctx.seen, (int)sizeof(void *));
  int result = RegisterMatchingDictValues(&ctx, globals, 0);
  hash_table_delete(&ctx.seen);
  return result;
}

/* ---- Names of code objects ------------------------------------------------- */

const char *resolve_code_filename(conames_registry *reg, PyObject *globals,
                                  PyObject *co_filename, PyObject *code, int register_module) {
  const char *name = get_relative_path(reg, globals, co_filename);
  DPRINTF(0x02, "resolving %s\n", DPRINTF_STR(name));
  if (is_pseudo_name(name)) {
    if (!is_ipython_input_name(name)) {
      mark_unnamed(reg, code);
      return 0;
    }
    const char *full = resolve_ipython_name(reg, name);
    if (!full) return 0;
    if (code) RegisterCodeObject(reg, code, full, 1);
    else RegisterMatchingCodeValues(reg, full, globals);
    return full;
  }
  if (co_filename && is_special_code_filename(co_filename)) return string_as_utf8(co_filename);
  const char *full = _win32_fullpath(reg->path_context, name);
  DPRINTF(0x02, "fullname = %s\n", DPRINTF_STR(full));
  if (!full) return 0;
  if (code) RegisterCodeObject(reg, code, full, 1);
  if (register_module) RegisterMatchingCodeValues(reg, full, globals);
  return full;
}

const char *LookupCOPathname(conames_registry *reg, PyObject *frame) {
  if (!frame || !XPy_IsInstance(frame, xpy.PyFrame_Type)) return "<cframe>";
  PyObject *code = get_frame_code(frame);
  const char *name = GetCOPathname(reg, code);
  if (log_stream) {
    PyObject *co_name = code ? get_code_name(code) : 0;
    DPRINTF(0x02, "LookupCOPathname(%s) => %s\n", DPRINTF_OBJ(co_name), DPRINTF_STR(name));
    XPy_XDECREF(co_name);
  }
  if (name) return name;
  if (xpy.PyErr_Occurred()) {
    xpy.PyErr_Clear();
    return 0;
  }
  if (!code) return 0;
  PyObject *co_filename = get_frame_filename(frame);
  /* The code object keeps its file name alive as long as the caller uses
     the frame. */
  if (co_filename && is_special_code_filename(co_filename)) return string_as_utf8(co_filename);
  const char *rel = get_relative_path(reg, get_frame_globals(frame), co_filename);
  const char *full = _win32_fullpath(reg->path_context, rel);
  if (full) return full;
  DPRINTF(0x02, "No full name found for relative name %s\n", DPRINTF_STR(rel));
  return rel;
}

/* ---- Classes ---------------------------------------------------------------- */

PyObject *FindClassForCode(PyObject *globals, PyObject *code) {
  if (globals && XPy_IsInstance(globals, xpy.PyDict_Type)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (xpy.PyDict_Next(globals, &pos, &key, &value)) {
      if (!is_class(value)) continue;
      PyObject *d = GetObjectDict(value);
      int found = 0;
      if (XPy_IsInstance(d, xpy.PyDict_Type)) {
        Py_ssize_t p2 = 0;
        PyObject *k2, *v2;
        while (!found && xpy.PyDict_Next(d, &p2, &k2, &v2)) {
          if (!XPy_IsInstance(v2, xpy.PyFunction_Type)) continue;
          PyObject *fc = GetFunctionCode(v2);
          found = fc == code;
          XPy_DECREF(fc);
        }
      }
      XPy_DECREF(d);
      if (found) {
        XPy_INCREF(value);
        return value;
      }
    }
  }
  return XPy_NewNone();
}

PyObject *GetPyClassName(PyObject *obj) {
  if (!is_class(obj)) return XPy_NewNone();
  PyObject *name = xpy.PyObject_GetAttrString(obj, "__name__");
  if (!name) {
    if (log_stream) {
      DPRINTF(0x40, "Exception in GetPyClassName\n");
      DPRINTF_EXCEPTION();
    }
    xpy.PyErr_Clear();
    return XPy_NewNone();
  }
  return name;
}
