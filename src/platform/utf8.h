// UTF-8 checking and lossy decoding of the byte texts that callers pass in.
#pragma once

#include <string>
#include <string_view>

namespace velkan {

bool utf8_valid(std::string_view bytes);

// Valid UTF-8 comes back unchanged; each maximal subpart of an ill-formed sequence becomes one
// U+FFFD (the Unicode standard's recommended substitution, also the WHATWG decoder's).
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkan
