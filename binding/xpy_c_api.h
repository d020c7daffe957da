/*
** The interpreter binding: the C API of whatever interpreter loaded us,
** resolved by name at run time.
**
** The module never includes the interpreter's headers and never links its
** library.  Interpreter objects are opaque pointers; every call into the
** interpreter goes through a slot of the table `xpy`, and every reference
** count change through XPy_INCREF / XPy_DECREF, which use offsets known only
** at run time (reference-tracing builds have a longer object header).
*/
#ifndef HOOKTRACER_XPY_C_API_H
#define HOOKTRACER_XPY_C_API_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "binding/xpy_layout.h"
#include "platform/plat.h"

typedef struct _object PyObject;     /* any interpreter object */
typedef struct _xpy_tstate PyThreadState;
typedef struct _xpy_interp PyInterpreterState;
typedef intptr_t Py_ssize_t;

typedef PyObject *(*PyCFunction)(PyObject *self, PyObject *args);
typedef int (*Py_tracefunc)(PyObject *obj, PyObject *frame, int what, PyObject *arg);
typedef void (*xpy_freefunc)(void *);

/* The interpreter's method table entry; its layout is the same in every
   version. */
typedef struct xpy_method_def {
  const char *ml_name;
  void *ml_meth;
  int ml_flags;
  const char *ml_doc;
} xpy_method_def;

#define XPY_METH_VARARGS 0x0001
#define XPY_METH_KEYWORDS 0x0002

/* Comparison operator and start tokens of the interpreter. */
#define XPY_Py_EQ 2
#define XPY_Py_eval_input 258
#define XPY_Py_file_input 257

/* ---- Binding state (written once at start-up, read-only afterwards) ---- */

extern "C" {
extern int xpy_initialized;
extern plat_module xpy_python_dll;
extern int xpy_is_libpython;
/* How the interpreter names its files (plat_interpreter_path_style). */
extern plat_path_style xpy_path_style;
extern int xpy_api_generation;   /* 2: Py_InitModule4 entry, 3: PyModule_Create2 */
extern int xpy_trace_refs;
extern int xpy_immortal_refcounts; /* 3.12 and later: see XPy_INCREF */
extern int xpy_free_threaded;      /* a build without the global lock: refused */
extern int xpy_major_version, xpy_minor_version, xpy_micro_version;
extern int xpy_api_version;

extern int64_t xpy_ob_refcnt_offset;
extern int64_t xpy_ob_type_offset;
extern int64_t xpy_tstate_interp_offset;
extern int64_t xpy_tstate_frame_offset;
extern int64_t xpy_tstate_c_traceobj_offset;
extern int64_t xpy_tstate_c_tracefunc_offset;
/* The count of threads with a trace function: 3.8 in _PyRuntime, 3.9 in
   the interpreter state; -1 elsewhere. */
extern int64_t xpy_runtime_tracing_possible_offset;
extern int64_t xpy_interp_tracing_possible_offset;
extern int64_t xpy_tstate_c_profilefunc_offset;
extern int64_t xpy_tstate_thread_id_offset;
extern int64_t xpy_tstate_tracing_offset;
extern int64_t xpy_tstate_use_tracing_offset;
extern int64_t xpy_frame_f_trace_offset;
extern int64_t xpy_frame_f_iblock_offset;
extern int64_t xpy_frame_f_lasti_offset;   /* up to 3.10, else -1 */
extern int64_t xpy_frame_f_locals_offset;
extern int64_t xpy_frame_f_globals_offset;
extern int64_t xpy_frame_f_back_offset;
extern int64_t xpy_frame_f_code_offset;
extern int64_t xpy_interp_eval_frame_offset;
/* From 3.11 (thin frame objects): the interpreter frame and its fields. */
extern int64_t xpy_frame_f_frame_offset;
extern int64_t xpy_iframe_f_code_offset;
extern int64_t xpy_iframe_f_globals_offset;
extern int64_t xpy_iframe_f_locals_offset;
extern int64_t xpy_iframe_frame_obj_offset;
/* 3.10 and 3.11: the trace switch lives in the evaluator's cframe record. */
extern int64_t xpy_tstate_cframe_offset;
extern int64_t xpy_cframe_use_tracing_offset;
extern int xpy_thin_frames;        /* 3.11 and later */
extern int64_t xpy_moddef_m_name_offset;
extern int64_t xpy_moddef_m_methods_offset;
}

