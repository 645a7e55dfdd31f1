// Fuzzes the packed-transfer decoder, which reads what the line brings. The first byte
// chooses the form (gzip below 128, xz from it on) and what the rest is:
// - even: text from the line. Decoded whole and in pieces, it must give the same verdict
//   and the same bytes; what it gives before failing is what it gives whole, up to there.
// - odd: a program. Encoded and decoded it must come back exactly; with one byte of the
//   encoded text changed (where and to what, from the program's bytes), it must fail or
//   come back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/pack.h"

namespace {

struct Decoded {
  bool fed = true;
  bool complete = false;
  std::string plain;
};

Decoded Decode(std::string_view text, size_t piece, vni::PackFormat format) {
  vni::PackDecoder decoder(format);
  Decoded d;
  for (size_t at = 0; at < text.size() && d.fed; at += piece) {
    d.fed = decoder.Feed(text.substr(at, piece), d.plain);
  }
  d.complete = d.fed && decoder.Finish();
  return d;
}

[[noreturn]] void Fail(const char* rule, std::string_view text) {
  std::fprintf(stderr, "\n*** %s\ntext: \"", rule);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", u);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const vni::PackFormat format = data[0] < 128 ? vni::PackFormat::kGzip : vni::PackFormat::kXz;
  if (data[0] % 2 == 0) {
    const Decoded whole = Decode(rest, std::string::npos, format);
    const size_t piece = 1 + data[0] / 2 % 7;
    const Decoded pieced = Decode(rest, piece, format);
    if (whole.complete != pieced.complete) Fail("pieces changed the verdict", rest);
    if (whole.complete && whole.plain != pieced.plain) Fail("pieces changed the bytes", rest);
    const Decoded& shorter = whole.plain.size() < pieced.plain.size() ? whole : pieced;
    const Decoded& longer = &shorter == &whole ? pieced : whole;
    if (longer.plain.compare(0, shorter.plain.size(), shorter.plain) != 0) {
      Fail("pieces gave other bytes", rest);
    }
    return 0;
  }
  std::string text;
  vni::PackEncoder encoder(format, rest.size());
  encoder.Feed(rest, text);
  encoder.Finish(text);
  const Decoded back = Decode(text, std::string::npos, format);
  if (!back.complete || back.plain != rest) Fail("the round trip lost the program", rest);
  size_t at = 0;
  uint8_t to = 0;
  for (char c : rest) {
    at = at * 31 + static_cast<unsigned char>(c);
    to = static_cast<uint8_t>(to * 7 + static_cast<unsigned char>(c));
  }
  std::string changed = text;
  at %= changed.size();
  if (static_cast<uint8_t>(changed[at]) == to) to = static_cast<uint8_t>(to + 1);
  changed[at] = static_cast<char>(to);
  const Decoded damaged = Decode(changed, 1 + data[0] / 2 % 13, format);
  if (damaged.complete && damaged.plain != rest) Fail("a changed byte gave another program", rest);
  return 0;
}
