// DTLS 1.2 over the ICE transport with OpenSSL. The role comes from a=setup; the peer's
// certificate must match the fingerprint of the peer's SDP, or the transport fails. Records
// go straight from OpenSSL to the ICE agent through a datagram BIO of our own, one record per
// datagram, without a buffer in between.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "rtc/certificate.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qm::rtc {

class DtlsTransport {
 public:
  struct Handlers {
    std::function<void()> connected;                           // the handshake ended, peer checked
    std::function<void(const uint8_t* data, size_t len)> data;  // one decrypted record
    std::function<void(Error)> failed;                         // handshake failure or wrong peer
    std::function<void()> closed;                              // the peer closed (close_notify)
  };

  static Result<std::unique_ptr<DtlsTransport>> Create(std::shared_ptr<Certificate> cert, IceTransport& ice,
                                                       EventLoop& loop, Handlers handlers);
  ~DtlsTransport();

  // On the loop: takes the role and the fingerprint the peer's certificate must have; from
  // then on a handshake from the peer is answered.
  void Start(bool client, Fingerprint remote);
  // On the loop, once ICE has a pair: the client sends its hello (sent earlier, it would be
  // lost and wait for the first retransmission, a second later).
  void Connect();
  // On the loop: one datagram that the ICE transport received.
  void OnPacket(const uint8_t* data, size_t len);
  // Any thread, once connected: one record; false when it could not be made or sent.
  bool Send(const uint8_t* data, size_t len);
  // On the loop: sends close_notify; nothing is sent or delivered afterwards.
  void Close();

  bool Connected() const { return state_ == State::Connected; }

 private:
  enum class State { New, Handshaking, Connected, Done };
  DtlsTransport(IceTransport& ice, EventLoop& loop, Handlers h) : ice_(ice), loop_(loop), handlers_(std::move(h)) {}
  void handshakeLocked(std::unique_lock<std::mutex>& lk);
  void failLocked(std::unique_lock<std::mutex>& lk, Error e);
  bool tick();

  friend struct DtlsBio;
  friend struct DtlsVerify;
  IceTransport& ice_;
  EventLoop& loop_;
  Handlers handlers_;
  std::shared_ptr<Certificate> cert_;
  Fingerprint remote_;

  std::mutex m_;  // guards the SSL object, which encrypts on any thread and decrypts on the loop
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  const uint8_t* in_ = nullptr;  // the datagram being read
  size_t inLen_ = 0;
  std::atomic<State> state_{State::New};
  guint timer_ = 0;
  std::unique_ptr<uint8_t[]> plain_;  // one decrypted record, on the loop
  bool client_ = false;
  bool hello_ = false;
};

}  // namespace qm::rtc
