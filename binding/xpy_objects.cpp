/*
** Object access helpers.  They run on every trace event, so real frames are
** read through field offsets and attribute names are made once.
*/
#include "binding/xpy_objects.h"
#include "binding/xpy_convert.h"
#include "binding/xpy_frames.h"
#include "diag/dprintf.h"

#include <stdlib.h>
#include <string.h>

// One name object per attribute, created on first use and shared by every later call; each lives
// until the process ends.
static xpy_name_cache cache_f_code, cache_co_name, cache_co_filename,
    cache_f_back, cache_f_trace, cache_f_globals, cache_co_firstlineno;

// When the string cannot be made, the cache stays null and null is returned, so the next call
// tries again.
static PyObject *cached_name(const char *name, xpy_name_cache *cache) {
  if (!cache->name) cache->name = XPy_NewString(name);
  return cache->name;
}

// Gets a new reference and gives it back at once, handing out the pointer only when another owner
// still holds the object (a count above 1 before the release). For example, a frame's code object
// counts its holder plus this access, so it becomes 2 and survives; a value built fresh by the
// access counts 1 and is refused.
PyObject *borrow_attrib(PyObject *obj, const char *name, xpy_name_cache *cache) {
  PyObject *value = 0;
  PyObject *key = cached_name(name, cache);
  if (key) {
    value = xpy.PyObject_GetAttr(obj, key);
    /* A value made by the access itself would dangle once released. */
    if (value && XPy_REFCNT(value) > 1) {
      XPy_DECREF(value);
      return value;
    }
  }
  // Reached both when the lookup fails and when the value was built fresh; any pending error is
  // logged and then cleared, so callers see only null.
  if (log_stream) {
    DPRINTF(0x40, "borrow_attrib failed\n");
    DPRINTF_EXCEPTION();
  }
  // For a value built fresh, this last reference is released here, which frees it.
  XPy_XDECREF(value);
  xpy.PyErr_Clear();
  return 0;
}

static int is_real_frame(PyObject *obj) { return XPy_IsInstance(obj, xpy.PyFrame_Type); }

// Other objects go through the attribute, and anything that is not a code object counts as no
// code.
PyObject *get_frame_code(PyObject *frame) {
  /* Real frames are read through the field: this runs at every call. */
  if (is_real_frame(frame)) return xfr_code(frame);
  PyObject *code = borrow_attrib(frame, "f_code", &cache_f_code);
  // No exception is pending here: borrow_attrib already cleared it.
  if (code && !XPy_IsInstance(code, xpy.PyCode_Type)) return 0;
  return code;
}

// The borrowed name gets its own reference, so the caller must release the result.
PyObject *get_code_name(PyObject *code) {
  PyObject *name = borrow_attrib(code, "co_name", &cache_co_name);
  if (name) XPy_INCREF(name);
  return name;
}

PyObject *get_frame_filename(PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  if (!code) return 0;
  return borrow_attrib(code, "co_filename", &cache_co_filename);
}

static PyObject *none_as_null(PyObject *obj) { return obj == xpy.Py_None ? 0 : obj; }

// The outermost frame has None as f_back; turning it into null lets callers stop walking there.
PyObject *get_frame_back(PyObject *frame) {
  if (is_real_frame(frame)) return xfr_back(frame);
  return none_as_null(borrow_attrib(frame, "f_back", &cache_f_back));
}

PyObject *get_frame_trace(PyObject *frame) {
  // Reads the frame's field directly at its computed offset, without the attribute machinery.
  if (is_real_frame(frame)) return XPY_FIELD(frame, xpy_frame_f_trace_offset, PyObject *);
  return none_as_null(borrow_attrib(frame, "f_trace", &cache_f_trace));
}

PyObject *get_frame_globals(PyObject *frame) {
  if (is_real_frame(frame)) return xfr_globals(frame);
  return borrow_attrib(frame, "f_globals", &cache_f_globals);
}

