#pragma once
// Bytes that stay where they lie (a stored chunk's file, mapped) for as long
// as their holder lives: an answer sends them without copying them first.
#include <cstddef>

class IHeldBytes {
 public:
  virtual ~IHeldBytes() = default;
  virtual const unsigned char* data() const = 0;
  virtual std::size_t size() const = 0;
};
