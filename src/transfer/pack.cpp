#include "transfer/pack.h"

#define ZLIB_CONST
#if VNI_XZ
#include <lzma.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>

namespace vni {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What each byte of the text is to the decoder: a value 0..63, or one of these.
constexpr uint8_t kPad = 64;
constexpr uint8_t kSkip = 65;
constexpr uint8_t kBad = 66;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kBad);
  for (uint8_t v = 0; v < 64; ++v) table[static_cast<uint8_t>(kAlphabet[v])] = v;
  table['='] = kPad;
  for (char c : {'\r', '\n', ' ', '\t'}) table[static_cast<uint8_t>(c)] = kSkip;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// zlib counts in uInt: larger pieces go in several calls.
constexpr size_t kMaxZlibPiece = size_t{1} << 30;

constexpr int kUnixOs = 3;  // the gzip header's OS field, as the server's gzip writes it

constexpr uint32_t kXzPreset = 9;
constexpr uint32_t kXzLargestDictionary = uint32_t{64} << 20;  // preset 9's

}  // namespace

bool XzBuiltIn() {
  return VNI_XZ != 0;
}

uint32_t XzDictionarySize(uint64_t size) {
  uint32_t dictionary = uint32_t{4} << 10;  // liblzma's smallest (LZMA_DICT_SIZE_MIN)
  while (dictionary < size && dictionary < kXzLargestDictionary) dictionary <<= 1;
  return dictionary;
}

// ---- PackEncoder ----

struct PackEncoder::State {
  PackFormat format = PackFormat::kGzip;
  z_stream z{};
  gz_header header{};
#if VNI_XZ
  lzma_stream x = LZMA_STREAM_INIT;
#endif
  bool finished = false;
  bool raw = false;       // the compressed bytes as they are, no base64
  uint8_t carry[3] = {};  // gzip bytes not yet making up a group of three
  int carried = 0;
  size_t column = 0;  // characters on the current encoded line
  uint8_t buffer[16384];

  void Deflate(int flush, std::string& out);
#if VNI_XZ
  void Compress(lzma_action action, std::string& out);
#endif
  void End() {
#if VNI_XZ
    if (format == PackFormat::kXz) {
      lzma_end(&x);
      return;
    }
#endif
    deflateEnd(&z);
  }
  void AppendBase64(const uint8_t* bytes, size_t n, std::string& out);
  void AppendChar(char c, std::string& out) {
    out += c;
    if (++column == kPackLineLength) {
      out += '\n';
      column = 0;
    }
  }
  void AppendGroup(uint32_t triple, int bytes, std::string& out) {
    AppendChar(kAlphabet[(triple >> 18) & 63], out);
    AppendChar(kAlphabet[(triple >> 12) & 63], out);
    AppendChar(bytes > 1 ? kAlphabet[(triple >> 6) & 63] : '=', out);
    AppendChar(bytes > 2 ? kAlphabet[triple & 63] : '=', out);
  }
};

namespace {

void StartGzip(z_stream& z, gz_header& header, int level) {
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::bad_alloc();
  }
  // No name, no time stamp; a header CRC, so that a changed header byte is caught too.
  header.os = kUnixOs;
  header.hcrc = 1;
  deflateSetHeader(&z, &header);
}

}  // namespace

PackEncoder::PackEncoder(int level) : state_(std::make_unique<State>()) {
  StartGzip(state_->z, state_->header, level);
}

PackEncoder::PackEncoder(PackFormat format, uint64_t size, bool raw)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.format = format;
  s.raw = raw;
  if (format == PackFormat::kGzip) {
    StartGzip(s.z, s.header, kPackLevel);
    return;
  }
#if !VNI_XZ
  // Nothing asks for xz where it is not built in (XzBuiltIn).
  (void)size;
  throw std::logic_error("xz is not built into this vni");
