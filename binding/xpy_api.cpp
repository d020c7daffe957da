/*
** Resolution of the C-API table and the substitutes used where an
** interpreter lacks a function.
*/
#include "binding/xpy_c_api.h"
#include "binding/xpy_convert.h"

#include <stdio.h>
#include <string.h>

extern "C" {
xpy_api_table xpy;
int xpy_initialized;
plat_module xpy_python_dll;
int xpy_is_libpython;
plat_path_style xpy_path_style;
int xpy_api_generation;
int xpy_trace_refs;
int xpy_immortal_refcounts;
int xpy_free_threaded;
int xpy_major_version = -1, xpy_minor_version = -1, xpy_micro_version = -1;
int xpy_api_version = -1;
int64_t xpy_ob_refcnt_offset = 0;
int64_t xpy_ob_type_offset = 8;
}

/* Names of required entries the interpreter lacks, for the import error. */
static char missing_required[1024];

const char *xpy_missing_required(void) { return missing_required; }

void xpy_report(const char *piece) { fprintf(stderr, "%s", piece); }

/* ---- The resolution list ----------------------------------------------- */

enum {
  // Flags combine. wanted() uses the generation and version bits to decide whether an entry is
  // looked up at all. R_OPT and R_SUB only decide what a failed lookup means. R_VAR decides what
  // is stored on success.
  R_GEN2 = 0x01,  /* only resolved on generation 2 */
  R_GEN3 = 0x02,  /* only resolved on generation 3 */
  R_OPT = 0x04,   /* looked up silently; may stay null */
  R_SUB = 0x08,   /* a substitute fills the slot when missing */
  R_VAR = 0x10,   /* the symbol is a pointer variable: store its value */
  R_UPTO_311 = 0x20, /* gone from 3.12: not looked up there */
  R_FROM_312 = 0x40, /* only looked up from 3.12 */
  R_FROM_311 = 0x80, /* only looked up from 3.11 (thin frame objects) */
};

// One row of a resolution list: the exported symbol to look up, where in the table its result
// goes, and how to treat it.
typedef struct resolve_entry {
  const char *name;
  void *slot;     /* address of the slot in `xpy` */
  int flags;
} resolve_entry;

// The slot name doubles as the symbol name. Rows whose exported name differs from the slot, such
// as renamed or private entries, are written out in full.
#define F(name, flags) {#name, (void *)&xpy.name, flags}

