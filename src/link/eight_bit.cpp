// The eight-bit probe: the block out raw and in raw at once (vb), each checked whole.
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

// The output of the probe: its ready mark (`on_ready` is called once that line came, and
// vni sends its block), then the mark of the raw section, the block that follows it,
// which no token parser may see, then the sum.
class ProbeOutput : public ReplySink {
 public:
  ProbeOutput(size_t raw_count, std::function<void()> on_ready)
      : raw_count_(raw_count), on_ready_(std::move(on_ready)) {}
  bool Output(std::string_view bytes) override {
    for (const char c : bytes) {
      output_.push_back(c);
      if (c != '\n' || raw_started_) continue;
      if (!ready_ && LastLineIs(kReadyMark)) {
        ready_ = true;
        if (on_ready_) on_ready_();
      } else if (ready_ && LastLineIs(kEightBitOutMark)) {
        raw_started_ = true;
      }
    }
    return true;
  }
  uint64_t RawWanted() const override { return raw_started_ ? raw_count_ - raw_.size() : 0; }
  bool Raw(std::string_view bytes) override {
    raw_.append(bytes);
    return true;
  }
  const std::string& Text() const { return output_; }
  const std::string& RawBytes() const { return raw_; }

 private:
  // True when the line just ended (at output_'s last byte, a LF) is `mark` and nothing else.
  bool LastLineIs(std::string_view mark) const {
    std::string_view text(output_);
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text.size() >= mark.size() && text.substr(text.size() - mark.size()) == mark &&
           (text.size() == mark.size() || text[text.size() - mark.size() - 1] == '\n');
  }
  size_t raw_count_;
  std::function<void()> on_ready_;
  std::string output_, raw_;
  bool ready_ = false, raw_started_ = false;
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
  // Both ways at once: once the server's terminal is raw (its ready mark), vni's block goes
  // while the server's comes; the server's sum of what it read follows.
  ProbeOutput probe(block.size(), [&] {
    session.shell.raw_input = true;
    session.line.SendText(block);
  });
  if (!RunProbe(session, EightBitStep(block.size()), probe,
                FromSeconds(kRawQuietSeconds) + WireTime(session, block.size()))) {
    return;
  }
  session.shell.eight_bit =
      probe.RawBytes() == block && ProbeSum(probe.Text()) == SumText(block, session.shell.sum_kind);
}

void GiveUpEightBit(Session& session) {
  session.shell.eight_bit = false;
  session.shell.eight_bit_failed = true;
}

}  // namespace vni
