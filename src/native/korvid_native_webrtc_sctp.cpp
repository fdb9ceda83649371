// SPDX-License-Identifier: MIT
#include "korvid_native_webrtc_sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cstring>
#include <mutex>

#include "korvid_native_webrtc_dcep.h"

namespace korvid::native_ghost {

// Runs SCTP associations over usrsctp with no network socket, using the object's own address as
// its AF_CONN address. Packets the stack wants to send come here with that pointer and leave
// through hooks_.output; packets from the peer go in through Input. What the stack decodes returns
// through OnReceive to Received, which keeps up_ and channel_open_ and feeds the other hooks. Open
// needs up_ first, and Send needs an open channel. The stack's timers move only when SctpTick is
// called.
int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* a = static_cast<SctpAssociation*>(addr);
  if (a->hooks_.output) a->hooks_.output(static_cast<const uint8_t*>(buffer), length);
  return 0;
}

namespace {

// The stack's state is shared by the whole process and must be set up before any other usrsctp
// call, so both SctpTick and the constructor pass through here and either may come first.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &SctpOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Partial reliability (maxRetransmits 0) and stream resets, as browsers use.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
  });
}

int OnReceive(struct socket*, union sctp_sockstore, void* data, size_t n,
              struct sctp_rcvinfo info, int flags, void* self) {
  if (data == nullptr) return 1;
  // The PPID arrives in network byte order and is compared in host order, the reverse of SendOn.
  // The buffer is freed right after this call, so a hook must copy what it keeps.
  static_cast<SctpAssociation*>(self)->Received(static_cast<const uint8_t*>(data), n,
                                                info.rcv_sid, ntohl(info.rcv_ppid),
                                                (flags & MSG_NOTIFICATION) != 0);
  free(data);  // the stack's allocation, given to the callback
  return 1;
}

// The socket does not block, so a full send buffer gives false here instead of a wait.
bool SendOn(struct socket* s, uint16_t stream, uint32_t ppid, const void* d, size_t n) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
  spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
  // Under the RTX policy this is the number of retransmissions allowed: at 0 a lost message is
  // given up.
  spa.sendv_prinfo.pr_value = 0;
  return usrsctp_sendv(s, d, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) >= 0;
}

}  // namespace

void SctpTick(uint32_t elapsed_ms) {
  InitOnce();
  usrsctp_handle_timers(elapsed_ms);
}

SctpAssociation::SctpAssociation(Hooks hooks, uint16_t port) : hooks_(std::move(hooks)), port_(port) {
  InitOnce();
  // usrsctp has to know an AF_CONN address before the bind below can use it.
  usrsctp_register_address(this);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &OnReceive, nullptr, 0, this);
  sock_ = s;
  // Without a socket the object stays inert: Connect returns false, and as no notification sets
  // up_, Open and Send refuse too.
  if (s == nullptr) return;
  // A blocking connect or send would wait for packets that only this same thread can bring in.
  usrsctp_set_non_blocking(s, 1);
  const int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct linger no_linger {1, 0};  // an end is an abort: nobody waits for a ghost
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  // Received learns of the association's start and end from SCTP_ASSOC_CHANGE; without the
  // subscription up_ would stay false.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(port_);
  local.sconn_addr = this;
  usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

// With a linger of zero the close sends an ABORT through SctpOutput, so hooks_.output must still
// work here, and the address is withdrawn only afterwards.
SctpAssociation::~SctpAssociation() {
  if (sock_ != nullptr) usrsctp_close(static_cast<struct socket*>(sock_));
  usrsctp_deregister_address(this);
}

bool SctpAssociation::Connect() {
  if (sock_ == nullptr) return false;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(port_);
  remote.sconn_addr = this;
  int rc = usrsctp_connect(static_cast<struct socket*>(sock_), reinterpret_cast<sockaddr*>(&remote),
                           sizeof remote);
  // EINPROGRESS is the usual result on a non-blocking socket: the handshake goes on through Input
  // and the timers, and up() tells when it is done.
  return rc == 0 || errno == EINPROGRESS;
}

// The stack works on the packet within this call, so hooks may run before it returns.
void SctpAssociation::Input(const uint8_t* d, size_t n) {
  usrsctp_conninput(this, d, n, 0);
}

bool SctpAssociation::Open(const std::string& label) {
  if (!up_ || channel_open_) return false;
  DcepOpen o;
  o.channel_type = kChannelUnordered | kChannelRexmit;
  o.label = label;
  uint8_t msg[12 + 256];
  size_t n = DcepWriteOpen(o, msg, sizeof msg);
  if (n == 0) return false;
  stream_ = 0;
  // Open once the ACK comes; messages before it are allowed by RFC 8832
  // (the channel is open on sending the OPEN), and sent here too.
  channel_open_ = SendOn(static_cast<struct socket*>(sock_), stream_, kPpidDcep, msg, n);
  return channel_open_;
}

bool SctpAssociation::Send(const uint8_t* d, size_t n) {
  if (!channel_open_) return false;
  static const uint8_t kEmpty = 0;
  // SCTP cannot carry an empty message, so one filler byte goes out under a PPID that means empty;
  // Received turns it back into length 0.
  return n == 0 ? SendOn(static_cast<struct socket*>(sock_), stream_, kPpidBinaryEmpty, &kEmpty, 1)
                : SendOn(static_cast<struct socket*>(sock_), stream_, kPpidBinary, d, n);
}

void SctpAssociation::Received(const uint8_t* d, size_t n, uint16_t stream, uint32_t ppid,
                               bool notification) {
  if (notification) {
    const auto* note = reinterpret_cast<const sctp_notification*>(d);
    if (n >= sizeof(sctp_assoc_change) && note->sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      uint16_t state = note->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP || state == SCTP_RESTART) up_ = true;
      if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        up_ = false;
        channel_open_ = false;
      }
    }
    return;
  }
  if (ppid == kPpidDcep) {
    DcepOpen o;
    if (n >= 1 && d[0] == kDcepAck) return;  // our OPEN's answer
    if (channel_open_ || !DcepParseOpen(d, n, o)) return;  // one channel per browser
    // A refused channel gets no ACK and leaves the state as it was, so a later OPEN is still
    // considered. Without an opened hook the channel is accepted.
    if (hooks_.opened && !hooks_.opened(stream, o.label, o.unreliable())) return;
    const uint8_t ack = kDcepAck;
    stream_ = stream;
    channel_open_ = SendOn(static_cast<struct socket*>(sock_), stream, kPpidDcep, &ack, 1);
    return;
  }
  // Messages that overtake their OPEN, or come on another stream, are dropped.
  if (!channel_open_ || stream != stream_) return;
  if (ppid == kPpidBinary || ppid == kPpidString) {
    if (hooks_.message) hooks_.message(d, n);
  } else if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) {
    if (hooks_.message) hooks_.message(d, 0);
  }
}

}  // namespace korvid::native_ghost
