#include "config/config.h"

namespace qm::config {

const Error ErrSharedSignIn = Error::New("a sign-in cannot be kept in the settings shared by the whole computer");
const Error ErrSharedPeers = Error::New("saved computers are not kept in the settings shared by the whole computer");
const Error ErrAccountEnded = Error::New("the account was signed out during the sync round; its result was not kept");

Account Config::Account() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  return account_;
}

Error Config::SetAccount(const config::Account& a) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  if (a.SignedIn() && machine_) return ErrSharedSignIn;
  config::Account oldAccount = account_;
  int64_t oldVersion = syncVersion_;
  auto oldBase = syncBase_;
  account_ = a.SignedIn() ? a : config::Account{};
  // A new or ended account starts its address-book sync afresh.
  syncVersion_ = 0;
  syncBase_.clear();
  Error err = saveLocked();
  if (err) {
    account_ = std::move(oldAccount);
    syncVersion_ = oldVersion;
    syncBase_ = std::move(oldBase);
  }
  return err;
}

bool Config::AccountPromptHidden() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  return noPrompt_;
}

Error Config::HideAccountPrompt() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  if (noPrompt_) return {};
  noPrompt_ = true;
  Error err = saveLocked();
  if (err) noPrompt_ = false;
  return err;
}

}  // namespace qm::config
