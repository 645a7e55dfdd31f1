// Fuzzes the receive: the real ReceiveProgram lists a scripted server that holds PART1.NC,
// the operator types that name, and the input is what the server's terminal shows between
// the header of the reader's step vf and its end token. The first byte chooses the
// circumstances: whether the header's sum speaks of exactly the bytes that follow or of
// others, whether the server checks with cksum or (without cksum) with gzip's trailer, the
// step's exit status, whether the header comes at all (a file the server cannot read is
// refused with cat's words alone), whether the end token comes (else a key stops the transfer), and
// whether C:\PROGRAMS already holds an old PART1.NC. Whatever arrives, the receive must
// end; C:\PROGRAMS must hold the old program or the new one and nothing else; a program
// installed is exactly the non-empty lines of what arrived (read back as the server's
// file), each with CR LF, and said to be checked; a sum that does not match never installs
// anything; and the staging file is gone unless a handler ended the program.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "transfer/receive.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

constexpr std::string_view kName = "PART1.NC";
constexpr std::string_view kOld = "O0001 (OLD)\r\nM30\r\n";

[[noreturn]] void Broken(const char* rule, FuzzSession& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

// The POSIX cksum of `bytes` as the reader prints it ("CRC.SIZE"), written here bit by
// bit, apart from the program's own.
std::string PosixCksum(std::string_view bytes) {
  uint32_t crc = 0;
  auto add = [&crc](uint8_t byte) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  };
  for (const char c : bytes) add(static_cast<uint8_t>(c));
  for (uint64_t n = bytes.size(); n != 0; n >>= 8) add(static_cast<uint8_t>(n & 0xff));
  return std::to_string(~crc) + "." + std::to_string(bytes.size());
}

// The eight bytes of gzip's trailer for `bytes` (zlib's CRC-32 and the size, least
// significant byte first), as od prints them and the reader joins them.
std::string GzipTrailer(std::string_view bytes) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  std::string out;
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = i < 4 ? crc : size;
    if (i > 0) out += ".";
    out += std::to_string((word >> (8 * (i % 4))) & 0xff);
  }
  return out;
}

// The server's file as its terminal shows it: every CR LF was a LF the program wrote.
std::string ServerFile(std::string_view wire) {
  std::string file;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') continue;
    file.push_back(wire[i]);
  }
  return file;
}

// The non-empty lines of `file` (CR and LF both end a line), each with CR LF.
std::string Lines(std::string_view file) {
  std::string out, line;
  for (const char c : file) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) out += line + "\r\n";
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize(50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool cksum_matches = (flags & 1) == 0;
  const bool gzip_kind = (flags & 2) != 0;
  const int cat_status = (flags & 4) != 0 ? 1 : 0;
  const bool ends = (flags & 8) == 0;
  const bool old_present = (flags & 16) != 0;
  const bool no_header = (flags & 32) != 0;
  const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = ServerFile(wire);
  const std::string summed = cksum_matches ? file : file + "x";
  const std::string sum = gzip_kind ? GzipTrailer(summed) : PosixCksum(summed);
  const std::string header = "\x1eK" + sum + " " + std::to_string(file.size()) + "\r\n\x1eP\r\n";

  Places::Get().Clean();
  const auto programs = Places::Get().Programs();
  if (old_present) Places::Write(programs / kName, kOld);
  ScriptedServer::Get().Reset([&](const std::string& line) -> std::string {
    const auto framed = Unframe(AfterInterrupt(line));
    if (!framed) return PlainReply();
    const std::string& body = framed->body;
    const int n = framed->frame;
    if (body == "vl /share") return FramedWire(n, "\x1eL\r\nPART1.NC\r\n", 0);
    // No tools to pack with: the program comes plain.
    if (body == test::kProbeBody)
      return FramedWire(n, "no gzip\r\nno gunzip\r\nno base64\r\nno xz\r\n", 0);
    // The probe of the stick rides on the fetch; this server gives none after the program.
    if (body == "vf /share/PART1.NC 0;vp $?") {
      return FramedOrCut(n, (no_header ? "" : header) + wire, cat_status, ends);
    }
    return FramedWire(n, "", 0);  // the check after an interrupt
  });

  FuzzSession session;
  const int status = session.Run(
      [gzip_kind](Program& program) {
        if (gzip_kind) program.shell.sum_kind = SumKind::kGzip;
        program.line.OpenLine(program.settings.PortSpec);
        ReceiveProgram(program);
      },
      [&](FuzzSession& s) {
        if (!s.WaitForText("File to receive: ", 5s)) {
          Fail("no name field", s.screen().Text(), ScriptedServer::Get().Sent());
        }
        s.screen().Type("PART1.NC\r");
        if (old_present) {
          if (!s.WaitForText("overwrite?(Y/N)", 5s)) {
            Fail("no overwrite question", s.screen().Text(), ScriptedServer::Get().Sent());
          }
          s.screen().Type("y");
        }
        // The transfer ends at the end token; when none comes a key stops it (and a
        // handler's message waits for a key too).
        for (int i = 0; i < 10 && !s.WaitDone(100ms); ++i) s.screen().PushKey("\x1b");
      });

  const std::string screen = session.screen().Text();
  const std::string& last = session.program().last.text;
  const bool copied = last.find("PART1.NC copied to C:\\PROGRAMS\\PART1.NC") == 0;
  const std::vector<std::string> names = Places::Names(programs);
  const std::vector<std::string> only_program = {std::string(kName)};
  // VNI_FUZZ_SHOW=1 tells the outcome of each input, to see what a corpus reaches.
  if (std::getenv("VNI_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "outcome: %s\n", last.c_str());

  if (status == -1) {
    // The receive returned: the staging file has been removed.
    if (Places::Names(Places::Get().Work()) != std::vector<std::string>{"finames.txt"}) {
      Broken("the working directory keeps more than the listing", session, screen);
    }
  } else if (status != 1) {
    Broken("the receive ended the program with an unexpected status", session,
           std::to_string(status));
  }

  // A complete, matching transfer of a program free of token bytes is installed.
  const bool clean = wire.find('\x1e') == std::string::npos;
  const bool stopped = last.find("Receive stopped") == 0;  // a key came first
  if (clean && ends && cat_status == 0 && cksum_matches && !no_header && status == -1 && !stopped &&
      !copied) {
    Broken("a whole program that matched its check was not installed", session, last);
  }
  if (!copied) {
    // Nothing installed: the old program, or none, exactly as before.
    if (old_present) {
      if (names != only_program || Places::Read(programs / kName) != kOld) {
        Broken("the old program was changed", session, Places::Read(programs / kName));
      }
    } else if (!names.empty()) {
      Broken("a program appeared without being copied", session, names.front());
    }
    return 0;
  }

  if (!cksum_matches || no_header) Broken("installed against a failed check", session, last);
  if (names != only_program) Broken("C:\\PROGRAMS holds other files", session, names.back());
  const std::string got = Places::Read(programs / kName);
  std::vector<std::string_view> lines;
  if (!SplitCrLfLines(got, lines)) Broken("a line without its CR LF", session, got);
  if (got != Lines(file)) Broken("not the server's program", session, got);
  for (const std::string_view line : lines) {
    if (line.empty()) Broken("an empty line", session, got);
    if (wire.find(line) == std::string::npos) Broken("a line that never arrived", session, line);
  }
  const std::string count = "(" + std::to_string(lines.size()) + " lines, checked)";
  if (last.find(count) == std::string::npos) Broken("the outcome shown is wrong", session, last);
  return 0;
}
