// The address book kept with the account: the saved computers sealed under a key that only
// the user's computers can derive (the service stores the blob without being able to read it),
// and what the three-way merge of the sync needs: keyed digests of entries, the base table of
// digests, a comparison of two lists and the merge itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qm::vault {

using Key = std::array<uint8_t, 32>;

// One saved computer in the address book.
struct Entry {
  std::string ID;  // raw device ID
  std::string Name;
  std::string Password;  // the other computer's access password
  int64_t Modified = 0;  // Unix seconds of the last change; 0 is unknown

  bool operator==(const Entry&) const = default;
};

// Device ID to digest: the digests of the list as it was after the last successful sync.
using Digests = std::map<std::string, std::string>;

// Mixed into every key derivation. Every copy that is to read the others' address books uses
// these 19 bytes: 18 printable ones and a zero.
inline constexpr std::string_view kSalt{"quillomar-vault-v1\0", 19};
static_assert(kSalt.size() == 19 && kSalt.back() == '\0');

inline constexpr std::string_view kMagic = "QLV1";
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kBoxOverhead = 16;
inline constexpr size_t kPadTo = 1024;

// "vault: the saved computers kept with the account cannot be read with this key"
extern const Error ErrUnreadable;

// Argon2id (3 passes, 64 MiB, 4 lanes) over the password, salted with the SHA-256 of kSalt and
// the trimmed, lower-cased e-mail. Expensive: run once per sign-in. Fails only when the memory
// cannot be had.
Result<Key> DeriveKey(std::string_view email, std::string_view password);

// The blob: magic, a fresh nonce, and the secret box of the contents padded with spaces to a
// multiple of 1,024 bytes. Fails only when the random source does.
Result<Bytes> Seal(const std::vector<Entry>& entries, const Key& key);

// The entries of a blob; every failure (short, foreign, damaged, another key, contents that do
// not decode) is ErrUnreadable.
Result<std::vector<Entry>> Open(std::span<const uint8_t> blob, const Key& key);

// 24 lower-case hex digits of an HMAC-SHA-256 of ID, name and password; Modified is left out,
// so a change of time alone is no change of content.
std::string Digest(const Entry& e, const Key& key);

// Every entry's ID mapped to its digest; of two entries with one ID the later wins.
Digests Base(const std::vector<Entry>& entries, const Key& key);

// Same length, and every entry of b has one in a with its ID and digest.
bool Same(const std::vector<Entry>& a, const std::vector<Entry>& b, const Key& key);

// The three-way merge of the local and the remote list against the base (null: none).
std::vector<Entry> Merge(const Digests* base, const std::vector<Entry>& local, const std::vector<Entry>& remote,
                         const Key& key);

}  // namespace qm::vault
