/*
** Debug log.  It is written from inside the trace function, so it keeps the
** traced program's pending exception, does not trace its own Python-level
** writes (the thread state's tracing counter is raised around them), and
** swallows every failure of its own.
*/
#include "diag/dprintf.h"
#include "binding/xpy_convert.h"
#include "binding/xpy_objects.h"

// Owned reference to the log's file-like object; null turns the log off, and the DPRINTF macros
// test it before any formatting.
PyObject *log_stream;
uint32_t dprintf_mask = DPRINTF_DEFAULT_MASK;

static int *tracing_counter(PyThreadState *tstate) {
  return &XPY_FIELD(tstate, xpy_tstate_tracing_offset, int);
}

/* Raises the thread's tracing counter; null when there is no thread state or
   when the log is already one level deep inside shielded code. */
static int *enter_log(void) {
  PyThreadState *tstate = xpy.PyThreadState_Get();
  if (!tstate) return 0;
  int *tracing = tracing_counter(tstate);
  // Worked example: inside a trace call the counter is already 1, and the log raises it to 2; a
  // log call made from the log's own Python-level write then sees 2 and gives up instead of
  // recursing.
  if (*tracing >= 2) return 0;
  ++*tracing;
  return tracing;
}

static PyObject *format_message(const char *format, va_list ap) {
  // On 2.x the message is a byte string; on 3.x without PyUnicode_FromFormatV a fixed error text
  // is logged instead.
  if (xpy_major_version < 3) return xpy.PyString_FromFormatV(format, ap);
  if (xpy.PyUnicode_FromFormatV) return xpy.PyUnicode_FromFormatV(format, ap);
  if (xpy.PyUnicode_FromString)
    return xpy.PyUnicode_FromString("DPRINTF error: PyUnicode_FromFormatV is NULL\n");
  return 0;
}

static void write_and_flush(PyObject *text) {
  if (xpy.PyFile_WriteObject(text, log_stream, 1) < 0) xpy.PyErr_Clear();
  PyObject *r = xpy.PyObject_CallMethod(log_stream, "flush", 0);
  if (r) XPy_DECREF(r);
  else xpy.PyErr_Clear();
}

void dprintf_write(uint32_t mask, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  dprintf_vwrite(mask, format, ap);
  va_end(ap);
}

void dprintf_vwrite(uint32_t mask, const char *format, va_list ap) {
  if (!log_stream || !(dprintf_mask & mask)) return;
  int *tracing = enter_log();
  if (!tracing) return;

  PyObject *type, *value, *tb;
  // The program's pending exception is set aside so that formatting and writing start clean; it is
  // put back unchanged at the end.
  xpy.PyErr_Fetch(&type, &value, &tb);

  PyObject *text = format_message(format, ap);
  // A null result with no exception set writes nothing.
  if (!text && xpy.PyErr_Occurred()) {
    dprintf_exception();
    xpy.PyErr_Clear();
    text = XPy_NewString("DPRINTF error: exception while formatting string\n");
    if (!text) {
      xpy.PyErr_Clear();
      text = XPy_NewString("DPRINTF error: unable to create output string\n");
      if (!text) xpy.PyErr_Clear();
    }
  }
  if (text) {
    write_and_flush(text);
    XPy_DECREF(text);
  }

  xpy.PyErr_Restore(type, value, tb);
  // Undoes the raise made by enter_log.
  --*tracing;
}

void dprintf_exception(void) {
  if (!log_stream || !xpy.PyErr_Occurred()) return;
  int *tracing = enter_log();
  if (!tracing) return;

  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  // Logged after the fetch, so this nested write starts with no pending error.
  DPRINTF(0x04, "EXCEPTION IN DEBUG TRACER:\n");
  // Normalizing gives PyErr_Display an exception instance to print.
  xpy.PyErr_NormalizeException(&type, &value, &tb);

  /* PyErr_Display writes to sys.stderr: point it at the log meanwhile. */
  PyObject *stderr_obj = xpy.PySys_GetObject("stderr");
  if (stderr_obj && stderr_obj != xpy.Py_None) {
    XPy_INCREF(stderr_obj);
    if (xpy.PySys_SetObject("stderr", log_stream) == 0) {
      xpy.PyErr_Display(type, value, tb);
      // sys.stderr is put back only when it was replaced.
      xpy.PySys_SetObject("stderr", stderr_obj);
    }
    // Drops any error from the swap or the display, so the restore below leaves only the original
    // exception pending.
    xpy.PyErr_Clear();
    XPy_DECREF(stderr_obj);
  }

  // The exception stays pending for the caller; dprintf_vwrite clears it after logging.
  xpy.PyErr_Restore(type, value, tb);
  --*tracing;
}

const char *DPRINTF_STR(const char *text) { return xpy_display_str(text, log_stream != 0); }

const char *DPRINTF_OBJ(PyObject *obj) {
  if (!obj) return "(NULL PyObject*)";
  const char *text;
  if (xpy_major_version < 3 && XPy_IsInstance(obj, xpy.PyString_Type)) {
    text = xpy.PyString_AsString(obj);
  } else if (XPy_IsInstance(obj, xpy.PyUnicode_Type)) {
    text = xpy.PyUnicode_AsUTF8(obj);
  } else {
    return "(non-PyString PyObject*)";
  }
  // A failed conversion leaves text null, and its exception is cleared so logging never leaves one
  // behind.
  if (!text) xpy.PyErr_Clear();
  return DPRINTF_STR(text);
}

void dprintf_set_stream(PyObject *stream) {
  PyObject *old = log_stream;
  // The stream is cleared before the decref: a __del__ run by that decref that logs finds no
  // stream instead of the object being freed.
  log_stream = 0;
  XPy_XDECREF(old);
  if (stream && stream != xpy.Py_None) {
    XPy_INCREF(stream);
    log_stream = stream;
  }
}

PyObject *dprintf_fn_set_dprintf_mask(PyObject *, PyObject *args) {
  int mask;
  if (!xpy.PyArg_ParseTuple(args, "i:set_dprintf_mask", &mask)) return 0;
  // A negative argument keeps its bit pattern, so -1 enables every category.
  dprintf_mask = (uint32_t)mask;
  return XPy_NewNone();
}

PyObject *dprintf_fn_get_dprintf_mask(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":get_dprintf_mask")) return 0;
  if (xpy_major_version == 2) return xpy.PyInt_FromLong((long)dprintf_mask);
  return xpy.PyLong_FromSsize_t((Py_ssize_t)dprintf_mask);
}
