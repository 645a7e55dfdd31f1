// Host paths and device names on Windows are strings of the ANSI code page, as the C
// runtime's getenv gives them; the wide Win32 calls take them widened. For the Win32 side
// of the platform layer only.
#pragma once

#include <windows.h>

#include <string>

namespace vni {

inline std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace vni
