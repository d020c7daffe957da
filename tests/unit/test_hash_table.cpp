// Unit tests of the chained hash table.

#include "containers/hash_table.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)
#include <dlfcn.h>
#define HT_CAN_FAIL_ALLOCATIONS 1
#else
#define HT_CAN_FAIL_ALLOCATIONS 0
#endif

namespace {

// ---------------------------------------------------------------- helpers

// A table that is always deleted, whatever the test does to it.
struct Table {
  hash_table t;
  explicit Table(int key_kind) { hash_table_init(&t, key_kind); }
  ~Table() { hash_table_delete(&t); }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
};

hash_entry *Add(hash_table *t, const void *key) {
  int is_new = -1;
  hash_entry *e = hash_create(t, key, &is_new);
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(is_new, 1);
  return e;
}

std::string Name(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "/src/module_%d.py", i);
  return buf;
}

// Every entry sits in the bucket its key hashes to, knows its table and its
// bucket slot, and the chains hold exactly entry_count entries.
::testing::AssertionResult Consistent(const hash_table *t) {
  if (t->index_mask != t->bucket_count - 1)
    return ::testing::AssertionFailure() << "mask " << t->index_mask << " for "
                                         << t->bucket_count << " buckets";
  int32_t seen = 0;
  for (int32_t i = 0; i < t->bucket_count; i++) {
    for (hash_entry *e = t->buckets[i]; e != nullptr; e = e->next) {
      if (e->table != t)
        return ::testing::AssertionFailure() << "entry in bucket " << i << " names another table";
      if (e->bucket != &t->buckets[i])
        return ::testing::AssertionFailure() << "stale bucket slot in bucket " << i;
      if (hash_bucket_index(t, hash_key(e)) != i)
        return ::testing::AssertionFailure() << "entry misplaced in bucket " << i;
      if (++seen > t->entry_count)
        return ::testing::AssertionFailure() << "more entries in chains than counted";
    }
  }
  if (seen != t->entry_count)
    return ::testing::AssertionFailure() << seen << " entries in chains, " << t->entry_count
                                         << " counted";
  return ::testing::AssertionSuccess();
}

int ChainLength(const hash_entry *const *slot) {
  int n = 0;
  for (const hash_entry *e = *slot; e != nullptr; e = e->next)
    n++;
  return n;
}

// ------------------------------------------------ allocation failure on demand

#if HT_CAN_FAIL_ALLOCATIONS
// The table allocates with calloc alone, so failing calloc is enough to run
// it out of memory.  The counter of failures handed out lets a test prove
// the failure really reached the table.
int g_callocs_until_failure = -1;  // -1: never fail
int g_failed_callocs = 0;

void FailCallocAfter(int successes) {
  g_failed_callocs = 0;
  g_callocs_until_failure = successes;
}

void StopFailing() { g_callocs_until_failure = -1; }

// Some tools (valgrind, for one) replace calloc in the executable as well,
// and then these failures cannot be injected.
bool CanFailCalloc() {
  void *(*volatile probe)(size_t, size_t) = calloc;  // keeps the call
  FailCallocAfter(0);
  void *p = probe(1, 1);
  StopFailing();
  free(p);
  return p == nullptr;
}
#endif

}  // namespace

#if HT_CAN_FAIL_ALLOCATIONS
// Stands in front of the C library's (or a sanitizer's) calloc, which it
// reaches through the next definition in the search order.
extern "C" void *calloc(size_t count, size_t size) __THROW {
  typedef void *(*calloc_fn)(size_t, size_t);
  static calloc_fn real_calloc;

  if (g_callocs_until_failure == 0) {
    g_failed_callocs++;
    return nullptr;
  }
  if (g_callocs_until_failure > 0)
    g_callocs_until_failure--;
  if (real_calloc == nullptr)
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
  return real_calloc(count, size);
}
#endif

