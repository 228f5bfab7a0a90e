#include "backend/profiling/runtime/stack.h"

#include <ucontext.h>
#include <unwind.h>

#include <mutex>

namespace backend::profiling {
namespace {

// Frames of the profiler itself that may lie above the first wanted one.
constexpr int kMaxSkippedFrames = 16;
constexpr int kCaptureRoom = kMaxStackDepth + kMaxSkippedFrames;

struct Frame {
  uintptr_t ip;
  bool exact;  // the ip is the next instruction to run, not a return address
};

struct Walk {
  Frame frames[kCaptureRoom];
  int n = 0;
};

_Unwind_Reason_Code Collect(struct _Unwind_Context* ctx, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  if (walk->n >= kCaptureRoom) return _URC_END_OF_STACK;
  int before = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &before);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->frames[walk->n++] = Frame{ip, before != 0};
  return _URC_NO_REASON;
}

// Copies frames [from, n) into pcs, callers adjusted into their call.
int Emit(const Walk& walk, int from, uintptr_t* pcs, int max) {
  int out = 0;
  for (int i = from; i < walk.n && out < max; ++i) {
    const Frame& f = walk.frames[i];
    pcs[out++] = f.exact ? f.ip : f.ip - 1;
  }
  return out;
}

}  // namespace

void PrepareStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    Walk walk;
    _Unwind_Backtrace(Collect, &walk);
  });
}

int CaptureStack(const void* return_address, uintptr_t* pcs, int max) noexcept {
  Walk walk;
  _Unwind_Backtrace(Collect, &walk);
  const auto want = reinterpret_cast<uintptr_t>(return_address);
  for (int i = 0; i < walk.n && i <= kMaxSkippedFrames; ++i) {
    if (walk.frames[i].ip == want) return Emit(walk, i, pcs, max);
  }
  return Emit(walk, 0, pcs, max);
}

int CaptureSignalStack(const void* ucontext, uintptr_t* pcs, int max) noexcept {
  if (max <= 0) return 0;
  uintptr_t interrupted = 0;
#if defined(__x86_64__)
  interrupted = static_cast<uintptr_t>(
      static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  interrupted = static_cast<uintptr_t>(static_cast<const ucontext_t*>(ucontext)->uc_mcontext.pc);
#endif
  Walk walk;
  _Unwind_Backtrace(Collect, &walk);
  // The unwinder passes through the signal frame into the interrupted one,
  // whose ip it reports as exact.
  for (int i = 0; i < walk.n; ++i) {
    if (walk.frames[i].ip == interrupted && walk.frames[i].exact) return Emit(walk, i, pcs, max);
  }
  if (interrupted == 0) return 0;
  pcs[0] = interrupted;
  return 1;
}

}  // namespace backend::profiling
