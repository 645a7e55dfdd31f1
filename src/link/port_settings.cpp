// Parsing of the PortSpec text.
#include "link/port_settings.h"

#include <cstddef>
#include <iterator>
#include <string>

namespace vni {

namespace {

// These four stand for fields left empty or missing: "com1:" gives 9600, N, 8, 1, and
// "com1:19200,,7" changes the rate and data bits but keeps N and 1.
constexpr int kDefaultBaud = 9600;
constexpr char kDefaultParity = 'N';
constexpr int kDefaultDataBits = 8;
constexpr int kDefaultStopBits = 1;
constexpr long kMaxWatchMillis = 65535;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Only ASCII letters change, whatever the locale; other bytes pass through and then match no
// keyword.
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole field of decimal digits, at most `max`; nullopt for anything else.
std::optional<long> Number(std::string_view s, long max) {
  if (s.empty()) return std::nullopt;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after every digit, not at the end, keeps a long run of digits from overflowing:
    // with a maximum of 100000000 the value never exceeds 1000000009 before it is refused.
    if (value > max) return std::nullopt;
  }
  return value;
}

// The device name after leading blanks; on success `rest` is what follows the colon.
std::optional<int> DeviceName(std::string_view port_spec, std::string_view* rest) {
  while (!port_spec.empty() && IsBlank(port_spec.front())) port_spec.remove_prefix(1);
  // The indexing below reaches port_spec[4], so this test has to come first.
  if (port_spec.size() < 5) return std::nullopt;
  if (Upper(port_spec[0]) != 'C' || Upper(port_spec[1]) != 'O' || Upper(port_spec[2]) != 'M')
    return std::nullopt;
  // One digit, then the colon at once: "COM10:" fails because its fifth character is '0', and
  // "COM1 :" because it is a blank.
  if (port_spec[3] < '1' || port_spec[3] > '4' || port_spec[4] != ':') return std::nullopt;
  if (rest != nullptr) *rest = port_spec.substr(5);
  return port_spec[3] - '0';
}

// An option field (already trimmed): RS, LF, or CS/DS/CD with an optional number.
bool TakeOption(std::string_view field, PortSettings& s) {
  // Also refuses an empty option field, so "com1:9600,n,8,1,,rs" is refused as a whole, while the
  // four fields before the options may be empty.
  if (field.size() < 2) return false;
  const char a = Upper(field[0]);
  const char b = Upper(field[1]);
  std::string_view number = field.substr(2);
  if (a == 'R' && b == 'S' && number.empty()) {
    s.params.rts_on = false;
    return true;
  }
  if (a == 'L' && b == 'F' && number.empty()) {
    s.lf_after_cr = true;
    return true;
  }
  // Picks the setting that the shared number parsing below writes to. "CS" and "CS0" both store 0,
  // "CS500" stores 500; "CS 500" is refused, as Number takes no blank.
  int* watch = nullptr;
  if (a == 'C' && b == 'S') watch = &s.cts_ms;
  if (a == 'D' && b == 'S') watch = &s.dsr_ms;
  if (a == 'C' && b == 'D') watch = &s.dcd_ms;
  if (watch == nullptr) return false;
  if (number.empty()) {
    *watch = 0;
    return true;
  }
  const auto ms = Number(number, kMaxWatchMillis);
  if (!ms) return false;
  *watch = static_cast<int>(*ms);
  return true;
}

}  // namespace

std::optional<int> ParsePortName(std::string_view port_spec) {
  return DeviceName(port_spec, nullptr);
}

std::optional<PortSettings> ParsePortSpec(std::string_view port_spec) {
  std::string_view rest;
  const auto port = DeviceName(port_spec, &rest);
  if (!port) return std::nullopt;

  PortSettings s;
  s.port = *port;
  s.params.baud = kDefaultBaud;
  s.params.parity = kDefaultParity;
  s.params.data_bits = kDefaultDataBits;
  s.params.stop_bits = kDefaultStopBits;
  // Without RS the line switches RTS on.
  s.params.rts_on = true;

  // The loop would take the empty field after a last comma for a default, so "com1:9600," has to
  // be refused here, before splitting.
  if (!Trim(rest).empty() && Trim(rest).back() == ',') return std::nullopt;

  // Split what follows the colon at the commas. "com1:" alone has one empty field.
  size_t index = 0;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view field = Trim(rest.substr(0, comma));
    switch (index) {
      case 0:  // bit rate
        if (!field.empty()) {
          const auto baud = Number(field, 100000000);
          // The limit given to Number also keeps the value within int for the cast.
          if (!baud || !SerialDevice::BaudSupported(static_cast<int>(*baud))) return std::nullopt;
          s.params.baud = static_cast<int>(*baud);
        }
        break;
      case 1:  // parity
        if (!field.empty()) {
          if (field.size() != 1) return std::nullopt;
          const char p = Upper(field[0]);
          if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S') return std::nullopt;
          s.params.parity = p;
        }
        break;
      case 2:  // data bits
        if (!field.empty()) {
          const auto bits = Number(field, 8);
          if (!bits || *bits < 5) return std::nullopt;
          s.params.data_bits = static_cast<int>(*bits);
        }
        break;
      case 3:  // stop bits
        if (!field.empty()) {
          const auto bits = Number(field, 2);
          if (!bits || *bits < 1) return std::nullopt;
          s.params.stop_bits = static_cast<int>(*bits);
        }
        break;
      // Options may come in any order but only from the fifth field on; of a repeated watch the
      // last one counts.
      default:  // options, each in a field of its own
        if (!TakeOption(field, s)) return std::nullopt;
        break;
    }
    // Must leave before the step below: npos + 1 wraps to 0, which would remove nothing and read
    // the same field for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    ++index;
  }
  return s;
}

// Accepts only the rates in kLineRates, whereas a PortSpec's rate is judged by
// SerialDevice::BaudSupported.
std::optional<int> ParseLineRate(std::string_view text) {
  const auto number = Number(Trim(text), 100000000);
  if (!number) return std::nullopt;
  for (int rate : kLineRates) {
    if (rate == *number) return rate;
  }
  return std::nullopt;
}

std::string LineRateList() {
  std::string list;
  const size_t count = std::size(kLineRates);
  for (size_t i = 0; i < count; ++i) {
    // The last separator differs: three rates read "a, b or c".
    if (i > 0) list += i + 1 == count ? " or " : ", ";
    list += std::to_string(kLineRates[i]);
  }
  return list;
}

// Replaces what stands between the colon and the next comma and checks nothing: with 19200,
// "com1:9600,e,7" becomes "com1:19200,e,7" and "com1:" becomes "com1:19200". Text without a colon
// comes back unchanged.
std::string WithLineRate(std::string_view port_spec, int baud) {
  const size_t colon = port_spec.find(':');
  if (colon == std::string_view::npos) return std::string(port_spec);
  const size_t comma = port_spec.find(',', colon);
  std::string text(port_spec.substr(0, colon + 1));
  text += std::to_string(baud);
  if (comma != std::string_view::npos) text += port_spec.substr(comma);
  return text;
}

// An error anywhere in the text gives 9600, even where the rate itself is readable, as in
// "com1:19200,x".
int LineRateOf(std::string_view port_spec) {
  const auto parsed = ParsePortSpec(port_spec);
  return parsed ? parsed->params.baud : 9600;
}

}  // namespace vni
