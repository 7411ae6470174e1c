// SPDX-License-Identifier: MIT
// Whether a client's TCP connection to this process is still open, told by its peer address: a
// lease ends when the connection of its client closes (the client ended or was killed), without
// waiting out the lease time.
#pragma once

#include <string>

namespace zumf_tool::serve {

// "ADDR:PORT" (an IPv6 address in brackets) of a connected socket's peer, "" when fd is none.
std::string SocketPeer(int fd);

// True when no socket of this process is connected to peer, or the one that is has been closed
// by the other side.
bool PeerConnectionGone(const std::string &peer);

// Shuts down every client connection accepted on the local TCP port, so that the threads that
// wait on kept-alive connections end at once when the server stops.
void ShutDownClientConnections(int local_port);

}  // namespace zumf_tool::serve
