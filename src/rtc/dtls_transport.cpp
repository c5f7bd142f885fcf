#include "rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "base/format.h"

namespace qm::rtc {
namespace {

// Handshake messages are cut to fit this; application records are one SCTP packet each.
constexpr long kLinkMTU = 1200;
constexpr size_t kMaxRecord = 16384;

}  // namespace

// Browsers use self-signed certificates: the fingerprint from the peer's SDP is what
// authenticates it. A mismatch fails the handshake with an alert, so the peer learns at once.
struct DtlsVerify {
  static int check(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the peer's own certificate counts
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
    Bytes digest = CertificateDigest(X509_STORE_CTX_get0_cert(store), t->remote_.algorithm);
    return !digest.empty() && digest == t->remote_.digest ? 1 : 0;
  }
};

namespace {

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

// The datagram BIO between OpenSSL and the ICE transport.
struct DtlsBio {
  static DtlsTransport* self(BIO* b) { return static_cast<DtlsTransport*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, int len) {
    // A datagram that the network drops is as good as one the agent could not send: DTLS
    // retransmits the handshake and SCTP the data.
    self(b)->ice_.Send(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    return len;
  }

  static int read(BIO* b, char* out, int len) {
    DtlsTransport* t = self(b);
    BIO_clear_retry_flags(b);
    if (!t->in_) {
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(t->inLen_, static_cast<size_t>(len));
    std::memcpy(out, t->in_, n);
    t->in_ = nullptr;
    t->inLen_ = 0;
    return static_cast<int>(n);
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(self(b)->inLen_);
      case BIO_CTRL_WPENDING:
        return 0;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        return kLinkMTU;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillomar ice");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
      return bm;
    }();
    return m;
  }
};

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<Certificate> cert, IceTransport& ice,
                                                             EventLoop& loop, Handlers handlers) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(ice, loop, std::move(handlers)));
  t->cert_ = std::move(cert);
  t->plain_.reset(new uint8_t[kMaxRecord]);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return Errorf("rtc: DTLS: %s", sslErrors());
  t->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, DtlsVerify::check);
  if (SSL_CTX_use_certificate(ctx, t->cert_->cert()) != 1 || SSL_CTX_use_PrivateKey(ctx, t->cert_->key()) != 1) {
    return Errorf("rtc: DTLS: %s", sslErrors());
  }
  t->ssl_ = SSL_new(ctx);
  if (!t->ssl_) return Errorf("rtc: DTLS: %s", sslErrors());
  SSL_set_app_data(t->ssl_, t.get());
  BIO* bio = BIO_new(DtlsBio::method());
  BIO_set_data(bio, t.get());
  SSL_set_bio(t->ssl_, bio, bio);
  SSL_set_mtu(t->ssl_, kLinkMTU);
  DTLS_set_link_mtu(t->ssl_, kLinkMTU);
  return t;
}

DtlsTransport::~DtlsTransport() {
  loop_.Invoke([this] { Close(); });
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void DtlsTransport::Start(bool client, Fingerprint remote) {
  std::unique_lock<std::mutex> lk(m_);
  if (state_ != State::New) return;
  remote_ = std::move(remote);
  client_ = client;
  state_ = State::Handshaking;
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  // OpenSSL keeps the retransmission timer; polling it is cheaper than re-arming a source.
  timer_ = loop_.Every(std::chrono::milliseconds(50), [this] { return tick(); });
}

void DtlsTransport::Connect() {
  std::unique_lock<std::mutex> lk(m_);
  if (state_ != State::Handshaking || !client_ || hello_) return;
  hello_ = true;
  handshakeLocked(lk);
}

bool DtlsTransport::tick() {
  std::unique_lock<std::mutex> lk(m_);
  if (state_ != State::Handshaking) {
    timer_ = 0;
    return false;
  }
  if (client_ && !hello_) return true;
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    timer_ = 0;
    failLocked(lk, Errorf("rtc: DTLS handshake: %s", sslErrors()));
    return false;
  }
  return true;
}

void DtlsTransport::failLocked(std::unique_lock<std::mutex>& lk, Error e) {
  state_ = State::Done;
  lk.unlock();
  if (handlers_.failed) handlers_.failed(std::move(e));
  lk.lock();
}

void DtlsTransport::handshakeLocked(std::unique_lock<std::mutex>& lk) {
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // Checked during the handshake already; this guards a handshake that skipped verification.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    Bytes digest = CertificateDigest(peer, remote_.algorithm);
    X509_free(peer);
    if (digest.empty() || digest != remote_.digest) {
      failLocked(lk, Error::New("rtc: DTLS: the peer's certificate does not match its fingerprint"));
      return;
    }
    state_ = State::Connected;
    lk.unlock();
    if (handlers_.connected) handlers_.connected();
    lk.lock();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  failLocked(lk, Errorf("rtc: DTLS handshake: %s", sslErrors()));
}

void DtlsTransport::OnPacket(const uint8_t* data, size_t len) {
  std::unique_lock<std::mutex> lk(m_);
  State s = state_;
  if (s == State::New || s == State::Done) return;
  in_ = data;
  inLen_ = len;
  if (s == State::Handshaking) {
    handshakeLocked(lk);
    if (state_ != State::Connected) {
      in_ = nullptr;
      inLen_ = 0;
      return;
    }
  }
  // One datagram may hold several records; each goes up on its own, outside the lock, so the
  // layer above can send (and so encrypt) from inside its handling.
  for (;;) {
    int n = SSL_read(ssl_, plain_.get(), static_cast<int>(kMaxRecord));
    if (n > 0) {
      lk.unlock();
      if (handlers_.data) handlers_.data(plain_.get(), static_cast<size_t>(n));
      lk.lock();
      if (state_ != State::Connected) break;
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    ERR_clear_error();
    state_ = State::Done;
    in_ = nullptr;
    inLen_ = 0;
    lk.unlock();
    if (handlers_.closed) handlers_.closed();
    return;
  }
  in_ = nullptr;
  inLen_ = 0;
}

bool DtlsTransport::Send(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lk(m_);
  if (state_ != State::Connected) return false;
  int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::Close() {
  std::lock_guard<std::mutex> lk(m_);
  if (timer_) {
    loop_.Remove(timer_);
    timer_ = 0;
  }
  if (state_ == State::Connected) SSL_shutdown(ssl_);
  state_ = State::Done;
}

}  // namespace qm::rtc
