#include "EntraAuth.h"

#include "LoopbackListener.h"
#include "platform/Async.h"
#include "platform/Console.h"
#include "platform/Settings.h"
#include "telemetry/HttpClient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cstring>

namespace halden::registration {
namespace {

constexpr std::chrono::milliseconds tokenRequestTimeout{60000};

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The body as UTF-8 text, or "unknown" when it is not UTF-8.
QString bodyText(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    return decoder.hasError() ? QStringLiteral("unknown") : text;
}

} // namespace

EntraAuthError EntraAuthError::noCode(std::optional<QString> detail)
{
    EntraAuthError error(Kind::noCode);
    error.detail_ = std::move(detail);
    return error;
}

EntraAuthError EntraAuthError::tokenExchange(int status, QString body)
{
    EntraAuthError error(Kind::tokenExchange);
    error.status_ = status;
    error.detail_ = std::move(body);
    return error;
}

EntraAuthError EntraAuthError::cancelled()
{
    return EntraAuthError(Kind::cancelled);
}
EntraAuthError EntraAuthError::missingToken()
{
    return EntraAuthError(Kind::missingToken);
}
EntraAuthError EntraAuthError::missingUPN()
{
    return EntraAuthError(Kind::missingUPN);
}

QString EntraAuthError::description() const
{
    switch (kind_) {
    case Kind::noCode:
        return QStringLiteral("No auth code in callback: ") + detail_.value_or(QStringLiteral("unknown"));
    case Kind::tokenExchange:
        return QStringLiteral("Token exchange HTTP ") + QString::number(status_) + QStringLiteral(": ") +
               detail_.value_or(QString());
    case Kind::cancelled:
        return QStringLiteral("Sign-in was cancelled");
    case Kind::missingToken:
        return QStringLiteral("No access_token in response");
    case Kind::missingUPN:
        return QStringLiteral("No preferred_username in id_token");
    }
    return {};
}

QString EntraAuthError::textualForm() const
{
    const QString prefix = typeName() + QLatin1Char('.');
    switch (kind_) {
    case Kind::noCode:
        return prefix + QStringLiteral("noCode(") + (detail_ ? quoted(*detail_) : QStringLiteral("nil")) +
               QLatin1Char(')');
    case Kind::tokenExchange:
        return prefix + QStringLiteral("tokenExchange(status: ") + QString::number(status_) +
               QStringLiteral(", body: ") + quoted(detail_.value_or(QString())) + QLatin1Char(')');
    case Kind::cancelled:
        return prefix + QStringLiteral("cancelled");
    case Kind::missingToken:
        return prefix + QStringLiteral("missingToken");
    case Kind::missingUPN:
        return prefix + QStringLiteral("missingUPN");
    }
    return {};
}

QString ListenerError::description() const
{
    switch (kind_) {
    case Kind::cannotOpenFile:
        return QStringLiteral("The sign-in listener could not be opened.");
    case Kind::cannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    }
    return {};
}

QString ListenerError::textualForm() const
{
    const QString kind = kind_ == Kind::cannotOpenFile ? QStringLiteral("cannotOpenFile")
                                                       : QStringLiteral("cannotConnectToHost");
    return typeName() + QLatin1Char('.') + kind + QStringLiteral("(errno ") + QString::number(errno_) +
           QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno_)) + QLatin1Char(')');
}

QUrl EntraAuth::loginEndpoint(const QString &path) const
{
    QString base = settings_.loginBaseURL.toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + path);
}

QString EntraAuth::scope() const
{
    return QStringLiteral("urn:ms-drs:") + settings_.drsHost + QStringLiteral("/.default openid profile");
}

QString EntraAuth::redirectURI(int port)
{
    return QStringLiteral("http://localhost:") + QString::number(port);
}

QUrl EntraAuth::authorizeEndpoint() const
{
    return loginEndpoint(QStringLiteral("/organizations/oauth2/v2.0/authorize"));
}

QUrl EntraAuth::tokenEndpoint() const
{
    return loginEndpoint(QStringLiteral("/organizations/oauth2/v2.0/token"));
}

QString EntraAuth::generateCodeVerifier()
{
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return base64url(bytes);
}

