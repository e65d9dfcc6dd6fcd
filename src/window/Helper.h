#pragma once
// The window's state and the flows that fill it (start-up run, status fetch, recheck, update
// check, tenant selection, device registration). Lives on the UI thread and must outlive every
// flow it starts: the program keeps one for the whole process; tests keep theirs alive until
// flowsInFlight() is 0. The window gets it as Main.qml's required property `helper`. Flows never
// throw: every failure ends in state, a console line and a span record.

#include "CheckListModel.h"
#include "StatusAnimation.h"
#include "TenantListModel.h"
#include "agent/Records.h"
#include "lifecycle/ServiceRegistration.h"
#include "platform/Settings.h"
#include "telemetry/Tracing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace halden::agent {
class AgentAPI;
}
namespace halden::registration {
class EntraAuth;
}
namespace halden::telemetry {
class HttpClient;
}

namespace halden::window {

// The clients the flows talk through; built once by the program (or by a test, with short
// time-outs) and outliving the Helper.
struct HelperClients {
    const agent::AgentAPI &agent;
    telemetry::HttpClient &ingress;
    const registration::EntraAuth &signIn;
};

// Timing and host facts the tests inject; the defaults are the production values.
struct HelperOptions {
    // The deployment values the window's flows use: maker pages, the sysroot, the configuration
    // tool, the default ingress URL, the service manager.
    Settings settings = Settings::defaults();
    AnimationTiming animation{};
    // Pauses of the launch-service registration in the start-up run.
    lifecycle::RegistrationPauses installPauses{};
    // Host name shown in the window; unset = lifecycle::deviceHostname(settings.scutilPath), looked up on the
    // blocking executor when the Helper is created.
    std::optional<QString> hostname;
};

class Helper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Helper is created by the program and given to Main.qml as `helper`")

