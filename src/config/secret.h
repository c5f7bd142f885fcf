// Protected secrets as the settings and change-request files store them: the empty text, or a
// prefix naming the scope followed by the standard base64 of a data-protection blob.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace qm::config {

inline constexpr std::string_view kUserPrefix = "dpapi:";
inline constexpr std::string_view kMachinePrefix = "dpapim:";
inline constexpr std::string_view kPlainPrefix = "plain:";  // read, never written

// "config: unknown secret encoding"
extern const Error ErrUnknownSecretEncoding;

// Seals with the user's scope (machine false) or the computer's; an empty secret gives "".
Result<std::string> protect(std::span<const uint8_t> secret, bool machine);
inline Result<std::string> protect(std::string_view secret, bool machine) { return protect(AsBytes(secret), machine); }

// Opens any stored form; a blob's scope is read from the blob, not from its prefix.
Result<Bytes> unprotect(std::string_view text);

}  // namespace qm::config
