#pragma once

// The baseline of the loopback benchmarks: connect to a stub that streams its answer after one
// byte, and read everything with a plain blocking recv loop, 8 KiB at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The bytes read from the stub at "127.0.0.1:<port>" until it closes.
inline size_t PlainRecvAll(const std::string& address) {
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<uint8_t> buf(8192);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
  const uint8_t go = 1;
  if (send(fd, &go, 1, MSG_NOSIGNAL) != 1) std::abort();
  size_t total = 0;
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}
