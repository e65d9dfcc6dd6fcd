#pragma once
// The blocking half of the sign-in listener and the pure parsing of the browser's request.
// Internal to the registration library; public for its tests and fuzzers.

#include "EntraAuth.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace halden::registration::detail {

constexpr int receiveBufferSize = 8192;

// The callback URL ("http://localhost" + request target) of one received request. Throws
// noCode without payload when the bytes are not UTF-8, noCode(target) when the URL does not parse.
QUrl callbackURL(const QByteArray &request);

// The "code" query item of the callback URL (an empty value counts). Throws noCode with the
// "error_description" value, or without payload.
QString authorizationCode(const QUrl &callback);

// Binds 127.0.0.1 on a free port, calls `onReady(port)`, takes one connection, reads one request,
// answers it with `page` and returns the port and the code. Blocks until `deadline` at most, then
// throws `cancelled`; also ends early with `cancelled` when the application shuts down.
// Every socket is closed on every path.
CallbackResult receiveCallback(const std::function<void(int)> &onReady,
                               std::chrono::steady_clock::time_point deadline, const QByteArray &page);

} // namespace halden::registration::detail
