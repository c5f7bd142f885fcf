#include "config/secret.h"

#include "platform/system/dataprotect.h"

namespace qm::config {

const Error ErrUnknownSecretEncoding = Error::New("config: unknown secret encoding");

Result<std::string> protect(std::span<const uint8_t> secret, bool machine) {
  if (secret.empty()) return std::string();
  QM_ASSIGN_OR_RETURN(Bytes blob,
                      platform::ProtectData(secret, machine ? platform::DataScope::Machine : platform::DataScope::User));
  return std::string(machine ? kMachinePrefix : kUserPrefix) + Base64Encode(blob);
}

Result<Bytes> unprotect(std::string_view text) {
  if (text.empty()) return Bytes{};
  if (text.starts_with(kPlainPrefix)) return Base64Decode(text.substr(kPlainPrefix.size()));
  std::string_view body;
  if (text.starts_with(kMachinePrefix)) body = text.substr(kMachinePrefix.size());
  else if (text.starts_with(kUserPrefix)) body = text.substr(kUserPrefix.size());
  else return ErrUnknownSecretEncoding;
  QM_ASSIGN_OR_RETURN(Bytes blob, Base64Decode(body));
  if (blob.empty()) return Bytes{};
  return platform::UnprotectData(blob);
}

}  // namespace qm::config
