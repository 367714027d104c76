// Movable global memory. A block never moves here, but the handle/lock protocol is kept so
// that a program written for movable blocks runs unchanged; sizes are 32-bit, so blocks
// beyond one 64 KB segment are ordinary.
#include <atomic>
#include <cstdlib>
#include <new>

#include "win16/internal.h"
#include "win16/windows.h"

namespace win16 {

namespace {
// Allocations left before they start to fail (0: they never do), and whether they do.
std::atomic<unsigned long> allocs_until_failure{0};
std::atomic<bool> allocs_fail{false};
}  // namespace

void detail::fail_global_alloc_from(unsigned long n) {
  allocs_fail = n != 0;
  allocs_until_failure = n == 0 ? 0 : n - 1;
}

struct global_block {
  void* data;
  DWORD bytes;
  int locks;
};

HGLOBAL GlobalAlloc(UINT uFlags, DWORD dwBytes) {
  (void)uFlags;  // always zeroed: nothing stale from an earlier run is ever played
  if (allocs_fail) {
    unsigned long left = allocs_until_failure;
    while (left != 0 && !allocs_until_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return nullptr;
  }
  auto* block = new (std::nothrow) global_block{nullptr, dwBytes, 0};
  if (block == nullptr) return nullptr;
  block->data = std::calloc(dwBytes == 0 ? 1 : dwBytes, 1);
  if (block->data == nullptr) {
    delete block;
    return nullptr;
  }
  return block;
}

void* GlobalLock(HGLOBAL hMem) {
  if (hMem == nullptr) return nullptr;
  ++hMem->locks;
  return hMem->data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  if (hMem == nullptr || hMem->locks == 0) return FALSE;
  return --hMem->locks != 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (hMem == nullptr) return nullptr;
  std::free(hMem->data);
  delete hMem;
  return nullptr;
}

}  // namespace win16