namespace {

// ---------------------------------------------------------------- hashing

// Fills a table with `count` keys from `key_at` and checks that the hash
// spreads them as a uniform one would: 20,000 keys in 16,384 buckets use
// about 70% of the buckets, about 1.7 entries each, the longest chain ~8.
template <typename KeyAt>
void ExpectSpread(int key_kind, int count, KeyAt key_at) {
  Table tab(key_kind);
  for (int i = 0; i < count; i++)
    ASSERT_NE(Add(&tab.t, key_at(i)), nullptr) << i;
  int used = 0, longest = 0;
  for (int32_t i = 0; i < tab.t.bucket_count; i++) {
    int n = ChainLength(&tab.t.buckets[i]);
    used += n > 0;
    longest = n > longest ? n : longest;
  }
  EXPECT_GT(used, tab.t.bucket_count * 6 / 10) << "of " << tab.t.bucket_count << " buckets";
  EXPECT_LT((double)count / used, 2.0) << "mean chain";
  EXPECT_LE(longest, 12) << "longest chain";
  EXPECT_TRUE(Consistent(&tab.t));
  for (int i = 0; i < count; i++)
    ASSERT_NE(hash_find(&tab.t, key_at(i)), nullptr) << i;
}

// Code objects are keyed by address: real heap blocks share their high bits
// and their alignment, and their byte sums take few values.
TEST(HashTableHash, HeapAddressesSpreadOverTheBuckets) {
  std::vector<void *> blocks(20000);
  for (size_t i = 0; i < blocks.size(); i++)
    blocks[i] = malloc(48 + (i % 7) * 16);
  ExpectSpread(8, (int)blocks.size(), [&](int i) { return (const void *)&blocks[i]; });
  for (void *b : blocks)
    free(b);
}

TEST(HashTableHash, LineNumbersAndFileNamesSpreadOverTheBuckets) {
  std::vector<int32_t> lines(20000);
  for (size_t i = 0; i < lines.size(); i++)
    lines[i] = (int32_t)i + 1;
  ExpectSpread(4, (int)lines.size(), [&](int i) { return (const void *)&lines[i]; });

  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++)
    names.push_back("/srv/project/pkg" + std::to_string(i % 97) + Name(i));
  ExpectSpread(HASH_STRING_KEYS, (int)names.size(),
               [&](int i) { return (const void *)names[i].c_str(); });
}

// The numbers of `n` keys (key_at gives their bytes) that fall in one bucket
// of a table of this kind and size.
template <typename KeyAt>
std::vector<int> SameBucket(const hash_table *t, KeyAt key_at, size_t n = 2) {
  std::map<int32_t, std::vector<int>> by_index;
  for (int i = 0;; i++) {
    const std::string key = key_at(i);
    std::vector<int> &same = by_index[hash_bucket_index(t, key.data())];
    same.push_back(i);
    if (same.size() == n)
      return same;
  }
}

// Eight-byte keys spaced like heap addresses.
std::string AddressKey(int i) {
  uint64_t k = 0x7f0000001000ull + 16u * (uint64_t)i;
  return std::string((const char *)&k, 8);
}

// ------------------------------------------------------------- init state

TEST(HashTableInit, InitOverGarbageGivesAWorkingTable) {
  hash_table t;
  memset(&t, 0xa5, sizeof t);
  hash_table_init(&t, 8);
  EXPECT_EQ(t.buckets, t.inline_buckets);
  EXPECT_TRUE(Consistent(&t));
  const uint64_t key = 42;
  EXPECT_NE(hash_create(&t, &key, nullptr), nullptr);
  EXPECT_NE(hash_find(&t, &key), nullptr);
  hash_table_delete(&t);
}

TEST(HashTableInit, NegativeKeyKindAcceptsNothing) {
  Table tab(-1);
  int is_new = -1;
  EXPECT_EQ(hash_create(&tab.t, "abc", &is_new), nullptr);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(hash_find(&tab.t, "abc"), nullptr);
  EXPECT_EQ(tab.t.entry_count, 0);
}

// ------------------------------------------------------------ string keys

TEST(HashTableStringKeys, CreateThenFindAndCreateAgain) {
  Table tab(HASH_STRING_KEYS);
  int is_new = -1;
  hash_entry *e = hash_create(&tab.t, "/a/b.py", &is_new);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(hash_get_value(e), nullptr);
  EXPECT_EQ(tab.t.entry_count, 1);

  int payload = 0;
  hash_set_value(e, &payload);
  EXPECT_EQ(hash_find(&tab.t, "/a/b.py"), e);

  is_new = -1;
  EXPECT_EQ(hash_create(&tab.t, "/a/b.py", &is_new), e);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(hash_get_value(e), &payload);  // not reset by a second create
  EXPECT_EQ(tab.t.entry_count, 1);

  // Deleted, the key comes back as a new, empty entry.
  hash_delete_entry(e);
  e = hash_create(&tab.t, "/a/b.py", &is_new);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(hash_get_value(e), nullptr);
  EXPECT_EQ(tab.t.entry_count, 1);
}

