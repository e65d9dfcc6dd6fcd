#pragma once
// Entra ID sign-in: OAuth 2.0 authorization code with PKCE and a `state` through the default
// browser and a listener on 127.0.0.1 and ::1 that waits for the callback carrying that state.
// Holds only the client the token request goes through; every operation uses its arguments and
// the deployment settings.

#include "platform/Error.h"
#include "platform/QuitSignal.h"
#include "platform/Settings.h"
#include "telemetry/Tracing.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halden::telemetry {
class HttpClient;
}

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
    // The noCode payload or the tokenExchange body.
    const std::optional<QString> &detail() const { return detail_; }
    int status() const { return status_; }
    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("EntraAuth.Error"); }

private:
    explicit EntraAuthError(Kind kind) : kind_(kind) {}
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
    int errnoValue() const { return errno_; }
    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("URLError"); }

private:
    Kind kind_;
    int errno_;
};

// The token response is not JSON.
class JSONParseError final : public Error {
public:
    explicit JSONParseError(QString message) : message_(std::move(message)) {}
    QString description() const override
    {
        return QStringLiteral("The token response is not valid JSON: ") + message_;
    }
    QString typeName() const override { return QStringLiteral("JSONParseError"); }

private:
    QString message_;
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
    // `tokenClient` (no retries) carries the token request; it must outlive this object.
    // `settings` gives the client ID, the login base URL, the DRS host and the sign-in time-out.
    // `quit` ends a sign-in that waits for the browser at once (the program's own by default).
    EntraAuth(telemetry::HttpClient &tokenClient, Settings settings,
              std::shared_ptr<const QuitSignal> quit = QuitSignal::application())
        : tokenClient_(tokenClient), settings_(std::move(settings)), quit_(std::move(quit))
    {
    }

    // The whole sign-in. Opens the browser through `openBrowser` (default:
    // QDesktopServices::openUrl), always called on the application's thread. Fails with
    // `cancelled` when no callback arrived within `timeout` (default: the settings' sign-in time-out).
    QCoro::Task<SignInResult> signIn(telemetry::Context context = {},
                                     std::function<void(const QUrl &)> openBrowser = {},
                                     std::optional<std::chrono::milliseconds> timeout = {}) const;
    // 43 base64url characters of 32 random bytes.
    static QString generateCodeVerifier();
    // base64url (unpadded) SHA-256 of the verifier's UTF-8 bytes.
    static QString generateCodeChallenge(const QString &verifier);
    // 43 base64url characters of 32 random bytes, binding the callback to this sign-in.
    static QString generateState();
    // The authorization request; `state` follows the seven fixed items.
    QUrl buildAuthURL(const QString &challenge, int port, const QString &state) const;
    // Runs the listener on the blocking executor. Calls `onReady` with the port (on that thread) once
    // listening; returns with the first GET whose "state" equals `state` (every other request is
    // answered 400 and ignored); fails with `cancelled` after `timeout` or once `quit` fires, and
    // the port is then released.
    static QCoro::Task<CallbackResult>
    listenForCode(QString state, std::function<void(int)> onReady, std::chrono::milliseconds timeout,
                  std::shared_ptr<const QuitSignal> quit = QuitSignal::application());
    // Redeems the code at the token endpoint; returns the access token and the UPN.
    QCoro::Task<SignInResult> exchangeCode(QString code, QString verifier, int port,
                                           telemetry::Context context = {}) const;
    // The claims of the token's payload, unverified; nothing when it does not decode.
    static std::optional<QJsonObject> decodeJWTClaims(const QString &jwt);

    // Pure pieces, public for the tests and fuzzers.
    static QByteArray callbackPage();
    // application/x-www-form-urlencoded: name=value pairs joined by "&", every character of
    // names and values except the unreserved ones (A-Z a-z 0-9 - . _ ~) percent-encoded.
    static QByteArray formEncode(const QList<QPair<QString, QString>> &fields);
    QString scope() const;
    static QString redirectURI(int port);
    QUrl authorizeEndpoint() const;
    QUrl tokenEndpoint() const;

private:
    // The login base URL with `path` appended (a trailing slash on the base is not doubled).
    QUrl loginEndpoint(const QString &path) const;

    telemetry::HttpClient &tokenClient_;
    const Settings settings_;
    std::shared_ptr<const QuitSignal> quit_;
};

} // namespace halden::registration
