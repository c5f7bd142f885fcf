// RFC 3339 times, the form the JSON that the system reads gives them in (a relay's expiry, a
// release's time).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qm {

// "2024-05-01T10:00:00Z", "...T10:00:00.5+02:00"; nothing for any other text.
std::optional<WallTime> ParseRFC3339(std::string_view text);

// The time in UTC, "2024-05-01T10:00:00Z", with the fraction of a second when there is one
// ("...T10:00:00.25Z"), so it reads back as the same time.
std::string FormatRFC3339(WallTime t);

}  // namespace qm