TEST(HashTableStringKeys, KeyIsCopiedWithItsTerminator) {
  Table tab(HASH_STRING_KEYS);
  char buf[16] = "file.py";
  hash_entry *e = Add(&tab.t, buf);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(hash_key(e), (const void *)buf);
  strcpy(buf, "other");
  EXPECT_STREQ((const char *)hash_key(e), "file.py");
  EXPECT_EQ(hash_find(&tab.t, "file.py"), e);
  EXPECT_EQ(hash_find(&tab.t, "other"), nullptr);
}

TEST(HashTableStringKeys, PrefixesAndEmptyStringAreDistinctKeys) {
  Table tab(HASH_STRING_KEYS);
  hash_entry *empty = Add(&tab.t, "");
  hash_entry *ab = Add(&tab.t, "ab");
  hash_entry *abc = Add(&tab.t, "abc");
  EXPECT_EQ(hash_find(&tab.t, ""), empty);
  EXPECT_EQ(hash_find(&tab.t, "ab"), ab);
  EXPECT_EQ(hash_find(&tab.t, "abc"), abc);
  EXPECT_EQ(hash_find(&tab.t, "a"), nullptr);
  EXPECT_EQ(hash_find(&tab.t, "abcd"), nullptr);
  EXPECT_EQ(tab.t.entry_count, 3);
}

TEST(HashTableStringKeys, CollidingKeysShareAChainAndAreToldApart) {
  Table tab(HASH_STRING_KEYS);
  std::vector<int> pair = SameBucket(&tab.t, Name);
  const std::string a = Name(pair[0]), b = Name(pair[1]);
  hash_entry *first = Add(&tab.t, a.c_str());
  hash_entry *second = Add(&tab.t, b.c_str());
  ASSERT_NE(first, second);
  EXPECT_EQ(first->bucket, second->bucket);
  EXPECT_EQ(*second->bucket, second);  // newest at the head
  EXPECT_EQ(second->next, first);
  EXPECT_EQ(hash_find(&tab.t, a.c_str()), first);
  EXPECT_EQ(hash_find(&tab.t, b.c_str()), second);
  EXPECT_TRUE(Consistent(&tab.t));
}

// ---------------------------------------------------------- fixed-size keys

TEST(HashTableFixedKeys, BytesPastTheKeySizeAreNotPartOfTheKey) {
  Table small(4);
  const unsigned char k1[8] = {7, 0, 0, 0, 1, 2, 3, 4};
  const unsigned char k2[8] = {7, 0, 0, 0, 9, 9, 9, 9};
  hash_entry *e = Add(&small.t, k1);
  int is_new = -1;
  EXPECT_EQ(hash_create(&small.t, k2, &is_new), e);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(small.t.entry_count, 1);
}

// ------------------------------------------------------------------ growth

// Growth rehashes every entry: each key and its value stays findable after
// every insertion, for string and fixed-size keys.
TEST(HashTableGrowth, KeysAndValuesSurviveEveryGrowth) {
  Table strings(HASH_STRING_KEYS), lines(4);
  std::vector<std::string> names;
  for (int32_t i = 1; i <= 200; i++) {
    names.push_back(Name(i));
    hash_entry *s = Add(&strings.t, names.back().c_str()), *l = Add(&lines.t, &i);
    ASSERT_TRUE(s && l);
    hash_set_value(s, (void *)(intptr_t)i);
    hash_set_value(l, (void *)(intptr_t)i);
    ASSERT_TRUE(Consistent(&strings.t) && Consistent(&lines.t)) << "after " << i;
    for (int32_t k = 1; k <= i; k++) {
      s = hash_find(&strings.t, names[k - 1].c_str());
      l = hash_find(&lines.t, &k);
      ASSERT_TRUE(s && l) << k << " lost after " << i;
      ASSERT_EQ((intptr_t)hash_get_value(s), k);
      ASSERT_EQ((intptr_t)hash_get_value(l), k);
    }
  }
  EXPECT_GT(strings.t.bucket_count, 64);  // grew more than once
}

// ---------------------------------------------------------------- deletion

