#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stickbridge {

// Text that waits for an output that did not take it at once, in order and
// bounded. A line the queue has no room for is dropped whole and counted,
// so that what does go out is never a torn line; only a line longer than
// the whole queue is ever cut (and counted).
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 16 * 1024;

  // Queues the whole line, or drops and counts it; false when dropped.
  bool Add(const char* text, std::size_t length);
  // Keeps what an output left of a line it took only `taken` bytes of,
  // the queue being empty.
  void AddRest(const char* text, std::size_t length, std::size_t taken);
  // Counts a line left out for a reason of the caller's.
  void CountDropped() { ++droppedLines_; }

  const char* Front() const { return bytes_; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The output took this much of the front.
  void Consume(std::size_t count);
  void Clear() { size_ = 0; }

  std::uint64_t DroppedLines() const { return droppedLines_; }

 private:
  char bytes_[kCapacity] = {};
  std::size_t size_ = 0;
  std::uint64_t droppedLines_ = 0;
};

// What the end of the program says on standard error about the lines the
// console did not take; empty when there were none.
std::string LostLinesNotice(std::uint64_t lost);

}  // namespace stickbridge
