// The settings store: the settings of one settings file (a per-user one or the machine-wide
// one) in memory and on disk. Every accessor and setter takes the store's lock; every setter
// saves the whole file by writing a new file and renaming it over the old one. Several
// processes may work on one per-user file: the user-facing operations first re-read a file that
// another process changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/filestore.h"
#include "identity/identity.h"

namespace qm::config {

// The signed-in account as the settings keep it.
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

// A saved computer.
struct Peer {
  std::string Name;
  std::string ID;        // raw 20-character device ID
  std::string Password;  // empty when not kept
  WallTime Modified{};   // last change of name or password, whole seconds; the epoch (WallTime{}) is unknown

  bool operator==(const Peer&) const = default;
};

// A STUN or TURN server.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  bool operator==(const ICEServer&) const = default;
};

// The address-book sync state: the version last synced with and the merge base (device ID to
// digest; empty when there is none).
struct SyncInfo {
  int64_t Version = 0;
  std::map<std::string, std::string> Base;
};

// The built-in lists: the operator's endpoint first when the build names an operator host,
// then the brokers and STUN servers of earlier versions.
std::vector<std::string> DefaultBrokers();
std::vector<ICEServer> DefaultICEServers();

class Config;
struct Change;
struct fileFormat;

// What the failure to open a settings file carries (Error::As), so that a person can be told
// what to do: the file is not a settings file any more, or a secret in it is garbled (with where
// the reading of a text that is not JSON stopped; 0 otherwise)...
struct DamagedFile {
  std::string Path;
  int Line = 0, Column = 0;
};
// ...or its secrets are sealed with a key that this account or computer does not have.
struct LockedSecrets {
  std::string Path;
};

// What loading gives: the store on success, and for a file that did not exist also when its
// first save failed (then `error` is that failure).
struct Loaded {
  std::shared_ptr<Config> config;
  Error error;
};

// Opens the store of a settings file, creating the file with a new identity and password on
// first use. `machine` selects the machine scope for its secrets.
Loaded LoadScoped(const std::string& path, bool machine);
inline Loaded Load(const std::string& path) { return LoadScoped(path, false); }

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Fixed after loading; no lock.
  const identity::Identity& Identity() const { return ident_; }
  bool Machine() const { return machine_; }
  const std::string& Path() const { return path_; }

  // The computer's own settings (not re-read from the file).
  std::string Password() const;
  bool AllowRemote() const;
  bool AllowInput() const;
  std::string DeviceName() const;
  std::vector<std::string> Brokers() const;    // the stored list, or DefaultBrokers when empty
  std::vector<ICEServer> ICEServers() const;   // the stored list, or DefaultICEServers when empty

  Error SetAllowRemote(bool on);  // the old value comes back when the save fails

  // Saved computers (re-read first).
  std::vector<Peer> Peers();
  // Adds or updates by ID; `p.Modified` is ignored. A failed save keeps the change in memory.
  Error SavePeer(const Peer& p);
  // Removes the first entry with the ID; nothing is saved when there is none.
  Error RemovePeer(const std::string& id);

  // Writes this store's settings as another settings file; a machine-wide copy leaves out the
  // saved computers, theme, account, invitation flag and sync state. This store is unchanged.
  Error SaveAs(const std::string& path, bool machine) const;

  // Password and input permission: validated, set and saved; both come back when the save fails.
  Error Apply(const Change& c);
  // Whether the store already holds the change (no re-read).
  bool Has(const Change& c) const;
  // Takes the password and input permission again from the file (after another process saved).
  Error Reload();

  // Account, theme, invitation flag and sync state (each re-reads first).
  config::Account Account();
  Error SetAccount(const config::Account& a);
  bool AccountPromptHidden();
  Error HideAccountPrompt();
  std::string Theme();                     // "dark" or "light"
  Error SetTheme(const std::string& theme);  // stores "dark" for exactly "dark", else "light"
  SyncInfo SyncState();
  // Stores the result of a sync round whose start saw `snapshot`; true when the list changed.
  // With `token`, only while that is still the stored account's session (checked under the
  // lock, after the re-read): a round whose account ended meanwhile gets ErrAccountEnded and
  // stores nothing.
  Result<bool> ApplySync(const std::vector<Peer>& merged, const std::vector<Peer>& snapshot, int64_t version,
                         const std::map<std::string, std::string>& base,
                         const std::optional<std::string>& token = std::nullopt);

 private:
  Config(std::string path, bool machine) : path_(std::move(path)), machine_(machine) {}

  friend Loaded LoadScoped(const std::string& path, bool machine);

  Error initFresh();
  Error saveLocked();
  void syncLocked();
  // The saved computers, theme, account, invitation flag and sync state of a read file.
  void takeUserState(const fileFormat& f);

  mutable std::mutex mu_;
  const std::string path_;
  const bool machine_;
  fileStamp stamp_;
  identity::Identity ident_;
  std::string password_;
  bool allowRemote_ = false;
  bool allowInput_ = false;
  std::string deviceName_;
  std::vector<Peer> peers_;
  std::vector<std::string> brokers_;
  std::vector<ICEServer> iceServers_;
  std::string theme_;
  config::Account account_;
  bool noPrompt_ = false;
  int64_t syncVersion_ = 0;
  std::map<std::string, std::string> syncBase_;
};

}  // namespace qm::config
