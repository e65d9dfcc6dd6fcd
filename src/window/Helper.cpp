#include "Helper.h"

#include "FlowStep.h"
#include "SafeUrls.h"
#include "agent/AgentAPI.h"
#include "lifecycle/HostFacts.h"
#include "platform/Async.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Settings.h"
#include "telemetry/HttpClient.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QNetworkRequest>
#include <QTimer>

namespace halden::window {

using agent::CheckStatus;

namespace {

const QString checkingYourDevice = QStringLiteral("Checking your device...");
const QString statusFetchFailed = QStringLiteral("failed to fetch status from server");

// A request URL that cannot be formed: the relative path is not a valid reference, the
// temporary id is not a safe path segment, or there is no absolute http(s) base to resolve against.
class InvalidRequestURL final : public Error {
public:
    explicit InvalidRequestURL(QString path) : path_(std::move(path)) {}
    QString description() const override
    {
        return QStringLiteral("The request path \"%1\" does not form a valid URL").arg(path_);
    }
    QString textualForm() const override { return QStringLiteral("InvalidRequestURL(%1)").arg(path_); }
    QString typeName() const override { return QStringLiteral("InvalidRequestURL"); }

private:
    QString path_;
};

} // namespace

Helper::Helper(HelperClients clients, HelperOptions options, QObject *parent)
    : QObject(parent), clients_(clients), options_(std::move(options)), checks_(new CheckListModel(this)),
      tenants_(new TenantListModel(this)), animation_(new StatusAnimation(options_.animation, this))
{
    connect(animation_, &StatusAnimation::textChanged, this,
            [this](const QString &text) { set(&State::status, text); });
    connect(animation_, &StatusAnimation::runningChanged, this, &Helper::statusAnimatingChanged);
    if (options_.hostname)
        state_.hostname = *options_.hostname;
    else
        launch(loadHostname());
}

// The name asks the configuration tool up to three times: on the blocking executor, so that neither the
// UI thread nor the first frame waits for it (the window shows it only with the status).
QCoro::Task<> Helper::loadHostname()
{
    auto lookUp = [tool = options_.settings.scutilPath] { return lifecycle::deviceHostname(tool); };
    QString name = co_await runBlocking(std::move(lookUp));
    set(&State::hostname, std::move(name));
}

QUrl Helper::downloadPageURL() const
{
    return options_.settings.makerPage(QStringLiteral("/download-halden-clients/"));
}

QUrl Helper::helpPageURL() const
{
    return options_.settings.makerPage(QStringLiteral("/add-entra-tenant"));
}

// --- state ---------------------------------------------------------------------------------

void Helper::setState(State next)
{
    const State previous = std::exchange(state_, std::move(next));
    // The rows first: a handler of the signals below sees the whole new state.
    if (previous.checks != state_.checks)
        checks_->setChecks(state_.checks);
    if (previous.tenants != state_.tenants)
        tenants_->setTenants(state_.tenants);
    if (previous.selectedTenant != state_.selectedTenant)
        tenants_->setSelectedId(state_.selectedTenant ? std::optional(state_.selectedTenant->id)
                                                      : std::nullopt);

    const auto notify = [&](auto field, void (Helper::*changed)()) {
        if (!(previous.*field == state_.*field))
            Q_EMIT(this->*changed)();
    };
    notify(&State::isDone, &Helper::isDoneChanged);
    notify(&State::serviceRegistered, &Helper::serviceRegisteredChanged);
    notify(&State::isRefreshing, &Helper::isRefreshingChanged);
    notify(&State::status, &Helper::statusChanged);
    notify(&State::hasUpdates, &Helper::hasUpdatesChanged);
    notify(&State::currVersion, &Helper::currVersionChanged);
    notify(&State::latestVersion, &Helper::latestVersionChanged);
    notify(&State::ingressURL, &Helper::ingressURLChanged);
    notify(&State::entraRegistering, &Helper::entraRegisteringChanged);
    notify(&State::entraStatusText, &Helper::entraStatusTextChanged);
    notify(&State::entraStatusError, &Helper::entraStatusErrorChanged);
    notify(&State::hostname, &Helper::hostnameChanged);
    const auto idOf = [](const std::optional<agent::EntraTenant> &tenant) {
        return tenant ? std::optional(tenant->id) : std::nullopt;
    };
    if (idOf(previous.selectedTenant) != idOf(state_.selectedTenant))
        Q_EMIT selectedTenantChanged();
}

// --- actions -------------------------------------------------------------------------------

void Helper::launch(QCoro::Task<> task)
{
    ++flowsInFlight_;
    Q_EMIT flowsInFlightChanged();
    QCoro::connect(std::move(task), this, [this] {
        --flowsInFlight_;
        Q_EMIT flowsInFlightChanged();
    });
}

void Helper::startInitRun()
{
    if (std::exchange(initStarted_, true))
        return;
    launch(initRun());
}

void Helper::recheck()
{
    launch(recheckButton());
}

QCoro::Task<> Helper::recheckButton()
{
    const telemetry::SpanScope span(QStringLiteral("recheck button"), {});
    co_await refreshStatus(span.context());
}

void Helper::selectTenant(const QString &tenantId)
{
    if (const auto tenant = tenants_->findById(tenantId))
        selectTenant(*tenant);
}

void Helper::selectTenant(const agent::EntraTenant &tenant)
{
    if (state_.selectedTenant && state_.selectedTenant->id == tenant.id)
        return;
    set(&State::selectedTenant, std::optional(tenant));
    set(&State::checks, CheckListModel::withAllStatuses(state_.checks, CheckStatus::loading));
    launch(fetchStatus(std::nullopt, effectivePolicy(tenant.policyId)));
}

void Helper::addAccount()
{
    launch(registerDevice());
}

void Helper::openApplicationsFolder()
{
#ifdef Q_OS_MACOS
    const QString folder = QStringLiteral("/Applications");
#else
    const QString folder = options_.settings.sysrootPath(QStringLiteral("/opt"));
#endif
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void Helper::quit()
{
    QCoreApplication::quit();
}

// --- flows ---------------------------------------------------------------------------------

template <typename T>
QCoro::Task<T> Helper::getFromIngress(QString path, telemetry::Context context,
                                      std::function<T(const QByteArray &)> decode)
{
    const QUrl relative(path, QUrl::StrictMode);
    const QUrl url = state_.ingressURL.resolved(relative);
    if (!relative.isValid() || !relative.isRelative() || !url.isValid() || !isWebURL(url))
        throw InvalidRequestURL(path);
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    co_return co_await clients_.ingress.getDecoded<T>(std::move(request), std::move(context),
                                                      std::move(decode));
}

QCoro::Task<> Helper::initRun()
{
    const telemetry::SpanScope span(QStringLiteral("init run"), {});
    set(&State::ingressURL, lifecycle::getIngressURL(options_.settings));
    set(&State::currVersion, lifecycle::getBundleVersion());

    const std::optional<agent::AgentInfo> info = co_await fetchAgentInfo(span);
    if (info) {
        const bool versionKnown = co_await checkForUpdate(*info, span);
        if (!versionKnown)
            co_return;
    }
    if (!co_await lifecycle::install(options_.settings.serviceManager, span.context(),
                                     options_.installPauses))
        set(&State::serviceRegistered, false);
    set(&State::isDone, !state_.isDone);
    co_await showDeviceStatus(span);
    co_await loadTenants(span);
}

QCoro::Task<std::optional<agent::AgentInfo>> Helper::fetchAgentInfo(const telemetry::SpanScope &span)
{
    QCoro::Task<agent::AgentInfo> request = clients_.agent.getInfo(span.context());
    const StepResult<agent::AgentInfo> info = co_await attempt(std::move(request));
    if (info.failure) {
        printLine(QStringLiteral("failed to fetch info ") + info.failure->textualForm);
        info.failure->recordOn(span);
        co_return std::nullopt;
    }
    // An agent URL that is not an absolute http(s) URL would leave no base for the requests.
    const QUrl agentIngress(info.value->ingressURL, QUrl::StrictMode);
    if (agentIngress.isValid() && isWebURL(agentIngress))
        set(&State::ingressURL, agentIngress);
    set(&State::currVersion, info.value->version);
    co_return info.value;
}

QCoro::Task<bool> Helper::checkForUpdate(agent::AgentInfo info, const telemetry::SpanScope &span)
{
    const std::optional<agent::VersionStatus> latest = co_await getLatestVersion(span.context());
    if (!latest) {
        printLine(QStringLiteral("failed to get latest version"));
        co_return false;
    }
    // Queued rather than awaited: it runs while the service registration waits.
    QTimer::singleShot(0, this,
                       [this, span = span.span(), context = span.context(), hasUpdate = info.hasUpdate,
                        version = latest->version] {
                           span->setAttribute(QStringLiteral("has.updates"), hasUpdate);
                           set(&State::latestVersion, version);
                           set(&State::hasUpdates,
                               lifecycle::updateRequired(state_.currVersion, state_.latestVersion, context)
                                   ? outofdate
                                   : uptodate);
                       });
    co_return true;
}

QCoro::Task<> Helper::showDeviceStatus(const telemetry::SpanScope &span)
{
    QCoro::Task<QString> request = clients_.agent.getId(span.context());
    const StepResult<QString> tempId = co_await attempt(std::move(request));
    if (tempId.failure) {
        printLine(QStringLiteral("failed to fetch status ") + tempId.failure->textualForm);
        tempId.failure->recordOn(span);
        co_return;
    }
    co_await fetchStatus(tempId.value, std::nullopt, span.context());
}

QCoro::Task<> Helper::loadTenants(const telemetry::SpanScope &span)
{
    QCoro::Task<std::vector<agent::EntraTenant>> request = clients_.agent.getEntraTenants(span.context());
    const StepResult<std::vector<agent::EntraTenant>> tenants = co_await attempt(std::move(request));
    if (tenants.failure) {
        printLine(QStringLiteral("failed to load tenants: ") + tenants.failure->textualForm);
        co_return;
    }
    set(&State::tenants, *tenants.value);
    if (!state_.selectedTenant && !tenants.value->empty()) {
        const agent::EntraTenant first = tenants.value->front();
        set(&State::selectedTenant, std::optional(first));
        const std::optional<qint64> policy = effectivePolicy(first.policyId);
        co_await fetchStatus(std::nullopt, policy, span.context());
    }
}

QCoro::Task<> Helper::fetchStatus(std::optional<QString> tempId, std::optional<qint64> policyId,
                                  telemetry::Context parent)
{
    const telemetry::SpanScope span(
        QStringLiteral("fetchStatus"), parent,
        {{QStringLiteral("temporary.id"), tempId.value_or(QStringLiteral("null"))}});
    animation_->start(checkingYourDevice);

    if (!tempId) {
        QCoro::Task<QString> request = clients_.agent.getId(span.context());
        const StepResult<QString> fetched = co_await attempt(std::move(request));
        if (fetched.failure) {
            fetched.failure->recordOn(span);
            set(&State::status, statusFetchFailed);
            printLine(QStringLiteral("failed to fetch id from agent: ") + fetched.failure->description);
            co_await animation_->stop();
            co_return;
        }
        tempId = fetched.value;
        span->setAttribute(QStringLiteral("temporary.id"), *tempId);
    }

    const qint64 policy = policyId                ? *policyId
                          : state_.selectedTenant ? effectivePolicy(state_.selectedTenant->policyId)
                                                  : 1;
    QString path = QStringLiteral("checks/temp/") + *tempId;
    if (policy != 1)
        path += QStringLiteral("/policy/") + QString::number(policy);
    printLine(QStringLiteral("Fetching status for temp-id ") + *tempId + QStringLiteral(" policy ") +
              QString::number(policy));

    StepResult<agent::DeviceStatus> deviceStatus;
    if (isSafePathSegment(*tempId)) {
        QCoro::Task<agent::DeviceStatus> request =
            getFromIngress<agent::DeviceStatus>(path, span.context(), agent::decodeDeviceStatus);
        deviceStatus = co_await attempt(std::move(request));
    } else {
        deviceStatus.failure = StepFailure::of(InvalidRequestURL(path));
    }
    if (deviceStatus.value) {
        set(&State::status, deviceStatus.value->message);
        set(&State::checks, std::move(deviceStatus.value->checks));
    } else {
        deviceStatus.failure->recordOn(span);
        set(&State::status, statusFetchFailed);
    }
    co_await animation_->stop();
}

QCoro::Task<> Helper::refreshStatus(telemetry::Context parent)
{
    const telemetry::SpanScope span(QStringLiteral("refreshStatus"), parent);
    set(&State::isRefreshing, true);
    animation_->start(checkingYourDevice);
    set(&State::checks, CheckListModel::withAllStatuses(state_.checks, CheckStatus::loading));
    printLine(QStringLiteral("Refreshing status"));

    QCoro::Task<agent::AgentStatus> request = clients_.agent.refreshStatuses(span.context());
    const StepResult<agent::AgentStatus> refreshed = co_await attempt(std::move(request));
    if (refreshed.value) {
        printLine(QStringLiteral("refresh successful"));
        co_await fetchStatus(refreshed.value->tempId, std::nullopt, span.context());
    } else {
        set(&State::status, QStringLiteral("Failed to recheck the device. Please try again"));
        set(&State::checks, CheckListModel::withAllStatuses(state_.checks, CheckStatus::nonCompliant));
        printLine(QStringLiteral("refresh request failed: ") + refreshed.failure->textualForm);
    }
    co_await animation_->stop();
    set(&State::isRefreshing, false);
}

QCoro::Task<std::optional<agent::VersionStatus>> Helper::getLatestVersion(telemetry::Context parent)
{
    const telemetry::SpanScope span(QStringLiteral("getLatestVersion"), parent);
    QCoro::Task<agent::VersionStatus> request = getFromIngress<agent::VersionStatus>(
        QStringLiteral("updates/latest/darwin"), span.context(), agent::decodeVersionStatus);
    const StepResult<agent::VersionStatus> latest = co_await attempt(std::move(request));
    if (latest.failure) {
        latest.failure->recordOn(span);
        co_return std::nullopt;
    }
    set(&State::latestVersion, latest.value->version);
    span->setAttribute(QStringLiteral("info.newest.version"), latest.value->version);
    span->setAttribute(QStringLiteral("info.curr.version"), state_.currVersion);
    co_return latest.value;
}

} // namespace halden::window
