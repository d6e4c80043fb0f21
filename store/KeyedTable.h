#pragma once
// Rows found by a text key, held compactly: the rows in one vector in key
// order, every text of theirs in one store. A hundred thousand entries cost
// their bytes and a few dozen more each, where a map of records costs a
// node and a handful of heap strings each, and free in one piece.
//
// Row is a plain struct with a `CTextStore::Ref key`. Rows are added in any
// order, then Finish sorts them; keys compare as std::string does.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/TextStore.h"

template <typename Row>
class CKeyedTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Clear() {
    rows_.clear();
    rows_.shrink_to_fit();
    texts_.Clear();
  }
  // Keeps `text`; one equal to `*same` (a path that is its own key) shares it.
  // False when the store is full.
  bool Keep(std::string_view text, CTextStore::Ref& ref, const CTextStore::Ref* same = nullptr) {
    if (same && Text(*same) == text) {
      ref = *same;
      return true;
    }
    return texts_.Add(text, ref);
  }
  void Append(const Row& row) { rows_.push_back(row); }
  // Sorts the rows by key; of rows with one key the first appended stays.
  void Finish() {
    const auto byKey = [this](const Row& a, const Row& b) { return Text(a.key) < Text(b.key); };
    if (!std::is_sorted(rows_.begin(), rows_.end(), byKey)) SortByKey();
    const auto sameKey = [this](const Row& a, const Row& b) { return Text(a.key) == Text(b.key); };
    rows_.erase(std::unique(rows_.begin(), rows_.end(), sameKey), rows_.end());
    rows_.shrink_to_fit();
  }
  // The index of the row with `key` (after Finish), kNone when there is none.
  // The walks look keys up in key order, forward or backward: the rows next
  // to the last one found are tried before a binary search.
  std::size_t Find(std::string_view key) const {
    const std::size_t last = lastFound_.at.load(std::memory_order_relaxed);
    for (const std::size_t near : {last + 1, last - 1, last}) {
      if (near < rows_.size() && Text(rows_[near].key) == key) return Found(near);
    }
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), key,
                                        [this](const Row& row, std::string_view k) { return Text(row.key) < k; });
    if (found == rows_.end() || Text(found->key) != key) return kNone;
    return Found(static_cast<std::size_t>(found - rows_.begin()));
  }
  std::size_t Size() const { return rows_.size(); }
  const Row& operator[](std::size_t index) const { return rows_[index]; }
  Row& operator[](std::size_t index) { return rows_[index]; }
  std::string_view Text(CTextStore::Ref ref) const { return texts_.View(ref); }

 private:
  // Sorts small (key, place) pairs, the place breaking ties so that the sort
  // is stable, then moves each row once, cycle by cycle: far cheaper than
  // sorting the rows themselves, and no second copy of them.
  void SortByKey() {
    struct Place {
      CTextStore::Ref key;
      uint32_t from;  // where the row stands now; kMoved once it is in place
    };
    constexpr uint32_t kMoved = static_cast<uint32_t>(-1);
    std::vector<Place> order(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = {rows_[i].key, static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end(), [this](const Place& a, const Place& b) {
      const int compared = Text(a.key).compare(Text(b.key));
      return compared != 0 ? compared < 0 : a.from < b.from;
    });
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start].from == kMoved) continue;
      Row held = rows_[start];
      std::size_t at = start;
      while (order[at].from != start) {
        const std::size_t from = order[at].from;
        rows_[at] = rows_[from];
        order[at].from = kMoved;
        at = from;
      }
      rows_[at] = held;
      order[at].from = kMoved;
    }
  }

  // Where the last look-up ended; only a hint, so a copy starts afresh and
  // threads that look up at once merely miss it.
  struct Hint {
    Hint() = default;
    Hint(const Hint&) {}
    Hint& operator=(const Hint&) { return *this; }
    std::atomic<std::size_t> at{0};
  };

  std::size_t Found(std::size_t index) const {
    lastFound_.at.store(index, std::memory_order_relaxed);
    return index;
  }

  CTextStore texts_;
  std::vector<Row> rows_;
  mutable Hint lastFound_;
};
