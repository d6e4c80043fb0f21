/*
 * Manages the aligned heap area behind one chunk. NewArea rounds the capacity plus 4 slack bytes
 * up to the alignment, and frees the area with std::free, which aligned_alloc requires. The
 * constructor, Resize and Adopt each replace data_ wholesale, so the old area is freed and its
 * bytes are lost.
 */
#include "store/ChunkBuffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/FileSystem.h"

namespace {
// Slack after the bytes in use, so a reader may NUL-terminate text in place.
constexpr uint32_t kSlack = 4;
constexpr std::size_t kAlign = platform::kDirectAlign;
}  // namespace

void CChunkBuffer::FreeArea::operator()(unsigned char* area) const { std::free(area); }

std::unique_ptr<unsigned char[], CChunkBuffer::FreeArea> CChunkBuffer::NewArea(uint32_t capacity) {
  // aligned_alloc needs a size that is a multiple of the alignment. With an alignment of 4096,
  // capacity 4194304 plus 4 gives 4194308, which rounds up to 4198400.
  const std::size_t size = (static_cast<std::size_t>(capacity) + kSlack + kAlign - 1) / kAlign * kAlign;
  auto* area = static_cast<unsigned char*>(std::aligned_alloc(kAlign, size));
  // A null result from aligned_alloc is turned into bad_alloc.
  if (!area) throw std::bad_alloc();
  return std::unique_ptr<unsigned char[], FreeArea>(area);
}

CChunkBuffer::CChunkBuffer(uint32_t capacity) {
  if (capacity > kChunkBufferLimit) return;
  data_ = NewArea(capacity);
  capacity_ = capacity;
}

bool CChunkBuffer::Resize(uint32_t capacity) {
  if (capacity > kChunkSize) return false;
  // NewArea runs before any field changes, so a thrown bad_alloc leaves the buffer as it was.
  data_ = NewArea(capacity);
  capacity_ = capacity;
  length_ = 0;
  return true;
}

bool CChunkBuffer::SetLength(uint32_t length) {
  if (length > capacity_) return false;
  length_ = length;
  return true;
}

bool CChunkBuffer::Adopt(std::vector<unsigned char> area) {
  if (area.empty() || area.size() > UINT32_MAX) return false;
  data_ = NewArea(static_cast<uint32_t>(area.size()));
  // The area keeps its 4 slack bytes past the copied data, as in every other buffer.
  std::memcpy(data_.get(), area.data(), area.size());
  capacity_ = length_ = static_cast<uint32_t>(area.size());
  return true;
}