#else
  // Preset 9 as the server's xz, with a dictionary no bigger than the program needs; pb=0
  // (see kXzPositionBits); CRC-32, which every xz decoder checks (busybox's too).
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, kXzPreset)) throw std::bad_alloc();
  options.dict_size = XzDictionarySize(size);
  options.pb = kXzPositionBits;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_stream_encoder(&s.x, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
    lzma_end(&s.x);
    throw std::bad_alloc();
  }
#endif
}

PackEncoder::~PackEncoder() {
  if (!state_->finished) state_->End();
}

void PackEncoder::Feed(std::string_view data, std::string& out) {
  if (state_->finished) return;
#if VNI_XZ
  if (state_->format == PackFormat::kXz) {
    state_->x.next_in = reinterpret_cast<const uint8_t*>(data.data());
    state_->x.avail_in = data.size();
    state_->Compress(LZMA_RUN, out);
    return;
  }
#endif
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxZlibPiece);
    state_->z.next_in = reinterpret_cast<const Bytef*>(data.data());
    state_->z.avail_in = static_cast<uInt>(n);
    state_->Deflate(Z_NO_FLUSH, out);
    data.remove_prefix(n);
  }
}

void PackEncoder::Finish(std::string& out) {
  State& s = *state_;
  if (s.finished) return;
#if VNI_XZ
  if (s.format == PackFormat::kXz) {
    s.x.next_in = nullptr;
    s.x.avail_in = 0;
    s.Compress(LZMA_FINISH, out);
  }
#endif
  if (s.format == PackFormat::kGzip) {
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    s.Deflate(Z_FINISH, out);
  }
  if (s.carried == 1) s.AppendGroup(uint32_t{s.carry[0]} << 16, 1, out);
  if (s.carried == 2) s.AppendGroup(uint32_t{s.carry[0]} << 16 | uint32_t{s.carry[1]} << 8, 2, out);
  s.carried = 0;
  if (s.column != 0) out += '\n';
  s.column = 0;
  s.End();
  s.finished = true;
}

#if VNI_XZ
void PackEncoder::State::Compress(lzma_action action, std::string& out) {
  for (;;) {
    x.next_out = buffer;
    x.avail_out = sizeof buffer;
    const lzma_ret result = lzma_code(&x, action);
    AppendBase64(buffer, sizeof buffer - x.avail_out, out);
    // As with deflate: all input is taken while there is room for output; LZMA_FINISH
    // goes on until the stream is complete. lzma_code fails only on memory or a broken
    // state, and then the stream is left short, which the server's check finds.
    if (result != LZMA_OK) return;
    if (action == LZMA_RUN && x.avail_out != 0) return;
  }
}
#endif

void PackEncoder::State::Deflate(int flush, std::string& out) {
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int result = deflate(&z, flush);
    AppendBase64(buffer, sizeof buffer - z.avail_out, out);
    // deflate takes all the input it can while it has room for output; with Z_FINISH it
    // says when the stream is complete. It fails only on a broken stream state.
    if (result == Z_STREAM_END || result == Z_STREAM_ERROR) return;
    if (flush == Z_NO_FLUSH && z.avail_out != 0) return;
  }
}

void PackEncoder::State::AppendBase64(const uint8_t* bytes, size_t n, std::string& out) {
  if (raw) {
    out.append(reinterpret_cast<const char*>(bytes), n);
    return;
  }
  out.reserve(out.size() + (n + 2) / 3 * 4 + n / 57 + 2);
  if (carried > 0) {
    while (carried < 3 && n > 0) {
      carry[carried++] = *bytes++;
      --n;
    }
    if (carried < 3) return;
    AppendGroup(uint32_t{carry[0]} << 16 | uint32_t{carry[1]} << 8 | carry[2], 3, out);
    carried = 0;
  }
  while (n >= 3) {
    AppendGroup(uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2], 3, out);
    bytes += 3;
    n -= 3;
  }
  for (; n > 0; --n) carry[carried++] = *bytes++;
}

// ---- PackDecoder ----

