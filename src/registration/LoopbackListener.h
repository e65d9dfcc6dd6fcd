#pragma once
// The blocking half of the sign-in listener and the pure parsing of the browser's request.
// Internal to the registration library; public for its tests and fuzzers.

#include "EntraAuth.h"
#include "platform/QuitSignal.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace halden::registration::detail {

constexpr int receiveBufferSize = 8192;
// How long one connection may take to deliver its request head; a silent one is then answered
// 400 and closed. Other connections are served meanwhile.
constexpr std::chrono::milliseconds connectionReadDeadline{5000};
// Connections read at the same time; beyond this a new one takes the place of the oldest once
// that has had a short grace time, and waits in the kernel's queue until then.
constexpr int maxOpenConnections = 16;

// The callback URL ("http://localhost" + request target) of one received request. Throws
// noCode without payload when the bytes are not UTF-8, noCode(target) when the URL does not parse.
QUrl callbackURL(const QByteArray &request);

// The callback URL when `request` is a GET whose first "state" query item equals `state`;
// nothing for any other request (not UTF-8, not a URL, another method, a missing or other state).
std::optional<QUrl> matchingCallback(const QByteArray &request, const QString &state);

// The value of the first query item named `name`, form-decoded ("+" is a space, then
// percent-decoding); nothing when there is no such item or it has no "=".
std::optional<QString> formQueryValue(const QUrl &url, QStringView name);

// The "code" query item of the callback URL (an empty value counts). Throws noCode with the
// "error_description" value, or without payload.
QString authorizationCode(const QUrl &callback);

// Listens on 127.0.0.1 and ::1 (same free port), calls `onReady(port)`, reads every connection
// until one carries a GET whose state is `state`; answers that one with `page` and returns the port
// and its code, or throws its noCode. Every other request is answered 400 and changes nothing.
// Blocks until `deadline` at most, then throws `cancelled`; also ends at once with `cancelled` when
// `quit` fires. Every socket is closed on every path.
CallbackResult receiveCallback(const QString &state, const std::function<void(int)> &onReady,
                               std::chrono::steady_clock::time_point deadline, const QByteArray &page,
                               const QuitSignal &quit);

} // namespace halden::registration::detail
