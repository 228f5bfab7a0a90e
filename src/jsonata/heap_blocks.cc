#include "jsonata/heap_blocks.h"

#include <cstdint>
#include <new>

#include "jsonata/jsonata.h"

namespace jsonata::internal {
namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = 16;  // blocks of 16, 32, ... 256 bytes
constexpr uint32_t kMaxBlocksPerClass = 1024;

struct FreeBlock {
  FreeBlock* next;
};

// The free blocks of one thread, handed back to the general allocator when
// the thread ends.
class ThreadBlocks {
 public:
  ThreadBlocks() = default;
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;
  ~ThreadBlocks() {
    for (FreeBlock*& head : heads_) {
      while (head) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
  }

  void* Take(size_t cls) {
    FreeBlock* b = heads_[cls];
    if (!b) return nullptr;
    heads_[cls] = b->next;
    --counts_[cls];
    return b;
  }
  bool Keep(size_t cls, void* block) {
    if (counts_[cls] >= kMaxBlocksPerClass) return false;
    heads_[cls] = new (block) FreeBlock{heads_[cls]};
    ++counts_[cls];
    return true;
  }

 private:
  FreeBlock* heads_[kClasses] = {};
  uint32_t counts_[kClasses] = {};
};

ThreadBlocks& Blocks() {
  thread_local ThreadBlocks blocks;
  return blocks;
}

// The size class of a request, or kClasses when it is too large for one.
size_t ClassOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

}  // namespace

#ifdef VK_JSONATA_ASAN_FRAMES
// AddressSanitizer sees a reused block as live: its builds give every block
// back at once, so that it still finds uses after free.
void* AllocateHeapBlock(size_t size) { return ::operator new(size); }
void FreeHeapBlock(void* block, size_t) noexcept { ::operator delete(block); }
#else
void* AllocateHeapBlock(size_t size) {
  const size_t cls = ClassOf(size);
  if (cls >= kClasses) return ::operator new(size);
  if (void* b = Blocks().Take(cls)) return b;
  return ::operator new((cls + 1) * kGranule);
}

void FreeHeapBlock(void* block, size_t size) noexcept {
  const size_t cls = ClassOf(size);
  if (cls < kClasses && Blocks().Keep(cls, block)) return;
  ::operator delete(block);
}
#endif

}  // namespace jsonata::internal
