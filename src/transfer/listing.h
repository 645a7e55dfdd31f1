// The server's directory listing, shown as a grid and kept in finames.txt, and the lookup
// of a typed name in it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/program.h"

namespace vni {

inline constexpr std::string_view ListingFile = "finames.txt";
// The grid of names stands on rows 1 to 22; rows 23 and 24 belong to the receive.
inline constexpr int kListingLastRow = 22;
// The most names a page through the listing keeps.
inline constexpr size_t kMostNames = 100000;

// The server's reply may pause (a slow USB stick): the listing waits this long after the
// last byte before it takes the server for gone, with a notice on row 23 once it has been
// quiet for kListingNoticeSeconds.
inline constexpr std::chrono::seconds kListingQuiet{30};
inline constexpr int kListingNoticeSeconds = 3;
inline constexpr int kListingNoticeRow = 23;

// Lists RemoteDir into finames.txt and onto the grid. A listing ends at its end token only:
// true when it did (a directory that cannot be entered is said on row 1 and lists
// nothing). False when it did not end (the server quiet for kListingQuiet, a key
// that stopped it, a reply that did not arrive whole): the screen says so on rows 1 and 2
// instead of names, finames.txt is left empty, so that no name goes missing from a short
// list, and program.last says it on the menu, to which the receive then goes back.
bool FetchListing(Program& program);
// The names of the listing file, in order, as the screen shows them (code page 437), for
// paging through them; none when it cannot be read.
std::vector<std::string> ReadListing();
// The entry of the listing whose shown form (code page 437) equals `typed` in upper case,
// as the server writes it (UTF-8); the first of several; nullopt when none.
std::optional<std::string> FindInListing(Program& program, std::string_view typed);

}  // namespace vni
