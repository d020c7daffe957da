/*
** Small conversions of the binding layer that need no interpreter.
*/
#ifndef HOOKTRACER_XPY_CONVERT_H
#define HOOKTRACER_XPY_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when v fits a signed 32-bit integer (the interpreter's small int on
   generation 2). */
int xpy_fits_int32(int64_t v);

/* Keep the low 32 bits, as the version numbers are stored. */
int32_t xpy_truncate_int32(int64_t v);

/*
** Build prefix + "PyUnicode" + variant + suffix into buf, each piece
** appended with a limit of `size` characters in all.  Returns buf.
*/
char *xpy_unicode_name(char *buf, size_t size, const char *prefix,
                       const char *variant, const char *suffix);

/* Append name to a comma-separated list kept in buf; a list that does not
   fit ends in "...". */
void xpy_name_list_add(char *buf, size_t size, const char *name);

/* 1 when the text has a byte of value 128 or more. */
int xpy_has_high_byte(const char *text);

/*
** 1 when the byte offset `lasti` of an instruction lies in a range of a
** code object's exception table (3.11 and later: entries of four numbers,
** start, length, target and depth, start and length counted in 2-byte code
** units; each number 6 bits a byte, most significant first, bit 6 telling
** that another byte follows).  A truncated table ends the search.
*/
int xpy_exception_table_covers(const unsigned char *table, size_t size, long lasti);

#ifdef __cplusplus
}
#endif

#endif /* HOOKTRACER_XPY_CONVERT_H */

#ifdef __cplusplus
extern "C" {
#endif
/* Display form of a possibly null or non-ASCII text for the debug log:
   "(NULL)", "(non-ascii string)" (only when a log stream is set, since only
   then is the text going anywhere), or the text itself. */
const char *xpy_display_str(const char *text, int stream_set);
#ifdef __cplusplus
}
#endif
