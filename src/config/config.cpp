#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/buildinfo.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syserror.h"
#include "config/fileformat.h"
#include "config/filestore.h"
#include "config/secret.h"
#include "platform/folders.h"
#include "platform/system/dataprotect.h"

namespace qm::config {

namespace {

WallTime fromUnix(int64_t s) { return s == 0 ? WallTime{} : WallTime(std::chrono::seconds(s)); }

int64_t toUnix(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

WallTime nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Every user of the computer reads the machine-wide file; a per-user file is its user's alone.
mode_t fileMode(bool machine) { return machine ? 0644 : 0600; }
mode_t folderMode(bool machine) { return machine ? 0755 : 0700; }

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The stored broker and ICE lists of earlier versions mean "the defaults" when found in a file:
// exactly the three legacy brokers in their order, and exactly one entry, without user name or
// credential, holding the two legacy STUN URLs in order.
bool legacyBrokers(const std::vector<std::string>& list) {
  return std::equal(list.begin(), list.end(), build::kLegacyBrokers.begin(), build::kLegacyBrokers.end());
}

bool legacyICEServers(const std::vector<ICEServer>& list) {
  if (list.size() != 1 || !list[0].Username.empty() || !list[0].Credential.empty()) return false;
  const auto& urls = list[0].URLs;
  return std::equal(urls.begin(), urls.end(), build::kLegacySTUN.begin(), build::kLegacySTUN.end());
}

std::string applyDefaults(std::string deviceName) {
  if (!deviceName.empty()) return deviceName;
  std::string host = hostName();
  return host.empty() ? "Computer" : host;
}

std::vector<ICEServer> fromFile(const std::vector<fileICEServer>& list) {
  std::vector<ICEServer> out;
  for (const auto& s : list) out.push_back({s.urls, s.username, s.credential});
  return out;
}

Account decodeAccount(const std::optional<fileAccount>& f) {
  if (!f) return {};
  auto token = unprotect(f->token);
  if (!token.ok() || token->empty()) return {};
  Account a;
  a.Email = f->email;
  a.Token = std::string(AsText(*token));
  auto key = unprotect(f->vaultKey);
  if (key.ok()) a.VaultKey = std::move(*key);
  return a;
}

std::vector<Peer> decodePeers(const std::vector<filePeer>& list) {
  std::vector<Peer> out;
  for (const filePeer& p : list) {
    auto pw = unprotect(p.password);
    out.push_back({p.name, p.id, pw.ok() ? std::string(AsText(*pw)) : std::string(), fromUnix(p.modified)});
  }
  return out;
}

}  // namespace

std::vector<std::string> DefaultBrokers() {
  std::vector<std::string> out;
  if (!build::kOperatorHost.empty()) out.push_back("wss://" + std::string(build::kOperatorHost) + "/mqtt");
  for (auto b : build::kLegacyBrokers) out.emplace_back(b);
  return out;
}

std::vector<ICEServer> DefaultICEServers() {
  ICEServer s;
  if (!build::kOperatorHost.empty()) s.URLs.push_back("stun:" + std::string(build::kOperatorHost) + ":3478");
  for (auto u : build::kLegacySTUN) s.URLs.emplace_back(u);
  return {s};
}

void Config::takeUserState(const fileFormat& f) {
  peers_ = decodePeers(f.peers);
  theme_ = f.theme;
  account_ = decodeAccount(f.account);
  noPrompt_ = f.hideAccountPrompt;
  syncVersion_ = f.sync ? f.sync->version : 0;
  syncBase_ = f.sync ? f.sync->base : std::map<std::string, std::string>{};
}

namespace {
// A secret of the file that does not open: sealed with a key this account or computer lacks,
// or else damaged where it is written.
Error unlockFailure(const std::string& path, std::string message, const Error& cause) {
  if (cause.Is(platform::ErrKeyNotValid)) return Error::WithValue(LockedSecrets{path}, std::move(message), cause);
  return Error::WithValue(DamagedFile{path}, std::move(message), cause);
}
}  // namespace

Loaded LoadScoped(const std::string& path, bool machine) {
  std::shared_ptr<Config> c(new Config(path, machine));
  auto content = readFile(path);
  if (!content.ok()) {
    if (!IsNotExist(content.error())) return {nullptr, content.error()};
    auto ident = identity::Generate();
    if (!ident.ok()) return {nullptr, ident.error()};
    c->ident_ = *ident;
    c->password_ = identity::NewPassword();
    c->allowRemote_ = false;
    c->allowInput_ = true;
    c->deviceName_ = applyDefaults("");
    return {c, c->saveLocked()};
  }

  auto f = decodeFile(content->data);
  if (!f.ok()) {
    DamagedFile d{path};
    if (const JSONPosition* at = f.error().As<JSONPosition>()) {
      d.Line = at->Line;
      d.Column = at->Column;
    }
    return {nullptr, Error::WithValue(d, Format("config file %s is damaged: %s", path, f.error().Message()), f.error())};
  }
  auto key = unprotect(f->privateKey);
  if (!key.ok()) {
    return {nullptr, unlockFailure(path, Format("cannot unlock the device key in %s: %s", path, key.error().Message()),
                                   key.error())};
  }
  auto ident = identity::FromPrivate(*key);
  if (!ident.ok()) return {nullptr, ident.error()};
  c->ident_ = *ident;
  auto password = unprotect(f->password);
  if (!password.ok()) {
    return {nullptr, unlockFailure(path, Format("cannot unlock the access password: %s", password.error().Message()),
                                   password.error())};
  }
  c->password_ = std::string(AsText(*password));
  bool newPassword = c->password_.empty();
  if (newPassword) c->password_ = identity::NewPassword();

  c->allowRemote_ = f->allowRemote;
  c->allowInput_ = f->allowInput;
  c->deviceName_ = applyDefaults(f->deviceName);
  if (!legacyBrokers(f->brokers)) c->brokers_ = f->brokers;
  auto ice = fromFile(f->iceServers);
  if (!legacyICEServers(ice)) c->iceServers_ = std::move(ice);
  c->takeUserState(*f);
  c->stamp_ = content->stamp;

  // A password that lived in memory only would differ between the processes that open this
  // file (the host would accept another one than the window shows), so it is kept at once.
  // Where this process may not write the file, it stays in memory as before.
  if (newPassword) (void)c->saveLocked();
  return {c, {}};
}

Error Config::saveLocked() {
  fileFormat f;
  f.version = 1;
  f.allowRemote = allowRemote_;
  f.allowInput = allowInput_;
  f.deviceName = deviceName_;
  f.brokers = brokers_;
  for (const ICEServer& s : iceServers_) f.iceServers.push_back({s.URLs, s.Username, s.Credential});
  f.theme = theme_;
  f.hideAccountPrompt = noPrompt_;

  QM_ASSIGN_OR_RETURN(f.privateKey, protect(ident_.Private, machine_));
  QM_ASSIGN_OR_RETURN(f.password, protect(password_, machine_));
  if (account_.SignedIn()) {
    fileAccount a;
    a.email = account_.Email;
    QM_ASSIGN_OR_RETURN(a.token, protect(account_.Token, machine_));
    QM_ASSIGN_OR_RETURN(a.vaultKey, protect(account_.VaultKey, machine_));
    f.account = std::move(a);
  }
  if (syncVersion_ != 0 || !syncBase_.empty()) f.sync = fileSync{syncVersion_, syncBase_};
  for (const Peer& p : peers_) {
    filePeer fp;
    fp.name = p.Name;
    fp.id = p.ID;
    QM_ASSIGN_OR_RETURN(fp.password, protect(p.Password, machine_));
    fp.modified = toUnix(p.Modified);  // the unknown time is 0, and 0 is left out
    f.peers.push_back(std::move(fp));
  }
  std::string text = encodeFile(f);

  std::string dir = folderOf(path_);
  struct stat st{};
  bool hadDir = ::stat(dir.c_str(), &st) == 0;
  QM_RETURN_IF_ERROR(platform::MakeDirs(dir, folderMode(machine_)));
  if (!hadDir) ::chmod(dir.c_str(), folderMode(machine_));  // exact, whatever the umask
  QM_ASSIGN_OR_RETURN(stamp_, replaceFile(path_, text, fileMode(machine_)));
  return {};
}

Error Config::SaveAs(const std::string& path, bool machine) const {
  std::lock_guard<std::mutex> lk(mu_);
  Config copy(path, machine);
  copy.ident_ = ident_;
  copy.password_ = password_;
  copy.allowRemote_ = allowRemote_;
  copy.allowInput_ = allowInput_;
  copy.deviceName_ = deviceName_;
  copy.brokers_ = brokers_;
  copy.iceServers_ = iceServers_;
  if (!machine) {
    copy.peers_ = peers_;
    copy.theme_ = theme_;
    copy.account_ = account_;
    copy.noPrompt_ = noPrompt_;
    copy.syncVersion_ = syncVersion_;
    copy.syncBase_ = syncBase_;
  }
  return copy.saveLocked();
}

std::string Config::Password() const {
  std::lock_guard<std::mutex> lk(mu_);
  return password_;
}

bool Config::AllowRemote() const {
  std::lock_guard<std::mutex> lk(mu_);
  return allowRemote_;
}

bool Config::AllowInput() const {
  std::lock_guard<std::mutex> lk(mu_);
  return allowInput_;
}

std::string Config::DeviceName() const {
  std::lock_guard<std::mutex> lk(mu_);
  return deviceName_;
}

std::vector<std::string> Config::Brokers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return brokers_.empty() ? DefaultBrokers() : brokers_;
}

std::vector<ICEServer> Config::ICEServers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return iceServers_.empty() ? DefaultICEServers() : iceServers_;
}

Error Config::SetAllowRemote(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  bool old = allowRemote_;
  allowRemote_ = on;
  Error err = saveLocked();
  if (err) allowRemote_ = old;
  return err;
}

std::vector<Peer> Config::Peers() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  return peers_;
}

Error Config::SavePeer(const Peer& p) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  WallTime now = nowSeconds();
  for (Peer& e : peers_) {
    if (e.ID != p.ID) continue;
    std::string name = p.Name.empty() ? e.Name : p.Name;
    WallTime modified = name == e.Name && p.Password == e.Password ? e.Modified : now;
    e = Peer{std::move(name), p.ID, p.Password, modified};
    return saveLocked();
  }
  peers_.push_back(Peer{p.Name, p.ID, p.Password, now});
  return saveLocked();
}

Error Config::RemovePeer(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->ID != id) continue;
    peers_.erase(it);
    return saveLocked();
  }
  return {};
}

}  // namespace qm::config
