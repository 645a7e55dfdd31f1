#include "transfer/send_take.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/conversation.h"
#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "transfer/pack.h"

namespace vni {

namespace {

// `name` as a pattern of the shell that matches it whatever the letter case of its ASCII
// letters, and nothing else: each letter in both cases, the pattern's own characters in
// brackets, every other byte as it is.
std::string AnyCasePattern(std::string_view name) {
  std::string pattern;
  for (const char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      pattern += '[';
      pattern += upper ? c : static_cast<char>(c - 32);
      pattern += upper ? static_cast<char>(c + 32) : c;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

RemoteNames NamesFor(const Settings& settings, const std::string& stored) {
  return {stored,
          "vr " + settings.RemoteDir + " " + ShellLiteral(stored) + " " +
              ShellLiteral(AnyCasePattern(stored)),
          "\"$vrn\"", settings.RemoteDir + "/" + ShellLiteral("." + stored + ".vni-new")};
}

std::string TakeServerName(std::string& before, const std::string& local) {
  const size_t at = before.find("\x1eM");
  if (at == std::string::npos) return local;
  const size_t end = before.find('\n', at);
  std::string name = before.substr(at + 2, (end == std::string::npos ? before.size() : end) - at - 2);
  before.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  if (!name.empty() && name.back() == '\r') name.pop_back();
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const bool same = name.size() == local.size() &&
                    std::equal(name.begin(), name.end(), local.begin(),
                               [&](char a, char b) { return fold(a) == fold(b); });
  return same ? name : local;
}

std::string TakeCommand(const RemoteNames& names, bool packed, PackFormat format,
                        uint64_t raw_count) {
  const std::string kind = !packed ? " p" : format == PackFormat::kXz ? " x" : " z";
  // The eight-bit form: the packed stream's bytes raw, counted (the reader's step vw).
  if (raw_count > 0) {
    return names.lookup + ";vw " + names.program + " " + names.temporary + kind + " " +
           std::to_string(raw_count);
  }
  return names.lookup + ";vt " + names.program + " " + names.temporary + kind;
}

std::string CommitCommand(const RemoteNames& names, const std::string& sum) {
  return names.lookup + ";vc " + names.temporary + " " + names.program + " " + sum;
}

std::optional<std::string> HeldSum(const std::string& output) {
  const size_t at = output.find("\x1eN");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string sum = output.substr(at + 2, end - at - 2);
  if (!sum.empty() && sum.back() == '\r') sum.pop_back();
  return sum;
}

void AbandonTake(Program& program, const RemoteNames& names) {
  if (Resync(program)) {
    RunCommand(program, std::string(kPlain) + "rm -f -- " + names.temporary);
  }
}

void JudgeFailure(const TakeReply& reply, bool packed, AttemptResult& result) {
  result.reply = ReadableText(reply.AfterReady());
  const bool damaged = packed && result.reply.find("space") == std::string::npos;
  result.outcome = damaged || result.reply.empty() ? Attempt::kCheckFailed : Attempt::kRefused;
}

}  // namespace vni
