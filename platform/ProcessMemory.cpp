#include "platform/ProcessMemory.h"

#include <malloc.h>

namespace platform {

void GiveLargeBlocksBack() {
  constexpr int kLargeBlock = 128 * 1024;  // the allocator's own starting threshold, kept fixed
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

}  // namespace platform