struct PackDecoder::State {
  PackFormat format = PackFormat::kGzip;
  z_stream z{};
#if VNI_XZ
  lzma_stream x = LZMA_STREAM_INIT;
#endif
  bool ready = false;
  bool raw = false;              // the text is the compressed bytes themselves
  bool ended = false;            // inflate reached the end of the gzip member (or xz stream)
  bool padding_checked = false;  // the bits after the last deflate block were looked at
  std::string error;
  uint32_t group = 0;       // bits of the base64 group being read
  int chars = 0;            // characters of that group so far, '=' included
  int pads = 0;             // '=' in that group
  bool text_ended = false;  // a group with padding was read: only blanks may follow
  uint8_t last_taken = 0;   // the last byte inflate took
  size_t pending = 0;       // decoded bytes in input waiting for inflate
  uint8_t input[4096];
  uint8_t piece[kPieceSize];

  void Fail(std::string_view why) {
    if (error.empty()) error = why;
  }
  void Push(uint8_t byte, const Sink& sink) {
    input[pending++] = byte;
    if (pending == sizeof input) Inflate(sink);
  }
  void Inflate(const Sink& sink);
  void Decompress(const Sink& sink);
  void CheckFinalPadding();
};

PackDecoder::PackDecoder(PackFormat format, bool raw) : state_(std::make_unique<State>()) {
  state_->format = format;
  state_->raw = raw;
  if (format == PackFormat::kXz) {
#if VNI_XZ
    // One stream, nothing after it: no LZMA_CONCATENATED.
    if (lzma_stream_decoder(&state_->x, kXzMemoryLimit, 0) != LZMA_OK) throw std::bad_alloc();
#else
    // An xz stream where none was asked for (XzBuiltIn) is refused like a damaged one.
    state_->Fail("xz data: xz is not built into this vni");
    return;
#endif
  } else if (inflateInit2(&state_->z, 15 + 16) != Z_OK) {
    throw std::bad_alloc();
  }
  state_->ready = true;
}

PackDecoder::~PackDecoder() {
  if (!state_->ready) return;
#if VNI_XZ
  if (state_->format == PackFormat::kXz) {
    lzma_end(&state_->x);
    return;
  }
#endif
  inflateEnd(&state_->z);
}

std::string_view PackDecoder::Error() const {
  return state_->error;
}

bool PackDecoder::Ended() const {
  return state_->ended && state_->error.empty();
}

bool PackDecoder::Feed(std::string_view text, std::string& out) {
  return Feed(text, [&out](std::string_view piece) { out.append(piece); });
}

bool PackDecoder::Feed(std::string_view text, const Sink& sink) {
  State& s = *state_;
  if (s.raw) {
    for (const char c : text) {
      if (!s.error.empty()) return false;
      s.Push(static_cast<uint8_t>(c), sink);
    }
    if (s.error.empty() && s.pending > 0) s.Inflate(sink);
    return s.error.empty();
  }
  for (char c : text) {
    if (!s.error.empty()) return false;
    const uint8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 64) {
      if (s.text_ended) {
        s.Fail("base64 text after the final padding");
      } else if (s.pads > 0) {
        s.Fail("base64 letter after '='");
      } else {
        s.group = s.group << 6 | v;
        if (++s.chars == 4) {
          s.Push(static_cast<uint8_t>(s.group >> 16), sink);
          s.Push(static_cast<uint8_t>(s.group >> 8), sink);
          s.Push(static_cast<uint8_t>(s.group), sink);
          s.chars = 0;
          s.group = 0;
        }
      }
    } else if (v == kPad) {
      if (s.text_ended || s.chars < 2) {
        s.Fail("'=' where no padding can be");
      } else {
        ++s.pads;
        if (++s.chars == 4) {
          // "xx==" holds one byte in 12 bits, "xxx=" two in 18; the bits left over are zero
          // in what an encoder writes, so anything else is a changed letter.
          const int bytes = 3 - s.pads;
          const uint32_t spare = s.group & (s.pads == 2 ? 0xFu : 0x3u);
          const uint32_t value = s.group >> (s.pads == 2 ? 4 : 2);
          if (spare != 0) {
            s.Fail("base64 padding bits are not zero");
          } else {
            if (bytes == 2) s.Push(static_cast<uint8_t>(value >> 8), sink);
            s.Push(static_cast<uint8_t>(value), sink);
          }
          s.chars = 0;
          s.pads = 0;
          s.group = 0;
          s.text_ended = true;
        }
      }
    } else if (v == kBad) {
      s.Fail("a byte outside the base64 alphabet");
    }
  }
  if (s.error.empty() && s.pending > 0) s.Inflate(sink);
  return s.error.empty();
}

