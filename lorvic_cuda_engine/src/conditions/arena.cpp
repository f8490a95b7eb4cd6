/*
 * Carves arrays from a chain of heap blocks by moving a pointer forward, and frees the whole chain
 * at once in the destructor.
 */
#include "arena.h"

#include <algorithm>
#include <new>

namespace lorvic::detail {

Arena::~Arena() {
  while (last_ != nullptr) {
    // The link lives inside the block, so it is read before the block is freed.
    Block* previous = last_->previous;
    ::operator delete(static_cast<void*>(last_));
    last_ = previous;
  }
}

std::uint64_t* Arena::words(std::size_t n) {
  auto* w = static_cast<std::uint64_t*>(take(n * sizeof(std::uint64_t)));
  std::fill_n(w, n, std::uint64_t{0});
  return w;
}

void* Arena::take(std::size_t bytes) {
  constexpr std::size_t kAlign = 32;
  // Rounds up to a multiple of 32 (40 becomes 64), so later arrays keep the same alignment.
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes > left_) {
    constexpr std::size_t kHeader = kAlign;  // keeps the arrays aligned
    const std::size_t size = std::max(block_bytes_, bytes) + kHeader;
    auto* block = static_cast<Block*>(::operator new(size));
    block->previous = last_;
    last_ = block;
    next_ = reinterpret_cast<std::byte*>(block) + kHeader;
    left_ = size - kHeader;
  }
  void* out = next_;
  next_ += bytes;
  left_ -= bytes;
  return out;
}

}  // namespace lorvic::detail
