#pragma once

#include <string>
#include <utility>

namespace stickbridge {

// The cause behind a failure, kept from the call that failed up to where the
// failure is reported: the call, what it was given (a path, a port name) and
// the system's error, as its number (errno or a Windows error code) and in
// the system's words; and, where the cause is known well enough, what the
// user can do about it.
struct SystemError {
  std::string call;
  std::string subject;
  long code = 0;
  std::string text;
  std::string remedy = {};

  bool IsSet() const { return !call.empty(); }
};

// The cause of the last failure of an object's calls. A failure of the poll
// cycle's is noted as what costs nothing to keep, the failed call's name (a
// literal) and the system's code, and made into a SystemError, the system's
// words and all, only when the cause is asked for: a call that fails in
// every pass then allocates nothing, and neither does a cause that nobody
// reads. A failure outside the cycle may be kept made.
class LastFailure {
 public:
  // Keeps a cause that is made already, in place of the last.
  void Keep(SystemError cause) {
    made_ = std::move(cause);
    noted_ = nullptr;
  }
  // Keeps the failed call and its code, in place of the last; allocates
  // nothing. call must outlive the object (a literal).
  void Note(const char* call, long code) noexcept {
    noted_ = call;
    code_ = code;
  }
  // The last failure's cause; unset before any. A noted one is made once, by
  // make(call, code), the object's one rule for its words; it is made from
  // the object as it is when asked.
  template <typename MakeCause>
  const SystemError& Cause(const MakeCause& make) const {
    if (noted_ != nullptr) {
      made_ = make(noted_, code_);
      noted_ = nullptr;
    }
    return made_;
  }

 private:
  mutable SystemError made_;
  mutable const char* noted_ = nullptr;
  long code_ = 0;
};

}  // namespace stickbridge
