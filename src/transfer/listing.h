// The server's directory listing, shown as a grid and kept in finames.txt, and the lookup
// of a typed name in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/program.h"

namespace vni {

inline constexpr std::string_view ListingFile = "finames.txt";

void FetchListing(Program& program);
// The entry of the listing that equals `typed` in upper case, as written; nullopt when none.
std::optional<std::string> FindInListing(Program& program, std::string_view typed);

}  // namespace vni
