// Text in code page 437, the screen's and the keyboard's: UTF-8 text turned into the bytes
// whose glyphs show it. The glyph table itself is the platform's (platform/cp437_glyphs.h),
// since the terminal backends below the console draw with it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437_glyphs.h"

namespace vni {

// UTF-8 text, as the server and the host's file names have it, turned into the code page
// 437 bytes that the screen shows and the keyboard types. A character with a glyph in the
// table becomes its byte; one without, and one whose glyph is that of a control byte (a
// name or a message holds no CR or LF), becomes '?'. A byte that is no part of well-formed
// UTF-8 stands for itself, as it did before text was decoded, so that text in another code
// page still shows and can be typed. ASCII passes unchanged. Fed a byte at a time, as text
// streams in.
class Utf8ToCp437 {
 public:
  // Appends to `out` what `byte` completes.
  void Feed(uint8_t byte, std::string& out) {
    if (need_ > 0) {
      if (byte >= low_ && byte <= high_) {
        pending_[have_++] = byte;
        code_ = (code_ << 6) | (byte & 0x3Fu);
        low_ = 0x80;
        high_ = 0xBF;
        if (--need_ == 0) {
          have_ = 0;
          const int glyph = UnicodeToCp437(code_);
          out.push_back(glyph < 32 || glyph == 127 ? '?' : static_cast<char>(glyph));
        }
        return;
      }
      Finish(out);  // a broken sequence: its bytes as they are, then this byte afresh
    }
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      return;
    }
    // The lead byte says how many bytes follow and which second bytes keep the sequence
    // in the shortest form, outside the surrogates and below U+110000.
    low_ = 0x80;
    high_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      need_ = 1;
      code_ = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      need_ = 2;
      code_ = byte & 0x0Fu;
      if (byte == 0xE0) low_ = 0xA0;
      if (byte == 0xED) high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      need_ = 3;
      code_ = byte & 0x07u;
      if (byte == 0xF0) low_ = 0x90;
      if (byte == 0xF4) high_ = 0x8F;
    } else {
      out.push_back(static_cast<char>(byte));
      return;
    }
    pending_[0] = byte;
    have_ = 1;
  }

  // The end of the text: the bytes of a sequence left incomplete stand for themselves.
  void Finish(std::string& out) {
    out.append(reinterpret_cast<const char*>(pending_.data()), static_cast<size_t>(have_));
    have_ = need_ = 0;
  }

 private:
  std::array<uint8_t, 4> pending_{};
  int have_ = 0;  // bytes of the sequence taken so far
  int need_ = 0;  // bytes it still needs
  char32_t code_ = 0;
  uint8_t low_ = 0x80, high_ = 0xBF;  // the range of the next byte
};

inline std::string Utf8ToCp437Text(std::string_view text) {
  Utf8ToCp437 decoder;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) decoder.Feed(static_cast<uint8_t>(c), out);
  decoder.Finish(out);
  return out;
}

}  // namespace vni
