// The signed-in account as the settings keep it.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace qm::config {

struct Account {
  std::string Email;
  std::string Token;  // the account service's session token
  Bytes VaultKey;     // the 32-byte address-book key

  // Signed in while a token is held.
  bool SignedIn() const { return !Token.empty(); }
  bool operator==(const Account&) const = default;
};

// "a sign-in cannot be kept in the settings shared by the whole computer"
extern const Error ErrSharedSignIn;
// "saved computers are not kept in the settings shared by the whole computer"
extern const Error ErrSharedPeers;
// "the account was signed out during the sync round; its result was not kept"
extern const Error ErrAccountEnded;

}  // namespace qm::config
