#include "rtc/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace qm::rtc {

Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return Error::New("rtc: cannot make a DTLS key");
  c->cert_ = X509_new();
  if (!c->cert_) return Error::New("rtc: cannot make a DTLS certificate");
  X509_set_version(c->cert_, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert_));
  BN_free(bn);
  // Valid from a day ago, so a peer whose clock is a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillomar"), -1, -1, 0);
  X509_set_issuer_name(c->cert_, name);
  X509_set_pubkey(c->cert_, c->key_);
  if (X509_sign(c->cert_, c->key_, EVP_sha256()) == 0) return Error::New("rtc: cannot sign the DTLS certificate");
  c->fingerprint_.algorithm = "sha-256";
  c->fingerprint_.digest = CertificateDigest(c->cert_, "sha-256");
  return c;
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Bytes CertificateDigest(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = algorithm == "sha-1"     ? EVP_sha1()
                     : algorithm == "sha-224" ? EVP_sha224()
                     : algorithm == "sha-256" ? EVP_sha256()
                     : algorithm == "sha-384" ? EVP_sha384()
                     : algorithm == "sha-512" ? EVP_sha512()
                                              : nullptr;
  if (!md || !cert) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return {};
  return Bytes(buf, buf + len);
}

}  // namespace qm::rtc