// Ends at the row with a null name. Some slots appear in more than one row. For the code-extra
// slots the version bits make sure only one row is looked up. Both finalizing rows are optional,
// so a miss leaves whatever an earlier row stored, and a hit on the later name overwrites it.
static const resolve_entry function_names[] = {
  F(Py_BuildValue, 0), F(Py_DecRef, 0), F(Py_FatalError, 0),
  F(Py_GetRecursionLimit, 0), F(Py_IncRef, 0), F(Py_SetRecursionLimit, 0),
  F(PyArg_ParseTuple, 0), {"_PyArg_ParseTuple_SizeT", (void *)&xpy.PyArg_ParseTuple_SizeT, R_OPT},
  F(PyBytes_AsString, R_GEN3), F(PyBytes_FromString, R_GEN3), F(PyBytes_Size, R_GEN3),
  F(PyBuffer_Release, R_OPT), F(PyCallable_Check, 0), F(PyCFunction_NewEx, 0),
  F(PyCObject_AsVoidPtr, R_OPT), F(PyCObject_FromVoidPtr, R_OPT),
  F(PyCObject_SetVoidPtr, R_OPT), F(_PyCode_GetExtra, R_OPT | R_UPTO_311),
  F(_PyCode_SetExtra, R_OPT | R_UPTO_311),
  /* 3.12 renamed the code-extra entries; same signatures, same slots. */
  {"PyUnstable_Code_GetExtra", (void *)&xpy._PyCode_GetExtra, R_OPT | R_FROM_312},
  {"PyUnstable_Code_SetExtra", (void *)&xpy._PyCode_SetExtra, R_OPT | R_FROM_312},
  {"PyUnstable_Eval_RequestCodeExtraIndex", (void *)&xpy._PyEval_RequestCodeExtraIndex,
   R_OPT | R_FROM_312}, F(PyDict_DelItem, 0), F(PyDict_GetItem, 0),
  F(PyDict_Next, 0), F(PyDict_New, 0), F(PyDict_SetItem, 0),
  F(PyDict_SetItemString, 0), F(PyDict_Size, 0), F(_PyErr_BadInternalCall, 0),
  F(PyErr_Clear, 0), F(PyErr_Display, 0), F(PyErr_Fetch, 0), F(PyErr_Format, 0),
  F(PyErr_GivenExceptionMatches, 0), F(PyErr_Restore, 0), F(PyErr_NoMemory, 0),
  F(PyErr_NormalizeException, 0), F(PyErr_Occurred, 0), F(PyErr_Print, 0),
  F(PyErr_SetString, 0), F(PyErr_SetObject, 0), F(PyEval_GetFrame, 0),
  F(_PyInterpreterState_GetEvalFrameFunc, R_OPT), F(_PyInterpreterState_SetEvalFrameFunc, R_OPT),
  F(_PyEval_EvalFrameDefault, R_OPT),
  F(PyEval_CallObjectWithKeywords, 0), F(_PyEval_RequestCodeExtraIndex, R_OPT | R_UPTO_311),
  F(PyEval_RestoreThread, 0), F(PyEval_SetTrace, 0), F(PyEval_SaveThread, 0),
  F(PyFile_SetEncoding, R_GEN2), F(PyFile_WriteObject, 0),
  F(PyFrame_FastToLocals, 0), F(PyFrame_GetLineNumber, R_SUB),
  /* From 3.11 a running frame's caller and position are not fields. */
  F(PyFrame_GetBack, R_FROM_311), F(PyFrame_GetLasti, R_FROM_311),
  F(PyThreadState_GetFrame, R_FROM_311), F(PyObject_GetIter, 0), F(PyIter_Next, 0),
  F(PyFrame_LocalsToFast, 0), F(PyImport_ImportModule, 0),
  F(PyInt_AsLong, R_GEN2), F(PyInt_AsSsize_t, R_GEN2), F(PyInt_FromLong, R_GEN2),
  F(PyInt_FromSsize_t, R_GEN2), F(PyInterpreterState_ThreadHead, 0),
  F(PyList_Append, 0), F(PyList_GetItem, 0), F(PyList_New, 0),
  F(PyList_SetItem, 0), F(PyList_Size, 0), F(PyLong_AsLongLong, 0),
  F(PyLong_AsSsize_t, R_SUB), F(PyLong_AsVoidPtr, 0), F(PyLong_FromLongLong, 0),
  F(PyLong_FromSsize_t, R_SUB), F(PyLong_FromVoidPtr, 0),
  F(PyMapping_Values, R_GEN3), F(PyModule_GetDict, 0), F(PyModule_GetName, 0),
  F(PyModule_New, 0), F(_PyObject_GetDictPtr, 0), F(PyObject_CallMethod, 0),
  F(PyObject_CallObject, 0), F(PyObject_Compare, R_GEN2), F(PyObject_GetAttr, 0),
  F(PyObject_GetAttrString, 0), F(PyObject_GetItem, 0), F(PyObject_IsTrue, 0),
  F(PyObject_Repr, 0), F(PyObject_RichCompareBool, 0), F(PyObject_SetAttr, 0),
  F(PyObject_SetAttrString, 0), F(PyObject_Type, 0), F(PyRun_String, 0),
  F(PySequence_GetItem, 0), F(PySequence_Length, 0), F(PyString_AsString, R_GEN2),
  F(PyString_FromFormatV, R_GEN2), F(PyString_FromFormat, R_GEN2),
  F(PyString_FromString, R_GEN2), F(PyString_FromStringAndSize, R_GEN2),
  F(PyString_Size, R_GEN2), F(PySys_GetObject, 0), F(PySys_SetObject, 0),
  F(PyThreadState_Get, 0), F(PyThreadState_Next, 0),
  F(PyThread_allocate_lock, 0), F(PyThread_free_lock, 0),
  F(PyThread_acquire_lock, 0), F(PyThread_release_lock, 0),
  F(_Py_IsFinalizing, R_OPT), {"Py_IsFinalizing", (void *)&xpy._Py_IsFinalizing, R_OPT},
  F(PyType_IsSubtype, 0), F(PyTuple_GetItem, 0), F(PyTuple_New, 0),
  F(PyTuple_SetItem, 0), F(PyTuple_Size, 0), F(PyWeakref_NewRef, 0),
  {0, 0, 0}};