    Q_PROPERTY(bool isDone READ isDone NOTIFY isDoneChanged)
    Q_PROPERTY(bool serviceRegistered READ serviceRegistered NOTIFY serviceRegisteredChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(UpdateStatus hasUpdates READ hasUpdates NOTIFY hasUpdatesChanged)
    // hasUpdates == outofdate, for QML (lower-case enum values are not reachable from QML).
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY hasUpdatesChanged)
    Q_PROPERTY(QString currVersion READ currVersion NOTIFY currVersionChanged)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY latestVersionChanged)
    Q_PROPERTY(QUrl ingressURL READ ingressURL NOTIFY ingressURLChanged)
    Q_PROPERTY(bool entraRegistering READ entraRegistering NOTIFY entraRegisteringChanged)
    Q_PROPERTY(QString entraStatusText READ entraStatusText NOTIFY entraStatusTextChanged)
    Q_PROPERTY(bool entraStatusError READ entraStatusError NOTIFY entraStatusErrorChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(bool statusAnimating READ statusAnimating NOTIFY statusAnimatingChanged)
    Q_PROPERTY(QString selectedTenantId READ selectedTenantId NOTIFY selectedTenantChanged)
    Q_PROPERTY(halden::window::CheckListModel *checks READ checks CONSTANT)
    Q_PROPERTY(halden::window::TenantListModel *tenants READ tenants CONSTANT)
    Q_PROPERTY(QUrl downloadPageURL READ downloadPageURL CONSTANT)
    Q_PROPERTY(QUrl helpPageURL READ helpPageURL CONSTANT)

public:
    enum UpdateStatus { checking, uptodate, outofdate };
    Q_ENUM(UpdateStatus)

    // Everything the window shows, held once. The flows and the tests change it only through
    // setState, which notifies each property whose value really changed and feeds the two
    // list models (the views QML reads the rows through).
    struct State {
        bool isDone = false;
        // False once registering the agent service failed for good.
        bool serviceRegistered = true;
        bool isRefreshing = false;
        QString status;
        UpdateStatus hasUpdates = checking;
        QString currVersion;
        QString latestVersion;
        QUrl ingressURL;
        bool entraRegistering = false;
        QString entraStatusText;
        bool entraStatusError = false;
        QString hostname;
        // The seven known checks, loading, until the first status arrives: the rows shown at start.
        std::vector<agent::Check> checks = CheckListModel::placeholderChecks();
        std::vector<agent::EntraTenant> tenants;
        std::optional<agent::EntraTenant> selectedTenant;
    };

    // A tenant's policy 0 counts as the default policy 1.
    static qint64 effectivePolicy(qint64 policyId) { return policyId == 0 ? 1 : policyId; }

    explicit Helper(HelperClients clients, HelperOptions options = {}, QObject *parent = nullptr);

    bool isDone() const { return state_.isDone; }
    bool serviceRegistered() const { return state_.serviceRegistered; }
    bool isRefreshing() const { return state_.isRefreshing; }
    QString status() const { return state_.status; }
    UpdateStatus hasUpdates() const { return state_.hasUpdates; }
    bool updateAvailable() const { return state_.hasUpdates == outofdate; }
    QString currVersion() const { return state_.currVersion; }
    QString latestVersion() const { return state_.latestVersion; }
    QUrl ingressURL() const { return state_.ingressURL; }
    bool entraRegistering() const { return state_.entraRegistering; }
    QString entraStatusText() const { return state_.entraStatusText; }
    bool entraStatusError() const { return state_.entraStatusError; }
    QString hostname() const { return state_.hostname; }
    bool statusAnimating() const { return animation_->isRunning(); }
    QString selectedTenantId() const { return state_.selectedTenant ? state_.selectedTenant->id : QString(); }
    CheckListModel *checks() const { return checks_; }
    TenantListModel *tenants() const { return tenants_; }
    QUrl downloadPageURL() const;
    QUrl helpPageURL() const;

    StatusAnimation &statusAnimation() const { return *animation_; }

    const State &state() const { return state_; }
    // The one way the state changes: each property whose value differs from the current one
    // notifies once, after the whole state is in place.
    void setState(State next);

    // Actions of the window. Each starts its flow as a new task on the UI thread and returns
    // at once.
    Q_INVOKABLE void startInitRun(); // once per Helper; later calls do nothing
    Q_INVOKABLE void recheck();
    Q_INVOKABLE void selectTenant(const QString &tenantId);
    Q_INVOKABLE void addAccount();
    Q_INVOKABLE void openApplicationsFolder();
    Q_INVOKABLE void quit();

    // The tenant tap: nothing for the selected tenant; else select it, mark every row loading
    // and start a status fetch for its policy.
    void selectTenant(const agent::EntraTenant &tenant);

    // The flows. None of them throws.
    QCoro::Task<> initRun();
    QCoro::Task<> fetchStatus(std::optional<QString> tempId, std::optional<qint64> policyId,
                              telemetry::Context context = {});
    QCoro::Task<> refreshStatus(telemetry::Context context = {});
    QCoro::Task<std::optional<agent::VersionStatus>> getLatestVersion(telemetry::Context context = {});
    // Defined with the registration flow.
    QCoro::Task<> registerDevice(telemetry::Context context = {});

    // Tasks started by the actions that have not finished yet.
    int flowsInFlight() const { return flowsInFlight_; }

Q_SIGNALS:
    void isDoneChanged();
    void serviceRegisteredChanged();
    void isRefreshingChanged();
    void statusChanged();
    void hasUpdatesChanged();
    void currVersionChanged();
    void latestVersionChanged();
    void ingressURLChanged();
    void entraRegisteringChanged();
    void entraStatusTextChanged();
    void entraStatusErrorChanged();
    void statusAnimatingChanged();
    void selectedTenantChanged();
    void flowsInFlightChanged();
    void hostnameChanged();

private:
    // Runs `task` to its end as a detached flow counted in flowsInFlight().
    void launch(QCoro::Task<> task);
    QCoro::Task<> loadHostname();
    QCoro::Task<> recheckButton();

    // The steps of the start-up run.
    QCoro::Task<std::optional<agent::AgentInfo>> fetchAgentInfo(const telemetry::SpanScope &span);
    QCoro::Task<bool> checkForUpdate(agent::AgentInfo info, const telemetry::SpanScope &span);
    QCoro::Task<> showDeviceStatus(const telemetry::SpanScope &span);
    QCoro::Task<> loadTenants(const telemetry::SpanScope &span);

    // The ingress request for `path` relative to ingressURL, decoded by `decode`.
    template <typename T>
    QCoro::Task<T> getFromIngress(QString path, telemetry::Context context,
                                  std::function<T(const QByteArray &)> decode);

    // setState with one field changed.
    template <typename T> void set(T State::*field, std::type_identity_t<T> value)
    {
        State next = state_;
        next.*field = std::move(value);
        setState(std::move(next));
    }

    HelperClients clients_;
    HelperOptions options_;
    bool initStarted_ = false;
    State state_;
    CheckListModel *checks_;
    TenantListModel *tenants_;
    StatusAnimation *animation_;
    int flowsInFlight_ = 0;
};

} // namespace halden::window
