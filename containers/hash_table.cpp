/*
** Chained hash table; see hash_table.h.
**
** Each key kind has its own find and create operation, chosen at init, so a
** lookup never tests the kind.  A deleted table gets operations that find
** nothing and accept nothing, which turns use after delete into a harmless
** miss instead of a walk through freed memory.
*/
#include "containers/hash_table.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define INITIAL_GROW_THRESHOLD (3 * HASH_INLINE_BUCKETS)
#define GROWTH_FACTOR 4

/* ---------------------------------------------------------------- hashes */

/*
** Every key bit must reach the bucket index: code object addresses share
** their high bits and their low three, and file names share long prefixes.
** The final mix multiplies and folds high bits into low ones twice, so any
** key bit changes about half the index bits.
*/
static uint64_t mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

uint32_t hash_string_hash(const char *key) {
  /* FNV-1a over the bytes, then the final mix: FNV alone leaves the last
     characters in the low bits only. */
  uint64_t h = 0xcbf29ce484222325ull;
  const unsigned char *p = (const unsigned char *)key;

  for (; *p != 0; p++) {
    h ^= *p;
    h *= 0x100000001b3ull;
  }
  return (uint32_t)mix64(h);
}

/* Fixed-size keys are taken eight bytes at a time; a short tail is padded
   with zeros, which is sound because every key of a table has one size. */
static uint64_t bytes_hash(const void *key, int32_t size) {
  const unsigned char *p = (const unsigned char *)key;
  uint64_t h = (uint64_t)size;
  int32_t i = 0;

  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    h = mix64(h ^ word);
  }
  if (i < size) {
    uint64_t word = 0;
    memcpy(&word, p + i, (size_t)(size - i));
    h = mix64(h ^ word);
  }
  return h;
}

static int32_t string_index(const hash_table *table, const char *key) {
  return (int32_t)(hash_string_hash(key) & (uint32_t)table->index_mask);
}

static int32_t bytes_index(const hash_table *table, const void *key) {
  return (int32_t)(bytes_hash(key, table->key_kind) & (uint64_t)table->index_mask);
}

/* Eight-byte keys (addresses) are the hot case: one mix, no loop. */
static int32_t word_index(const hash_table *table, uint64_t word) {
  return (int32_t)(mix64(8u ^ word) & (uint64_t)table->index_mask);
}

int32_t hash_bucket_index(const hash_table *table, const void *key) {
  if (table->key_kind == HASH_STRING_KEYS)
    return string_index(table, (const char *)key);
  return bytes_index(table, key);
}

/* ------------------------------------------------------------ entries */

static size_t key_size(const hash_table *table, const void *key) {
  if (table->key_kind == HASH_STRING_KEYS)
    return strlen((const char *)key) + 1;
  return (size_t)table->key_kind;
}

const void *hash_key(const hash_entry *entry) {
  return (const void *)(entry + 1);
}

void *hash_get_value(const hash_entry *entry) {
  return entry->value;
}

void hash_set_value(hash_entry *entry, void *value) {
  entry->value = value;
}

/*
** Allocate an entry for the key and push it at the head of its bucket.
** Header and key share one block: half the allocations, and the key sits
** next to the links a lookup has already touched.
*/
static hash_entry *add_entry(hash_table *table, int32_t index, const void *key) {
  size_t size = key_size(table, key);
  hash_entry *entry = (hash_entry *)calloc(1, sizeof(hash_entry) + size);

  if (entry == NULL)
    return NULL;
  memcpy(entry + 1, key, size);
  entry->table = table;
  entry->bucket = &table->buckets[index];
  entry->next = *entry->bucket;
  entry->value = NULL;
  *entry->bucket = entry;
  table->entry_count++;
  return entry;
}

/* ------------------------------------------------------------- growth */

