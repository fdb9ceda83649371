// SPDX-License-Identifier: MIT
#include "korvid_native_webrtc_dtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>

namespace korvid::native_ghost {

namespace {

// Runs DTLS without a socket of its own. Received datagrams go into a memory BIO, and each write
// OpenSSL makes is caught by a custom BIO and appended as one datagram to the caller's list. That
// list is attached through out_ only while a call is running. An identity holding key, certificate
// and context comes first, and endpoints take their client or server role from it. An endpoint
// carries application data only once the handshake is done and the peer's fingerprint accepted; a
// failure is final.
std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + (e != 0 ? buf : "failed");
}

// The write side of an endpoint: every write one datagram, into the
// endpoint's list for the call under way.
BIO_METHOD* DatagramMethod();

long DatagramCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_PEER:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return 1200;
    default:
      return 0;
  }
}

int DatagramCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A lost flight is sent again after 250 ms, then 500, 1000... up to 4 s:
// a player waits less for a lost handshake datagram than at OpenSSL's 1 s.
unsigned int RetransmitAfter(SSL*, unsigned int previous_us) {
  return previous_us == 0 ? 250000 : (previous_us >= 2000000 ? 4000000 : previous_us * 2);
}

// Whatever the verifier says of a self-signed certificate: what counts is
// its fingerprint, checked once the handshake is done.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

int DtlsWriteDatagram(BIO* b, const char* data, int len) {
  auto* e = static_cast<DtlsEndpoint*>(BIO_get_data(b));
  // Outside a call that lent a list, out_ is null and the write fails instead of reaching a list
  // that may be gone.
  if (e == nullptr || e->out_ == nullptr || len < 0) return -1;
  e->out_->emplace_back(reinterpret_cast<const uint8_t*>(data),
                        reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

namespace {

BIO_METHOD* DatagramMethod() {
  // Built once on first use, shared by every endpoint and kept until the process ends.
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick-dgram");
    BIO_meth_set_write(method, &DtlsWriteDatagram);
    BIO_meth_set_ctrl(method, &DatagramCtrl);
    BIO_meth_set_create(method, &DatagramCreate);
    return method;
  }();
  return m;
}

}  // namespace

// Uppercase hex pairs of the SHA-256 digest joined by colons: bytes 0x0A 0xFF would start "0A:FF",
// and all 32 give 95 characters. Advance compares it as plain text, so an expected fingerprint
// must be in this exact form. Empty means there was no certificate or no digest.
std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", md[i]);
    out += hex;
  }
  return out;
}

std::unique_ptr<DtlsIdentity> DtlsIdentity::Make(bool server, std::string& why) {
  std::unique_ptr<DtlsIdentity> id(new DtlsIdentity());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    // A random serial; the name is nobody's: browsers look only at the fingerprint.
    uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The mask keeps the serial within 31 bits, so it is never negative.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial & 0x7fffffff);
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert, 2);
    // Valid from an hour ago, so a peer whose clock runs a little behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarnwick"), -1, -1, 0);
    // Issuer and subject are the same, as self-signing requires; the signature comes last because
    // it covers all the fields set above.
    X509_set_issuer_name(cert, name);
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    id->ctx_ = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
    ok = id->ctx_ != nullptr && SSL_CTX_use_certificate(id->ctx_, cert) == 1 &&
         SSL_CTX_use_PrivateKey(id->ctx_, key) == 1 &&
         SSL_CTX_set_min_proto_version(id->ctx_, DTLS1_2_VERSION) == 1;
  }
  if (ok) {
    // Both sides must present a certificate: a server would otherwise not ask for one, and there
    // would be no fingerprint to compare.
    SSL_CTX_set_verify(id->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &AcceptAnyCertificate);
    // Keeps OpenSSL from asking the BIO for an MTU, so the one set on each endpoint holds.
    SSL_CTX_set_options(id->ctx_, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_read_ahead(id->ctx_, 1);
    id->fingerprint_ = CertificateFingerprint(cert);
  } else {
    why = OpenSslError("making the DTLS certificate");
    id.reset();
  }
  // The context holds its own references to key and certificate, so these are released on success
  // and failure alike; null is accepted.
  EVP_PKEY_free(key);
  X509_free(cert);
  return id;
}

