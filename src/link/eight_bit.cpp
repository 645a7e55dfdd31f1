// The eight-bit probe: the block out raw (vb) and in raw (vy), each checked whole.
#include "link/eight_bit.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/checksum.h"
#include "link/exchange.h"
#include "link/guard.h"
#include "link/protocol.h"
#include "link/shell_session.h"

namespace vni {

namespace {

// The output of a probe, with its raw section: the block that follows the line `mark`
// (vb's), which no token parser may see. `on_mark` is called once that line came.
class ProbeOutput : public ReplySink {
 public:
  ProbeOutput(std::string_view mark, size_t raw_count, std::function<void()> on_mark)
      : mark_(mark), raw_count_(raw_count), on_mark_(std::move(on_mark)) {}
  bool Output(std::string_view bytes) override {
    output_.append(bytes);
    if (!marked_ && (EndsWith("\r\n") || EndsWith("\n")) && LastLineIsMark()) {
      marked_ = true;
      if (on_mark_) on_mark_();
    }
    return true;
  }
  uint64_t RawWanted() const override { return marked_ ? raw_count_ - raw_.size() : 0; }
  bool Raw(std::string_view bytes) override {
    raw_.append(bytes);
    return true;
  }
  const std::string& Text() const { return output_; }
  const std::string& RawBytes() const { return raw_; }

 private:
  bool EndsWith(std::string_view tail) const {
    return output_.size() >= tail.size() &&
           output_.compare(output_.size() - tail.size(), tail.size(), tail) == 0;
  }
  bool LastLineIsMark() const {
    std::string_view text(output_);
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text.size() >= mark_.size() && text.substr(text.size() - mark_.size()) == mark_ &&
           (text.size() == mark_.size() || text[text.size() - mark_.size() - 1] == '\n');
  }
  std::string mark_;
  size_t raw_count_;
  std::function<void()> on_mark_;
  std::string output_, raw_;
  bool marked_ = false;
};

// One probe command through the exchange. True when it ended with status 0 and an intact
// end; otherwise the reader is brought back to its prompt.
bool RunProbe(Session& session, std::string_view body, ProbeOutput& sink, Duration extra_quiet) {
  Exchange exchange(session, body);
  Waits waits;
  waits.quiet = 3s + extra_quiet;
  const Ending ending = exchange.Read(sink, waits);
  // A raw read that has not ended may still take whatever comes as data (see Resync).
  if (exchange.Ended()) session.shell.raw_input = false;
  if (ending != Ending::kEnded) {
    Resync(session);
    return false;
  }
  return exchange.Status() == 0;
}

}  // namespace

std::string EightBitBlock() {
  std::string block(256, '\0');
  for (int i = 0; i < 256; ++i) block[static_cast<size_t>(i)] = static_cast<char>(i);
  return block;
}

void ProbeEightBit(Session& session) {
  session.shell.eight_bit = false;
  if (!session.shell.has_pack || !session.settings.PackAllowed ||
      !session.settings.EightBitAllowed || session.shell.eight_bit_failed) {
    return;
  }
  const std::string block = EightBitBlock();
  // Server to vni: the block raw after its mark.
  ProbeOutput out(kEightBitOutMark, block.size(), nullptr);
  if (!RunProbe(session, EightBitOutStep(), out, 0s) || out.RawBytes() != block) return;
  // vni to server: the block raw once the terminal is raw (the ready mark); the server's
  // sum of what it read comes back.
  ProbeOutput in(kReadyMark, 0, [&] {
    session.shell.raw_input = true;
    session.line.SendText(block);
  });
  if (!RunProbe(session, EightBitInStep(block.size()), in,
                FromSeconds(kRawQuietSeconds) + WireTime(session, block.size()))) {
    return;
  }
  session.shell.eight_bit = ProbeSum(in.Text()) == SumText(block, session.shell.sum_kind);
}

void GiveUpEightBit(Session& session) {
  session.shell.eight_bit = false;
  session.shell.eight_bit_failed = true;
}

}  // namespace vni