// Rows without R_VAR store the symbol's own address, which is the object itself (the None, True
// and False structs, the type objects). R_VAR rows store the pointer read from the variable. The
// two False rows fill one slot and are split by generation.
static const resolve_entry data_names[] = {
  F(Py_FileSystemDefaultEncoding, R_VAR),
  {"_Py_NoneStruct", (void *)&xpy.Py_None, 0},
  {"_Py_TrueStruct", (void *)&xpy.Py_True, 0},
  {"_Py_ZeroStruct", (void *)&xpy.Py_False, R_GEN2},
  {"_Py_FalseStruct", (void *)&xpy.Py_False, R_GEN3},
  F(PyExc_AssertionError, R_VAR), F(PyExc_BaseException, R_VAR | R_OPT),
  F(PyExc_AttributeError, R_VAR),
  F(PyExc_IndexError, R_VAR), F(PyExc_KeyError, R_VAR),
  F(PyExc_MemoryError, R_VAR), F(PyExc_OSError, R_VAR),
  F(PyExc_RuntimeError, R_VAR), F(PyExc_TypeError, R_VAR),
  F(PyExc_ValueError, R_VAR), F(PyBytes_Type, R_GEN3), F(PyCode_Type, 0),
  F(PyClass_Type, R_GEN2), F(PyDict_Type, 0), F(PyFrame_Type, 0),
  F(PyFunction_Type, 0), F(PyList_Type, 0), F(PyLong_Type, 0),
  F(PyMethod_Type, 0), F(PyModule_Type, 0), F(PyString_Type, R_GEN2),
  F(PyTuple_Type, 0), F(PyTraceBack_Type, 0), F(PyType_Type, 0),
  F(PyUnicode_Type, 0), F(_Py_Finalizing, R_OPT), {0, 0, 0}};

#undef F

// memcpy writes a data or function pointer into a slot typed as either, without a pointer
// conversion. Each slot must therefore be exactly pointer-sized.
static void store(void *slot, void *value) { memcpy(slot, &value, sizeof value); }

static void note_missing(const char *name) {
  // Appends to the list that xpy_missing_required() returns. LoadPythonAPI clears that list before
  // resolving.
  xpy_name_list_add(missing_required, sizeof missing_required, name);
}

/* GetProcAddress-like lookup that reports a miss. */
static void *GetPtr(plat_module module, const char *name) {
  // Every miss is written to standard error. Substituted rows also come through here, so their
  // misses are reported even though they are not listed as missing.
  void *p = plat_symbol(module, name);
  if (!p) {
    xpy_report("GetPtr() failed for ");
    xpy_report(name);
    xpy_report("\n");
  }
  return p;
}

/* The interpreter's version as its version text gives it, read before
   anything else is resolved so that names can be chosen by version; 0 when
   unknown, which resolves as for the older versions. */
static int early_version;

// Reads only the first two numbers. For example, "3.12.1 (main ...)" gives 3 and 12, hence 312,
// and "2.7.18" gives 207. Text that is null, does not start with a digit, or has no dot after the
// major number gives 0.
static int version_from_text(const char *text) {
  int major = 0, minor = 0;
  if (!text || text[0] < '0' || text[0] > '9') return 0;
  for (; *text >= '0' && *text <= '9'; text++) major = major * 10 + (*text - '0');
  if (*text != '.') return 0;
  for (text++; *text >= '0' && *text <= '9'; text++) minor = minor * 10 + (*text - '0');
  return major * 100 + minor;
}

static int since_312(void) { return early_version >= 312; }
static int since_311(void) { return early_version >= 311; }

// Example: a row flagged R_OPT | R_FROM_312 is skipped when early_version is 311, so the older
// R_UPTO_311 row for the same slot is the one resolved. Callers must set xpy_api_generation and
// early_version first.
static int wanted(int flags) {
  if ((flags & R_GEN2) && xpy_api_generation != 2) return 0;
  if ((flags & R_GEN3) && xpy_api_generation != 3) return 0;
  if ((flags & R_UPTO_311) && since_312()) return 0;
  if ((flags & R_FROM_312) && !since_312()) return 0;
  if ((flags & R_FROM_311) && !since_311()) return 0;
  return 1;
}

