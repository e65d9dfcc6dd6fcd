#pragma once
// Binding a development HTTP server to 127.0.0.1 only.

#include <httplib.h>

#include <stdexcept>
#include <string>

namespace devstack {

// Binds `server` to 127.0.0.1:`port` (0: any free port) and returns the bound port; throws
// naming `what` when it cannot listen.
inline int bindLoopback(httplib::Server &server, int port, const std::string &what)
{
    int bound = -1;
    if (port == 0)
        bound = server.bind_to_any_port("127.0.0.1");
    else if (server.bind_to_port("127.0.0.1", port))
        bound = port;
    if (bound <= 0)
        throw std::runtime_error(what + " cannot listen on 127.0.0.1:" + std::to_string(port));
    return bound;
}

} // namespace devstack
