#pragma once
// How the process's memory allocator hands memory back to the system.

namespace platform {

// Large blocks (the tables of a pass over a big folder, a listing) are
// mapped on their own and given back when freed. The allocator would
// otherwise raise its threshold after the first such block and keep later
// ones in its heap, so a client idle between passes would go on holding
// the peak of its largest pass. Call once, early in main.
void GiveLargeBlocksBack();

}  // namespace platform