TEST(HashTableDelete, EntryAtHeadMiddleAndTailOfAChain) {
  // Four keys in one bucket: one chain, newest first.
  Table tab(8);
  std::vector<int> same = SameBucket(&tab.t, AddressKey, 4);
  std::string keys[4];
  hash_entry *e[4];
  for (int i = 0; i < 4; i++) {
    keys[i] = AddressKey(same[i]);
    e[i] = Add(&tab.t, keys[i].data());
  }
  ASSERT_EQ(ChainLength(e[0]->bucket), 4);

  int payload = 5;
  hash_set_value(e[2], &payload);
  hash_delete_entry(e[2]);  // middle
  EXPECT_EQ(payload, 5);
  EXPECT_EQ(hash_find(&tab.t, keys[2].data()), nullptr);
  EXPECT_EQ(tab.t.entry_count, 3);
  EXPECT_TRUE(Consistent(&tab.t));

  hash_delete_entry(e[3]);  // head
  EXPECT_EQ(hash_find(&tab.t, keys[3].data()), nullptr);
  EXPECT_TRUE(Consistent(&tab.t));

  hash_delete_entry(e[0]);  // tail
  EXPECT_EQ(hash_find(&tab.t, keys[0].data()), nullptr);
  EXPECT_EQ(hash_find(&tab.t, keys[1].data()), e[1]);
  EXPECT_EQ(tab.t.entry_count, 1);
  EXPECT_TRUE(Consistent(&tab.t));

  hash_delete_entry(e[1]);
  EXPECT_EQ(tab.t.entry_count, 0);
  EXPECT_EQ(*tab.t.buckets, nullptr);
  for (int i = 0; i < tab.t.bucket_count; i++)
    EXPECT_EQ(tab.t.buckets[i], nullptr);
}

TEST(HashTableDelete, EmptyingAGrownTableKeepsItsBucketsAndAcceptsMore) {
  Table tab(HASH_STRING_KEYS);
  for (int i = 0; i < 60; i++)
    Add(&tab.t, Name(i).c_str());
  ASSERT_EQ(tab.t.bucket_count, 64);
  hash_entry **grown = tab.t.buckets;

  for (int i = 0; i < 60; i++) {
    hash_entry *e = hash_find(&tab.t, Name(i).c_str());
    ASSERT_NE(e, nullptr);
    hash_delete_entry(e);
  }
  EXPECT_EQ(tab.t.entry_count, 0);
  EXPECT_EQ(tab.t.bucket_count, 64);  // never shrinks
  EXPECT_EQ(tab.t.buckets, grown);
  hash_cursor cur;
  EXPECT_EQ(hash_first(&tab.t, &cur), nullptr);

  for (int i = 100; i < 300; i++)
    Add(&tab.t, Name(i).c_str());
  EXPECT_EQ(tab.t.entry_count, 200);
  EXPECT_EQ(tab.t.bucket_count, 256);
  EXPECT_TRUE(Consistent(&tab.t));
  EXPECT_EQ(hash_find(&tab.t, Name(0).c_str()), nullptr);
  EXPECT_NE(hash_find(&tab.t, Name(299).c_str()), nullptr);
}

TEST(HashTableDelete, DeletedTableFindsAndAcceptsNothing) {
  hash_table t;
  hash_table_init(&t, HASH_STRING_KEYS);
  for (int i = 0; i < 20; i++)
    Add(&t, Name(i).c_str());
  ASSERT_NE(t.buckets, t.inline_buckets);

  hash_table_delete(&t);
  EXPECT_EQ(t.buckets, t.inline_buckets);  // nothing left pointing at freed memory
  EXPECT_EQ(t.entry_count, 0);
  EXPECT_EQ(hash_find(&t, Name(0).c_str()), nullptr);
  int is_new = -1;
  EXPECT_EQ(hash_create(&t, Name(0).c_str(), &is_new), nullptr);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(t.entry_count, 0);
  hash_cursor cur;
  EXPECT_EQ(hash_first(&t, &cur), nullptr);
  hash_table_delete(&t);  // deleting twice is harmless
}

// --------------------------------------------------------------- iteration

