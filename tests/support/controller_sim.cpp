/*
 * Plays the controller at the master end of a pty. Bytes the bridge writes go through TakeBytes,
 * which records them, cuts them into 34-byte frames, checks each against the frame due at that
 * place and picks an answer. Step delivers the answers on the caller's thread, RunBackground does
 * so on its own thread, and RunAdapter hands them to an AdapterModel that decides when they go
 * out. The mutex guards the script, the counts and the recorded bytes, but not pty_, so
 * PlugInAgain stops the thread before it swaps the line. Breaches are collected as texts instead
 * of being thrown.
 */
#include "tests/support/controller_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/bytes.h"

namespace stickbridge::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that a terminal line not set fully raw would act on: XON/XOFF, CR,
// LF, the signal, erase, kill, EOF and literal-next keys.
constexpr std::uint8_t kTroubleBytes[] = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x7F, 0x15, 0x04,
                                          0x1A, 0x1C, 0x16, 0x12, 0x17, 0x0F, 0xFF, 0x00};

// A USB serial adapter hands on what it receives in pieces of this size.
constexpr std::size_t kAdapterPiece = 64;
constexpr int kBitsPerByte = 10;  // start, 8 data, stop
// With ten bits to a byte, a full 64-byte piece takes 64 * 10 * 1000000 / 115200 = 5555
// microseconds.
constexpr int kBaud = 115200;

}  // namespace

const Bytes ControllerSim::kStartFrame = kExpectedStartFrame;
const Bytes ControllerSim::kPollFrame = kExpectedPollFrame;

// The order of the writes matters: filler first, then the lead byte and channels over it, then the
// overrides, which can therefore spoil any of them. The parameters do not follow the order of the
// offsets. An override offset of 76 or more makes at() throw.
Bytes ControllerSim::Reply(std::int16_t lHori, std::int16_t lVert, std::int16_t rHori, std::int16_t rVert,
                           std::int16_t switchValue,
                           std::initializer_list<std::pair<std::size_t, std::uint8_t>> overrides) {
  Bytes reply(kReplySize);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = kTroubleBytes[i % sizeof kTroubleBytes];
  reply[0] = 0x55;
  PutLittleEndian(reply, 31, rHori);
  PutLittleEndian(reply, 35, rVert);
  PutLittleEndian(reply, 39, lVert);
  PutLittleEndian(reply, 43, lHori);
  PutLittleEndian(reply, 51, switchValue);
  for (const auto& [offset, value] : overrides) reply.at(offset) = value;
  return reply;
}

// Pieces are lengths, not offsets, and are clamped to the reply: {31, 100} on 76 bytes gives 0 to
// 31 and 31 to 76. Lengths that add up to less than the reply leave its tail unsent.
std::vector<ControllerSim::Answer> ControllerSim::Split(const Bytes& reply, std::initializer_list<std::size_t> pieces) {
  std::vector<Answer> answers;
  std::size_t offset = 0;
  for (const std::size_t piece : pieces) {
    const std::size_t end = std::min(reply.size(), offset + piece);
    answers.push_back(Send(Slice(reply, offset, end)));
    offset = end;
  }
  return answers;
}

ControllerSim::ControllerSim() : pty_(std::make_unique<Pty>()) {}

// The thread uses the members, and destroying a std::thread that is still joinable would end the
// program.
ControllerSim::~ControllerSim() { StopBackground(); }

void ControllerSim::Then(Answer answer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(answer));
}

// Locks once per answer, through the other Then, as the mutex is not recursive. A running thread
// may thus use the first answers before the last are queued.
void ControllerSim::Then(const std::vector<Answer>& answers) {
  for (const Answer& answer : answers) Then(answer);
}

void ControllerSim::AnswerStartFrameWith(Answer answer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  startAnswer_ = std::move(answer);
}

void ControllerSim::AnswerEveryPollWith(Answer answer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  standingAnswer_ = std::move(answer);
}

// Takes the mutex, so it must not be called with it held; TakeBytes, which holds it, appends to
// violations_ directly.
void ControllerSim::Violation(std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(std::move(text));
}

