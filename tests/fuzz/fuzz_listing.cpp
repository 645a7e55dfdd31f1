// Fuzzes the listing capture: the input is what the server's shell answers to "ls -1",
// fed through a scripted line to the real FetchListing. The capture must end by itself
// (no key is ever pressed) and leave a listing file of well-formed entries, which
// FindInListing gives back, while the grid keeps off the rows of the receive's messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "transfer/listing.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

[[noreturn]] void Broken(const char* rule, Session& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize(50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  Places::Get().Clean();
  ScriptedServer::Get().Reset([&reply](const std::string& line) -> std::string {
    if (line == "ls -1") return reply;
    if (line == "cd /share") return BashReply("", "/share");
    return BashReply("");
  });

  Session session;
  const int status = session.Run(
      [](Program& program) {
        program.line.OpenLine(program.settings.PortSpec);
        FetchListing(program);
      },
      [](Session&) {});
  if (status != -1) Broken("FetchListing ended the program", session, std::to_string(status));

  const std::string listing = Places::Read(Places::Get().Work() / "finames.txt");
  std::vector<std::string_view> entries;
  if (!SplitCrLfLines(listing, entries))
    Broken("an entry is not one line with CR LF", session, listing);
  for (const std::string_view entry : entries) {
    if (entry.empty()) Broken("an empty entry", session, listing);
    if (entry.front() == ' ' || entry.back() == ' ') Broken("a blank at an end", session, entry);
    for (const char c : entry) {
      if (static_cast<unsigned char>(c) < 32) Broken("a control character", session, entry);
    }
    for (const std::string_view shell : {"?2004l", "$ ", "ls -1"}) {
      if (entry.find(shell) != std::string_view::npos) Broken("the shell's text", session, entry);
    }
  }

  // Each entry is found again; when two differ only in letter case the first one wins.
  Session lookup;
  lookup.Run(
      [&](Program& program) {
        for (const std::string_view entry : entries) {
          const auto found = FindInListing(program, UpperCase(entry));
          if (!found || UpperCase(*found) != UpperCase(entry)) {
            Broken("an entry is not found again", lookup, entry);
          }
          for (const std::string_view earlier : entries) {
            if (UpperCase(earlier) == UpperCase(entry)) {
              if (*found != earlier) Broken("not the first entry of that name", lookup, entry);
              break;
            }
          }
        }
      },
      [](Session&) {});

  // Rows 23 and 24 belong to the receive's message and prompt; the grid never scrolls.
  for (int row = 23; row <= 25; ++row) {
    const std::string text = session.screen().RowTrimmed(row);
    if (!text.empty()) Broken("the grid reached a row of its own", session, text);
  }
  return 0;
}