static void resolve_list(plat_module dll, const resolve_entry *list) {
  for (const resolve_entry *e = list; e->name; e++) {
    if (!wanted(e->flags)) continue;
    // Optional rows are looked up silently. Every other row is reported on a miss.
    void *p = (e->flags & R_OPT) ? plat_symbol(dll, e->name) : GetPtr(dll, e->name);
    if (!p) {
      /* Substituted slots are filled later; optional ones may stay empty. */
      if (!(e->flags & (R_OPT | R_SUB))) note_missing(e->name);
      continue;
    }
    // For R_VAR the symbol is the variable's address, so its current content is read once here. A
    // later change to the variable is not seen.
    store(e->slot, (e->flags & R_VAR) ? *(void **)p : p);
  }
}

/* ---- Unicode names -------------------------------------------------------- */

static const char *const unicode_variants[] = {"", "UCS2", "UCS4", 0};

// Tries the plain name first, then the UCS2 and UCS4 infixes that generation 2 builds export, and
// returns the first symbol found. Returns 0 when none of the three exists.
static void *unicode_lookup(plat_module dll, const char *suffix, const char *prefix) {
  char name[4096];
  for (int i = 0; unicode_variants[i]; i++) {
    xpy_unicode_name(name, sizeof name, prefix, unicode_variants[i], suffix);
    void *p = plat_symbol(dll, name);
    if (p) return p;
  }
  return 0;
}

static void *GetUnicodeFunction(plat_module dll, const char *suffix,
                                const char *prefix, int optional) {
  void *p = unicode_lookup(dll, suffix, prefix);
  if (!p && !optional) {
    xpy_report("GetUnicodeFunction() failed for: ");
    xpy_report(suffix);
    xpy_report("\n");
    char name[128];
    // Lists the name built with the empty infix, whichever variant the build would have used.
    note_missing(xpy_unicode_name(name, sizeof name, prefix, "", suffix));
  }
  return p;
}

/* ---- Substitutes ------------------------------------------------------- */

/* Used where the interpreter has no exported UTF-8 accessor (generation 2):
   the "s" argument format yields a pointer into the object's own buffer. */
static const char *sub_unicode_as_utf8(PyObject *obj) {
  // Called through the PyUnicode_AsUTF8 slot. It expects a unicode instance and raises the
  // interpreter's bad-internal-call error for null or anything else.
  if (!obj || !XPy_IsInstance(obj, xpy.PyUnicode_Type)) {
    xpy._PyErr_BadInternalCall("xpy_c_api", 1061);
    return 0;
  }
  PyObject *tuple = xpy.PyTuple_New(1);
  if (!tuple) return 0;
  // PyTuple_SetItem takes over a reference. The extra one here keeps the caller's reference
  // intact, so the object whose buffer `text` points into outlives the tuple.
  XPy_INCREF(obj);
  xpy.PyTuple_SetItem(tuple, 0, obj);
  const char *text = 0;
  // A failed parse returns 0, as a null object does.
  if (!xpy.PyArg_ParseTuple(tuple, "s", &text)) text = 0;
  XPy_DECREF(tuple);
  return text;
}

static Py_ssize_t sub_long_as_ssize_t(PyObject *obj) {
  // Goes through the long-long conversion and narrows the result with a cast.
  return (Py_ssize_t)xpy.PyLong_AsLongLong(obj);
}

static PyObject *sub_long_from_ssize_t(Py_ssize_t v) {
  // PyInt_FromLong is resolved only on generation 2, so there small values become int objects and
  // the rest become long objects. On generation 3 every value goes to PyLong_FromLongLong.
  if (xpy_fits_int32(v) && xpy.PyInt_FromLong) return xpy.PyInt_FromLong((long)v);
  return xpy.PyLong_FromLongLong(v);
}

static int sub_frame_get_line_number(PyObject *frame) {
  // Falls back to reading the frame's f_lineno attribute.
  PyObject *attr = xpy.PyObject_GetAttrString(frame, "f_lineno");
  if (!attr) {
    xpy.PyErr_Clear();
    // Returns -1 when the attribute is missing, after clearing the lookup error so that no
    // exception is left pending.
    return -1;
  }
  // Uses the generation 2 int accessor when it was resolved. Otherwise it uses the long accessor,
  // which may itself be a substitute by the time this runs.
  Py_ssize_t v = xpy.PyInt_AsSsize_t ? xpy.PyInt_AsSsize_t(attr)
                                     : xpy.PyLong_AsSsize_t(attr);
  XPy_DECREF(attr);
  return (int)v;
}

