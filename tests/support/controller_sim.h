#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/adapter_model.h"
#include "tests/support/pty.h"

namespace stickbridge::testing {

// The two-stick controller at the far end of a pty. It checks what the
// bridge sends (one StartFrame, then nothing but PollFrames), records every
// byte, and answers each PollFrame with the next answer of its script:
// a reply, any other bytes, silence or a hang-up.
//
// Two ways to run it. Step(), called from the test console's Sleep, serves
// one pass of the bridge synchronously: it takes the frames the bridge has
// sent, writes the answers and returns only once the bridge can read them,
// so an in-process run is deterministic without sleeping through the
// bridge's delays. StartBackground() answers from a thread of its own, for a
// bridge in another process.
class ControllerSim {
 public:
  static constexpr std::size_t kFrameSize = 34;
  static constexpr std::size_t kReplySize = 76;
  // The controller's own copy of the request frames, byte for byte.
  static const Bytes kStartFrame;
  static const Bytes kPollFrame;

  // A whole reply carrying these channels, little-endian at the controller's
  // offsets, with the ignored bytes filled with values that a line which is
  // not fully raw would eat or change. overrides then set single bytes.
  static Bytes Reply(std::int16_t lHori, std::int16_t lVert, std::int16_t rHori, std::int16_t rVert,
                     std::int16_t switchValue,
                     std::initializer_list<std::pair<std::size_t, std::uint8_t>> overrides = {});

  struct Answer {
    enum class Kind { Bytes, Silence, HangUp };
    Kind kind = Kind::Silence;
    Bytes bytes;
    // Beyond the controller's turnaround; only an adapter model keeps to it.
    std::chrono::microseconds late{};
  };
  static Answer Send(Bytes bytes) { return {Answer::Kind::Bytes, std::move(bytes)}; }
  static Answer SendLate(Bytes bytes, std::chrono::microseconds late) {
    return {Answer::Kind::Bytes, std::move(bytes), late};
  }
  static Answer Silence() { return {}; }
  static Answer HangUp() { return {Answer::Kind::HangUp, {}}; }
  // One reply cut into pieces, one piece per poll.
  static std::vector<Answer> Split(const Bytes& reply, std::initializer_list<std::size_t> pieces);

  ControllerSim();
  ~ControllerSim();
  ControllerSim(const ControllerSim&) = delete;
  ControllerSim& operator=(const ControllerSim&) = delete;

  const std::string& SlavePath() const { return pty_->SlavePath(); }
  // Our own descriptor of the bridge's end, for reading its line settings.
  int SlaveFd() const { return pty_->SlaveFd(); }
  // The controller's end, whose writes are the answers.
  int MasterFd() const { return pty_->MasterFd(); }

  // The controller plugged in again: the line it was on is hung up, if it
  // was not yet, and a new pty takes its place, on which the bridge must
  // again begin with a StartFrame. The script goes on where it was; the
  // paths and descriptors above are the new line's from now on, and an
  // answering thread goes on on it.
  void PlugInAgain();

  // The script. Answers are used one per PollFrame, in order; when they run
  // out, every further poll gets the standing answer (silence unless set).
  void Then(Answer answer);
  void Then(const std::vector<Answer>& answers);
  void AnswerStartFrameWith(Answer answer);
  void AnswerEveryPollWith(Answer answer);

  // One pass of the bridge, run while it sleeps: waits (bounded) for at
  // least one new frame, answers every frame that has come, and waits
  // (bounded) until the answers are in the bridge's input queue. A wait
  // that runs out is recorded as a violation; it never hangs.
  void Step();

  // Answers from a thread until StopBackground (or destruction). Paced, the
  // answers go out in 64-byte pieces at the time 115200 baud takes, as a USB
  // serial adapter delivers them.
  void StartBackground(bool paced);
  // Answers from a thread as a real controller behind a USB serial adapter
  // does (see AdapterModel): each answer begins the turnaround after the
  // whole frame has crossed the line, goes at 115200 8N1, and reaches the
  // bridge in packets of at most 62 bytes, the last one after the latency.
  // A hang-up cuts the line at once, bytes on their way included.
  void StartAdapter(AdapterModel::Timing timing);
  void StopBackground();

  // Puts bytes in the bridge's input queue now, outside the script, and
  // waits (bounded) until it can read them: for a test that makes the rest
  // of a reply land while the bridge waits for it.
  void Arrive(const Bytes& bytes);

  // Takes whatever the bridge sent that no Step has taken yet, waiting up to
  // the timeout for more; for checking that nothing was left unsent.
  void Drain(std::chrono::milliseconds timeout);

  // What the bridge did, on every line the controller was plugged into.
  Bytes Received() const;
  // What it sent on one line: 0 is the first.
  Bytes ReceivedOnLine(std::size_t line) const;
  std::size_t StartFrames() const;
  std::size_t PollFrames() const;
  std::size_t PendingBytes() const;  // an incomplete frame at the end
  std::vector<std::string> Violations() const;
  bool HungUp() const;  // the current line
  // When the last answer of bytes began to be written by Step or the
  // answering thread (not by an adapter model): no reply the bridge fed
  // can have come later.
  std::chrono::steady_clock::time_point LastBytesSentAt() const { return lastBytesSentAt_.load(); }

  static constexpr std::chrono::milliseconds kWait{1000};

 private:
  void TakeBytes(const Bytes& bytes, std::vector<Answer>& answers);
  Answer NextPollAnswer();
  void Deliver(const std::vector<Answer>& answers, bool paced);
  void Violation(std::string text);
  void RunBackground(bool paced);
  void RunAdapter(AdapterModel::Timing timing);
  bool ReadyForThread();

  std::unique_ptr<Pty> pty_;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::optional<Answer> startAnswer_;
  Answer standingAnswer_;
  Bytes received_;
  std::vector<std::size_t> lineStarts_{0};  // where each line's bytes begin in received_
  Bytes pending_;
  std::size_t frames_ = 0;  // on the current line
  std::size_t startFrames_ = 0;
  std::size_t pollFrames_ = 0;
  std::vector<std::string> violations_;
  std::atomic<bool> hungUp_{false};
  std::atomic<std::chrono::steady_clock::time_point> lastBytesSentAt_{};

  std::thread background_;
  std::atomic<bool> stopBackground_{false};
  bool paced_ = false;
  // How the answering thread times its answers, when it models an adapter.
  std::optional<AdapterModel::Timing> adapterTiming_;
  int wakeFd_ = -1;
};

}  // namespace stickbridge::testing
