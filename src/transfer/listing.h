// The server's directory listing, shown as a grid and kept in finames.txt, and the lookup
// of a typed name in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/program.h"

namespace vni {

inline constexpr std::string_view ListingFile = "finames.txt";
// The grid of names stands on rows 1 to 22; rows 23 and 24 belong to the receive.
inline constexpr int kListingLastRow = 22;
// The most names a page through the listing keeps.
inline constexpr size_t kMostNames = 100000;

void FetchListing(Program& program);
// The names of the listing file, in order, as the screen shows them (code page 437), for
// paging through them; none when it cannot be read.
std::vector<std::string> ReadListing();
// The entry of the listing whose shown form (code page 437) equals `typed` in upper case,
// as the server writes it (UTF-8); the first of several; nullopt when none.
std::optional<std::string> FindInListing(Program& program, std::string_view typed);

}  // namespace vni