// Each SSL holds its own reference to the context, so an endpoint may outlive its identity.
DtlsIdentity::~DtlsIdentity() { SSL_CTX_free(ctx_); }

DtlsEndpoint::DtlsEndpoint(const DtlsIdentity& identity, std::string expected_peer, int mtu)
    : expected_peer_(std::move(expected_peer)) {
  ssl_ = SSL_new(identity.context());
  in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);  // empty means "no more yet", not the end
  BIO* out = BIO_new(DatagramMethod());
  // The BIO keeps this raw pointer, so the endpoint must stay at the same address for its whole
  // life.
  BIO_set_data(out, this);
  // The SSL now owns both BIOs; in_ stays as a borrowed pointer, and SSL_free in the destructor
  // releases all three.
  SSL_set_bio(ssl_, in_, out);
  DTLS_set_timer_cb(ssl_, &RetransmitAfter);
  SSL_set_mtu(ssl_, mtu);
  DTLS_set_link_mtu(ssl_, mtu);
  if (SSL_CTX_get_ssl_method(identity.context()) == DTLS_server_method()) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

DtlsEndpoint::~DtlsEndpoint() { SSL_free(ssl_); }

void DtlsEndpoint::Fail(const std::string& why) {
  failed_ = true;
  // The first reason is kept; later failures do not overwrite it.
  if (error_.empty()) error_ = why;
}

void DtlsEndpoint::Advance(Datagrams& send) {
  if (established_ || failed_) return;
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    std::string got = CertificateFingerprint(peer);
    X509_free(peer);
    // An empty expected_peer_ turns the comparison off, but a peer with no fingerprint fails
    // either way.
    if (got.empty() || (!expected_peer_.empty() && got != expected_peer_)) {
      Fail("the peer's certificate is not the one its offer named (" + got + ")");
      return;
    }
    established_ = true;
    return;
  }
  int e = SSL_get_error(ssl_, rc);
  // Wanting more input is the normal state between flights; other errors end the endpoint.
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) Fail(OpenSslError("DTLS handshake"));
  (void)send;
}

bool DtlsEndpoint::Connect(Datagrams& send) {
  out_ = &send;
  Advance(send);
  out_ = nullptr;
  return !failed_;
}

bool DtlsEndpoint::Input(const uint8_t* d, size_t n, Datagrams& send, Datagrams& app) {
  if (failed_) return false;
  out_ = &send;
  BIO_write(in_, d, static_cast<int>(n));
  Advance(send);
  // The datagram that completes the handshake can also carry data, and one datagram can hold
  // several records, so reading goes on until OpenSSL wants more.
  while (established_ && !failed_) {
    uint8_t buf[2048];
    int got = SSL_read(ssl_, buf, sizeof buf);
    if (got > 0) {
      app.emplace_back(buf, buf + got);
      continue;
    }
    int e = SSL_get_error(ssl_, got);
    // An orderly close by the peer is also recorded as a failure, so Input returns false and later
    // calls do nothing.
    if (e == SSL_ERROR_ZERO_RETURN) {
      Fail("the peer closed the DTLS session");
    } else if (e != SSL_ERROR_WANT_READ) {
      Fail(OpenSslError("DTLS read"));
    }
    break;
  }
  // Whatever the datagram held that could not be read is dropped with it.
  (void)BIO_reset(in_);
  out_ = nullptr;
  return !failed_;
}

bool DtlsEndpoint::Write(const uint8_t* d, size_t n, Datagrams& send) {
  if (!established_ || failed_) return false;
  out_ = &send;
  int rc = SSL_write(ssl_, d, static_cast<int>(n));
  out_ = nullptr;
  return rc == static_cast<int>(n);
}

double DtlsEndpoint::TimerSeconds() const {
  timeval tv{};
  // Minus one means no timer is running; otherwise the time left, so 0 s and 250000 us give 0.25.
  if (established_ || failed_ || DTLSv1_get_timeout(ssl_, &tv) != 1) return -1;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void DtlsEndpoint::OnTimer(Datagrams& send) {
  if (established_ || failed_) return;
  out_ = &send;
  // Zero means the timer had not yet run out, so calling early does no harm; only a negative
  // result is a failure.
  if (DTLSv1_handle_timeout(ssl_) < 0) Fail(OpenSslError("DTLS retransmission"));
  out_ = nullptr;
}

}  // namespace korvid::native_ghost
