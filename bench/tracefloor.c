/*
 * tracefloor: the cheapest trace function an interpreter can have.
 *
 * floor_trace() returns 0 for every event and does nothing else.  Installed
 * with PyEval_SetTrace(), it keeps the interpreter in its tracing mode (a
 * call into C for every call, line, return and exception event of every
 * frame on this thread) at the least cost a native tracer can reach.  The
 * benchmark measures the native tracer against this floor.
 *
 * Built once per interpreter against that interpreter's own headers; like
 * any extension module, it takes the C API from the process that loads it
 * and does not link the interpreter's library.
 *
 *   install()    PyEval_SetTrace(floor_trace, NULL) on the calling thread
 *   uninstall()  PyEval_SetTrace(NULL, NULL)
 *   active()     True while floor_trace is this thread's trace function
 *   measured_call(f)
 *                f(), through tracefloor_measured_call: the bench's
 *                instruction-count mode has callgrind collect only inside
 *                that function (--toggle-collect), so only the timed part
 *                of a child is counted, whatever the child is measuring.
 *
 * On 3.12 and later PyEval_SetTrace is carried out by the interpreter's
 * monitoring machinery; the floor then measures that machinery.
 */
#include <Python.h>

static int
floor_trace(PyObject *obj, struct _frame *frame, int what, PyObject *arg)
{
    (void)obj;
    (void)frame;
    (void)what;
    (void)arg;
    return 0;
}

static PyObject *
floor_install(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    PyEval_SetTrace(floor_trace, NULL);
    Py_RETURN_NONE;
}

static PyObject *
floor_uninstall(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    PyEval_SetTrace(NULL, NULL);
    Py_RETURN_NONE;
}

static PyObject *
floor_active(PyObject *self, PyObject *unused)
{
    PyThreadState *tstate = PyThreadState_Get();
    (void)self;
    (void)unused;
    /* c_tracefunc is set and cleared with the trace function in every
     * version; the flag beside it moved (3.10) and went (3.12). */
    return PyBool_FromLong(tstate->c_tracefunc == floor_trace);
}

/* Calls f() and returns its result.  Not static and never inlined: its
 * name is what callgrind's --toggle-collect matches. */
__attribute__((noinline)) PyObject *
tracefloor_measured_call(PyObject *self, PyObject *f)
{
    (void)self;
    return PyObject_CallObject(f, NULL);
}

static PyMethodDef floor_methods[] = {
    {"install", floor_install, METH_NOARGS,
     "Make floor_trace (returns 0 for every event) this thread's trace function."},
    {"uninstall", floor_uninstall, METH_NOARGS,
     "Remove this thread's trace function."},
    {"active", floor_active, METH_NOARGS,
     "True while floor_trace is this thread's trace function."},
    {"measured_call", tracefloor_measured_call, METH_O,
     "f(): the part of a run that the instruction-count mode counts."},
    {NULL, NULL, 0, NULL}
};

#define FLOOR_DOC "A trace function that returns 0 for every event (benchmark floor)."

#if PY_MAJOR_VERSION >= 3

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "tracefloor",
    FLOOR_DOC,
    -1,
    floor_methods,
    NULL,
    NULL,
    NULL,
    NULL
};

PyMODINIT_FUNC
PyInit_tracefloor(void)
{
    return PyModule_Create(&floor_module);
}

#else

PyMODINIT_FUNC
inittracefloor(void)
{
    Py_InitModule3("tracefloor", floor_methods, FLOOR_DOC);
}

#endif
