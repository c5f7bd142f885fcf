#include "rtc/api.h"

#include <openssl/ssl.h>

#include "rtc/sctp_association.h"

namespace qm::rtc {

Api::Api() {
  OPENSSL_init_ssl(0, nullptr);
  SctpAssociation::InitStack();
}

Api& Api::Get() {
  static Api* api = new Api();  // lives for the whole process, like the stack under it
  return *api;
}

}  // namespace qm::rtc
