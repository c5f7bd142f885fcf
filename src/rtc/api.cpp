#include "rtc/api.h"

#include <openssl/ssl.h>

#include <cstdlib>

#include "rtc/sctp_association.h"

namespace qm::rtc {

Api::Api() {
  // Peer connections may still be closing on other threads while the process exits; OpenSSL
  // must not free its tables under them.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  SctpAssociation::InitStack();
}

Api& Api::Get() {
  static Api* api = [] {
    Api* a = new Api();  // lives for the whole process, like the stack under it
    // Closings under way finish before the process's own clean-up runs.
    std::atexit([] { Api::Get().WaitIdle(); });
    return a;
  }();
  return *api;
}

}  // namespace qm::rtc
