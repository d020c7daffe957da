/*
** Host I/O helpers: the runtime library stream behind an interpreter file
** object, the interpreter's own file functions, and facts about the user
** account that runs the program.
**
** The input wait and the buffer count are not available here: after their
** arguments are checked they answer -1, the documented "cannot tell".
*/
#include "io/ioops.h"

#include <stdio.h>

#include "diag/dprintf.h"

/* Buffer sizes.  A user name must fit with its terminator in 255, so one of
   254 characters is whole and a longer one is refused.  The folder buffer
   holds any path the platform gives, in UTF-8. */
#define USER_NAME_SIZE (3 * 255 + 1) /* 254 characters in UTF-8 */
#define APP_DATA_PATH_SIZE 4096

typedef FILE *(*pyfile_as_file_t)(PyObject *);

/* Resolved on first use: only these functions need it, and only generation
   2 has it.  Filled under the interpreter's global lock. */
static pyfile_as_file_t pyfile_as_file_fn;

/* Generation 2's file type object, for the guard of PyFile_SetEncoding. */
static PyObject *pyfile_type;

/* ---- Internal ------------------------------------------------------------ */

/* The FILE* of an interpreter file object, or null (generation 3 file
   objects have none; that case leaves no exception). */
static FILE *file_object_as_FILE(PyObject *obj) {
  if (xpy_major_version == 3) return 0;
  if (!pyfile_as_file_fn) {
    void *entry = plat_symbol(xpy_python_dll, "PyFile_AsFile");
    if (!entry) {
      xpy.PyErr_SetString(xpy.PyExc_RuntimeError,
                          "Unable to resolve C function: PyFile_AsFile");
      return 0;
    }
    pyfile_as_file_fn = (pyfile_as_file_t)entry;
  }
  return pyfile_as_file_fn(obj);
}

/* Shared tail of the wait and the buffer count: never fails once the
   arguments are parsed. */
static PyObject *buffer_count_of(PyObject *file) {
  FILE *fp = file_object_as_FILE(file);
  if (!fp) {
    if (xpy.PyErr_Occurred()) xpy.PyErr_Clear();
  } else {
    DPRINTF(0x04, "Current file buffer count = %d\n", -1);
  }
  return XPy_FromSsize_t(-1);
}

/* Text for the caller as a Unicode object; generation 3's str already is
   one, generation 2 has its own Unicode type. */
static PyObject *unicode_from_utf8(const char *text) {
  if (xpy_major_version < 3 && xpy.PyUnicode_FromString) return xpy.PyUnicode_FromString(text);
  return XPy_NewString(text);
}

/* 1 when obj is a generation-2 file object.  The interpreter's
   PyFile_SetEncoding writes into the object without checking its type. */
static int is_gen2_file(PyObject *obj) {
  if (!pyfile_type) pyfile_type = (PyObject *)plat_symbol(xpy_python_dll, "PyFile_Type");
  return pyfile_type && XPy_IsInstance(obj, pyfile_type);
}

/* ---- Module functions ------------------------------------------------------ */

PyObject *io_fn_GetUserName(PyObject *, PyObject *) {
  char name[USER_NAME_SIZE];
  PyObject *result = 0;
  if (plat_user_name(name, sizeof name) == 0 && name[0]) result = unicode_from_utf8(name);
  if (!result && !xpy.PyErr_Occurred())
    xpy.PyErr_SetString(xpy.PyExc_OSError, "Unable to get user name");
  return result;
}

PyObject *io_fn_GetUserAppDataPath(PyObject *, PyObject *args) {
  if (!xpy.PyArg_ParseTuple(args, ":GetUserAppDataPath")) return 0;
  char path[APP_DATA_PATH_SIZE];
  if (plat_user_app_data_path(path, sizeof path) != 0) return XPy_NewNone();
  PyObject *result = unicode_from_utf8(path);
  if (!result) {
    /* Never raises after parsing: a folder that cannot be told is none. */
    xpy.PyErr_Clear();
    return XPy_NewNone();
  }
  return result;
}

PyObject *io_fn_PyFile_SetEncoding(PyObject *, PyObject *args) {
  PyObject *file;
  const char *encoding;
  if (!xpy.PyArg_ParseTuple(args, "Os", &file, &encoding)) return 0;
  if (!xpy.PyFile_SetEncoding) {
    xpy.PyErr_SetString(xpy.PyExc_RuntimeError,
                        "PyFile_SetEncoding is not available on Python 3");
    return 0;
  }
  if (!is_gen2_file(file)) {
    xpy.PyErr_SetString(xpy.PyExc_TypeError, "PyFile_SetEncoding() requires a file object");
    return 0;
  }
  if (xpy.PyFile_SetEncoding(file, encoding) == 0) {
    if (!xpy.PyErr_Occurred())
      xpy.PyErr_SetString(xpy.PyExc_RuntimeError, "PyFile_SetEncoding failed");
    return 0;
  }
  return XPy_NewNone();
}

PyObject *io_fn_PyFile_WriteObject(PyObject *, PyObject *args) {
  PyObject *obj, *file;
  int flags;
  if (!xpy.PyArg_ParseTuple(args, "OOi", &obj, &file, &flags)) return 0;
  if (xpy.PyFile_WriteObject(obj, file, flags) != 0) return 0;
  return XPy_NewNone();
}

PyObject *io_fn_WaitForInputWin32(PyObject *, PyObject *args) {
  PyObject *file, *sockets;
  int flag;
  if (!xpy.PyArg_ParseTuple(args, "OO!i", &file, xpy.PyList_Type, &sockets, &flag)) return 0;
  DPRINTF(0x04, "Entering WrapWaitForInput\n");
  DPRINTF(0x04, "Entering WrapGetFileBufferCount\n");
  return buffer_count_of(file);
}

PyObject *io_fn_GetFileBufferCount(PyObject *, PyObject *args) {
  PyObject *file;
  if (!xpy.PyArg_ParseTuple(args, "O", &file)) return 0;
  DPRINTF(0x04, "Entering WrapGetFileBufferCount\n");
  return buffer_count_of(file);
}
