// Memory for the evaluator's heap objects (strings, arrays, objects, scopes,
// functions and tuples made during an evaluation), which evaluations make and
// drop by the thousand. A freed block goes on a list of its thread, one list
// per size, and later allocations of that size take it back: after the first
// evaluations on a thread, objects come and go without calls to the general
// allocator. A thread keeps at most 256 KiB of free blocks; larger objects
// and blocks beyond that go to the general allocator. Internal to the
// evaluator.
#pragma once

#include <cstddef>

namespace jsonata::internal {

// A block of at least `size` bytes, aligned as operator new aligns.
void* AllocateHeapBlock(size_t size);
// Gives back a block from AllocateHeapBlock(size), on any thread.
void FreeHeapBlock(void* block, size_t size) noexcept;

}  // namespace jsonata::internal
