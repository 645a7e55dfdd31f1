// Fuzzes the PortSpec text parser. Beyond not crashing, every parse must agree with
// the rules any text is held to: letter case does not matter, blanks around a field do
// not matter, an accepted text gives values within their ranges and the port that the
// device name alone gives, and the settings written back as a PortSpec text parse to the
// same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "link/port_settings.h"

namespace {

using vni::PortSettings;

bool Same(const std::optional<PortSettings>& a, const std::optional<PortSettings>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->port == b->port && a->params.baud == b->params.baud &&
         a->params.parity == b->params.parity && a->params.data_bits == b->params.data_bits &&
         a->params.stop_bits == b->params.stop_bits && a->params.rts_on == b->params.rts_on &&
         a->cts_ms == b->cts_ms && a->dsr_ms == b->dsr_ms && a->dcd_ms == b->dcd_ms &&
         a->lf_after_cr == b->lf_after_cr;
}

std::string Describe(const std::optional<PortSettings>& s) {
  if (!s) return "refused";
  char buf[200];
  std::snprintf(buf, sizeof buf, "COM%d %d %c %d %d rts=%d cs=%d ds=%d cd=%d lf=%d", s->port,
                s->params.baud, s->params.parity, s->params.data_bits, s->params.stop_bits,
                s->params.rts_on, s->cts_ms, s->dsr_ms, s->dcd_ms, s->lf_after_cr);
  return buf;
}

[[noreturn]] void Fail(const char* rule, std::string_view port_spec, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "\n*** %s\nspec: \"", rule);
  for (char c : port_spec) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", u);
    }
  }
  std::fprintf(stderr, "\"\n  %s\n  %s\n", a.c_str(), b.c_str());
  std::abort();
}

std::string Map(std::string_view text, char (*f)(char)) {
  std::string out(text);
  for (char& c : out) c = f(c);
  return out;
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A blank on both sides of every comma.
std::string Spaced(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',') {
      out += " , ";
    } else {
      out += c;
    }
  }
  return out;
}

// The settings written as a PortSpec text, every field given.
std::string Written(const PortSettings& s) {
  std::string port_spec = "COM" + std::to_string(s.port) + ":" + std::to_string(s.params.baud) +
                          "," + s.params.parity + "," + std::to_string(s.params.data_bits) + "," +
                          std::to_string(s.params.stop_bits);
  if (!s.params.rts_on) port_spec += ",RS";
  port_spec += ",CS" + std::to_string(s.cts_ms) + ",DS" + std::to_string(s.dsr_ms) + ",CD" +
               std::to_string(s.dcd_ms);
  if (s.lf_after_cr) port_spec += ",LF";
  return port_spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view port_spec(reinterpret_cast<const char*>(data), size);
  const auto parsed = vni::ParsePortSpec(port_spec);

  const auto lower = vni::ParsePortSpec(Map(port_spec, Lower));
  const auto upper = vni::ParsePortSpec(Map(port_spec, Upper));
  if (!Same(parsed, lower) || !Same(parsed, upper)) {
    Fail("letter case changed the parse", port_spec, Describe(parsed),
         Describe(Same(parsed, lower) ? upper : lower));
  }
  // Blanks around the fields: only where the text has the device name in front (a blank
  // inside "COM1:" is not around a field).
  if (vni::ParsePortName(port_spec)) {
    const auto spaced = vni::ParsePortSpec(Spaced(port_spec));
    if (!Same(parsed, spaced)) {
      Fail("blanks around the fields changed the parse", port_spec, Describe(parsed),
           Describe(spaced));
    }
  }
  if (!parsed) return 0;

  const PortSettings& s = *parsed;
  const bool in_range =
      s.port >= 1 && s.port <= 4 && vni::SerialDevice::BaudSupported(s.params.baud) &&
      std::string_view("NEOMS").find(s.params.parity) != std::string_view::npos &&
      s.params.data_bits >= 5 && s.params.data_bits <= 8 && s.params.stop_bits >= 1 &&
      s.params.stop_bits <= 2 && s.cts_ms >= 0 && s.cts_ms <= 65535 && s.dsr_ms >= 0 &&
      s.dsr_ms <= 65535 && s.dcd_ms >= 0 && s.dcd_ms <= 65535;
  if (!in_range) Fail("an accepted value is out of its range", port_spec, Describe(parsed), "");
  const auto name = vni::ParsePortName(port_spec);
  if (!name || *name != s.port) {
    Fail("the device name alone names another port", port_spec, Describe(parsed),
         name ? "COM" + std::to_string(*name) : "no port");
  }
  const std::string written = Written(s);
  const auto again = vni::ParsePortSpec(written);
  if (!Same(parsed, again)) {
    Fail("the settings written back parse differently", port_spec, Describe(parsed),
         written + " -> " + Describe(again));
  }
  return 0;
}
