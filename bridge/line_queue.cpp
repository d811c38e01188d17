#include "bridge/line_queue.h"

#include <cstdio>
#include <cstring>

namespace stickbridge {

bool LineQueue::Add(const char* text, std::size_t length) {
  if (length > kCapacity - size_) {
    ++droppedLines_;
    return false;
  }
  std::memcpy(bytes_ + size_, text, length);
  size_ += length;
  return true;
}

void LineQueue::AddRest(const char* text, std::size_t length, std::size_t taken) {
  if (taken >= length) return;
  std::size_t left = length - taken;
  if (left > kCapacity - size_) {
    left = kCapacity - size_;
    ++droppedLines_;
  }
  std::memcpy(bytes_ + size_, text + taken, left);
  size_ += left;
}

void LineQueue::Consume(std::size_t count) {
  if (count >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(bytes_, bytes_ + count, size_ - count);
  size_ -= count;
}

std::string LostLinesNotice(std::uint64_t lost) {
  if (lost == 0) return {};
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "stickbridge: %llu %s of output lost: the console did not take them\n",
                    static_cast<unsigned long long>(lost), lost == 1 ? "line" : "lines");
  return std::string(line, static_cast<std::size_t>(length));
}

}  // namespace stickbridge
