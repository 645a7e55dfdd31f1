// Fuzzes the listing capture: the real FetchListing sends its framed command through a
// scripted line, and the input is what the server's terminal shows between the tokens of
// that command. The first byte chooses the circumstances: whether the line of the names
// token that a successful cd prints comes first, the exit status, and whether the end
// token comes at all (a server that stops answering). The capture must end by itself (no
// key is ever pressed) and leave a listing file of well-formed entries, none of them
// unless the names token came and the listing ended, which FindInListing gives back,
// while the grid keeps off the rows of the receive's messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/cp437.h"
#include "fuzz_support.h"
#include "transfer/listing.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

constexpr std::string_view kBody = "vl /share";

[[noreturn]] void Broken(const char* rule, FuzzSession& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize(50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool names_token = (flags & 1) == 0;
  const int status = (flags & 2) != 0 ? 1 : 0;
  const bool ends = (flags & 4) == 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string wire = (names_token ? "\x1eL\r\n" : "") + content;

  Places::Get().Clean();
  ScriptedServer::Get().Reset([&](const std::string& line) -> std::string {
    const auto framed = Unframe(AfterInterrupt(line));
    if (!framed) return PlainReply();
    if (framed->body == kBody) return FramedOrCut(framed->frame, wire, status, ends);
    return FramedWire(framed->frame, "", 0);  // the check after an interrupt
  });

  FuzzSession session;
  bool whole = false;
  const int ended = session.Run(
      [&](Program& program) {
        program.line.OpenLine(program.settings.PortSpec);
        whole = FetchListing(program);
      },
      [](FuzzSession&) {});
  if (ended != -1) Broken("FetchListing ended the program", session, std::to_string(ended));

  const std::string listing = Places::Read(Places::Get().Work() / "finames.txt");
  std::vector<std::string_view> entries;
  if (!SplitCrLfLines(listing, entries))
    Broken("an entry is not one line with CR LF", session, listing);
  // The command's output ends at its own end token (frame 1, the first of the session).
  const std::string output = wire.substr(0, wire.find("\x1e"
                                                      "E1:"));
  if (output.find("\x1eL") == std::string::npos && !entries.empty()) {
    Broken("names without the token of a successful cd", session, listing);
  }
  // A listing that did not end keeps nothing: a short list would make a name not found.
  if (!whole && !entries.empty()) Broken("names of a listing that did not end", session, listing);
  for (const std::string_view entry : entries) {
    if (entry.empty()) Broken("an empty entry", session, listing);
    for (const char c : entry) {
      // Escape sequences, the token byte and every other control byte are taken out, and
      // a name decoded to one that would hold them stays as ls wrote it.
      if (static_cast<unsigned char>(c) < 32) Broken("a control character", session, entry);
    }
    // ls writes a name with a blank at an end only as a quoted word, and the entry is the
    // name itself: such an entry needs a quote in the reply. Blanks around a name that ls
    // left alone are trimmed.
    if ((entry.front() == ' ' || entry.back() == ' ') &&
        output.find_first_of("'\"") == std::string::npos) {
      Broken("a blank at an end of a name ls did not quote", session, entry);
    }
  }

  // Each entry is found again by its name as the screen shows it (code page 437) typed in
  // capitals; when two are shown alike but for letter case the first one wins.
  auto typed = [](std::string_view entry) { return UpperCase(Utf8ToCp437Text(entry)); };
  FuzzSession lookup;
  lookup.Run(
      [&](Program& program) {
        for (const std::string_view entry : entries) {
          const auto found = FindInListing(program, typed(entry));
          if (!found || typed(*found) != typed(entry)) {
            Broken("an entry is not found again", lookup, entry);
          }
          for (const std::string_view earlier : entries) {
            if (typed(earlier) == typed(entry)) {
              if (*found != earlier) Broken("not the first entry of that name", lookup, entry);
              break;
            }
          }
        }
      },
      [](FuzzSession&) {});

  // Rows 23 and 24 belong to the receive's message and prompt; the grid never scrolls.
  for (int row = 23; row <= 25; ++row) {
    const std::string text = session.screen().RowTrimmed(row);
    if (!text.empty()) Broken("the grid reached a row of its own", session, text);
  }
  return 0;
}
