#pragma once

#include <utility>

namespace stickbridge {

// Owns one of the system's handles and gives it back when it goes, or is
// given another; one owner at a time. The platform's Closer says how: its
// Handle type, None() (what an owner of nothing holds), IsOpen(handle) and
// Close(handle).
template <typename Closer>
class UniqueOwner {
 public:
  using Handle = typename Closer::Handle;

  UniqueOwner() = default;
  explicit UniqueOwner(Handle handle) : handle_(handle) {}
  ~UniqueOwner() { Reset(); }
  UniqueOwner(UniqueOwner&& other) noexcept : handle_(other.Release()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;

  Handle Get() const { return handle_; }
  bool IsOpen() const { return Closer::IsOpen(handle_); }
  Handle Release() { return std::exchange(handle_, Closer::None()); }
  void Reset(Handle handle = Closer::None()) {
    if (IsOpen()) Closer::Close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = Closer::None();
};

}  // namespace stickbridge