QString EntraAuth::generateCodeChallenge(const QString &verifier)
{
    return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString EntraAuth::generateState()
{
    return generateCodeVerifier();
}

QUrl EntraAuth::buildAuthURL(const QString &challenge, int port, const QString &state) const
{
    QString scopeText = scope();
    scopeText.replace(QLatin1Char(' '), QLatin1String("%20"));
    const QString query =
        QStringLiteral("client_id=") + settings_.entraClientId + QStringLiteral("&response_type=code") +
        QStringLiteral("&redirect_uri=") + redirectURI(port) + QStringLiteral("&scope=") + scopeText +
        QStringLiteral("&code_challenge=") + challenge + QStringLiteral("&code_challenge_method=S256") +
        QStringLiteral("&prompt=select_account") + QStringLiteral("&state=") +
        QString::fromLatin1(QUrl::toPercentEncoding(state));
    return QUrl(authorizeEndpoint().toString(QUrl::FullyEncoded) + QLatin1Char('?') + query);
}

QByteArray EntraAuth::formEncode(const QList<QPair<QString, QString>> &fields)
{
    // Only unreserved characters stay: a "&", "=" or "+" inside a value (a forged code) must not
    // become a field separator, a second field or a space at the token endpoint.
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

std::optional<QJsonObject> EntraAuth::decodeJWTClaims(const QString &jwt)
{
    const QStringList pieces = jwt.split(QLatin1Char('.'));
    if (pieces.size() < 2)
        return std::nullopt;
    QString payload = pieces.at(1);
    payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    while (payload.size() % 4 != 0)
        payload += QLatin1Char('=');
    const auto decoded =
        QByteArray::fromBase64Encoding(payload.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QCoro::Task<CallbackResult> EntraAuth::listenForCode(QString state, std::function<void(int)> onReady,
                                                     std::chrono::milliseconds timeout,
                                                     std::shared_ptr<const QuitSignal> quit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto receive = [state = std::move(state), onReady = std::move(onReady), deadline, page = callbackPage(),
                    quit = std::move(quit)] {
        return detail::receiveCallback(state, onReady, deadline, page, *quit);
    };
    QCoro::Task<CallbackResult> received = runBlocking(std::move(receive));
    co_return co_await std::move(received);
}

QCoro::Task<SignInResult> EntraAuth::exchangeCode(QString code, QString verifier, int port,
                                                  telemetry::Context context) const
{
    QNetworkRequest request(tokenEndpoint());
    request.setTransferTimeout(int(tokenRequestTimeout.count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QByteArray body = formEncode({
        {QStringLiteral("client_id"), settings_.entraClientId},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), redirectURI(port)},
        {QStringLiteral("code_verifier"), verifier},
        {QStringLiteral("scope"), scope()},
    });

    const QByteArray method = QByteArrayLiteral("POST");
    const telemetry::HttpResponse response = co_await tokenClient_.send(request, method, body, context);
    if (response.statusCode != 200) {
        const QString text = bodyText(response.body);
        printLine(QStringLiteral("EntraAuth: token exchange failed HTTP ") +
                  QString::number(response.statusCode) + QStringLiteral(": ") + text);
        throw EntraAuthError::tokenExchange(response.statusCode, text);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw JSONParseError(parseError.errorString());
    const QJsonObject tokens = document.object();
    const QJsonValue accessToken = tokens.value(QLatin1String("access_token"));
    if (!document.isObject() || !accessToken.isString())
        throw EntraAuthError::missingToken();

    const QJsonValue idToken = tokens.value(QLatin1String("id_token"));
    if (!idToken.isString())
        throw EntraAuthError::missingUPN();
    const std::optional<QJsonObject> claims = decodeJWTClaims(idToken.toString());
    if (!claims || !claims->value(QLatin1String("preferred_username")).isString())
        throw EntraAuthError::missingUPN();

    co_return SignInResult{accessToken.toString(),
                           claims->value(QLatin1String("preferred_username")).toString()};
}

QCoro::Task<SignInResult> EntraAuth::signIn(telemetry::Context context,
                                            std::function<void(const QUrl &)> openBrowser,
                                            std::optional<std::chrono::milliseconds> timeout) const
{
    const QString verifier = generateCodeVerifier();
    const QString challenge = generateCodeChallenge(verifier);
    const QString state = generateState();
    if (!openBrowser)
        openBrowser = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    // Runs on the listener's thread; the browser is opened on the application's thread, unawaited,
    // and whether it opened is not looked at: the listener waits either way.
    // Awaited below, so this EntraAuth outlives the listener's thread.
    auto onReady = [this, challenge, state, openBrowser](int port) {
        const QUrl url = buildAuthURL(challenge, port, state);
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [openBrowser, url] { openBrowser(url); }, Qt::QueuedConnection);
    };
    const auto waitForBrowser = timeout.value_or(settings_.signInTimeout);
    const CallbackResult callback = co_await listenForCode(state, std::move(onReady), waitForBrowser, quit_);
    co_return co_await exchangeCode(callback.code, verifier, callback.port, context);
}

} // namespace halden::registration
