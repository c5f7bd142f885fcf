// The contents of a blob as JSON text: {"computers":[...]}, an entry's id always written, its
// name, password and modified time only when not empty or 0. The one place this package reads
// JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault.h"

namespace qm::vault {

// Compact, entries in the given order; an empty list is [].
std::string encodeContents(const std::vector<Entry>& entries);
// Nothing when the text is not such an object (white space around it is allowed).
std::optional<std::vector<Entry>> decodeContents(std::string_view text);

}  // namespace qm::vault
