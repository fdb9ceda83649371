// SPDX-License-Identifier: MIT
// DTLS for the browsers' datagram door (WebRTC data channels run SCTP over
// DTLS 1.2). OpenSSL does the protocol; this is the glue: a self-signed
// ECDSA P-256 certificate made at start, whose SHA-256 fingerprint the
// relay's SDP answer carries (that is how the browser knows it, so no CA is
// involved), and one endpoint per browser fed datagram by datagram, no
// socket of its own: what it would send comes back as datagrams, each one
// record flight cut to the path's MTU. Both sides show a certificate; the
// browser's must match the fingerprint in its offer.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvid::native_ghost {

using Datagrams = std::vector<std::vector<uint8_t>>;

class DtlsIdentity {
 public:
  // A fresh key and certificate (valid 30 days), and a context for `server`
  // or client endpoints; null with `why` when OpenSSL would not.
  static std::unique_ptr<DtlsIdentity> Make(bool server, std::string& why);
  ~DtlsIdentity();
  // "AB:CD:...", as SDP's a=fingerprint:sha-256 writes it.
  const std::string& fingerprint() const { return fingerprint_; }
  SSL_CTX* context() const { return ctx_; }

 private:
  DtlsIdentity() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string fingerprint_;
};

// The SHA-256 fingerprint of a certificate, as above.
std::string CertificateFingerprint(X509* cert);

class DtlsEndpoint {
 public:
  // `expected_peer`: the fingerprint the peer's certificate must have
  // (from its SDP); empty accepts any (tests only).
  DtlsEndpoint(const DtlsIdentity& identity, std::string expected_peer, int mtu = 1200);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // A datagram from the peer: records to send back go to `send`, decrypted
  // application data (one entry per record) to `app`. False once the
  // endpoint has failed for good (a bad certificate, a fatal alert).
  bool Input(const uint8_t* d, size_t n, Datagrams& send, Datagrams& app);
  // Starts the handshake (a client's first flight).
  bool Connect(Datagrams& send);
  // Application data, encrypted into `send`; false before the handshake.
  bool Write(const uint8_t* d, size_t n, Datagrams& send);
  // Retransmission: seconds until the handshake's timer (negative: none),
  // and what to send when it fires.
  double TimerSeconds() const;
  void OnTimer(Datagrams& send);

  bool established() const { return established_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void Advance(Datagrams& send);
  void Fail(const std::string& why);

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // memory: each datagram written whole
  std::string expected_peer_;
  bool established_ = false, failed_ = false;
  std::string error_;
  Datagrams* out_ = nullptr;  // where the write BIO puts datagrams, during a call
  friend int DtlsWriteDatagram(BIO*, const char*, int);
};

}  // namespace korvid::native_ghost
