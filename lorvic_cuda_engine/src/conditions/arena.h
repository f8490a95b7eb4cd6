// Internal to the CPU engine: the storage of one indicator memo.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lorvic::detail {

// The storage of one memo: arrays carved in order from a few large blocks
// and released together, so that a backtest costs a couple of allocations
// instead of several per series.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // The first block holds `bytes` (more when a request needs it).
  void reserve(std::size_t bytes) { block_bytes_ = bytes; }
  // n doubles, to be written before they are read.
  [[nodiscard]] double* doubles(std::size_t n) {
    return static_cast<double*>(take(n * sizeof(double)));
  }
  // n zeroed words.
  [[nodiscard]] std::uint64_t* words(std::size_t n);

 private:
  struct Block {
    Block* previous;
  };
  void* take(std::size_t bytes);

  Block* last_ = nullptr;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_bytes_ = 4096;
};

}  // namespace lorvic::detail