// The caller must hold the mutex. A scripted answer is used up, while the standing one is copied
// and stays.
ControllerSim::Answer ControllerSim::NextPollAnswer() {
  if (script_.empty()) return standingAnswer_;
  Answer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

// Cuts what came into frames and picks the answer to each. Only the frame
// expected at that place is answered.
void ControllerSim::TakeBytes(const Bytes& bytes, std::vector<Answer>& answers) {
  const std::lock_guard<std::mutex> lock(mutex_);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Reads need not match frames: 40 pending bytes give one frame and leave 6 for the next call.
  while (pending_.size() >= kFrameSize) {
    const Bytes frame(pending_.begin(), pending_.begin() + kFrameSize);
    pending_.erase(pending_.begin(), pending_.begin() + kFrameSize);
    // Wrong frames count too, so after a bad first frame the next one is held to PollFrame. A
    // wrong frame takes no answer from the script.
    const std::size_t index = frames_++;
    const Bytes& expected = index == 0 ? kStartFrame : kPollFrame;
    if (frame != expected) {
      violations_.push_back("frame " + std::to_string(index) + " should be " +
                            (index == 0 ? "StartFrame" : "PollFrame") + " but is " + Hex(frame));
      continue;
    }
    if (index == 0) {
      ++startFrames_;
      // Copied, not moved, so that the StartFrame after a PlugInAgain gets the same answer.
      if (startAnswer_) answers.push_back(*startAnswer_);
    } else {
      ++pollFrames_;
      answers.push_back(NextPollAnswer());
    }
  }
}

void ControllerSim::Deliver(const std::vector<Answer>& answers, bool paced) {
  for (const Answer& answer : answers) {
    if (!pty_->MasterOpen()) return;
    if (answer.kind == Answer::Kind::HangUp) {
      // Answers after a hang-up are dropped, since their line is gone.
      pty_->CloseMaster();
      hungUp_ = true;
      return;
    }
    if (answer.kind != Answer::Kind::Bytes) continue;
    // Stamped before any pacing or writing, so that none of the answer's bytes can arrive earlier
    // than this time.
    lastBytesSentAt_ = Clock::now();
    const std::size_t piece = paced ? kAdapterPiece : answer.bytes.size();
    for (std::size_t offset = 0; offset < answer.bytes.size(); offset += piece) {
      const std::size_t count = std::min(piece, answer.bytes.size() - offset);
      // The sleep comes before the write, as a piece is handed on only once it has crossed the
      // line. A 76-byte reply goes out as 64 bytes after 5555 microseconds and 12 more after
      // another 1041.
      if (paced) std::this_thread::sleep_for(std::chrono::microseconds(count * kBitsPerByte * 1000000 / kBaud));
      if (!pty_->Write(answer.bytes.data() + offset, count, kWait)) {
        Violation("could not write an answer of " + std::to_string(answer.bytes.size()) + " bytes");
        return;
      }
    }
  }
}

void ControllerSim::Step() {
  if (!pty_->MasterOpen()) return;
  const auto deadline = Clock::now() + kWait;
  // Counted before anything is read, so that a frame already waiting in the pty counts as new. The
  // lambda frees the lock at once, because TakeBytes takes it again.
  const std::size_t framesBefore = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }();
  // Bytes the bridge has not read yet; the wait at the end must see the new answers on top of
  // them.
  const std::size_t queuedBefore = pty_->SlaveQueued();

  std::vector<Answer> answers;
  for (;;) {
    TakeBytes(pty_->ReadAvailable(), answers);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Part of a frame does not end the wait, and the deadline is not extended for it.
      if (frames_ > framesBefore) break;
    }
    pollfd ready = {pty_->MasterFd(), POLLIN, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) {
      Violation("no frame from the bridge within " + std::to_string(kWait.count()) + " ms");
      return;
    }
  }

  std::size_t written = 0;
  for (const Answer& answer : answers) written += answer.bytes.size();
  Deliver(answers, false);
  // After a hang-up there is no queue left to wait for.
  if (pty_->MasterOpen() && !pty_->WaitQueued(queuedBefore + written, kWait)) {
    Violation("the bridge could not see " + std::to_string(written) + " answered bytes within " +
              std::to_string(kWait.count()) + " ms (" + std::to_string(pty_->SlaveQueued()) + " queued)");
  }
}

void ControllerSim::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Never delivered, yet each correct PollFrame taken here still uses up an answer of the script.
  std::vector<Answer> unanswered;
  while (pty_->MasterOpen()) {
    TakeBytes(pty_->ReadAvailable(), unanswered);
    pollfd ready = {pty_->MasterFd(), POLLIN, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) break;
  }
}

void ControllerSim::PlugInAgain() {
  // Must be read before StopBackground, whose join leaves the thread no longer joinable.
  const bool answering = background_.joinable();
  StopBackground();
  pty_->CloseMaster();
  pty_ = std::make_unique<Pty>();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lineStarts_.push_back(received_.size());
    // Half a frame from the old line must not be joined to the first bytes of the new one.
    pending_.clear();
    // Makes StartFrame the expected frame again; startFrames_ and pollFrames_ run on over all
    // lines.
    frames_ = 0;
  }
  hungUp_ = false;
  if (!answering) return;
  if (adapterTiming_) {
    StartAdapter(*adapterTiming_);
  } else {
    StartBackground(paced_);
  }
}

