// Call stacks for the profilers: return addresses of the calling thread,
// found by the DWARF unwinder of the C++ runtime (the unwind tables every
// object on this platform carries, so frames of libraries built without frame
// pointers are walked as well).
//
// The unwinder finds each object's tables through the dynamic linker's
// lock-free object lookup, so a capture neither allocates nor takes a lock
// once PrepareStackCapture has run; that makes CaptureSignalStack usable from
// a signal handler. Addresses are stored as the profile format wants them:
// the exact instruction for the interrupted frame, an address inside the call
// instruction (return address - 1) for every caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace backend::profiling {

// The deepest stack kept.
inline constexpr int kMaxStackDepth = 64;

// Runs the unwinder's one-time initialisation. Call it once from ordinary
// code before the first capture from a signal handler or an allocator.
void PrepareStackCapture();

// Fills `pcs` (room for `max` entries) with the stack of the caller of the
// function that returned `return_address`, innermost first, starting at the
// frame that `return_address` returns into; frames above it (the profiler's
// own) are left out. `return_address` is __builtin_return_address(0) of a
// non-inlined function. Returns the number of entries written. When the frame
// is not found among the first few, the whole stack is returned.
int CaptureStack(const void* return_address, uintptr_t* pcs, int max) noexcept;

// The stack interrupted by a signal: `ucontext` is the third argument of an
// SA_SIGINFO handler. The first entry is the interrupted instruction.
// Async-signal-safe after PrepareStackCapture.
int CaptureSignalStack(const void* ucontext, uintptr_t* pcs, int max) noexcept;

}  // namespace backend::profiling