// Unlike borrow_attrib, the integer is owned and released here. A -1 with a pending error marks a
// failure, so a real value of -1 still passes. Generation 2 may hold a plain int, which is why
// PyInt is used there.
int get_code_firstlineno(PyObject *code) {
  PyObject *key = cached_name("co_firstlineno", &cache_co_firstlineno);
  PyObject *attr = key ? xpy.PyObject_GetAttr(code, key) : 0;
  if (attr) {
    Py_ssize_t v = xpy_major_version >= 3 ? xpy.PyLong_AsSsize_t(attr)
                                          : xpy.PyInt_AsSsize_t(attr);
    XPy_DECREF(attr);
    if (!(v == -1 && xpy.PyErr_Occurred())) return xpy_truncate_int32(v);
  }
  if (log_stream) {
    DPRINTF(0x40, "get_code_firstlineno");
    DPRINTF_EXCEPTION();
  }
  xpy.PyErr_Clear();
  return -1;
}

// On generation 2, byte strings count as strings too.
static int is_string_object(PyObject *obj) {
  if (xpy_major_version < 3 && XPy_IsInstance(obj, xpy.PyString_Type)) return 1;
  return XPy_IsInstance(obj, xpy.PyUnicode_Type);
}

const char *describe_string_object(PyObject *obj) {
  if (!obj) return "(NULL PyObject*)";
  if (!is_string_object(obj)) return "(non-PyString PyObject*)";
  PyObject *type, *value, *tb;
  // The pending exception is set aside so that a failed conversion cannot replace it; the
  // conversion's own error is cleared before the saved one is restored.
  xpy.PyErr_Fetch(&type, &value, &tb);
  const char *text = XPy_IsInstance(obj, xpy.PyUnicode_Type) ? xpy.PyUnicode_AsUTF8(obj)
                                                             : xpy.PyString_AsString(obj);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  if (!text) return "(NULL)";
  // Text with a byte above 127 is not shown and is replaced by a marker.
  return xpy_has_high_byte(text) ? "(non-ascii string)" : text;
}

// Generation 2 returns the byte string's contents without decoding them.
const char *string_as_utf8(PyObject *obj) {
  if (xpy_major_version < 3) {
    const char *text = obj ? xpy.PyString_AsString(obj) : 0;
    if (!text) xpy.PyErr_Clear();
    return text;
  }
  const char *text = obj ? xpy.PyUnicode_AsUTF8(obj) : 0;
  if (text) return text;
  // The error is fetched first so that describe_string_object saves and restores an empty state;
  // the fetched error is then released here instead of being cleared.
  if (log_stream) {
    PyObject *type, *value, *tb;
    xpy.PyErr_Fetch(&type, &value, &tb);
    DPRINTF(0x02, "FAILURE: Could not convert unicode to UTF-8: %s",
            describe_string_object(obj));
    XPy_XDECREF(type);
    XPy_XDECREF(value);
    XPy_XDECREF(tb);
  }
  xpy.PyErr_Clear();
  return 0;
}

// Null when the text cannot be read or the copy cannot be allocated.
char *string_dup(PyObject *obj) {
  const char *text = string_as_utf8(obj);
  if (!text) return 0;
  char *copy = strdup(text);
  if (!copy && log_stream) {
    DPRINTF(0x02, "FAILURE: Out of memory copying string: %s", describe_string_object(obj));
  }
  xpy.PyErr_Clear();
  return copy;
}

// A failed conversion of either side counts as unequal. The first text stays valid while the
// second is read, because it is owned by a.
int strings_equal(PyObject *a, PyObject *b) {
  if (!a || !b || !is_string_object(a) || !is_string_object(b)) return 0;
  const char *ta = string_as_utf8(a);
  if (!ta) return 0;
  const char *tb = string_as_utf8(b);
  return tb && strcmp(ta, tb) == 0;
}

// n is 1 or 2. PyTuple_SetItem takes over one reference, so each argument gets an extra one first;
// releasing the tuple gives that reference back. The result is new, or null with the call's error
// pending.
static PyObject *call_with_tuple(PyObject *func, PyObject *a, PyObject *b, Py_ssize_t n) {
  PyObject *tuple = xpy.PyTuple_New(n);
  if (!tuple) return 0;
  XPy_INCREF(a);
  xpy.PyTuple_SetItem(tuple, 0, a);
  if (n > 1) {
    XPy_INCREF(b);
    xpy.PyTuple_SetItem(tuple, 1, b);
  }
  PyObject *result = xpy.PyObject_CallObject(func, tuple);
  XPy_DECREF(tuple);
  return result;
}

