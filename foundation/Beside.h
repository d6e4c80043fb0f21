#pragma once
// Two independent pieces of work on the same bytes, side by side on two
// cores (a chunk's key hashed while its block lists are computed; a chunk
// checked while it is written). Each calling thread keeps one helper thread
// for its whole life: starting a thread for every chunk costs more than the
// work saves on the smaller ones.
#include <functional>

// Runs `beside` on the calling thread's helper and `here` on the calling
// thread, and returns when both have run (both here, one after the other,
// when no helper thread can be had).
void RunBeside(const std::function<void()>& beside, const std::function<void()>& here);
