// SPDX-License-Identifier: MIT
// webrtc_echo_server: the datagram door's layers (ICE-lite STUN, DTLS,
// SCTP and DCEP) put together as a browser would meet them, echoing every
// data channel message back; for the browser test that they interoperate
// with a real Chromium. Not the door: no relay, no members.
//   webrtc_echo_server     (UDP on 127.0.0.1, a port of the kernel's)
// Prints "ready PORT", then reads the browser's SDP offer on standard input
// up to a line ".", and writes the answer, then ".". Runs until killed or
// 60 s; prints "echoed N" for each message echoed.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "korvid_native_webrtc_dtls.h"
#include "korvid_native_webrtc_sctp.h"
#include "korvid_native_webrtc_sdp.h"
#include "korvid_native_webrtc_stun.h"

using namespace korvid::native_ghost;
using Clock = std::chrono::steady_clock;

namespace {

// Serves one browser over a single UDP socket and a single thread, stacking STUN, DTLS and SCTP.
// After the offer and answer are exchanged on standard input and output, the loop sorts each
// datagram by its first bytes. A STUN check that passes the password sets the peer address, and
// DTLS is taken from that address alone. Decrypted packets go to the SCTP association, made when
// the handshake completes; its output returns through dtls.Write and send_to_peer. The same loop
// drives the SCTP and DTLS timers, so no hook may block.
std::string RandomIce(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rd() % 64];
  return s;
}

}  // namespace

int main() {
  // Into a pipe stdout would be fully buffered, and "ready PORT" could sit unsent while this
  // process waits for the offer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  // sin_port is still 0, so the kernel picks the port; getsockname writes it back into local,
  // where the ready line and the candidate read it.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    std::perror("bind");
    return 1;
  }
  std::string why;
  auto identity = DtlsIdentity::Make(true, why);
  if (!identity) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(ntohs(local.sin_port)));

  std::string offer_text, line;
  while (std::getline(std::cin, line) && line != ".") offer_text += line + "\n";
  SdpOffer offer;
  if (!SdpParseOffer(offer_text, offer, why)) {
    std::fprintf(stderr, "offer refused: %s\n", why.c_str());
    return 1;
  }
  SdpAnswer answer;
  // ICE asks for at least 4 characters of ufrag and 22 of password; 8 and 24 clear both.
  answer.ice_ufrag = RandomIce(8);
  answer.ice_pwd = RandomIce(24);
  answer.fingerprint = identity->fingerprint();
  answer.candidate_ip = "127.0.0.1";
  answer.candidate_port = ntohs(local.sin_port);
  // The answer ends in a line break, so the "." stands on a line of its own.
  std::printf("%s.\n", SdpWriteAnswer(offer, answer, 1).c_str());

  // A peer_len of 0 means no address has passed a STUN check yet, and DTLS is ignored until one
  // has.
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  auto send_to_peer = [&](const Datagrams& ds) {
    for (const auto& d : ds) {
      ::sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  };
  DtlsEndpoint dtls(*identity, offer.fingerprint);
  std::unique_ptr<SctpAssociation> sctp;
  int echoed = 0;
  SctpAssociation::Hooks hooks;
  // Before the handshake is done, or after it failed, Write returns false and the packet is
  // dropped, as a network might drop it.
  hooks.output = [&](const uint8_t* d, size_t n) {
    Datagrams out;
    if (dtls.Write(d, n, out)) send_to_peer(out);
  };
  hooks.opened = [](uint16_t, const std::string& label, bool unreliable) {
    std::printf("opened %s%s\n", label.c_str(), unreliable ? " (unreliable)" : "");
    return true;
  };
  hooks.message = [&](const uint8_t* d, size_t n) {
    sctp->Send(d, n);
    std::printf("echoed %d\n", ++echoed);
  };
  auto start = Clock::now(), last_tick = Clock::now();
  // The browser's checks name the receiver's ufrag first: with "TWK1" in the answer and "+qv/" in
  // the offer, "TWK1:+qv/".
  const std::string expected_user = answer.ice_ufrag + ":" + offer.ice_ufrag;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    // Waits 10 ms at most, so the timers below still turn when no datagrams come.
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, 10);
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // n is -1 when nothing was readable, which skips both branches. MSG_DONTWAIT covers a datagram
    // that poll reported but the kernel then discarded.
    ssize_t n = (p.revents & POLLIN) != 0 ? ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT,
                                                        reinterpret_cast<sockaddr*>(&from), &from_len)
                                          : -1;
    if (n > 0 && LooksLikeStun(buf, static_cast<size_t>(n))) {
      StunBindingRequest req;
      // The order matters: parsing fills req, which the other two tests read. A request that fails
      // any of them gets no reply and leaves peer alone.
      if (StunParseBindingRequest(buf, static_cast<size_t>(n), req) == StunVerdict::kOk &&
          req.username == expected_user &&
          StunIntegrityValid(buf, static_cast<size_t>(n), req, answer.ice_pwd)) {
        uint8_t out[256];
        size_t m = StunBindingSuccess(req.transaction, from, answer.ice_pwd, out, sizeof out);
        ::sendto(sock, out, m, 0, reinterpret_cast<sockaddr*>(&from), from_len);
        peer = from;  // the address ICE proved
        peer_len = from_len;
      }
    } else if (n > 0 && buf[0] >= 20 && buf[0] <= 63 && peer_len != 0 && from_len == peer_len &&
               std::memcmp(&from, &peer, from_len) == 0) {
      Datagrams out, app;
      // Read before Input so that the change to established is seen once; otherwise each later
      // datagram would replace the association.
      bool was = dtls.established();
      dtls.Input(buf, static_cast<size_t>(n), out, app);
      // Sent before Connect below, so the last handshake flight leaves ahead of the first SCTP
      // packet.
      send_to_peer(out);
      if (!was && dtls.established()) {
        std::printf("dtls up\n");
        sctp = std::make_unique<SctpAssociation>(hooks, offer.sctp_port);
        sctp->Connect();
      }
      if (dtls.failed()) std::fprintf(stderr, "dtls: %s\n", dtls.error().c_str());
      for (const auto& a : app) {
        if (sctp) sctp->Input(a.data(), a.size());
      }
    }
    auto now = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick).count();
    // last_tick moves only when a tick is made, so short passes add up: 4 ms and then 7 ms give
    // one tick of 11.
    if (ms >= 10) {
      last_tick = now;
      SctpTick(static_cast<uint32_t>(ms));
      double t = dtls.TimerSeconds();
      // Negative means no timer is set; under a millisecond counts as due.
      if (t >= 0 && t < 0.001) {
        Datagrams out;
        dtls.OnTimer(out);
        send_to_peer(out);
      }
    }
  }
  return 0;
}