/* ---- LoadPythonAPI ------------------------------------------------------- */

typedef struct create_entry {
  const char *name;
  int generation;
  int trace_refs;
} create_entry;

// Searched in order, and the first symbol found decides both the generation and whether reference
// tracing is on. A plain build's entry is therefore tried before its reference-tracing variant.
static const create_entry create_entries[] = {
  {"Py_InitModule4_64", 2, 0}, {"Py_InitModule4TraceRefs_64", 2, 1},
  {"PyModule_Create2", 3, 0}, {"PyModule_Create2TraceRefs", 3, 1}, {0, 0, 0}};

static int64_t header_offset(const char *name) {
  xpy_layout_env env = {0, *plat_native_data_model()};
  // Takes the field's offset from the object header layout for this platform's native data model.
  // A negative result means the field was not found and is reported.
  int64_t off = xpy_field_offset(name, xpy_object_header_layout(), &env);
  if (off < 0) {
    xpy_report("Unable to find field offset for: ");
    xpy_report(name);
    xpy_report("\n");
  }
  return off;
}

int LoadPythonAPI(void) {
  xpy_is_libpython = 0;
  // A null module means no interpreter was found in the process. This is one of the two -1
  // returns; missing required names alone do not fail the call.
  plat_module dll = plat_find_loaded_python(&xpy_is_libpython);
  if (!dll) return -1;
  xpy_path_style = plat_interpreter_path_style(xpy_is_libpython);

  const create_entry *ce;
  void *create = 0;
  for (ce = create_entries; ce->name; ce++) {
    create = plat_symbol(dll, ce->name);
    if (create) break;
  }
  if (!create) {
    xpy_report("Failed to find module init function\n");
    return -1;
  }
  // Must be set before resolve_list, because wanted() filters generation 2 and generation 3 rows
  // by it.
  xpy_api_generation = ce->generation;
  if (ce->generation == 2) store(&xpy.Py_InitModule4, create);
  else store(&xpy.PyModule_Create2, create);

  xpy_python_dll = dll;
  xpy_trace_refs = ce->trace_refs;
  // Offsets are settled here, before anything can reach XPy_INCREF or XPy_DECREF, such as the
  // UTF-8 substitute.
  xpy_ob_refcnt_offset = header_offset("ob_refcnt");
  xpy_ob_type_offset = header_offset("ob_type");
  // A reference-tracing build's longer object header moves both fields by the same amount.
  if (xpy_trace_refs) {
    xpy_ob_refcnt_offset += 16;
    xpy_ob_type_offset += 16;
  }

  typedef const char *(*version_fn)(void);
  version_fn get_version = (version_fn)plat_symbol(dll, "Py_GetVersion");
  // Read before any list is resolved so that the version bits work. Without Py_GetVersion this is
  // 0, and names resolve as on older versions.
  early_version = get_version ? version_from_text(get_version()) : 0;
  // XPy_INCREF and XPy_DECREF switch to the immortal-aware paths from 3.12 on.
  xpy_immortal_refcounts = since_312();
  /* A build without the global lock keeps its counts in other fields. */
  xpy_free_threaded = plat_symbol(dll, "_Py_DecRefShared") != 0;

  // Starts the missing-name list empty, so a repeated call does not accumulate names.
  missing_required[0] = 0;
  resolve_list(dll, function_names);

  /* The UTF-8 accessor: the private name first, then the public one, then
     our own conversion, so the slot is never empty. */
  void *utf8 = unicode_lookup(dll, "_AsString", "_");
  // Generation 2 skips the public name and falls straight to the substitute. On generation 3 a
  // miss of both names is reported and listed, yet the substitute still fills the slot.
  if (!utf8 && xpy_api_generation == 3) utf8 = GetUnicodeFunction(dll, "_AsUTF8", "", 0);
  store(&xpy.PyUnicode_AsUTF8, utf8 ? utf8 : (void *)sub_unicode_as_utf8);

  store(&xpy.PyUnicode_AsEncodedString, GetUnicodeFunction(dll, "_AsEncodedString", "", 0));
  /* Only a Windows build of the interpreter has the MBCS codec. */
  store(&xpy.PyUnicode_AsMBCSString, GetUnicodeFunction(dll, "_AsMBCSString", "", 1));
  store(&xpy.PyUnicode_DecodeMBCS, GetUnicodeFunction(dll, "_DecodeMBCS", "", 1));
  store(&xpy.PyUnicode_FromEncodedObject, GetUnicodeFunction(dll, "_FromEncodedObject", "", 0));
  int gen2 = xpy_api_generation == 2;
  /* Generation 2 hands the tracer file names in the system's ANSI code
     page, later ones in UTF-8. */
  plat_set_legacy_code_page(gen2);
  // Optional on generation 2 and required on generation 3, because `gen2` is passed as the
  // optional flag. The same holds for FromString below.
  store(&xpy.PyUnicode_FromFormatV, GetUnicodeFunction(dll, "_FromFormatV", "", gen2));
  // On generation 2 the slot is not looked up at all.
  if (!gen2) store(&xpy.PyUnicode_FromFormat, GetUnicodeFunction(dll, "_FromFormat", "", 0));
  store(&xpy.PyUnicode_FromString, GetUnicodeFunction(dll, "_FromString", "", gen2));
  /* The Py_UNICODE accessors are gone from 3.12 (the wide-char API stays). */
  if (!since_312()) {
    // Required before 3.12. From 3.12 both slots are left as they were.
    store(&xpy.PyUnicode_AsUnicode, GetUnicodeFunction(dll, "_AsUnicode", "", 0));
    store(&xpy.PyUnicode_FromUnicode, GetUnicodeFunction(dll, "_FromUnicode", "", 0));
  }

  resolve_list(dll, data_names);

  // Generation 2 has no bytes entries, so the bytes slots alias the string ones. This must follow
  // both resolve_list calls, since PyString_Type comes from the data list.
  if (gen2) {
    xpy.PyBytes_AsString = xpy.PyString_AsString;
    xpy.PyBytes_FromString = xpy.PyString_FromString;
    xpy.PyBytes_Size = xpy.PyString_Size;
    xpy.PyBytes_Type = xpy.PyString_Type;
  }

  // Substitutes are installed last and only into slots that resolution left empty. A resolved
  // entry always wins.
  if (!xpy.PyFrame_GetLineNumber) xpy.PyFrame_GetLineNumber = sub_frame_get_line_number;
  if (!xpy.PyLong_AsSsize_t) xpy.PyLong_AsSsize_t = sub_long_as_ssize_t;
  if (!xpy.PyLong_FromSsize_t) xpy.PyLong_FromSsize_t = sub_long_from_ssize_t;
  return 0;
}

