// Hints to the kernel about large buffers.
#pragma once

#include <cstddef>

namespace core {

// Asks for huge pages behind the 2 MiB-aligned part of [p, p + bytes), for a
// large buffer about to be written for the first time: a few faults instead
// of one per 4 KiB page. Smaller buffers are left alone; a kernel that does
// not take the hint changes nothing.
void AdviseHugePages(void* p, size_t bytes);

}  // namespace core
