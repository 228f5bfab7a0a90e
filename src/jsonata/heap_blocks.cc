#include "jsonata/heap_blocks.h"

#include <new>

#include "jsonata/jsonata.h"  // VK_JSONATA_ASAN_FRAMES

namespace jsonata::internal {

#ifdef VK_JSONATA_ASAN_FRAMES
// AddressSanitizer sees a reused block as live: its builds give every block
// back at once, so that it still finds uses after free.
void* AllocateHeapBlock(size_t size) { return ::operator new(size); }
void FreeHeapBlock(void* block, size_t) noexcept { ::operator delete(block); }
#else
namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = 16;  // blocks of 16, 32, ... 256 bytes
// The most a thread keeps in free blocks, of all sizes together.
constexpr size_t kMaxKeptBytes = 256 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

// The free blocks of one thread. Trivially destructible, so that objects
// freed late in the thread's end (static objects of the main thread) still
// find it; by then it is full and takes no more blocks.
struct ThreadBlocks {
  FreeBlock* heads[kClasses];
  size_t kept_bytes;
  bool releases;  // the thread's end gives the blocks back (ReleaseAtThreadEnd)
};
thread_local ThreadBlocks blocks;

struct ReleaseAtThreadEnd {
  ~ReleaseAtThreadEnd() {
    for (FreeBlock*& head : blocks.heads) {
      while (head) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    blocks.kept_bytes = kMaxKeptBytes;
  }
};

size_t BlockSize(size_t cls) { return (cls + 1) * kGranule; }

// The size class of a request, or kClasses and more when it is too large for one.
size_t ClassOf(size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

}  // namespace

void* AllocateHeapBlock(size_t size) {
  const size_t cls = ClassOf(size);
  if (cls >= kClasses) return ::operator new(size);
  if (FreeBlock* b = blocks.heads[cls]) {
    blocks.heads[cls] = b->next;
    blocks.kept_bytes -= BlockSize(cls);
    return b;
  }
  return ::operator new(BlockSize(cls));
}

void FreeHeapBlock(void* block, size_t size) noexcept {
  const size_t cls = ClassOf(size);
  if (cls >= kClasses || blocks.kept_bytes + BlockSize(cls) > kMaxKeptBytes) {
    ::operator delete(block);
    return;
  }
  if (!blocks.releases) {
    thread_local ReleaseAtThreadEnd release;
    blocks.releases = true;
  }
  blocks.heads[cls] = new (block) FreeBlock{blocks.heads[cls]};
  blocks.kept_bytes += BlockSize(cls);
}
#endif

}  // namespace jsonata::internal
