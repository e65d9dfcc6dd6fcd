#pragma once
// Stands in for SMAppService: the launch service of the agent, registered with the user's
// service manager. Backends: "systemd" (the user's systemd manager over D-Bus) and
// "directory:<path>" (registration state kept as files there), chosen by HALDEN_SERVICE_MANAGER.
// Thread-safety: a handle is used by one thread at a time; handles are cheap and independent.

#include "platform/Error.h"

#include <QString>

#include <memory>

namespace halden {

// Raw values as the platform reports them: 0 not registered, 1 enabled,
// 2 requires approval, 3 not found.
enum class AppServiceStatus : int { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

class AppServiceError final : public Error {
public:
    enum class Retry { worthIt, pointless };
    explicit AppServiceError(QString message, Retry retry = Retry::worthIt)
        : message_(std::move(message)), retry_(retry)
    {
    }
    QString description() const override { return message_; }
    QString typeName() const override { return QStringLiteral("AppServiceError"); }
    // Final: no later attempt in this process can succeed (no service manager to talk to).
    bool isFinal() const { return retry_ == Retry::pointless; }

private:
    QString message_;
    Retry retry_;
};

class AppService {
public:
    virtual ~AppService() = default;
    // Read anew on every call; never cached. Blocking (may talk to the service manager).
    // Usually one of AppServiceStatus; a backend passes on a state it cannot map as -1.
    virtual int status() = 0;
    // Blocking; throws AppServiceError (isFinal() when retrying cannot help).
    virtual void registerService() = 0;
    virtual void unregisterService() = 0;

    // A fresh handle for the agent service named by its property-list name
    // ("com.norvik.halden.agent.plist") for the backend `manager` names ("systemd",
    // "directory:<folder>"; anything else fails every call as an unknown manager).
    static std::unique_ptr<AppService> agentService(const QString &plistName, const QString &manager);
};

} // namespace halden