/* ---- The slot table ------------------------------------------------------ */

typedef struct xpy_api_table {
  /* Functions */
  PyObject *(*Py_BuildValue)(const char *, ...);
  void (*Py_DecRef)(PyObject *);
  void (*Py_FatalError)(const char *);
  int (*Py_GetRecursionLimit)(void);
  void (*Py_IncRef)(PyObject *);
  void (*Py_SetRecursionLimit)(int);
  int (*PyArg_ParseTuple)(PyObject *, const char *, ...);
  int (*PyArg_ParseTuple_SizeT)(PyObject *, const char *, ...);
  char *(*PyBytes_AsString)(PyObject *);
  PyObject *(*PyBytes_FromString)(const char *);
  Py_ssize_t (*PyBytes_Size)(PyObject *);
  void (*PyBuffer_Release)(void *view);
  int (*PyCallable_Check)(PyObject *);
  PyObject *(*PyCFunction_NewEx)(xpy_method_def *, PyObject *, PyObject *);
  void *(*PyCObject_AsVoidPtr)(PyObject *);
  PyObject *(*PyCObject_FromVoidPtr)(void *, void (*)(void *));
  int (*PyCObject_SetVoidPtr)(PyObject *, void *);
  int (*_PyCode_GetExtra)(PyObject *, Py_ssize_t, void **);  /* PyUnstable_ from 3.12 */
  int (*_PyCode_SetExtra)(PyObject *, Py_ssize_t, void *);  /* PyUnstable_ from 3.12 */
  int (*PyDict_DelItem)(PyObject *, PyObject *);
  PyObject *(*PyDict_GetItem)(PyObject *, PyObject *);
  int (*PyDict_Next)(PyObject *, Py_ssize_t *, PyObject **, PyObject **);
  PyObject *(*PyDict_New)(void);
  int (*PyDict_SetItem)(PyObject *, PyObject *, PyObject *);
  int (*PyDict_SetItemString)(PyObject *, const char *, PyObject *);
  Py_ssize_t (*PyDict_Size)(PyObject *);
  void (*_PyErr_BadInternalCall)(const char *, int);
  void (*PyErr_Clear)(void);
  void (*PyErr_Display)(PyObject *, PyObject *, PyObject *);
  void (*PyErr_Fetch)(PyObject **, PyObject **, PyObject **);
  PyObject *(*PyErr_Format)(PyObject *, const char *, ...);
  int (*PyErr_GivenExceptionMatches)(PyObject *, PyObject *);
  void (*PyErr_Restore)(PyObject *, PyObject *, PyObject *);
  PyObject *(*PyErr_NoMemory)(void);
  void (*PyErr_NormalizeException)(PyObject **, PyObject **, PyObject **);
  PyObject *(*PyErr_Occurred)(void);
  void (*PyErr_Print)(void);
  void (*PyErr_SetString)(PyObject *, const char *);
  void (*PyErr_SetObject)(PyObject *, PyObject *);
  PyObject *(*PyEval_CallObjectWithKeywords)(PyObject *, PyObject *, PyObject *);
  Py_ssize_t (*_PyEval_RequestCodeExtraIndex)(xpy_freefunc);  /* PyUnstable_ from 3.12 */
  void (*PyEval_RestoreThread)(PyThreadState *);
  void (*PyEval_SetTrace)(Py_tracefunc, PyObject *);
  PyThreadState *(*PyEval_SaveThread)(void);
  int (*PyFile_SetEncoding)(PyObject *, const char *);
  int (*PyFile_WriteObject)(PyObject *, PyObject *, int);
  void (*PyFrame_FastToLocals)(PyObject *);
  PyObject *(*PyFrame_GetBack)(PyObject *);          /* 3.11 and later */
  int (*PyFrame_GetLasti)(PyObject *);               /* 3.11 and later */
  PyObject *(*PyThreadState_GetFrame)(PyThreadState *);  /* 3.11 and later */
  PyObject *(*PyEval_GetFrame)(void);
  /* The frame-evaluation hook's official access, 3.9 and later; the
     default evaluator by name, for 3.11 where the hook slot starts null. */
  void *(*_PyInterpreterState_GetEvalFrameFunc)(PyInterpreterState *);
  void (*_PyInterpreterState_SetEvalFrameFunc)(PyInterpreterState *, void *);
  void *_PyEval_EvalFrameDefault;
  PyObject *(*PyObject_GetIter)(PyObject *);
  PyObject *(*PyIter_Next)(PyObject *);
  int (*PyFrame_GetLineNumber)(PyObject *);
  void (*PyFrame_LocalsToFast)(PyObject *, int);
  PyObject *(*PyImport_ImportModule)(const char *);
  long (*PyInt_AsLong)(PyObject *);
  Py_ssize_t (*PyInt_AsSsize_t)(PyObject *);
  PyObject *(*PyInt_FromLong)(long);
  PyObject *(*PyInt_FromSsize_t)(Py_ssize_t);
  PyThreadState *(*PyInterpreterState_ThreadHead)(PyInterpreterState *);
  int (*PyList_Append)(PyObject *, PyObject *);
  PyObject *(*PyList_GetItem)(PyObject *, Py_ssize_t);
  PyObject *(*PyList_New)(Py_ssize_t);
  int (*PyList_SetItem)(PyObject *, Py_ssize_t, PyObject *);
  Py_ssize_t (*PyList_Size)(PyObject *);
  long long (*PyLong_AsLongLong)(PyObject *);
  Py_ssize_t (*PyLong_AsSsize_t)(PyObject *);
  void *(*PyLong_AsVoidPtr)(PyObject *);
  PyObject *(*PyLong_FromLongLong)(long long);
  PyObject *(*PyLong_FromSsize_t)(Py_ssize_t);
  PyObject *(*PyLong_FromVoidPtr)(void *);
  PyObject *(*PyMapping_Values)(PyObject *);
  PyObject *(*PyModule_GetDict)(PyObject *);
  const char *(*PyModule_GetName)(PyObject *);
  PyObject *(*PyModule_New)(const char *);
  PyObject **(*_PyObject_GetDictPtr)(PyObject *);
  PyObject *(*PyObject_CallMethod)(PyObject *, const char *, const char *, ...);
  PyObject *(*PyObject_CallObject)(PyObject *, PyObject *);
  int (*PyObject_Compare)(PyObject *, PyObject *);
  PyObject *(*PyObject_GetAttr)(PyObject *, PyObject *);
  PyObject *(*PyObject_GetAttrString)(PyObject *, const char *);
  PyObject *(*PyObject_GetItem)(PyObject *, PyObject *);
  int (*PyObject_IsTrue)(PyObject *);
  PyObject *(*PyObject_Repr)(PyObject *);
  int (*PyObject_RichCompareBool)(PyObject *, PyObject *, int);
  int (*PyObject_SetAttr)(PyObject *, PyObject *, PyObject *);
  int (*PyObject_SetAttrString)(PyObject *, const char *, PyObject *);
  PyObject *(*PyObject_Type)(PyObject *);
  PyObject *(*PyRun_String)(const char *, int, PyObject *, PyObject *);
  PyObject *(*PySequence_GetItem)(PyObject *, Py_ssize_t);
  Py_ssize_t (*PySequence_Length)(PyObject *);
  char *(*PyString_AsString)(PyObject *);
  PyObject *(*PyString_FromFormatV)(const char *, va_list);
  PyObject *(*PyString_FromFormat)(const char *, ...);
  PyObject *(*PyString_FromString)(const char *);
  PyObject *(*PyString_FromStringAndSize)(const char *, Py_ssize_t);
  Py_ssize_t (*PyString_Size)(PyObject *);
  PyObject *(*PySys_GetObject)(const char *);
  int (*PySys_SetObject)(const char *, PyObject *);
  PyThreadState *(*PyThreadState_Get)(void);
  PyThreadState *(*PyThreadState_Next)(PyThreadState *);
  void *(*PyThread_allocate_lock)(void);
  void (*PyThread_free_lock)(void *);
  int (*PyThread_acquire_lock)(void *, int);
  void (*PyThread_release_lock)(void *);
  /* Whether the interpreter is shutting down: a function from 3.7, the
     finalizing thread's variable on 3.6; 2.7 has neither (and never ends a
     thread at shutdown). */
  int (*_Py_IsFinalizing)(void);
  PyThreadState **_Py_Finalizing;
  int (*PyType_IsSubtype)(PyObject *, PyObject *);
  PyObject *(*PyTuple_GetItem)(PyObject *, Py_ssize_t);
  PyObject *(*PyTuple_New)(Py_ssize_t);
  int (*PyTuple_SetItem)(PyObject *, Py_ssize_t, PyObject *);
  Py_ssize_t (*PyTuple_Size)(PyObject *);
  PyObject *(*PyWeakref_NewRef)(PyObject *, PyObject *);

  /* Module creation: exactly one of the two is set */
  PyObject *(*Py_InitModule4)(const char *, xpy_method_def *, const char *, PyObject *, int);
  PyObject *(*PyModule_Create2)(void *, int);

  /* Unicode functions; generation 2 exports them with a UCS2/UCS4 infix */
  const char *(*PyUnicode_AsUTF8)(PyObject *);
  PyObject *(*PyUnicode_AsEncodedString)(PyObject *, const char *, const char *);
  PyObject *(*PyUnicode_AsMBCSString)(PyObject *);
  PyObject *(*PyUnicode_DecodeMBCS)(const char *, Py_ssize_t, const char *);
  PyObject *(*PyUnicode_FromEncodedObject)(PyObject *, const char *, const char *);
  PyObject *(*PyUnicode_FromFormatV)(const char *, va_list);
  PyObject *(*PyUnicode_FromFormat)(const char *, ...);
  PyObject *(*PyUnicode_FromString)(const char *);
  void *(*PyUnicode_AsUnicode)(PyObject *);  /* null from 3.12 */
  PyObject *(*PyUnicode_FromUnicode)(const void *, Py_ssize_t);  /* null from 3.12 */

  /* Data: the value of a pointer variable of the interpreter */
  const char *Py_FileSystemDefaultEncoding;
  PyObject *PyExc_AssertionError;
  PyObject *PyExc_BaseException;
  PyObject *PyExc_AttributeError;
  PyObject *PyExc_IndexError;
  PyObject *PyExc_KeyError;
  PyObject *PyExc_MemoryError;
  PyObject *PyExc_OSError;
  PyObject *PyExc_RuntimeError;
  PyObject *PyExc_TypeError;
  PyObject *PyExc_ValueError;

  /* Data: objects exported by the interpreter itself */
  PyObject *Py_None;
  PyObject *Py_True;
  PyObject *Py_False;
  PyObject *PyBytes_Type;
  PyObject *PyCode_Type;
  PyObject *PyClass_Type;
  PyObject *PyDict_Type;
  PyObject *PyFrame_Type;
  PyObject *PyFunction_Type;
  PyObject *PyList_Type;
  PyObject *PyLong_Type;
  PyObject *PyMethod_Type;
  PyObject *PyModule_Type;
  PyObject *PyString_Type;
  PyObject *PyTuple_Type;
  PyObject *PyTraceBack_Type;
  PyObject *PyType_Type;
  PyObject *PyUnicode_Type;
} xpy_api_table;

