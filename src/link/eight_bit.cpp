// The eight-bit probe: the block out raw (vb) and in raw (vy), each checked whole.
#include "link/eight_bit.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/checksum.h"
#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"

namespace vni {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t Nanos(double seconds) {
  return static_cast<int64_t>(seconds * kNanosPerSecond);
}

bool EndsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One probe command. The reader's output goes through the frame reader, except the raw
// section: `raw_count` bytes right after the line `mark` (vb's block), which no token
// parser may see. `ready` (vy's RS C) has `on_ready` called once. True when the command
// ended with status 0 and an intact end; `output` holds the framed output, `raw` the raw
// section.
bool RunProbe(Program& program, const std::string& body, std::string_view mark, size_t raw_count,
              const std::function<void()>& on_ready, double extra_quiet, std::string& output,
              std::string& raw) {
  const int frame = program.shell.next_frame++;
  const std::string line = GuardedLine(frame, body, program.shell.sum_kind);
  program.line.SendLine(line);
  FrameReader reader(frame);
  const int64_t quiet = Nanos(3.0 + extra_quiet + WireSeconds(program, line.size() + 1));
  int64_t last = MonotonicNanos();
  bool in_raw = false, raw_done = false, ready_seen = false;
  int sends = 1, refusals = 0;
  while (!reader.Ended()) {
    const std::optional<int> waiting = program.line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) {
      if (MonotonicNanos() - last >= quiet ||
          (reader.Damaged() && MonotonicNanos() - last >= kDamagedEndQuietNanos)) {
        break;
      }
      program.console.Idle();
      continue;
    }
    const std::optional<std::string> bytes = program.line.ReadBytes(std::min(*waiting, 512));
    if (!bytes) return false;
    last = MonotonicNanos();
    for (const char c : *bytes) {
      if (in_raw) {
        raw.push_back(c);
        if (raw.size() == raw_count) {
          in_raw = false;
          raw_done = true;
        }
        continue;
      }
      if (reader.Ended()) break;
      reader.Feed(static_cast<uint8_t>(c), output);
      if (!raw_done && raw_count > 0 && !output.empty() && output.back() == '\n' &&
          (EndsWith(output, std::string(mark) + "\r\n") || EndsWith(output, std::string(mark) + "\n"))) {
        in_raw = true;
      }
      if (on_ready && !ready_seen && EndsWith(output, std::string(mark) + "\n")) {
        ready_seen = true;
        program.shell.raw_input = true;
        on_ready();
      }
    }
    if (!reader.Started() && reader.Refusals() > refusals && sends < 3) {
      refusals = reader.Refusals();
      program.line.SendLine(line);
      ++sends;
    }
  }
  if (reader.Ended()) program.shell.raw_input = false;
  if (!reader.Ended() || reader.Damaged()) {
    Resync(program);
    return false;
  }
  return reader.Status() == 0;
}

}  // namespace

std::string EightBitBlock() {
  std::string block(256, '\0');
  for (int i = 0; i < 256; ++i) block[static_cast<size_t>(i)] = static_cast<char>(i);
  return block;
}

void ProbeEightBit(Program& program) {
  program.shell.eight_bit = false;
  if (!program.shell.has_pack || !program.settings.PackAllowed ||
      !program.settings.EightBitAllowed || program.shell.eight_bit_failed) {
    return;
  }
  const std::string block = EightBitBlock();
  // Server to vni: the block raw after RS W.
  std::string output, raw;
  if (!RunProbe(program, "vb", "\x1eW", block.size(), nullptr, 0.0, output, raw) || raw != block) {
    return;
  }
  // vni to server: the block raw once the terminal is raw (RS C); the server's sum of what
  // it read comes back as RS Y SUM.
  output.clear();
  raw.clear();
  const auto send_block = [&] { program.line.SendText(block); };
  if (!RunProbe(program, "vy " + std::to_string(block.size()), "\x1e" "C", 0, send_block,
                kRawQuietSeconds + WireSeconds(program, block.size()), output, raw)) {
    return;
  }
  const size_t at = output.find("\x1eY");
  if (at == std::string::npos) return;
  const size_t end = output.find('\n', at);
  if (end == std::string::npos) return;
  std::string sum = output.substr(at + 2, end - at - 2);
  if (!sum.empty() && sum.back() == '\r') sum.pop_back();
  program.shell.eight_bit = sum == SumText(block, program.shell.sum_kind);
}

void GiveUpEightBit(Program& program) {
  program.shell.eight_bit = false;
  program.shell.eight_bit_failed = true;
}

}  // namespace vni
