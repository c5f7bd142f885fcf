// Received names are outside data. These rules turn one into safe local elements (or refuse it
// as a whole), and number a name that is taken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::files {

inline constexpr int kMaxFiles = 10000;        // files per selection and per batch
inline constexpr size_t kMaxElements = 32;      // elements of a received name
inline constexpr size_t kMaxElementBytes = 240;  // bytes of one element after cleaning
inline constexpr int kMaxFileNumber = 9999;     // "name (9999).ext"
inline constexpr int kMaxFolderNumber = 1001;   // a batch's top folder "name (1001)"

// Whether `upper` (already upper-cased) is one of the 22 reserved device names.
bool reservedName(std::string_view upper);

// One element of a received name made safe, or false when it is refused.
bool cleanElement(std::string_view e, std::string* out);

// A received "/"-separated name as cleaned elements; fails with "the file has no usable name",
// "the file is too many folders deep" or "%q is not a name a file can be saved under".
Result<std::vector<std::string>> cleanRel(std::string_view rel);

// "%s (%d)%s": the name without its extension, n in parentheses, and the extension; n = 0 gives
// the name itself.
std::string numbered(std::string_view name, int n);

}  // namespace qm::files
