// The framing of the reader's replies, the steps' command lines and the parsing of what
// the steps print. See protocol.h and PROTOCOL.md.
#include "link/protocol.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace vni {

namespace {

// A token line's text without RS and without its line end (CR LF, or LF); a line that
// does not begin with RS is none of the reader's: "" then, which no parser takes.
std::string_view TokenText(std::string_view line) {
  if (line.empty() || line.front() != kTokenByte) return {};
  line.remove_prefix(1);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The rest of the line after `mark` in `text`, its line end taken off; nullopt when the
// mark or the line's end is not there.
std::optional<std::string> LineAfter(std::string_view text, std::string_view mark) {
  const size_t at = text.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at + mark.size(), end - at - mark.size());
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

char PackingLetter(Packing packing) {
  return packing == Packing::kText ? 'p' : packing == Packing::kXz ? 'x' : 'z';
}

}  // namespace

int EndCheck(int frame, int status) {
  return static_cast<int>(
      (static_cast<int64_t>(frame) * 31 + static_cast<int64_t>(status) * 7 + 13) % 997);
}

FrameReader::FrameReader(int frame) : frame_(frame), number_(std::to_string(frame)) {}

namespace {

constexpr size_t kLongestToken = 40;

// "E" FRAME ":" STATUS ":" CHECK: the status when it checks out for `frame`.
std::optional<int> ParseEnd(std::string_view token, std::string_view number, int frame) {
  if (token.size() < 2 || token[0] != 'E') return std::nullopt;
  token.remove_prefix(1);
  if (token.compare(0, number.size(), number) != 0) return std::nullopt;
  token.remove_prefix(number.size());
  auto take = [&token](char after, long& value) {
    if (token.empty() || token[0] != after) return false;
    token.remove_prefix(1);
    size_t n = 0;
    value = 0;
    while (n < token.size() && n < 6 && token[n] >= '0' && token[n] <= '9') {
      value = value * 10 + (token[n] - '0');
      ++n;
    }
    if (n == 0 || (n > 1 && token[0] == '0')) return false;
    token.remove_prefix(n);
    return true;
  };
  long status = 0, check = 0;
  if (!take(':', status) || !take(':', check) || !token.empty()) return std::nullopt;
  if (status > 255 || check != EndCheck(frame, static_cast<int>(status))) return std::nullopt;
  return static_cast<int>(status);
}

}  // namespace

void FrameReader::TokenLine(std::string& out) {
  // The token without RS and without its line end (CR LF, or LF).
  std::string_view token(token_);
  token.remove_prefix(1);
  if (!token.empty() && token.back() == '\n') token.remove_suffix(1);
  if (!token.empty() && token.back() == '\r') token.remove_suffix(1);
  if (stage_ == Stage::kBefore) {
    if (token.size() == number_.size() + 2 && token[0] == 'S' &&
        token.compare(1, number_.size(), number_) == 0 && token.back() == '.') {
      stage_ = Stage::kOutput;
      started_ = true;
    } else if (token == "R") {
      ++refusals_;
    } else if (token.size() > 1 && token[0] == 'D' && token.substr(1) == number_) {
      duplicate_ = true;
    } else if (ParseEnd(token, number_, frame_)) {
      damaged_ = true;  // the end without its start: the output is not known
      stage_ = Stage::kEnded;
    }
    // Tokens of earlier commands, and the reader's own greeting, are passed over.
    token_.clear();
    return;
  }
  if (const std::optional<int> status = ParseEnd(token, number_, frame_)) {
    status_ = *status;
    stage_ = Stage::kEnded;
    suspect_end_ = false;
    token_.clear();
    return;
  }
  // A line of the output that begins with RS (a token of the command itself). One that
  // looks like this command's end but does not check out is a damaged end, unless more
  // output follows it.
  suspect_end_ = token.size() > number_.size() && token[0] == 'E' &&
                 token.compare(1, number_.size(), number_) == 0;
  out += token_;
  token_.clear();
}

void FrameReader::Feed(uint8_t byte, std::string& out) {
  if (stage_ == Stage::kEnded) return;
  const char c = static_cast<char>(byte);
  if (in_token_) {
    token_.push_back(c);
    if (c == '\n') {
      in_token_ = false;
      TokenLine(out);
    } else if (c == kTokenByte || token_.size() > kLongestToken) {
      // Not a token line after all.
      in_token_ = false;
      std::string held;
      held.swap(token_);
      if (c == kTokenByte) held.pop_back();
      if (stage_ == Stage::kOutput) {
        out += held;
        suspect_end_ = false;
      } else {
        foreign_ += static_cast<long>(held.size());
      }
      if (c == kTokenByte) {
        in_token_ = true;
        token_.push_back(c);
      }
    }
    return;
  }
  if (c == kTokenByte) {
    in_token_ = true;
    token_.push_back(c);
    return;
  }
  if (stage_ == Stage::kOutput) {
    out.push_back(c);
    suspect_end_ = false;
    return;
  }
  // Before the start the reader writes nothing but tokens: anything else is another
  // program's (line ends and the terminal's escape sequences aside, which a shell that
  // starts writes with its prompt).
  if (byte > 32 && byte != 127 && byte != 27) ++foreign_;
}

std::string GuardedLine(int frame, std::string_view body, SumKind kind) {
  std::string payload = std::to_string(frame) + " " + std::string(body);
  const std::string check = SumText(payload + "\n", kind);
  return "#" + check + " " + payload;
}

std::string QuitLine(SumKind kind) {
  return GuardedLine(0, "exit", kind);
}

std::optional<char> ParseGreeting(std::string_view token) {
  token = TokenText(token);
  if (token == "Gc") return 'c';
  if (token == "Gg") return 'g';
  return std::nullopt;
}

bool IsNotStarted(std::string_view token) {
  return TokenText(token) == "Q";
}

// ---- The steps' command lines ----

std::string ToolsStep() {
  return "vo";
}

std::string FetchStep(std::string_view path, uint64_t pack_from, bool xz, bool raw) {
  return "vf " + std::string(path) + " " + std::to_string(pack_from) +
         (xz    ? " x"
          : raw ? " -"
                : "") +
         (raw ? " r" : "");
}

std::string LookupStep(std::string_view dir, std::string_view name, std::string_view pattern) {
  return "vr " + std::string(dir) + " " + std::string(name) + " " + std::string(pattern);
}

std::string TakeStep(std::string_view program, std::string_view temporary, Packing packing,
                     uint64_t raw_count) {
  const std::string words =
      std::string(program) + " " + std::string(temporary) + " " + PackingLetter(packing);
  // The eight-bit form: the packed stream's bytes raw, counted.
  if (raw_count > 0) return "vw " + words + " " + std::to_string(raw_count);
  return "vt " + words;
}

size_t RawSectionSize(int baud) {
  return std::clamp<size_t>(static_cast<size_t>(std::max(baud, 0)) / 40, kRawSectionLeast,
                            kRawSectionMost);
}

std::string RawSectionHeader(uint16_t length) {
  return {static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
}

uint64_t RawSectionedSize(uint64_t count, size_t section) {
  return count + 2 * ((count + section - 1) / section) + 2;
}

std::string CommitStep(std::string_view temporary, std::string_view program, std::string_view sum) {
  return "vc " + std::string(temporary) + " " + std::string(program) + " " + std::string(sum);
}

std::string RemoveStep(std::string_view path) {
  return std::string(kPlain) + "rm -f -- " + std::string(path);
}

std::string ListStep(std::string_view dir) {
  return "vl " + std::string(dir);
}

std::string WithStickProbe(std::string_view body, std::string_view known) {
  return std::string(body) + ";vp $?" + (known.empty() ? "" : " " + std::string(known));
}

std::string StickProbeStep(std::string_view known) {
  return "vp 0" + (known.empty() ? std::string() : " " + std::string(known));
}

std::string MountStep(std::string_view device) {
  return "(cd && sudo -n mount /dev/" + std::string(device) +
         " usb -o umask=000 && readlink -f usb)";
}

std::string UnmountStep() {
  return "(cd && sudo -n umount usb)";
}

std::string UnmountAtStep(std::string_view mount_point) {
  return "sudo -n umount '" + std::string(mount_point) + "'";
}

std::string EightBitStep(size_t count) {
  return "vb " + std::to_string(count);
}

// ---- What the steps print ----

std::optional<ProgramHead> ParseProgramHead(std::string_view line) {
  // RS K SUM SIZE
  line = TokenText(line);
  if (line.size() < 2 || line[0] != 'K') return std::nullopt;
  line.remove_prefix(1);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank < 1) return std::nullopt;
  const std::string_view size = line.substr(blank + 1);
  if (size.size() > 18 || !AllDigits(size)) return std::nullopt;
  return ProgramHead{std::string(line.substr(0, blank)), std::stoull(std::string(size))};
}

std::optional<ProgramForm> ParseProgramForm(std::string_view line) {
  // RS P, RS Z, RS X: plain, gzip or xz in base64; RS z COUNT, RS x COUNT: raw.
  line = TokenText(line);
  if (line == "P") return ProgramForm{Packing::kText, 0};
  if (line == "Z") return ProgramForm{Packing::kGzip, 0};
  if (line == "X") return ProgramForm{Packing::kXz, 0};
  if (line.size() > 2 && line.size() <= 20 && (line[0] == 'z' || line[0] == 'x') &&
      line[1] == ' ' && AllDigits(line.substr(2))) {
    const uint64_t count = std::stoull(std::string(line.substr(2)));
    if (count == 0) return std::nullopt;
    return ProgramForm{line[0] == 'x' ? Packing::kXz : Packing::kGzip, count};
  }
  return std::nullopt;
}

std::optional<std::string> HeldSum(std::string_view output) {
  return LineAfter(output, "\036N");
}

std::optional<std::string> TakeLookupAnswer(std::string& output, SumKind kind) {
  const size_t at = output.find("\036M");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  std::string line =
      output.substr(at + 2, (end == std::string::npos ? output.size() : end) - at - 2);
  output.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t blank = line.find(' ');
  if (end == std::string::npos || blank == std::string::npos) return std::nullopt;
  std::string name = line.substr(blank + 1);
  if (line.compare(0, blank, SumText(name, kind)) != 0) return std::nullopt;
  return name;
}

std::optional<std::string> ProbeSum(std::string_view output) {
  return LineAfter(output, "\036Y");
}

std::optional<StickProbe> FindStickProbe(std::string_view text) {
  // The mark's line, then lsblk's output (none where the sum was the one vni holds).
  const size_t at = text.find(kStickMark);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return StickProbe{at, std::nullopt, {}};
  // RS B, the transfer's status, a blank, the sum, the line end.
  std::string_view status = text.substr(at + kStickMark.size(), end - at - kStickMark.size());
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  const size_t blank = status.find(' ');
  if (blank == std::string_view::npos) return StickProbe{at, std::nullopt, {}};
  const std::string_view sum = status.substr(blank + 1);
  status = status.substr(0, blank);
  if (!AllDigits(status) || sum.empty() ||
      sum.find_first_not_of("0123456789.") != std::string_view::npos) {
    return StickProbe{at, std::nullopt, {}};
  }
  return StickProbe{at, end + 1, std::string(sum)};
}

}  // namespace vni