TEST(HashTableIteration, VisitsEveryEntryOnceInBucketOrder) {
  Table tab(4);
  for (int32_t line = 0; line < 100; line++)
    Add(&tab.t, &line);
  std::set<int32_t> seen;
  int32_t last_bucket = -1;
  hash_cursor cur;
  for (hash_entry *e = hash_first(&tab.t, &cur); e != nullptr; e = hash_next(&cur)) {
    int32_t line;
    memcpy(&line, hash_key(e), sizeof line);
    EXPECT_TRUE(seen.insert(line).second) << "line " << line << " visited twice";
    int32_t bucket = (int32_t)(e->bucket - tab.t.buckets);
    EXPECT_GE(bucket, last_bucket);
    last_bucket = bucket;
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(hash_next(&cur), nullptr);  // stays at the end
}

TEST(HashTableIteration, DeletingTheCurrentEntryVisitsAllOnce) {
  Table tab(HASH_STRING_KEYS);
  std::set<std::string> names;
  for (int i = 0; i < 40; i++) {
    names.insert(Name(i));
    Add(&tab.t, Name(i).c_str());
  }
  // Long chains too, so deletion happens at chain heads and mid-chain.
  Add(&tab.t, "ai");
  Add(&tab.t, "b`");
  names.insert("ai");
  names.insert("b`");

  std::multiset<std::string> visited;
  hash_cursor cur;
  int n = 0;
  for (hash_entry *e = hash_first(&tab.t, &cur); e != nullptr; e = hash_next(&cur)) {
    visited.insert((const char *)hash_key(e));
    if (n++ % 2 == 0)
      hash_delete_entry(e);
  }
  EXPECT_EQ(visited.size(), names.size());
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), names);
  EXPECT_EQ(tab.t.entry_count, (int32_t)names.size() / 2);
  EXPECT_TRUE(Consistent(&tab.t));

  // Now delete everything while iterating.
  for (hash_entry *e = hash_first(&tab.t, &cur); e != nullptr; e = hash_next(&cur))
    hash_delete_entry(e);
  EXPECT_EQ(tab.t.entry_count, 0);
  EXPECT_EQ(hash_first(&tab.t, &cur), nullptr);
}

// ------------------------------------------------------- running out of memory

#if HT_CAN_FAIL_ALLOCATIONS

TEST(HashTableNoMemory, FailedCreateLeavesTableUnchanged) {
  if (!CanFailCalloc())
    GTEST_SKIP() << "calloc is replaced by a tool; failures cannot be injected";
  Table tab(HASH_STRING_KEYS);
  hash_entry *kept = Add(&tab.t, "kept.py");

  FailCallocAfter(0);
  int is_new = -1;
  hash_entry *e = hash_create(&tab.t, "lost.py", &is_new);
  StopFailing();
  ASSERT_EQ(g_failed_callocs, 1) << "the table did not allocate through calloc";
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(tab.t.entry_count, 1);
  EXPECT_EQ(hash_find(&tab.t, "lost.py"), nullptr);
  EXPECT_EQ(hash_find(&tab.t, "kept.py"), kept);
  EXPECT_TRUE(Consistent(&tab.t));

  // An existing key needs no memory.
  FailCallocAfter(0);
  e = hash_create(&tab.t, "kept.py", &is_new);
  StopFailing();
  EXPECT_EQ(e, kept);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(g_failed_callocs, 0);
}

TEST(HashTableNoMemory, FailedGrowthKeepsSizesAndRetriesLater) {
  if (!CanFailCalloc())
    GTEST_SKIP() << "calloc is replaced by a tool; failures cannot be injected";
  Table tab(4);
  for (int32_t line = 1; line <= 11; line++)
    Add(&tab.t, &line);

  // The 12th entry is allocated, the bigger bucket array is not.
  FailCallocAfter(1);
  const int32_t twelfth = 12;
  int is_new = -1;
  hash_entry *e = hash_create(&tab.t, &twelfth, &is_new);
  StopFailing();
  ASSERT_EQ(g_failed_callocs, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(tab.t.entry_count, 12);
  EXPECT_EQ(tab.t.bucket_count, 4);
  EXPECT_EQ(tab.t.grow_threshold, 12);
  EXPECT_EQ(tab.t.index_mask, 3);
  EXPECT_EQ(tab.t.buckets, tab.t.inline_buckets);
  EXPECT_TRUE(Consistent(&tab.t));

  // Still full of working, longer chains...
  for (int32_t line = 13; line <= 14; line++) {
    FailCallocAfter(1);
    Add(&tab.t, &line);
    StopFailing();
    ASSERT_EQ(g_failed_callocs, 1);
  }
  EXPECT_EQ(tab.t.bucket_count, 4);
  for (int32_t line = 1; line <= 14; line++)
    EXPECT_NE(hash_find(&tab.t, &line), nullptr) << line;

  // ...and it grows once memory is back.
  const int32_t fifteenth = 15;
  Add(&tab.t, &fifteenth);
  EXPECT_EQ(tab.t.bucket_count, 16);
  EXPECT_EQ(tab.t.grow_threshold, 48);
  EXPECT_TRUE(Consistent(&tab.t));
  for (int32_t line = 1; line <= 15; line++)
    EXPECT_NE(hash_find(&tab.t, &line), nullptr) << line;
}

#endif  // HT_CAN_FAIL_ALLOCATIONS

}  // namespace
