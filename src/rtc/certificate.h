// The DTLS identity of one peer connection: a fresh ECDSA P-256 key with a self-signed
// certificate, named in the SDP by its SHA-256 fingerprint.
#pragma once

#include <memory>

#include "base/result.h"
#include "rtc/sdp.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace qm::rtc {

class Certificate {
 public:
  static Result<std::shared_ptr<Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  Certificate() = default;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  Fingerprint fingerprint_;
};

// The digest of `cert` by the fingerprint's algorithm; empty when the algorithm is unknown.
Bytes CertificateDigest(X509* cert, const std::string& algorithm);

}  // namespace qm::rtc
