/*
** A chained hash table for the tracer's own bookkeeping (file names, line
** numbers, code addresses).
**
** The table record is embedded in its owner's record and starts with four
** inline buckets, so a table that only ever holds a few entries never
** allocates a bucket array.  It grows by a factor of four when it averages
** three entries per bucket and never shrinks.
**
** Keys are either zero-terminated strings or byte strings of a fixed size
** chosen at init; both hashes mix every key bit into the bucket index.  Each entry carries one pointer-size value that belongs to
** the caller.  The table holds no interpreter objects and takes no lock: the
** owner serializes access.
*/
#ifndef HOOKTRACER_HASH_TABLE_H
#define HOOKTRACER_HASH_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key kinds.  A positive kind is the size in bytes of every key. */
#define HASH_STRING_KEYS 0

#define HASH_INLINE_BUCKETS 4

typedef struct hash_table hash_table;
typedef struct hash_entry hash_entry;

/*
** One heap block per entry.  The key is copied into the same block right
** after this record (a string with its terminating zero, or exactly
** key-kind bytes); read it with hash_key().
*/
struct hash_entry {
  hash_entry *next;    /* next entry in the same bucket, or null */
  hash_table *table;   /* the table this entry lives in */
  hash_entry **bucket; /* the bucket slot heading this entry's chain */
  void *value;         /* the caller's; null when created */
};

struct hash_table {
  hash_entry **buckets;                           /* inline_buckets until the first growth */
  hash_entry *inline_buckets[HASH_INLINE_BUCKETS];
  int32_t bucket_count;
  int32_t entry_count;
  int32_t grow_threshold; /* grow when entry_count reaches this */
  int32_t index_mask;     /* bucket_count - 1 */
  int32_t key_kind;       /* HASH_STRING_KEYS or the key size in bytes */
  hash_entry *(*find_op)(hash_table *table, const void *key);
  hash_entry *(*create_op)(hash_table *table, const void *key, int *is_new);
};

/*
** Cursor of an iteration.  The entry returned last may be deleted before
** the next call; nothing may be added until the iteration ends.
*/
typedef struct hash_cursor {
  hash_table *table;
  int32_t next_bucket;
  hash_entry *next_entry;
} hash_cursor;

/* Make an empty table.  key_kind is HASH_STRING_KEYS or a key size > 0. */
void hash_table_init(hash_table *table, int key_kind);

/*
** Free every entry and any allocated bucket array.  Until the next
** hash_table_init the table finds nothing and accepts nothing.
*/
void hash_table_delete(hash_table *table);

/* The entry with this key, or null. */
hash_entry *hash_find(hash_table *table, const void *key);

/*
** The entry with this key.  An existing entry is returned with *is_new set
** to 0; otherwise one is added with a null value and *is_new set to 1.
** Returns null, with the table unchanged, when memory runs out.  is_new may
** be null.
*/
hash_entry *hash_create(hash_table *table, const void *key, int *is_new);

/* Unlink an entry from its table and free it.  Its value is not touched. */
void hash_delete_entry(hash_entry *entry);

void *hash_get_value(const hash_entry *entry);
void hash_set_value(hash_entry *entry, void *value);
const void *hash_key(const hash_entry *entry);

/* Iteration in bucket order; each returns null when no entries remain. */
hash_entry *hash_first(hash_table *table, hash_cursor *cursor);
hash_entry *hash_next(hash_cursor *cursor);

/* The hash of a string key, and the bucket a key falls in (for tests). */
uint32_t hash_string_hash(const char *key);
int32_t hash_bucket_index(const hash_table *table, const void *key);

#ifdef __cplusplus
}
#endif

#endif /* HOOKTRACER_HASH_TABLE_H */
