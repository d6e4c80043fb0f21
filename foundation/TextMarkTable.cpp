/*
 * Uses linear probing over a power-of-two slot array. Each slot caches its key's hash and a
 * reference into keys_, so a probe compares text only when the hashes match.
 */
#include "foundation/TextMarkTable.h"

#include <functional>

namespace {

constexpr std::size_t kFirstSlots = 1024;

uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// The probe ends because the table is never full. Callers make sure slots_ is not empty: Set grows
// it first and Find returns early.
std::size_t CTextMarkTable::SlotOf(std::string_view key, uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (!slot.used || (slot.hash == hash && keys_.View(slot.key) == key)) return at;
  }
}

void CTextMarkTable::Reserve(std::size_t keys) {
  std::size_t slots = slots_.empty() ? kFirstSlots : slots_.size();
  while (keys * 10 > slots * 7) slots *= 2;
  if (slots > slots_.size()) Rehash(slots);
}

void CTextMarkTable::Rehash(std::size_t slots) {
  // Slots are reinserted by their cached hash, with no key text compared, since the keys are
  // already distinct.
  std::vector<Slot> old(slots);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].used) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

bool CTextMarkTable::Set(std::string_view key, int32_t value) {
  if ((size_ + 1) * 10 > slots_.size() * 7) Rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  const uint64_t hash = HashOf(key);
  Slot& slot = slots_[SlotOf(key, hash)];
  if (!slot.used) {
    // On failure the slot stays unused and size_ is unchanged.
    if (!keys_.Add(key, slot.key)) return false;
    slot.hash = hash;
    slot.used = true;
    ++size_;
  }
  slot.value = value;
  return true;
}

bool CTextMarkTable::Find(std::string_view key, int32_t& value) const {
  if (slots_.empty()) return false;
  const Slot& slot = slots_[SlotOf(key, HashOf(key))];
  if (!slot.used) return false;
  value = slot.value;
  return true;
}