extern "C" xpy_api_table xpy;

/*
** Resolve the table.  Returns 0, or -1 when no interpreter or no
** module-creation entry was found.  Required names that are missing are
** reported on standard error and listed by xpy_missing_required().
*/
int LoadPythonAPI(void);

/* Comma-separated list of required C-API names the interpreter lacks, or
   an empty string. */
const char *xpy_missing_required(void);

/* Bring up the binding on first use and create the module object. */
PyObject *XPyInitModule(xpy_method_def *methods);

/* Store a frame-evaluation function in the calling thread's interpreter
   state; 0, or -1 when the version has no such hook. */
int xpy_set_eval_frame(void *function);

/* Standard-error reporting of the binding layer, piece by piece. */
void xpy_report(const char *piece);

/* ---- Reference counting and type tests ---------------------------------- */

#define XPY_FIELD(obj, offset, type) (*(type *)((char *)(obj) + (offset)))

/* From 3.12 some objects (None, True, small ints, interned strings) are
   immortal: their count's low 32 bits read 0xFFFFFFFF or at least have the
   sign bit set.  The interpreter changes only the low half and leaves an
   immortal count alone; a plain 64-bit +1 would make the object mortal. */
static inline void XPy_INCREF(PyObject *obj) {
  if (xpy_trace_refs) {
    xpy.Py_IncRef(obj);
  } else if (xpy_immortal_refcounts) {
    uint32_t *low = &XPY_FIELD(obj, xpy_ob_refcnt_offset, uint32_t);
    if (*low + 1 != 0) ++*low;
  } else {
    XPY_FIELD(obj, xpy_ob_refcnt_offset, int64_t)++;
  }
}