/* ---- Helpers used throughout --------------------------------------------- */

int XPy_IsFinalizing(void) {
  // The 3.7-and-later function is preferred. Otherwise the 3.6 variable is consulted: its slot
  // holds the variable's address, because that row has no R_VAR, and a non-null finalizing thread
  // means shutdown. With neither, the answer is 0.
  if (xpy._Py_IsFinalizing) return xpy._Py_IsFinalizing() != 0;
  return xpy._Py_Finalizing && *xpy._Py_Finalizing != 0;
}

int XPy_ObjectsEqual(PyObject *a, PyObject *b) {
  if (xpy.PyObject_RichCompareBool) return xpy.PyObject_RichCompareBool(a, b, XPY_Py_EQ);
  // PyObject_Compare returns -1 both for "less" and for an error, so only a pending exception
  // marks failure. Example: comparing 1 with 2 yields -1 with no exception, which gives 0 (not
  // equal).
  int r = xpy.PyObject_Compare(a, b);
  if (r == -1 && xpy.PyErr_Occurred()) return -1;
  return r == 0;
}

Py_ssize_t XPy_AsSsize_t(PyObject *obj) {
  // Resolved only on generation 2, where it takes int objects.
  return xpy.PyInt_AsSsize_t ? xpy.PyInt_AsSsize_t(obj) : xpy.PyLong_AsSsize_t(obj);
}

PyObject *XPy_FromSsize_t(Py_ssize_t v) {
  // Chosen by xpy_major_version rather than by resolved slot, so that variable must hold the
  // running interpreter's major version.
  return xpy_major_version == 2 ? xpy.PyInt_FromSsize_t(v) : xpy.PyLong_FromSsize_t(v);
}

// Generation 3 gets a unicode str, generation 2 a byte string.
PyObject *XPy_NewString(const char *text) {
  return xpy_major_version >= 3 ? xpy.PyUnicode_FromString(text)
                                : xpy.PyString_FromString(text);
}
