// The code page 437 glyphs of all 256 byte values, as Unicode code points. Bytes 1-31 and
// 127 have their pictorial glyphs (smileys, card suits, arrows, the house); byte 0 shows
// like the blank, as it does on the PC. Header-only, so that the terminal backend below
// the console library can draw with it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vni {

namespace cp437_detail {

inline constexpr std::array<char32_t, 256> kGlyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0-7
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 8-15
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 16-23
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 24-31
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 32-39
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 40-47
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 48-55
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 56-63
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 64-71
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 72-79
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 80-87
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 88-95
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 96-103
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 104-111
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 112-119
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 120-127
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 128-135
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 136-143
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 144-151
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 152-159
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 160-167
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 168-175
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 176-183
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 184-191
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 192-199
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 200-207
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 208-215
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 216-223
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 224-231
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 232-239
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 240-247
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 248-255
};

}  // namespace cp437_detail

constexpr char32_t Cp437ToUnicode(uint8_t byte) {
  return cp437_detail::kGlyphs[byte];
}

// The byte whose glyph is `ch`, for typed characters: ASCII (control codes included) maps
// to itself, every other glyph of the table to its byte; -1 when code page 437 lacks it.
constexpr int UnicodeToCp437(char32_t ch) {
  if (ch < 0x80) return static_cast<int>(ch);
  for (int byte = 1; byte < 256; ++byte) {
    if (cp437_detail::kGlyphs[byte] == ch) return byte;
  }
  return -1;
}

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