/*
** Move every entry into a bucket array four times as large.  When the
** array cannot be had the table keeps its size and works on with longer
** chains; the next insertion tries again.
*/
static void grow(hash_table *table) {
  int32_t old_count = table->bucket_count;
  hash_entry **old_buckets = table->buckets;
  hash_entry **new_buckets;
  int32_t i;

  if (old_count > INT32_MAX / GROWTH_FACTOR ||
      table->grow_threshold > INT32_MAX / GROWTH_FACTOR)
    return;
  new_buckets = (hash_entry **)calloc((size_t)old_count * GROWTH_FACTOR,
                                      sizeof(hash_entry *));
  if (new_buckets == NULL)
    return;

  /* The index functions read the sizes, so set them before rehashing. */
  table->buckets = new_buckets;
  table->bucket_count = old_count * GROWTH_FACTOR;
  table->grow_threshold *= GROWTH_FACTOR;
  table->index_mask = table->index_mask * GROWTH_FACTOR + 3;

  for (i = 0; i < old_count; i++) {
    hash_entry *entry = old_buckets[i];

    while (entry != NULL) {
      hash_entry *next = entry->next;
      int32_t index = hash_bucket_index(table, hash_key(entry));

      entry->bucket = &new_buckets[index];
      entry->next = new_buckets[index];
      new_buckets[index] = entry;
      entry = next;
    }
  }

  if (old_buckets != table->inline_buckets)
    free(old_buckets);
}

static void after_insert(hash_table *table) {
  if (table->entry_count >= table->grow_threshold)
    grow(table);
}

/* --------------------------------------------------- string key operations */

static hash_entry *string_find(hash_table *table, const void *key) {
  hash_entry *entry = table->buckets[string_index(table, (const char *)key)];

  for (; entry != NULL; entry = entry->next) {
    if (strcmp((const char *)hash_key(entry), (const char *)key) == 0)
      return entry;
  }
  return NULL;
}

/* The absent key's entry goes at the head of its bucket's chain. */
static hash_entry *create_at(hash_table *table, int32_t index, const void *key, int *is_new) {
  hash_entry *entry = add_entry(table, index, key);
  if (entry == NULL) {
    *is_new = 0;
    return NULL;
  }
  *is_new = 1;
  after_insert(table);
  return entry;
}

static hash_entry *string_create(hash_table *table, const void *key, int *is_new) {
  int32_t index = string_index(table, (const char *)key);
  hash_entry *entry = table->buckets[index];

  for (; entry != NULL; entry = entry->next) {
    if (strcmp((const char *)hash_key(entry), (const char *)key) == 0) {
      *is_new = 0;
      return entry;
    }
  }
  return create_at(table, index, key, is_new);
}

/* ----------------------------------------------- fixed-size key operations */

static hash_entry *bytes_find(hash_table *table, const void *key) {
  hash_entry *entry = table->buckets[bytes_index(table, key)];
  size_t size = (size_t)table->key_kind;

  for (; entry != NULL; entry = entry->next) {
    if (memcmp(hash_key(entry), key, size) == 0)
      return entry;
  }
  return NULL;
}

static hash_entry *bytes_create(hash_table *table, const void *key, int *is_new) {
  int32_t index = bytes_index(table, key);
  hash_entry *entry = table->buckets[index];
  size_t size = (size_t)table->key_kind;

  for (; entry != NULL; entry = entry->next) {
    if (memcmp(hash_key(entry), key, size) == 0) {
      *is_new = 0;
      return entry;
    }
  }
  return create_at(table, index, key, is_new);
}

/* Eight-byte keys: the same buckets as bytes_index gives them. */
static hash_entry *word_find(hash_table *table, const void *key) {
  uint64_t word;
  memcpy(&word, key, 8);
  hash_entry *entry = table->buckets[word_index(table, word)];

  for (; entry != NULL; entry = entry->next) {
    if (memcmp(hash_key(entry), &word, 8) == 0)
      return entry;
  }
  return NULL;
}

