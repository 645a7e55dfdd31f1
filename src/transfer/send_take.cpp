/*
 * Builds the shell commands for one send and interprets what comes back. NamesFor supplies the
 * names that TakeCommand and CommitCommand join into their text, each with the lookup first
 * because the step after it uses $vrn. When a take goes wrong, JudgeFailure turns the server's
 * words into an outcome, and AbandonTake clears up.
 */
#include "transfer/send_take.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/conversation.h"
#include "link/guard.h"
#include "link/protocol.h"
#include "link/shell_session.h"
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
      // The two cases of an ASCII letter lie 32 apart, so "a1.C" becomes "[Aa]1.[Cc]".
      pattern += upper ? c : static_cast<char>(c - 32);
      pattern += upper ? static_cast<char>(c + 32) : c;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      // In brackets the character matches only itself: "a*" gives "[Aa][*]", which does not match
      // "ab".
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
  // The pattern is made from the bare name and quoted last, so that no quoting character ends up
  // inside a bracket pair.
  return {
      stored,
      LookupStep(settings.RemoteDir, ShellLiteral(stored), ShellLiteral(AnyCasePattern(stored))),
      std::string(kLookedUp), settings.RemoteDir + "/" + ShellLiteral("." + stored + ".vni-new")};
}

std::string TakeServerName(std::string& before, const std::string& local, SumKind kind) {
  const std::optional<std::string> name = TakeLookupAnswer(before, kind);
  return name ? SameNameOr(*name, local) : local;
}

std::string SameNameOr(const std::string& name, const std::string& local) {
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // The sizes are compared first because std::equal takes its length from `name` alone and would
  // read past the end of a shorter `local`.
  const bool same =
      name.size() == local.size() && std::equal(name.begin(), name.end(), local.begin(),
                                                [&](char a, char b) { return fold(a) == fold(b); });
  return same ? name : local;
}

std::string TakeCommand(const RemoteNames& names, bool packed, PackFormat format,
                        uint64_t raw_count) {
  const Packing packing = !packed                     ? Packing::kText
                          : format == PackFormat::kXz ? Packing::kXz
                                                      : Packing::kGzip;
  return names.lookup + ";" + TakeStep(names.program, names.temporary, packing, raw_count);
}

std::string CommitCommand(const RemoteNames& names, const std::string& sum) {
  return names.lookup + ";" + CommitStep(names.temporary, names.program, sum);
}

bool AbandonTake(Program& program, const RemoteNames& names) {
  // Until the reader has answered, the remove step is not sent.
  if (!Resync(program)) return false;
  RunCommand(program, RemoveStep(names.temporary));
  return true;
}

void JudgeFailure(const TakeReply& reply, bool packed, AttemptResult& result) {
  result.reply = ReadableText(reply.AfterReady());
  const bool damaged = packed && result.reply.find("space") == std::string::npos;
  // An empty reply holds no refusal to show, so even a plain take then gives kCheckFailed.
  result.outcome = damaged || result.reply.empty() ? Attempt::kCheckFailed : Attempt::kRefused;
}

}  // namespace vni
