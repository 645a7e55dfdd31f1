// The check of a transfer against the server's own "cksum": the CRC that cksum prints,
// computed while the bytes stream; the reading of the server's terminal output back into
// the bytes its file holds; and the parsing of the line cksum answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vni {

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first, starting from 0;
// then the byte count, least significant byte first, in as few bytes as it takes; then the
// complement. coreutils and busybox print the same number.
class Cksum {
 public:
  void Update(std::string_view bytes);
  // The CRC cksum would print for the bytes so far. Does not change the state: Update may
  // go on after it.
  uint32_t Value() const;
  // The number of bytes so far (the second number cksum prints).
  uint64_t Size() const { return size_; }

 private:
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// The CRC-32 of gzip's trailer (the reflected polynomial 0xEDB88320, as zlib's crc32) and
// the size modulo 2^32 that the trailer also holds: the check for a server that has gzip
// but no cksum.
class GzipSum {
 public:
  void Update(std::string_view bytes);
  uint32_t Value() const { return ~crc_; }
  uint64_t Size() const { return size_; }

 private:
  uint32_t crc_ = 0xFFFFFFFFu;
  uint64_t size_ = 0;
};

// How the server's command reader checks a text: 'c' with cksum, 'g' with the trailer of
// gzip (read by od as eight decimal bytes).
enum class SumKind : char { kCksum = 'c', kGzip = 'g' };

// The sum of a stream of bytes in the form the reader's "cs" function prints it: "CRC.SIZE"
// from cksum, or the eight bytes of gzip's trailer, "b0.b1.b2.b3.b4.b5.b6.b7".
class ServerSum {
 public:
  void Update(std::string_view bytes) {
    cksum_.Update(bytes);
    gzip_.Update(bytes);
  }
  std::string Text(SumKind kind) const;
  uint64_t Size() const { return cksum_.Size(); }

 private:
  Cksum cksum_;
  GzipSum gzip_;
};

// The sum text of one whole text.
std::string SumText(std::string_view bytes, SumKind kind);

// The server's terminal turns every LF its programs write into CR LF (onlcr). This gives
// back the bytes the program wrote: each CR LF becomes LF, everything else stays as it is
// (a lone CR stays a CR; CR CR LF gives CR LF). Exact for any file, also for one that holds
// CR LF or lone CRs, because the terminal never sends a LF without a CR before it.
// A CR at the end of a piece is held until the next byte shows what it is, or Finish.
class ServerFormReader {
 public:
  // Appends the file's bytes for `in` to `out`.
  void Feed(std::string_view in, std::string& out);
  // The stream has ended: appends a held CR to `out`. The reader can then start anew.
  void Finish(std::string& out);
  // True while a CR is held back.
  bool Holding() const { return held_cr_; }

 private:
  bool held_cr_ = false;
};

// What "cksum" prints for one file: its CRC and its size in bytes.
struct CksumReply {
  uint32_t crc = 0;
  uint64_t size = 0;
  bool operator==(const CksumReply&) const = default;
};

// Reads one line of cksum's output: "CRC SIZE" (from standard input), or "CRC SIZE NAME"
// (NAME may be "-" or a file name with blanks in it), as coreutils and busybox print it.
// A LF and then a CR at the end are ignored, so the caller may hand the line with its end.
// The numbers are plain decimal as cksum prints them (no sign, no leading zeros, in range)
// and separated by exactly one space; anything else is not a cksum reply: nullopt.
std::optional<CksumReply> ParseCksumLine(std::string_view line);

}  // namespace vni
