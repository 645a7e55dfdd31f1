// The ncursesw terminal backend (being written).
#include "platform/terminal.h"

namespace vni {

std::unique_ptr<TerminalBackend> TerminalBackend::Open(std::string* reason) {
  if (reason != nullptr) *reason = "the terminal backend is not available yet";
  return nullptr;
}

TerminalBackend::~TerminalBackend() = default;

}  // namespace vni
