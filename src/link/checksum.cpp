/*
 * Keeps two table-driven CRCs over a byte stream, formats them as text, turns CR LF back into LF,
 * and parses a printed checksum line. Both tables are built at compile time, so an update costs
 * one lookup per byte. The running state stays raw between updates, and finishing works on a copy,
 * so a sum can be read in mid-stream. Splitting the input into pieces changes neither the sums nor
 * the converted text.
 */
#include "link/checksum.h"

#include <array>
#include <limits>

namespace vni {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// Entry i is what eight single-bit shifts make of byte i placed in the top eight bits, which lets
// Step replace those shifts with one lookup.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

constexpr uint32_t Step(uint32_t crc, uint8_t byte) {
  return (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFF];
}

// Reads a decimal number as cksum prints it from the front of `text`, no larger than `max`.
std::optional<uint64_t> TakeNumber(std::string_view& text, uint64_t max) {
  size_t n = 0;
  uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
    // Tests before multiplying, so value cannot wrap. With max 4294967295 and value 429496729,
    // digit 5 gives a limit of 429496729 and passes; digit 6 gives 429496728 and is refused. max
    // must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++n;
  }
  // "0" passes but "07" does not; on refusal text is left unconsumed.
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

}  // namespace

void Cksum::Update(std::string_view bytes) {
  uint32_t crc = crc_;
  for (char c : bytes) crc = Step(crc, static_cast<uint8_t>(c));
  crc_ = crc;
  size_ += bytes.size();
}

uint32_t Cksum::Value() const {
  uint32_t crc = crc_;
  // A size of 300 (0x012C) feeds 0x2C, then 0x01; a size of 0 feeds nothing, so empty input gives
  // 4294967295.
  for (uint64_t n = size_; n != 0; n >>= 8) crc = Step(crc, static_cast<uint8_t>(n & 0xFF));
  return ~crc;
}

namespace {

constexpr std::array<uint32_t, 256> MakeReflectedTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kReflectedTable = MakeReflectedTable();

}  // namespace

void GzipSum::Update(std::string_view bytes) {
  uint32_t crc = crc_;
  for (char c : bytes) crc = (crc >> 8) ^ kReflectedTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF];
  crc_ = crc;
  size_ += bytes.size();
}

std::string ServerSum::Text(SumKind kind) const {
  if (kind == SumKind::kCksum) {
    return std::to_string(cksum_.Value()) + "." + std::to_string(cksum_.Size());
  }
  // The trailer: CRC-32 then the size modulo 2^32, each least significant byte first.
  const uint32_t crc = gzip_.Value();
  const auto size = static_cast<uint32_t>(gzip_.Size() & 0xFFFFFFFFu);
  std::string text;
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = i < 4 ? crc : size;
    if (i > 0) text += '.';
    text += std::to_string((word >> (8 * (i % 4))) & 0xFF);
  }
  return text;
}

std::string SumText(std::string_view bytes, SumKind kind) {
  ServerSum sum;
  sum.Update(bytes);
  return sum.Text(kind);
}

void ServerFormReader::Feed(std::string_view in, std::string& out) {
  for (char c : in) {
    if (held_cr_) {
      if (c == '\n') {
        out += '\n';
        held_cr_ = false;
        continue;
      }
      // The held CR was a real one; the current byte is still handled below, so a second CR is
      // held in turn.
      out += '\r';
      held_cr_ = false;
    }
    if (c == '\r') {
      held_cr_ = true;
    } else {
      out += c;
    }
  }
}

void ServerFormReader::Finish(std::string& out) {
  if (held_cr_) out += '\r';
  held_cr_ = false;
}

std::optional<CksumReply> ParseCksumLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto crc = TakeNumber(line, std::numeric_limits<uint32_t>::max());
  // TakeNumber has removed the digits, so line now starts at the separator.
  if (!crc || line.empty() || line[0] != ' ') return std::nullopt;
  line.remove_prefix(1);
  const auto size = TakeNumber(line, std::numeric_limits<uint64_t>::max());
  if (!size) return std::nullopt;
  // Nothing more, or one space and a name.
  if (!line.empty() && (line.size() < 2 || line[0] != ' ')) return std::nullopt;
  return CksumReply{static_cast<uint32_t>(*crc), *size};
}

}  // namespace vni
