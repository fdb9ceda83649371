// SPDX-License-Identifier: MIT
// A minimal HTTP/1.0 GET for the metrics endpoint's tests, bounded by a
// 2 s receive time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace korvid::native_ghost::testing {

struct HttpReply {
  int status = 0;
  std::string body;
};

// `from`: the local IPv4 address to connect from (empty: any).
inline HttpReply Get(uint16_t port, const std::string& path, const std::string& from = "") {
  HttpReply r;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  send(s, req.data(), req.size(), 0);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(s);
  if (all.rfind("HTTP/1.", 0) == 0) r.status = std::stoi(all.substr(9, 3));
  size_t body = all.find("\r\n\r\n");
  if (body != std::string::npos) r.body = all.substr(body + 4);
  return r;
}

// The value of one series line ("name{labels}") in an exposition.
inline long Series(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + series.size() + 2));
}

}  // namespace korvid::native_ghost::testing