/* The last reference is always dropped inside the interpreter, which
   destroys the object; the module never writes a zero count. */
static inline void XPy_DECREF(PyObject *obj) {
  if (!xpy_trace_refs) {
    int64_t *count = &XPY_FIELD(obj, xpy_ob_refcnt_offset, int64_t);
    if (xpy_immortal_refcounts && (int32_t)(uint32_t)*count < 0) return;
    if (*count > 1) {
      --*count;
      return;
    }
  }
  xpy.Py_DecRef(obj);
}

static inline void XPy_XDECREF(PyObject *obj) {
  if (obj) XPy_DECREF(obj);
}

static inline int64_t XPy_REFCNT(PyObject *obj) {
  return XPY_FIELD(obj, xpy_ob_refcnt_offset, int64_t);
}

static inline PyObject *XPy_TYPE(PyObject *obj) {
  return XPY_FIELD(obj, xpy_ob_type_offset, PyObject *);
}

/* 1 when obj is an instance of the type object `type` or of a subtype. */
static inline int XPy_IsInstance(PyObject *obj, PyObject *type) {
  PyObject *t = XPy_TYPE(obj);
  return t == type || (type && xpy.PyType_IsSubtype(t, type));
}

/* 1 while the interpreter is shutting down.  From then on any thread but
   the one shutting it down ends when it next takes the interpreter lock. */
int XPy_IsFinalizing(void);

/* 1 equal, 0 not, -1 with an exception pending. */
int XPy_ObjectsEqual(PyObject *a, PyObject *b);

/* Interpreter integers, generation by generation. */
Py_ssize_t XPy_AsSsize_t(PyObject *obj);
PyObject *XPy_FromSsize_t(Py_ssize_t v);
PyObject *XPy_NewString(const char *text);   /* a str of the running generation */

static inline PyObject *XPy_NewNone(void) {
  XPy_INCREF(xpy.Py_None);
  return xpy.Py_None;
}

#endif /* HOOKTRACER_XPY_C_API_H */
