#pragma once
// A number for each of many texts (paths), in one open-addressed table whose
// keys live end to end in a text store. A hundred thousand marks cost a few
// megabytes, no heap block per entry, and are freed in one piece; a map of
// strings spent more time allocating, rehashing and freeing than the marks
// were worth. Entries are only added or replaced, never removed.
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/TextStore.h"

class CTextMarkTable {
 public:
  // Inserts or replaces. False, nothing kept, when the key store is full.
  bool Set(std::string_view key, int32_t value);
  // The value under `key`, or false when there is none.
  bool Find(std::string_view key, int32_t& value) const;
  std::size_t Size() const { return size_; }
  // Makes room for `keys` keys in all, so that filling it grows it no more.
  void Reserve(std::size_t keys);

 private:
  struct Slot {
    uint64_t hash = 0;
    CTextStore::Ref key;
    int32_t value = 0;
    bool used = false;
  };

  std::size_t SlotOf(std::string_view key, uint64_t hash) const;  // its slot, or the free one it would take
  void Rehash(std::size_t slots);  // a power of two

  CTextStore keys_;
  std::vector<Slot> slots_;  // a power of two in size, at most 70% full
  std::size_t size_ = 0;
};
