/*
 * Appends each text to one buffer and names it by offset and length.
 */
#include "foundation/TextStore.h"

#include <limits>

bool CTextStore::Add(std::string_view text, Ref& ref) {
  constexpr std::size_t kLimit = std::numeric_limits<uint32_t>::max();
  // Written as a subtraction so the check cannot overflow, and the end of every text fits in
  // uint32_t.
  if (text.size() > kLimit - bytes_.size()) return false;
  ref.offset = static_cast<uint32_t>(bytes_.size());
  ref.length = static_cast<uint32_t>(text.size());
  bytes_.append(text);
  return true;
}

void CTextStore::Clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
}
