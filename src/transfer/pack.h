// Packed transfers: a program goes over the line compressed (gzip, or xz where the server
// has it) then base64, in the form the server's stock tools make ("gzip -9 -c < FILE |
// base64", "xz --lzma2=preset=9,pb=0 -c < FILE | base64") and take ("base64 -d |
// gunzip", "base64 -d | xz -dc"). Both directions stream in fixed buffers: memory does not grow
// with the program's size (beyond xz's dictionary, which is bounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vni {

// The compression level of PackEncoder. Measured on the corpus: level 9 makes the encoded
// text up to 3.7% shorter than level 6 (ugs.gcode, systems.ngc, 3D_Chips.ngc; 1.2% for a
// 1 MB CAM program; nothing below 10 KB) for about 2.8 times the processor time (170-260
// against 64-90 ms per MB here). At 9600 bit/s a byte saved is about 1 ms of line time: the
// 1 MB program saves 4.6 s of line for 0.17 s of processor. memLevel 9 instead of 8 gains
// nothing (up to 0.5% longer).
inline constexpr int kPackLevel = 9;

// The compressed forms. xz (LZMA2 at preset 9) packs CNC programs of 3 KB and more a
// third shorter than gzip -9 (rgh.ngc 0.212 of its bytes on the line against 0.287, a 1
// MB CAM program 0.257 against 0.326); below about 3 KB its headers make it the longer.
// Which one a transfer uses is measured, never guessed.
enum class PackFormat { kGzip, kXz };

// Whether this build of vni has xz (liblzma): a build without it (Windows, where Debian's
// cross-compiler has no liblzma) packs with gzip alone and never asks the server for xz.
bool XzBuiltIn();

// xz's LZMA2 with pb=0 (the server's "xz --lzma2=preset=9,pb=0"): a program is text, whose
// matches start at any byte, not at even offsets, and the literal coder's position bits
// only split its statistics. Measured on the corpus, 1.5% shorter than preset 9's pb=2
// (rgh.ngc 8076 bytes against 8196, Gates_combined_R12.nc 21580 against 21928,
// 3D_Chips.ngc 22708 against 23104); lc=4 or the extreme presets gain nothing steady.
inline constexpr uint32_t kXzPositionBits = 0;

// The dictionary vni's xz encoder uses for a program of `size` bytes: the size rounded up
// to a power of two, from 4 KiB to the 64 MiB of preset 9. A dictionary as big as the
// program finds every match the 64 MiB one would, and the server's xz -d then needs only
// that much memory (the encoder about ten times as much).
uint32_t XzDictionarySize(uint64_t size);

// The most memory vni's xz decoder may take for what the server sends (xz -9 needs 65
// MiB); a header asking for more is a damaged stream.
inline constexpr uint64_t kXzMemoryLimit = uint64_t{256} << 20;

// A program travels packed, when the server has the tools, where its encoded text is
// shorter on the line than the program itself, as measured for each transfer (the server
// measures what it sends, vni what it types). Below this size that never holds (the gzip
// header and trailer alone take 40 characters), and nothing is measured. On the corpus of
// CNC programs, cut to size, the encoded text takes a median 0.71 of the program's bytes on
// the line at 200 bytes, 0.35 at 1 KB, 0.30 at 2 KB.
inline constexpr uint64_t kPackFrom = 64;

// Encoded lines hold this many base64 characters (the last one may hold fewer), as the
// server's base64 writes them.
inline constexpr size_t kPackLineLength = 76;

// Compresses the program's bytes into one gzip member or one xz stream and writes it as
// base64 (standard alphabet, '=' padding) in lines of kPackLineLength characters, each
// ended by "\n" (the sender types CR instead; the server's terminal makes LF of it). The
// gzip header carries its own CRC (FHCRC), so that no byte of the encoded text escapes
// gunzip's checks; the xz stream has a CRC-32 of its block (and xz's own header and index
// CRCs), with the dictionary XzDictionarySize(size) for a program of `size` bytes.
class PackEncoder {
 public:
  explicit PackEncoder(int level = kPackLevel);
  // `raw`: the compressed bytes themselves, without base64 or line ends, for a line that
  // carries all 256 byte values (see link/guard.h, the eight-bit steps).
  PackEncoder(PackFormat format, uint64_t size, bool raw = false);
  ~PackEncoder();
  PackEncoder(const PackEncoder&) = delete;
  PackEncoder& operator=(const PackEncoder&) = delete;

  // Appends to `out` the encoded text that `data` completes so far (deflate holds some
  // back, so a Feed may append nothing).
  void Feed(std::string_view data, std::string& out);
  // Ends the stream: appends the rest of the encoded text, always ending with "\n". Feed and
  // Finish after Finish do nothing.
  void Finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes what PackEncoder or the server's "gzip -c | base64" ("xz -c | base64") writes:
// base64 (CR, LF, blanks and tabs between the characters are ignored; any other byte
// outside the alphabet is an error) then exactly one gzip member, whose CRC-32 and length
// trailer is checked (one xz stream, its checks verified, taking at most kXzMemoryLimit).
//
// The program's bytes come out while the text streams in, before the trailer has been
// read: they are not verified until Finish returns true. A caller keeps them aside (a
// temporary file) and uses them only then.
//
// Memory is flat whatever the output size: the decoded gzip bytes go through a fixed
// buffer and inflate writes into a fixed piece of kPieceSize bytes. The sink form hands
// each piece to the caller as it is made, so even a small text that inflates to gigabytes
// costs no more memory; the string form appends the pieces to `out`, which is bounded only
// by what the fed text can inflate to (deflate reaches about 1032:1), so a caller that uses
// it feeds the text in small pieces.
class PackDecoder {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr size_t kPieceSize = 16384;

  // `raw`: the text is the compressed bytes themselves (what PackEncoder's raw form
  // writes); every byte value is data.
  explicit PackDecoder(PackFormat format = PackFormat::kGzip, bool raw = false);
  ~PackDecoder();
  PackDecoder(const PackDecoder&) = delete;
  PackDecoder& operator=(const PackDecoder&) = delete;

  // Decodes `text`; each piece of program bytes goes to `sink` (or is appended to `out`).
  // False once the text is in error: a byte outside the alphabet, '=' where no padding can
  // be, padding bits that are not zero, gzip data that inflate rejects (the trailer's
  // CRC-32 or length included), any decoded byte after the end of the gzip member, or text
  // after the final padding other than blanks and line ends. After an error every call
  // returns false and gives no more bytes. A sink may throw; the decoder is then only fit
  // to be destroyed.
  bool Feed(std::string_view text, const Sink& sink);
  bool Feed(std::string_view text, std::string& out);
  // True once the gzip member has ended and been verified: the text is complete, and
  // whatever the line brings after its last line (the shell's prompt) is not part of it. A
  // caller that cannot tell the end of the text otherwise feeds it line by line and stops
  // when this turns true.
  bool Ended() const;

  // The text has ended. True only when exactly one complete gzip member was decoded and
  // verified and the base64 ended cleanly; a stream cut anywhere before its end is false.
  // All bytes have already gone out through Feed: Finish only judges.
  bool Finish();

  // Why the stream failed, for a log or a message: empty while nothing is wrong;
  // "incomplete stream" after a Finish that found the end missing.
  std::string_view Error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vni
