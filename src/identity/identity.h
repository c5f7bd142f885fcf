// The device key pair of a settings file, the device ID derived from its public key, the
// display and parsing of IDs, and access passwords. The derivation is part of the wire
// contract: every copy must compute the same ID from the same key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::identity {

using Key = std::array<uint8_t, 32>;

// Hashed ahead of the public key; every copy that is to reach the others uses these 22 bytes.
inline constexpr std::string_view kIDContext = "quillomar device id v1";
static_assert(kIDContext.size() == 22);

inline constexpr std::string_view kIDAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr size_t kIDLength = 20;
inline constexpr size_t kPasswordLength = 12;

struct Identity {
  Key Private{};  // X25519 private key
  Key Public{};   // X25519 public key of Private

  // The raw device ID: IDFromPublic(Public).
  std::string ID() const;
};

// A fresh key pair from the cryptographic random source.
Result<Identity> Generate();

// The pair rebuilt from a stored private key; any length but 32 fails.
Result<Identity> FromPrivate(std::span<const uint8_t> priv);

// The 20-character ID of any byte string (the first 100 bits of SHA-256(context || key)).
std::string IDFromPublic(std::span<const uint8_t> pub);

// The display form: a "-" before every character at a positive byte offset divisible by 5.
std::string FormatID(std::string_view id);

// A raw ID from what a user typed, or the reason it is not one.
Result<std::string> NormalizeID(std::string_view input);

// A new 12-character access password.
std::string NewPassword();

}  // namespace qm::identity
