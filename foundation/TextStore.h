#pragma once
// Many short texts kept end to end in one buffer. A table of a hundred
// thousand paths then costs their bytes and eight bytes a reference, not a
// heap block and a string header each, and it is freed in one piece.
#include <cstdint>
#include <string>
#include <string_view>

class CTextStore {
 public:
  struct Ref {
    uint32_t offset = 0;
    uint32_t length = 0;
  };

  // Keeps a copy of `text`. False, nothing kept, when the store would pass
  // 4 GiB (a reference could not name it).
  bool Add(std::string_view text, Ref& ref);
  // The text of a reference this store gave (valid until the store changes).
  std::string_view View(Ref ref) const { return std::string_view(bytes_).substr(ref.offset, ref.length); }
  void Clear();
  std::size_t Bytes() const { return bytes_.size(); }

 private:
  std::string bytes_;
};