bool PackDecoder::Finish() {
  State& s = *state_;
  if (!s.error.empty()) return false;
  if (!s.ended || s.chars != 0) {
    s.Fail("incomplete stream");
    return false;
  }
  return true;
}

void PackDecoder::State::Inflate(const Sink& sink) {
  if (!error.empty()) return;
  if (format == PackFormat::kXz) {
    Decompress(sink);
    return;
  }
  if (ended) {
    Fail("data after the end of the gzip member");
    return;
  }
  z.next_in = input;
  z.avail_in = static_cast<uInt>(pending);
  pending = 0;
  for (;;) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    // Z_BLOCK: inflate stops at the end of each deflate block, so that the bits that pad
    // the last block to a whole byte can be looked at.
    const int result = inflate(&z, Z_BLOCK);
    if (z.next_in != input) last_taken = z.next_in[-1];
    const size_t made = sizeof piece - z.avail_out;
    if (result == Z_STREAM_END) {
      ended = true;
    } else if (result != Z_OK && !(result == Z_BUF_ERROR && z.avail_in == 0)) {
      Fail(result == Z_DATA_ERROR && z.msg ? std::string("gzip data: ") + z.msg
                                           : std::string("gzip data rejected"));
      return;
    }
    CheckFinalPadding();
    if (!error.empty()) return;
    if (made > 0) sink(std::string_view(reinterpret_cast<const char*>(piece), made));
    if (ended) {
      if (z.avail_in > 0) Fail("data after the end of the gzip member");
      return;
    }
    if (z.avail_in == 0 && z.avail_out != 0) return;
  }
}

void PackDecoder::State::Decompress(const Sink& sink) {
#if !VNI_XZ
  (void)sink;
  Fail("xz data: xz is not built into this vni");
#else
  if (ended) {
    Fail("data after the end of the xz stream");
    return;
  }
  x.next_in = input;
  x.avail_in = pending;
  pending = 0;
  for (;;) {
    x.next_out = piece;
    x.avail_out = sizeof piece;
    const lzma_ret result = lzma_code(&x, LZMA_RUN);
    const size_t made = sizeof piece - x.avail_out;
    if (result == LZMA_STREAM_END) {
      ended = true;
    } else if (result != LZMA_OK && !(result == LZMA_BUF_ERROR && x.avail_in == 0)) {
      Fail(result == LZMA_MEMLIMIT_ERROR ? "xz data: dictionary too large"
           : result == LZMA_FORMAT_ERROR ? "xz data: not an xz stream"
                                         : "xz data rejected");
      return;
    }
    if (made > 0) sink(std::string_view(reinterpret_cast<const char*>(piece), made));
    if (ended) {
      if (x.avail_in > 0) Fail("data after the end of the xz stream");
      return;
    }
    if (x.avail_in == 0 && x.avail_out != 0) return;
  }
#endif
}

void PackDecoder::State::CheckFinalPadding() {
  // data_type: the unused bits of the last byte taken, +64 in the last block, +128 at a
  // block boundary. Both flags: the last block has just ended, and the rest of its byte is
  // the padding. deflate writes zeros there; inflate does not look at them.
  if (padding_checked || (z.data_type & 0xC0) != 0xC0) return;
  padding_checked = true;
  const int unused = z.data_type & 7;
  if (unused > 0 && (last_taken >> (8 - unused)) != 0) Fail("gzip padding bits are not zero");
}

}  // namespace vni
