#include "config/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/syserror.h"
#include "config/config.h"
#include "config/fileformat.h"
#include "config/filestore.h"
#include "config/secret.h"
#include "platform/file_write.h"

namespace qm::config {

const Error ErrNothingToChange = Error::New("there is nothing to change");

Error Change::Validate() const {
  if (!Password && !AllowInput) return ErrNothingToChange;
  if (Password && Password->size() < kMinPasswordBytes) return Errorf("use at least %d characters", kMinPasswordBytes);
  return {};
}

Result<std::string> EncodeChange(const Change& c) {
  QM_RETURN_IF_ERROR(c.Validate());
  OrderedJson j = OrderedJson::object();
  if (c.Password) {
    QM_ASSIGN_OR_RETURN(std::string sealed, protect(*c.Password, true));
    j["password"] = sealed;
  }
  if (c.AllowInput) j["allow_input"] = *c.AllowInput;
  return escapeJSON(DumpJSON(j)) + "\n";
}

Error WriteChange(int fd, const Change& c) {
  QM_ASSIGN_OR_RETURN(std::string text, EncodeChange(c));
  return platform::WriteAll(fd, text, "");
}

namespace {

// The first kChangeFileLimit bytes of a regular file of `owner`, never through a link.
Result<std::string> readRequest(const std::string& path, uid_t owner) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string data;
  Error err;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = SysError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Errorf("the change request %s is not a regular file", path);
  } else if (st.st_uid != owner) {
    err = Errorf("the change request %s does not belong to the requesting user", path);
  } else {
    err = platform::ReadAll(fd, &data, path, kChangeFileLimit);
  }
  ::close(fd);
  if (err) return err;
  return data;
}

}  // namespace

Result<Change> ReadChange(const std::string& path, std::optional<uid_t> owner) {
  QM_ASSIGN_OR_RETURN(std::string data, readRequest(path, owner ? *owner : ::getuid()));
  auto damaged = [](const Error& e) { return Errorf("the change request is damaged: %w", e); };
  auto j = parseJSONText(data, /*firstValueOnly=*/true);
  if (!j.ok()) return damaged(j.error());
  if (!j->is_object() && !j->is_null()) return damaged(Error::New("json: the change request is not an object"));
  std::string password;
  bool allowInput = false, hasInput = false;
  if (j->is_object()) {
    if (Error e = ReadString(*j, "password", &password)) return damaged(e);
    if (Error e = ReadBool(*j, "allow_input", &allowInput, &hasInput)) return damaged(e);
  }
  Change c;
  if (!password.empty()) {
    auto pw = unprotect(password);
    if (!pw.ok()) return Errorf("cannot unlock the new password: %w", pw.error());
    c.Password = std::string(AsText(*pw));
  }
  if (hasInput) c.AllowInput = allowInput;
  QM_RETURN_IF_ERROR(c.Validate());
  return c;
}

Error Config::Apply(const Change& c) {
  QM_RETURN_IF_ERROR(c.Validate());
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  std::string oldPassword = password_;
  bool oldInput = allowInput_;
  if (c.Password) password_ = *c.Password;
  if (c.AllowInput) allowInput_ = *c.AllowInput;
  Error err = saveLocked();
  if (err) {
    password_ = std::move(oldPassword);
    allowInput_ = oldInput;
  }
  return err;
}

bool Config::Has(const Change& c) const {
  std::lock_guard<std::mutex> lk(mu_);
  return (!c.Password || *c.Password == password_) && (!c.AllowInput || *c.AllowInput == allowInput_);
}

Error Config::Reload() {
  auto content = readFile(path_);
  if (!content.ok()) return content.error();
  auto f = decodeFile(content->data);
  if (!f.ok()) return Errorf("config file %s is damaged: %w", path_, f.error());
  auto password = unprotect(f->password);
  if (!password.ok()) return Errorf("cannot unlock the access password: %w", password.error());
  if (password->empty()) return Errorf("config file %s has no access password", path_);
  std::lock_guard<std::mutex> lk(mu_);
  password_ = std::string(AsText(*password));
  allowInput_ = f->allowInput;
  return {};
}

}  // namespace qm::config
