// Data protection: secrets sealed so that only one user, or only this computer, can open them.
// The settings store keeps every secret through these two calls.
//
// The user scope seals with a key that only the calling (effective) user can read: a 0600 file
// in that user's local application-data folder. The machine scope seals with a key that every
// account of this computer can read: a 0644 file under the program-data folder. Each key is made
// on first use. A blob names its scope and its key, so opening it needs no scope argument; a
// blob sealed for another user or another computer fails to open.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace qm::platform {

enum class DataScope { User, Machine };

// Seals `secret` with a fresh nonce; the same secret sealed twice gives different blobs.
Result<Bytes> ProtectData(std::span<const uint8_t> secret, DataScope scope);

// Opens a blob of ProtectData with the key of the scope the blob names.
Result<Bytes> UnprotectData(std::span<const uint8_t> blob);

// The key files (exposed for tests and diagnostics).
Result<std::string> UserKeyPath();
Result<std::string> MachineKeyPath();

// The failures of UnprotectData: a damaged blob, and a blob whose key is not this user's or
// this computer's.
extern const Error ErrDataInvalid;     // "data protection: the data is invalid"
extern const Error ErrKeyNotValid;     // "data protection: key not valid for use in specified state"

}  // namespace qm::platform
