/*
** The tracer's own debug log.  Messages go to a file-like object that the
** debug server hands to `init`, filtered by a category mask; with no stream
** nothing is formatted at all.
**
** Categories: 0x02 file names and paths, 0x04 trace flow, 0x08 breakpoints,
** 0x10 exception policy, 0x20 input wait, 0x40 failures.
*/
#ifndef HOOKTRACER_DPRINTF_H
#define HOOKTRACER_DPRINTF_H

#include <stdarg.h>
#include <stdint.h>

#include "binding/xpy_c_api.h"

#define DPRINTF_DEFAULT_MASK 0x54u

extern PyObject *log_stream;     /* owned; null means no log */
extern uint32_t dprintf_mask;

/* Formats with the interpreter's own formatter (%s %d %i %ld %p %%). */
void dprintf_write(uint32_t mask, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void dprintf_vwrite(uint32_t mask, const char *format, va_list ap);
void dprintf_exception(void);

/* Every call site pays only a test of the stream when the log is off. */
#define DPRINTF(mask, ...)                                    \
  do {                                                        \
    if (log_stream) dprintf_write((mask), __VA_ARGS__);       \
  } while (0)
#define DPRINTF_EXCEPTION()                                   \
  do {                                                        \
    if (log_stream) dprintf_exception();                      \
  } while (0)

const char *DPRINTF_STR(const char *text);
const char *DPRINTF_OBJ(PyObject *obj);

/* Replace the log stream (None or null: no log). */
void dprintf_set_stream(PyObject *stream);

extern "C" {
PyObject *dprintf_fn_set_dprintf_mask(PyObject *self, PyObject *args);
PyObject *dprintf_fn_get_dprintf_mask(PyObject *self, PyObject *args);
}

#endif /* HOOKTRACER_DPRINTF_H */
