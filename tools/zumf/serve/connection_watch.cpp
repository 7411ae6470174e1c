// SPDX-License-Identifier: MIT
#include "connection_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace zumf_tool::serve {

namespace {

constexpr int kFdScanLimit = 4096;  // the server's connections are among its first descriptors

}  // namespace

// An empty string means anything but a connected IPv4 or IPv6 socket: a closed descriptor, a file,
// a listening socket or another address family. The scans below probe bare descriptor numbers, so
// that is an ordinary result for them.
std::string SocketPeer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "";
}

namespace {

// The soft descriptor limit, capped at kFdScanLimit: a limit of 1024 scans 0 to 1023, one of 65536
// only 0 to 4095.
int FdScanEnd() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(kFdScanLimit)
               ? static_cast<int>(limit.rlim_cur)
               : kFdScanLimit;
}

int LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return -1;
}

}  // namespace

// The listening socket shares the local port but has no peer, so it is passed over. The
// descriptors stay open; closing them is left to their owners.
void ShutDownClientConnections(int local_port) {
    const int last = FdScanEnd();
    for (int fd = 0; fd < last; ++fd)
        if (!SocketPeer(fd).empty() && LocalPort(fd) == local_port) shutdown(fd, SHUT_RDWR);
}

// The first socket with this peer decides. The zero timeout makes poll a mere look, and POLLRDHUP
// also reports a client that has only closed its sending side.
bool PeerConnectionGone(const std::string &peer) {
    const int last = FdScanEnd();
    for (int fd = 0; fd < last; ++fd) {
        if (SocketPeer(fd) != peer) continue;
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    return true;
}

}  // namespace zumf_tool::serve
