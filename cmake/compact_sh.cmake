# Turns the server's sh files (src/link/server/*.sh) into the one-line text that vni types
# and embeds it: cmake -P, so that the Windows cross build makes it the same way.
#   cmake -DCHECK=check.sh -DREADER=reader.sh -DSTEPS=steps.sh -DOUT=header.h -DLINES=dir \
#         -P compact_sh.cmake
# Writes OUT (kCheck, kReader and kSteps, in namespace vni::server) and, for the lint
# tests, the lines as LINES/check.line.sh, LINES/reader.line.sh and LINES/steps.line.sh.
#
# The joining: full-line comments and blank lines go, indentation goes, and each line end
# becomes nothing after ";", "|" or "&" (the command goes on), a blank after "then", "do",
# "else", "in" or "{", and ";" otherwise. Then the blanks around ";", "|", "&&" and "||"
# go, and "f() {" becomes "f(){": a string in the files must not hold those. The build
# stops on what would not survive that: a single quote (the reader is one quoted word of
# "sh -c"), a comment after code on a line, a line ending in a backslash, a tab or a carriage
# return in the text.

foreach(var CHECK READER STEPS OUT LINES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compact_sh.cmake: ${var} not given")
  endif()
endforeach()

function(vni_compact_sh path out_var)
  file(READ "${path}" text)
  # CMake's lists split at ";" and keep "[...]" together; the text holds both. Each is
  # written as an @-sequence while the text is a list of lines, and put back line by line.
  string(REPLACE "@" "@A@" text "${text}")
  string(REPLACE "\\" "@B@" text "${text}")
  string(REPLACE ";" "@S@" text "${text}")
  string(REPLACE "[" "@L@" text "${text}")
  string(REPLACE "]" "@R@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(out "")
  set(join "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REPLACE "@R@" "]" line "${line}")
    string(REPLACE "@L@" "[" line "${line}")
    string(REPLACE "@S@" ";" line "${line}")
    string(REPLACE "@B@" "\\" line "${line}")
    string(REPLACE "@A@" "@" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${path}:${number}")
    if(line MATCHES "'")
      message(FATAL_ERROR "${where}: a single quote; the text is typed inside sh -c '...'")
    endif()
    if(line MATCHES "(^|[ \t;|&(){}])#")
      message(FATAL_ERROR "${where}: a comment after code would swallow the joined line")
    endif()
    if(line MATCHES "\\\\$")
      message(FATAL_ERROR "${where}: a line that goes on with a backslash")
    endif()
    if(line MATCHES "[\t\r]")
      message(FATAL_ERROR "${where}: a tab or a carriage return in the text")
    endif()
    string(APPEND out "${join}${line}")
    if(line MATCHES "[;|&]$")
      set(join "")
    elseif(line MATCHES "(^|[ ;])(then|do|else|in)$" OR line MATCHES "{$")
      set(join " ")
    else()
      set(join ";")
    endif()
  endforeach()
  string(REPLACE "; " ";" out "${out}")
  string(REPLACE " ;" ";" out "${out}")
  string(REPLACE " | " "|" out "${out}")
  string(REPLACE " && " "&&" out "${out}")
  string(REPLACE " || " "||" out "${out}")
  string(REPLACE " ||" "||" out "${out}")
  string(REPLACE " &&" "&&" out "${out}")
  string(REPLACE "() {" "(){" out "${out}")
  if(out MATCHES "'")
    message(FATAL_ERROR "${path}: a single quote is left in the joined text")
  endif()
  if(out MATCHES "\\)vni_sh\"")
    message(FATAL_ERROR "${path}: the text holds the header's raw string end")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

vni_compact_sh("${CHECK}" check)
vni_compact_sh("${READER}" reader)
vni_compact_sh("${STEPS}" steps)

file(WRITE "${LINES}/check.line.sh" "${check}\n")
file(WRITE "${LINES}/reader.line.sh" "${reader}\n")
file(WRITE "${LINES}/steps.line.sh" "${steps}\n")
file(WRITE "${OUT}" "// Made by cmake/compact_sh.cmake from src/link/server/check.sh, reader.sh and steps.sh:
// edit those, not this.
#pragma once

#include <string_view>

namespace vni::server {

// The check that runs the reader only when its text arrived whole (check.sh).
inline constexpr std::string_view kCheck = R\"vni_sh(${check})vni_sh\";

// The command reader, one line of sh (reader.sh).
inline constexpr std::string_view kReader = R\"vni_sh(${reader})vni_sh\";

// The transfer steps, one line of sh (steps.sh).
inline constexpr std::string_view kSteps = R\"vni_sh(${steps})vni_sh\";

}  // namespace vni::server
")