PyObject *call_with_1_arg(PyObject *func, PyObject *a) {
  return call_with_tuple(func, a, 0, 1);
}

PyObject *call_with_2_args(PyObject *func, PyObject *a, PyObject *b) {
  return call_with_tuple(func, a, b, 2);
}

PyObject *get_loaded_module(const char *name) {
  PyObject *modules = xpy.PySys_GetObject("modules");
  if (!modules) return 0;
  // The sys.modules reference is held for the lookup and released afterwards; the module returned
  // carries its own new reference.
  XPy_INCREF(modules);
  PyObject *key = XPy_NewString(name);
  PyObject *module = key ? xpy.PyObject_GetItem(modules, key) : 0;
  XPy_XDECREF(key);
  XPy_DECREF(modules);
  return module;
}

/* ---- Frames across versions ------------------------------------------------ */

PyObject *xfr_locals(PyObject *frame) {
  // Both branches return a new reference: the attribute read gives one, and the field path adds
  // one. When the locals field is null, the globals are used instead.
  if (xpy_thin_frames) return xpy.PyObject_GetAttrString(frame, "f_locals");
  PyObject *locals = xfr_locals_field(frame);
  if (!locals) locals = xfr_globals(frame);
  XPy_INCREF(locals);
  return locals;
}

int xfr_in_try(PyObject *frame) {
  if (!xpy_thin_frames) return XPY_FIELD(frame, xpy_frame_f_iblock_offset, int) != 0;
  /* From 3.11 the blocks are gone: the code's exception table lists the
     instruction ranges (in code units) that have a handler. */
  int lasti = xpy.PyFrame_GetLasti(frame);
  PyObject *table = xpy.PyObject_GetAttrString(xfr_code(frame), "co_exceptiontable");
  if (!table) {
    xpy.PyErr_Clear();
    return 0;
  }
  const unsigned char *p = (const unsigned char *)xpy.PyBytes_AsString(table);
  // An empty or unreadable table means there is no handler, so the result is 0.
  Py_ssize_t size = p ? xpy.PyBytes_Size(table) : 0;
  int inside = p && size > 0 && xpy_exception_table_covers(p, (size_t)size, lasti);
  XPy_DECREF(table);
  xpy.PyErr_Clear();
  return inside;
}

int xfr_at_return_312(PyObject *frame) {
  enum { RETURN_VALUE = 83, RETURN_CONST = 121, YIELD_VALUE = 150 }; /* 3.12's numbers */
  int lasti = xpy.PyFrame_GetLasti(frame);
  PyObject *type, *value, *tb;
  // A pending exception is saved around the attribute read, so that a failed read leaves the
  // caller's error state as it was.
  xpy.PyErr_Fetch(&type, &value, &tb);
  /* co_code is the code without the interpreter's instrumentation. */
  PyObject *code = xpy.PyObject_GetAttrString(xfr_code(frame), "co_code");
  const unsigned char *p = code ? (const unsigned char *)xpy.PyBytes_AsString(code) : 0;
  // An offset outside the bytes gives op -1, so the frame counts as not returning.
  int op = p && lasti >= 0 && lasti < xpy.PyBytes_Size(code) ? p[lasti] : -1;
  XPy_XDECREF(code);
  xpy.PyErr_Clear();
  xpy.PyErr_Restore(type, value, tb);
  return op == RETURN_VALUE || op == RETURN_CONST || op == YIELD_VALUE;
}

// The checks come in version order: the thread-state field (up to 3.9), then the cframe. With no
// cframe offset (3.12 on) or a null cframe, the result is 1. In 3.11 a set byte reads as 255, not
// 1.
int xts_get_use_tracing(PyThreadState *tstate) {
  if (xpy_tstate_use_tracing_offset >= 0)
    return XPY_FIELD(tstate, xpy_tstate_use_tracing_offset, int);
  if (xpy_cframe_use_tracing_offset < 0) return 1;
  char *cframe = XPY_FIELD(tstate, xpy_tstate_cframe_offset, char *);
  if (!cframe) return 1;
  if (xpy_minor_version == 10) return XPY_FIELD(cframe, xpy_cframe_use_tracing_offset, int);
  return XPY_FIELD(cframe, xpy_cframe_use_tracing_offset, unsigned char);
}