static hash_entry *word_create(hash_table *table, const void *key, int *is_new) {
  uint64_t word;
  memcpy(&word, key, 8);
  int32_t index = word_index(table, word);
  hash_entry *entry = table->buckets[index];

  for (; entry != NULL; entry = entry->next) {
    if (memcmp(hash_key(entry), &word, 8) == 0) {
      *is_new = 0;
      return entry;
    }
  }
  return create_at(table, index, key, is_new);
}

/* ------------------------------------------------ operations of a dead table */

static hash_entry *dead_find(hash_table *table, const void *key) {
  (void)table;
  (void)key;
  return NULL;
}

static hash_entry *dead_create(hash_table *table, const void *key, int *is_new) {
  (void)table;
  (void)key;
  *is_new = 0;
  return NULL;
}

/* ------------------------------------------------------------- the table */

/* Empty inline state; the caller picks the operations. */
static void reset(hash_table *table, int key_kind) {
  int i;

  table->buckets = table->inline_buckets;
  for (i = 0; i < HASH_INLINE_BUCKETS; i++)
    table->inline_buckets[i] = NULL;
  table->bucket_count = HASH_INLINE_BUCKETS;
  table->entry_count = 0;
  table->grow_threshold = INITIAL_GROW_THRESHOLD;
  table->index_mask = HASH_INLINE_BUCKETS - 1;
  table->key_kind = key_kind;
}

void hash_table_init(hash_table *table, int key_kind) {
  reset(table, key_kind);
  if (key_kind == HASH_STRING_KEYS) {
    table->find_op = string_find;
    table->create_op = string_create;
  } else if (key_kind == 8) {
    table->find_op = word_find;
    table->create_op = word_create;
  } else if (key_kind > 0) {
    table->find_op = bytes_find;
    table->create_op = bytes_create;
  } else {
    /* No key has a negative size: such a table stays empty. */
    table->find_op = dead_find;
    table->create_op = dead_create;
  }
}

void hash_table_delete(hash_table *table) {
  int32_t i;

  for (i = 0; i < table->bucket_count; i++) {
    hash_entry *entry = table->buckets[i];

    while (entry != NULL) {
      hash_entry *next = entry->next;

      free(entry);
      entry = next;
    }
  }
  if (table->buckets != table->inline_buckets)
    free(table->buckets);

  reset(table, table->key_kind);
  table->find_op = dead_find;
  table->create_op = dead_create;
}

hash_entry *hash_find(hash_table *table, const void *key) {
  return table->find_op(table, key);
}

hash_entry *hash_create(hash_table *table, const void *key, int *is_new) {
  int ignored;

  return table->create_op(table, key, is_new != NULL ? is_new : &ignored);
}

void hash_delete_entry(hash_entry *entry) {
  hash_entry **link;

  if (entry == NULL)
    return;

  /* Find the link that points at the entry: the bucket or a predecessor. */
  link = entry->bucket;
  while (*link != NULL && *link != entry)
    link = &(*link)->next;
  if (*link == entry)
    *link = entry->next;

  entry->table->entry_count--;
  free(entry);
}

/* ------------------------------------------------------------- iteration */

hash_entry *hash_first(hash_table *table, hash_cursor *cursor) {
  cursor->table = table;
  cursor->next_bucket = 0;
  cursor->next_entry = NULL;
  return hash_next(cursor);
}

hash_entry *hash_next(hash_cursor *cursor) {
  hash_table *table = cursor->table;
  hash_entry *entry;

  while (cursor->next_entry == NULL) {
    if (cursor->next_bucket >= table->bucket_count)
      return NULL;
    cursor->next_entry = table->buckets[cursor->next_bucket];
    cursor->next_bucket++;
  }
  /* Step past the entry now so the caller may delete it. */
  entry = cursor->next_entry;
  cursor->next_entry = entry->next;
  return entry;
}
