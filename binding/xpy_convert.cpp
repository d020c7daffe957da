/*
 * Standalone helpers for the binding: 32-bit range checks, bounded building of names and lists in
 * caller buffers, a search of a code object's exception table, and display forms of text for
 * logging. The string helpers expect buf to already hold a terminated string. They never write
 * past index size-1.
 */
#include "binding/xpy_convert.h"

#include <string.h>

int xpy_fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Going through unsigned types keeps the low 32 bits without signed overflow; for example,
// 0x100000005 gives 5.
int32_t xpy_truncate_int32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

static void append(char *buf, size_t size, const char *piece) {
  size_t used = strlen(buf);
  // A buffer that is already full (used+1 >= size) takes nothing, and longer pieces are cut to the
  // room left.
  if (used + 1 >= size) return;
  size_t room = size - used - 1;
  size_t n = strlen(piece);
  if (n > room) n = room;
  memcpy(buf + used, piece, n);
  buf[used + n] = 0;
}

char *xpy_unicode_name(char *buf, size_t size, const char *prefix,
                       const char *variant, const char *suffix) {
  if (size == 0) return buf;
  buf[0] = 0;
  append(buf, size, prefix);
  append(buf, size, "PyUnicode");
  append(buf, size, variant);
  append(buf, size, suffix);
  return buf;
}

void xpy_name_list_add(char *buf, size_t size, const char *name) {
  size_t used = strlen(buf);
  // The ", " separator is counted only when the list already has a name.
  size_t need = (used ? 2 : 0) + strlen(name);
  if (size < 4) return;
  /* Once cut, the list takes no more names. */
  if (used >= 3 && strcmp(buf + used - 3, "...") == 0) return;
  if (used + need + 1 > size) {
    // Backs up so that "..." and its terminator fit; for example, with size 10 and 8 used it
    // writes at offset 6.
    if (used + 4 > size) used = size - 4;
    strcpy(buf + used, "...");
    return;
  }
  if (used) append(buf, size, ", ");
  append(buf, size, name);
}

static int read_varint(const unsigned char *p, size_t size, size_t *pos, long *value) {
  long v = 0;
  for (;;) {
    if (*pos >= size) return 0;
    unsigned char b = p[(*pos)++];
    // Each byte contributes its low 6 bits. For example, bytes 0x41 0x05 give (1<<6)|5 = 69.
    v = (v << 6) | (b & 63);
    if (!(b & 64)) break;
  }
  *value = v;
  return 1;
}

int xpy_exception_table_covers(const unsigned char *table, size_t size, long lasti) {
  size_t pos = 0;
  long start, length, target, depth;
  while (lasti >= 0 && read_varint(table, size, &pos, &start) &&
         read_varint(table, size, &pos, &length) && read_varint(table, size, &pos, &target) &&
         read_varint(table, size, &pos, &depth)) {
    // Start and length count 2-byte units while lasti counts bytes, hence the doubling; start 3
    // with length 2 covers bytes 6 to 9.
    if (lasti >= start * 2 && lasti < (start + length) * 2) return 1;
  }
  return 0;
}

int xpy_has_high_byte(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    if (*p >= 128) return 1;
  }
  return 0;
}

const char *xpy_display_str(const char *text, int stream_set) {
  if (!text) return "(NULL)";
  if (stream_set && xpy_has_high_byte(text)) return "(non-ascii string)";
  return text;
}
