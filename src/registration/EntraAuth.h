#pragma once
// Entra ID sign-in: OAuth 2.0 authorization code with PKCE through the default browser and a
// one-shot listener on 127.0.0.1. Stateless.

#include "platform/Error.h"
#include "telemetry/Tracing.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace halden::registration {

class EntraAuthError final : public Error {
public:
    enum class Kind { noCode, tokenExchange, cancelled, missingToken, missingUPN };
    static EntraAuthError noCode(std::optional<QString> detail);
    static EntraAuthError tokenExchange(int status, QString body);
    static EntraAuthError cancelled();
    static EntraAuthError missingToken();
    static EntraAuthError missingUPN();
    Kind kind() const { return kind_; }
    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("EntraAuth.Error"); }

private:
    Kind kind_ = Kind::cancelled;
    std::optional<QString> detail_;
    int status_ = 0;
};

// The socket errors of the listener (cannotOpenFile, cannotConnectToHost).
class ListenerError final : public Error {
public:
    enum class Kind { cannotOpenFile, cannotConnectToHost };
    explicit ListenerError(Kind kind, int err = 0) : kind_(kind), errno_(err) {}
    Kind kind() const { return kind_; }
    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("URLError"); }

private:
    Kind kind_;
    int errno_;
};

struct SignInResult {
    QString accessToken;
    QString upn;
};

struct CallbackResult {
    int port = 0;
    QString code;
};

class EntraAuth {
public:
    // Opens the browser through `openBrowser` (default: QDesktopServices::openUrl on the UI
    // thread). Fails with `cancelled` after `timeout` without a callback.
    static QCoro::Task<SignInResult> signIn(telemetry::Context context = {},
                                            std::function<void(const QUrl &)> openBrowser = {},
                                            std::optional<std::chrono::milliseconds> timeout = {});
    static QString generateCodeVerifier();
    static QString generateCodeChallenge(const QString &verifier);
    static QUrl buildAuthURL(const QString &challenge, int port);
    // Calls `onReady` with the port (on the listener's thread) once listening on 127.0.0.1.
    static QCoro::Task<CallbackResult> listenForCode(std::function<void(int)> onReady,
                                                     std::chrono::milliseconds timeout);
    static QCoro::Task<SignInResult> exchangeCode(QString code, QString verifier, int port,
                                                  telemetry::Context context = {});
    static std::optional<QJsonObject> decodeJWTClaims(const QString &jwt);

    // Pure pieces, public for the tests and fuzzers.
    static QByteArray callbackPage();
    static QByteArray formEncode(const QList<QPair<QString, QString>> &fields);
    static QString scope();
};

} // namespace halden::registration