// Writes mirror the reads in xts_get_use_tracing; from 3.12 the call does nothing.
void xts_set_use_tracing(PyThreadState *tstate, int value) {
  if (xpy_tstate_use_tracing_offset >= 0) {
    XPY_FIELD(tstate, xpy_tstate_use_tracing_offset, int) = value;
    return;
  }
  if (xpy_cframe_use_tracing_offset < 0) return;
  char *cframe = XPY_FIELD(tstate, xpy_tstate_cframe_offset, char *);
  if (!cframe) return;
  if (xpy_minor_version == 10) {
    XPY_FIELD(cframe, xpy_cframe_use_tracing_offset, int) = value;
  } else {
    /* 3.11 ORs the byte into the opcode it dispatches on: only 0 and 255. */
    XPY_FIELD(cframe, xpy_cframe_use_tracing_offset, unsigned char) = value ? 255 : 0;
  }
}

/* ---- Module functions ------------------------------------------------------ */

PyObject *xpy_fn_PyFrame_LocalsToFast(PyObject *, PyObject *args) {
  PyObject *frame;
  int clear;
  // "O!" rejects arguments that are not frames before the interpreter call is made.
  if (!xpy.PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", xpy.PyFrame_Type, &frame, &clear))
    return 0;
  xpy.PyFrame_LocalsToFast(frame, clear);
  return XPy_NewNone();
}

/* The interpreter's buffer record; its first fields are the same in every
   version that has one. */
typedef struct xpy_buffer {
  // copy_into uses only buf and len; rest leaves room for the fields the parser writes after len.
  void *buf;
  PyObject *obj;
  Py_ssize_t len;
  char rest[128]; /* the remaining fields, never read here */
} xpy_buffer;

// The count is clamped to the room left after the offset. For length 10 and offset 8, a count of 5
// copies 2 and returns 2; an offset of 11 or a negative count returns 0.
static Py_ssize_t copy_into(char *buffer, Py_ssize_t length, Py_ssize_t offset,
                            const char *data, Py_ssize_t count) {
  if (offset < 0 || offset > length) return 0;
  if (count > length - offset) count = length - offset;
  if (count > 0) memcpy(buffer + offset, data, (size_t)count);
  return count < 0 ? 0 : count;
}

PyObject *xpy_fn_CopyIntoBuffer(PyObject *, PyObject *args) {
  const char *data;
  Py_ssize_t data_len, copied;
  int offset;
  /* Generation 3 has no "w#" format, and on generation 2 "w#" refuses
     bytearray: wherever the interpreter has the buffer protocol, a writable
     buffer comes as "w*".  The size_t flavour of the parser keeps "#"
     lengths whole. */
  int (*parse)(PyObject *, const char *, ...) =
      xpy.PyArg_ParseTuple_SizeT ? xpy.PyArg_ParseTuple_SizeT : xpy.PyArg_ParseTuple;
  // The view holds the buffer until it is released, which happens after the copy and on the
  // success path only.
  if (xpy.PyBuffer_Release) {
    xpy_buffer view;
    memset(&view, 0, sizeof view);
    if (!parse(args, "w*is#:CopyIntoBuffer", &view, &offset, &data, &data_len)) return 0;
    copied = copy_into((char *)view.buf, view.len, offset, data, data_len);
    xpy.PyBuffer_Release(&view);
  } else if (xpy_major_version >= 3) {
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "PyBuffer_Release is NULL");
    return 0;
  } else {
    char *buffer;
    Py_ssize_t length;
    // Without the size_t parser, "#" writes int lengths, so they are read into ints and then
    // widened.
    if (xpy.PyArg_ParseTuple_SizeT) {
      if (!parse(args, "w#is#:CopyIntoBuffer", &buffer, &length, &offset, &data, &data_len))
        return 0;
    } else {
      int ilength, idata_len;
      if (!parse(args, "w#is#:CopyIntoBuffer", &buffer, &ilength, &offset, &data, &idata_len))
        return 0;
      length = ilength;
      data_len = idata_len;
    }
    copied = copy_into(buffer, length, offset, data, data_len);
  }
  // The result is the number of bytes actually copied, which may be fewer than requested.
  return XPy_FromSsize_t(copied);
}