// Refuses while a thread runs, which makes a second start do nothing. The flag is cleared and the
// eventfd made before the thread exists, as its loop uses both from the start.
bool ControllerSim::ReadyForThread() {
  if (background_.joinable()) return false;
  stopBackground_ = false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return true;
}

void ControllerSim::StartBackground(bool paced) {
  if (!ReadyForThread()) return;
  paced_ = paced;
  // PlugInAgain takes a set timing to mean an adapter was running, so a plain start has to clear
  // it.
  adapterTiming_.reset();
  background_ = std::thread([this, paced] { RunBackground(paced); });
}

void ControllerSim::StartAdapter(AdapterModel::Timing timing) {
  if (!ReadyForThread()) return;
  adapterTiming_ = timing;
  background_ = std::thread([this, timing] { RunAdapter(timing); });
}

void ControllerSim::Arrive(const Bytes& bytes) {
  const std::size_t queuedBefore = pty_->SlaveQueued();
  if (!pty_->Write(bytes.data(), bytes.size(), kWait) || !pty_->WaitQueued(queuedBefore + bytes.size(), kWait)) {
    Violation("could not put " + std::to_string(bytes.size()) + " bytes in the bridge's queue");
  }
}

void ControllerSim::StopBackground() {
  if (!background_.joinable()) return;
  // Set before the wake-up, so that the woken thread finds it when it checks its loop condition.
  // The descriptor is closed only after the join, since the thread polls it until then.
  stopBackground_ = true;
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) != sizeof one) {
    // The thread still sees the flag within its poll period.
  }
  background_.join();
  close(wakeFd_);
  wakeFd_ = -1;
}

void ControllerSim::RunBackground(bool paced) {
  while (!stopBackground_ && pty_->MasterOpen()) {
    // The eventfd is never read, so it stays readable until the loop ends; each start makes a new
    // one.
    pollfd ready[2] = {{pty_->MasterFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Bounded, so a lost wake-up costs at most this long.
    if (poll(ready, 2, 100) <= 0 || (ready[1].revents & POLLIN) != 0) continue;
    std::vector<Answer> answers;
    TakeBytes(pty_->ReadAvailable(), answers);
    Deliver(answers, paced);
  }
}

// Sleeps in ppoll until the adapter's next hand-over or a frame from the
// bridge, whichever comes first; its nanosecond timeout keeps the model's
// times to within the scheduler's slack.
void ControllerSim::RunAdapter(AdapterModel::Timing timing) {
  AdapterModel adapter(timing);
  while (!stopBackground_ && pty_->MasterOpen()) {
    const auto now = Clock::now();
    for (const Bytes& packet : adapter.HandOversUntil(now)) {
      if (!pty_->Write(packet.data(), packet.size(), kWait)) Violation("could not hand over a packet");
    }
    // Bounded, so a lost wake-up costs at most this long.
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(100);
    // A hand-over already due gives a wait of zero, as ppoll rejects a negative timeout.
    if (const auto next = adapter.NextHandOver()) timeout = std::max(Clock::duration::zero(), *next - now);
    const timespec wait = {static_cast<time_t>(timeout.count() / 1000000000),
                           static_cast<long>(timeout.count() % 1000000000)};
    pollfd ready[2] = {{pty_->MasterFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (ppoll(ready, 2, &wait, nullptr) <= 0 || (ready[1].revents & POLLIN) != 0) continue;
    // Taken before the read, as the time the frames were written; all frames of one read share it.
    const auto written = Clock::now();
    std::vector<Answer> answers;
    TakeBytes(pty_->ReadAvailable(), answers);
    for (const Answer& answer : answers) {
      if (answer.kind == Answer::Kind::HangUp) {
        pty_->CloseMaster();
        // Packets still in the model are lost with it on return.
        hungUp_ = true;
        return;
      }
      // Silence is passed on too, with no bytes.
      adapter.FrameWritten(written, kFrameSize, answer.bytes, answer.late);
    }
  }
}

Bytes ControllerSim::Received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

Bytes ControllerSim::ReceivedOnLine(std::size_t line) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (line >= lineStarts_.size()) return {};
  const std::size_t end = line + 1 < lineStarts_.size() ? lineStarts_[line + 1] : received_.size();
  return Bytes(received_.begin() + static_cast<long>(lineStarts_[line]), received_.begin() + static_cast<long>(end));
}

std::size_t ControllerSim::StartFrames() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return startFrames_;
}

std::size_t ControllerSim::PollFrames() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pollFrames_;
}

std::size_t ControllerSim::PendingBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // At most 33, because TakeBytes cuts out every whole frame before it frees the lock.
  return pending_.size();
}

std::vector<std::string> ControllerSim::Violations() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

bool ControllerSim::HungUp() const { return hungUp_; }

}  // namespace stickbridge::testing
