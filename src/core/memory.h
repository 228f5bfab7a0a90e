// Hints to the kernel and to the allocator about large buffers.
#pragma once

#include <cstddef>

namespace core {

// Asks for huge pages behind the 2 MiB-aligned part of [p, p + bytes), for a
// large buffer about to be written for the first time: a few faults instead
// of one per 4 KiB page. Smaller buffers are left alone; a kernel that does
// not take the hint changes nothing.
void AdviseHugePages(void* p, size_t bytes);

// Process-wide allocator policy for a server that holds a few large buffers
// (answer bodies, frames, Arrow files) for the length of one query: blocks of
// 8 MiB and more get mappings of their own that go back to the system when
// freed, and more than 8 MiB free at the top of the heap is given back too;
// smaller blocks come from the heap and are reused from query to query.
// Without this, each large free raises the allocator's threshold and later
// large blocks land in the heap, where the peak depends on the order of
// frees. Call once at start, before other threads allocate.
void KeepLargeBlocksOutOfTheHeap();

}  // namespace core
