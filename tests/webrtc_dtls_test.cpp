// SPDX-License-Identifier: MIT
// The door's DTLS endpoint against an OpenSSL client endpoint, datagrams
// passed by hand: the handshake with lost flights, data both ways, and a
// peer whose certificate is not the one its offer named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "korvid_native_webrtc_dtls.h"

namespace korvid::native_ghost {
namespace {

// Joins a server and a client endpoint through in-memory queues, so a test decides which datagrams
// arrive and when. The client's Connect puts the first flight in to_server; Pump then hands each
// queue to the other side, whose Input appends its replies to the opposite queue and its decrypted
// data to server_app or client_app. Write likewise queues a record, which arrives at the next
// Pump. Tests therefore run Connect, Pump, then look at established() or failed() before they
// trust the data queues.
struct Pair {
  std::unique_ptr<DtlsIdentity> server_id, client_id;
  std::unique_ptr<DtlsEndpoint> server, client;
  Datagrams to_server, to_client, server_app, client_app;
  // Counts over the life of the Pair, not per Pump: a later Pump with the default drop_first of 0
  // loses nothing, even when this stands at 3.
  int dropped = 0;

  explicit Pair(bool right_fingerprint = true) {
    std::string why;
    server_id = DtlsIdentity::Make(true, why);
    client_id = DtlsIdentity::Make(false, why);
    EXPECT_TRUE(server_id && client_id) << why;
    // With right_fingerprint false the server is told to expect its own fingerprint, which the
    // client's certificate cannot match. The client still expects the right one, so the refusal
    // has to come from the server.
    server = std::make_unique<DtlsEndpoint>(
        *server_id, right_fingerprint ? client_id->fingerprint() : server_id->fingerprint());
    client = std::make_unique<DtlsEndpoint>(*client_id, server_id->fingerprint());
  }
  // Delivers what is waiting, both ways, `drop_first` of the server's
  // datagrams lost; then the timers, as a clock would fire them.
  void Pump(int rounds, int drop_first = 0) {
    for (int i = 0; i < rounds; ++i) {
      // Both queues are taken before either side runs, so replies made in this round wait for the
      // next one and a round is one flight each way. The clear() calls matter because a moved-from
      // container's contents are unspecified.
      Datagrams s = std::move(to_server), c = std::move(to_client);
      to_server.clear();
      to_client.clear();
      for (auto& d : s) server->Input(d.data(), d.size(), to_client, server_app);
      for (auto& d : c) {
        if (dropped < drop_first) {
          ++dropped;
          continue;
        }
        client->Input(d.data(), d.size(), to_server, client_app);
      }
      if (to_server.empty() && to_client.empty()) {
        // Nothing in flight: wait for the sooner timer (250 ms at first).
        double wait = std::max(server->TimerSeconds(), client->TimerSeconds());
        // Negative from both sides: no timer is running and nothing is queued, so further rounds
        // would change nothing.
        if (wait < 0) return;
        // The extra millisecond lets the timer expire before OnTimer is called, so a wait of 0.25
        // s sleeps 0.251 s. The cap keeps one round to about 2 s.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 2.0) + 0.001));
        server->OnTimer(to_client);
        client->OnTimer(to_server);
      }
    }
  }
};

TEST(Dtls, HandshakeThenDataBothWays) {
  for (int lost : {0, 1, 3}) {
    SCOPED_TRACE("server datagrams lost: " + std::to_string(lost));
    Pair p;
    ASSERT_TRUE(p.client->Connect(p.to_server));
    ASSERT_FALSE(p.to_server.empty()) << "a ClientHello";
    // Lost flights come back on the retransmission timer.
    p.Pump(40, lost);
    ASSERT_TRUE(p.server->established()) << p.server->error();
    ASSERT_TRUE(p.client->established()) << p.client->error();
    const std::string up = "a pose up", down = "a pose down";
    ASSERT_TRUE(p.client->Write(reinterpret_cast<const uint8_t*>(up.data()), up.size(),
                                p.to_server));
    ASSERT_TRUE(p.server->Write(reinterpret_cast<const uint8_t*>(down.data()), down.size(),
                                p.to_client));
    p.Pump(2);
    ASSERT_EQ(p.server_app.size(), 1u);
    EXPECT_EQ(std::string(p.server_app[0].begin(), p.server_app[0].end()), up);
    ASSERT_EQ(p.client_app.size(), 1u);
    EXPECT_EQ(std::string(p.client_app[0].begin(), p.client_app[0].end()), down);
    for (const auto& d : p.to_client) EXPECT_LE(d.size(), 1200u);
  }
}

TEST(Dtls, AnotherCertificateThanTheOfferNamedIsRefused) {
  Pair p(false);
  ASSERT_TRUE(p.client->Connect(p.to_server));
  p.Pump(20);
  EXPECT_FALSE(p.server->established());
  EXPECT_TRUE(p.server->failed());
  // Matches the wording of the error, so a handshake that failed for some other reason does not
  // pass.
  EXPECT_NE(p.server->error().find("not the one its offer named"), std::string::npos)
      << p.server->error();
  const std::string x = "x";
  EXPECT_FALSE(p.server->Write(reinterpret_cast<const uint8_t*>(x.data()), 1, p.to_client));
}

TEST(Dtls, JunkBeforeAndAfterTheHandshakeIsDropped) {
  Pair p;
  Datagrams send, app;
  const uint8_t junk[] = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 1, 2, 3};
  // A queue of its own takes any reply to the junk, so none of it reaches the client through
  // to_client.
  p.server->Input(junk, sizeof junk, send, app);
  EXPECT_TRUE(app.empty());
  ASSERT_TRUE(p.client->Connect(p.to_server));
  p.Pump(20);
  ASSERT_TRUE(p.server->established()) << p.server->error();
  p.server->Input(junk, sizeof junk, send, app);
  EXPECT_TRUE(app.empty());
  EXPECT_FALSE(p.server->failed()) << "a forged record is dropped, not fatal";
}

TEST(Dtls, FingerprintsReadAsSdpWritesThem) {
  std::string why;
  auto id = DtlsIdentity::Make(true, why);
  ASSERT_TRUE(id) << why;
  const std::string& f = id->fingerprint();
  // 32 bytes of two digits with 31 colons between them: 95 characters, the last index 94 being a
  // digit (94 % 3 is 1).
  ASSERT_EQ(f.size(), 32u * 3 - 1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(f[i], ':');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(f[i])) && !std::islower(f[i]));
    }
  }
}

}  // namespace
}  // namespace korvid::native_ghost
