// The flows behind the window's buttons and tenant rows, driven by clicks on the real Main.qml.
// The helper process offers no way to click its offscreen window from outside, so the window
// runs in this process; everything it talks to is real: halden-devstack (agent, ingress,
// identity) and halden-devbrowser as the browser, both child processes.

#include "E2eFixture.h"
#include "WindowHarness.h"
#include "app/HelperApp.h"
#include "telemetry/Tracing.h"
#include "window/Helper.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

using namespace halden;
using namespace halden::e2e;

namespace {

// "GET /checks/temp/<id>[/policy/<n>] -> 200" lines the ingress answered.
QStringList statusRequests(const DevStack &stack)
{
    return stack.requests(QStringLiteral("ingress")).filter(QStringLiteral("GET /checks/temp/"));
}

std::optional<agent::CheckStatus> checkStatus(const window::Helper &helper, const QString &name)
{
    for (const agent::Check &check : helper.state().checks)
        if (check.name.text() == name)
            return check.status;
    return std::nullopt;
}

bool allChecksAre(const window::Helper &helper, agent::CheckStatus status)
{
    return std::all_of(helper.state().checks.begin(), helper.state().checks.end(),
                       [&](const agent::Check &check) { return check.status == status; });
}

// Opens http(s) URLs in halden-devbrowser: the offscreen platform cannot open a URL itself.
class ScriptedBrowser : public QObject {
    Q_OBJECT

public:
    ScriptedBrowser()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~ScriptedBrowser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

public Q_SLOTS:
    void open(const QUrl &url)
    {
        auto &browser = runs_.emplace_back(std::make_unique<Child>(QStringLiteral("halden-devbrowser")));
        browser->start(devbrowserProgram(), {url.toString(QUrl::FullyEncoded)},
                       QProcessEnvironment::systemEnvironment());
    }

private:
    std::vector<std::unique_ptr<Child>> runs_;
};

} // namespace

class WindowClicksTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void startUpFetchesTheFirstTenantsPolicyZeroAsDefault();
    void tappingAnotherTenantFetchesItsPolicy();
    void recheckRerunsTheAgentForTheSelectedPolicy();
    void addAccountSignsInThroughTheBrowserAndRegisters();
    void failedRegistrationShowsTheReason_data();
    void failedRegistrationShowsTheReason();

private:
    void click(const QString &objectName);
    bool waitForIdle(milliseconds limit = 30s);
    // Replaces the stack by one started with `arguments`, on the same agent socket and ingress
    // port (the helper keeps both for the life of the process).
    bool restartStack(const QStringList &arguments);

    std::unique_ptr<Sandbox> sandbox_;
    std::unique_ptr<DevStack> stack_;
    std::function<void()> shutdownTelemetry_;
    ScriptedBrowser browser_;
    std::unique_ptr<test::LogoBundle> logo_;
    std::unique_ptr<app::ProductionClients> clients_;
    std::unique_ptr<window::Helper> helper_;
    // The stack's two tenants: the first with policy 0, the second with policy 7.
    QString firstTenantId_;
    QString strictTenantId_;
    std::unique_ptr<test::ShownWindow> window_;
};

void WindowClicksTest::initTestCase()
{
    sandbox_ = std::make_unique<Sandbox>();
    QVERIFY(sandbox_->isValid());
    stack_ = std::make_unique<DevStack>(
        sandbox_->path(), QStringList{QStringLiteral("--refresh-delay-ms"), QStringLiteral("200")});
    QVERIFY2(stack_->start(), qPrintable(stack_->process().transcript()));
    sandbox_->configureIngress(stack_->ingressURL());
    const QJsonArray tenants = stack_->state().value(QStringLiteral("tenants")).toArray();
    QCOMPARE(tenants.size(), 2);
    QCOMPARE(tenants[0][QStringLiteral("policy_id")].toInt(), 0);
    QCOMPARE(tenants[1][QStringLiteral("policy_id")].toInt(), 7);
    firstTenantId_ = tenants[0][QStringLiteral("id")].toString();
    strictTenantId_ = tenants[1][QStringLiteral("id")].toString();

    // This process plays the helper: the settings a helper child would read, and the session's
    // data folder, under which the agent's socket lies.
    const QProcessEnvironment env = sandbox_->environment(*stack_);
    qputenv("XDG_DATA_HOME", env.value(QStringLiteral("XDG_DATA_HOME")).toUtf8());
    Settings settings = Settings::fromEnvironment(env);
    // A sign-in whose callback never comes fails the test instead of waiting five minutes.
    settings.signInTimeout = 20s;
    shutdownTelemetry_ = telemetry::setupTelemetry(QUrl(stack_->ingressURL() + QStringLiteral("/v1/traces")));

    logo_ = std::make_unique<test::LogoBundle>();
    clients_ = std::make_unique<app::ProductionClients>(settings);
    window::HelperOptions options;
    options.settings = settings;
    helper_ = std::make_unique<window::Helper>(clients_->forHelper(), std::move(options));
    window_ = std::make_unique<test::ShownWindow>(*helper_, logo_->bundle());
    QVERIFY(window_->window());
    helper_->startInitRun();
    QVERIFY(waitUntil([&] { return helper_->isDone(); }, 30s));
    QVERIFY(waitForIdle());
}

void WindowClicksTest::cleanupTestCase()
{
    if (helper_)
        QVERIFY(waitForIdle());
    window_.reset();
    helper_.reset();
    if (shutdownTelemetry_)
        shutdownTelemetry_();
    if (stack_)
        stack_->process().stop();
}

void WindowClicksTest::click(const QString &objectName)
{
    window_->settle();
    QQuickItem *item = window_->item(objectName);
    QVERIFY2(item && item->isVisible(), qPrintable(objectName));
    window_->click(item);
}

bool WindowClicksTest::waitForIdle(milliseconds limit)
{
    return waitUntil([&] { return helper_->flowsInFlight() == 0; }, limit);
}

bool WindowClicksTest::restartStack(const QStringList &arguments)
{
    // The same ports: the clients, built once, keep the ingress and login URLs they were given.
    const QString ingressPort = QString::number(QUrl(stack_->ingressURL()).port());
    const QString identityPort = QString::number(QUrl(stack_->identityURL()).port());
    stack_->process().stop();
    stack_ = std::make_unique<DevStack>(sandbox_->path(),
                                        QStringList{QStringLiteral("--ingress-port"), ingressPort,
                                                    QStringLiteral("--identity-port"), identityPort} +
                                            arguments);
    return stack_->start();
}

void WindowClicksTest::startUpFetchesTheFirstTenantsPolicyZeroAsDefault()
{
    QCOMPARE(helper_->selectedTenantId(), firstTenantId_);
    QCOMPARE(helper_->state().tenants.size(), size_t(2));
    const QStringList requests = statusRequests(*stack_);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.filter(QStringLiteral("/policy/")), QStringList{});
    QCOMPARE(requests.filter(QStringLiteral("-> 200")).size(), 2);
    QVERIFY(allChecksAre(*helper_, agent::CheckStatus::compliant));
    QVERIFY(!helper_->status().isEmpty());
}

void WindowClicksTest::tappingAnotherTenantFetchesItsPolicy()
{
    const qsizetype before = statusRequests(*stack_).size();

    click(QStringLiteral("tenantRow_") + strictTenantId_);
    QCOMPARE(helper_->selectedTenantId(), strictTenantId_);
    QVERIFY(allChecksAre(*helper_, agent::CheckStatus::loading));
    QVERIFY(waitForIdle());

    const QStringList requests = statusRequests(*stack_);
    QCOMPARE(requests.size(), before + 1);
    QVERIFY2(requests.last().endsWith(QStringLiteral("/policy/7 -> 200")), qPrintable(requests.last()));
    QVERIFY(checkStatus(*helper_, QStringLiteral("lockscreen")) == agent::CheckStatus::nonCompliant);
    QVERIFY(checkStatus(*helper_, QStringLiteral("osversion")) == agent::CheckStatus::compliant);

    // The selected row again: nothing starts, nothing is marked loading.
    click(QStringLiteral("tenantRow_") + strictTenantId_);
    QCOMPARE(helper_->flowsInFlight(), 0);
    QVERIFY(checkStatus(*helper_, QStringLiteral("lockscreen")) == agent::CheckStatus::nonCompliant);
}

void WindowClicksTest::recheckRerunsTheAgentForTheSelectedPolicy()
{
    const QString previous = statusRequests(*stack_).last();

    click(QStringLiteral("recheckButton"));
    QVERIFY(helper_->isRefreshing());
    QVERIFY(waitForIdle());
    QVERIFY(!helper_->isRefreshing());

    QCOMPARE(stack_->requests(QStringLiteral("agent")).last(), QStringLiteral("GET /refresh -> 200"));
    // A new run has a new temporary id; the selected tenant's policy still applies.
    const QString latest = statusRequests(*stack_).last();
    QVERIFY2(latest.endsWith(QStringLiteral("/policy/7 -> 200")) && latest != previous, qPrintable(latest));
    QVERIFY(checkStatus(*helper_, QStringLiteral("passphrase")) == agent::CheckStatus::nonCompliant);
}

void WindowClicksTest::addAccountSignsInThroughTheBrowserAndRegisters()
{
    click(QStringLiteral("addAccountButton"));
    QVERIFY(helper_->entraRegistering());
    QCOMPARE(helper_->entraStatusText(), QStringLiteral("Signing in\u2026"));
    QVERIFY(waitUntil([&] { return !helper_->entraRegistering(); }, 30s));
    QVERIFY(waitForIdle());

    QCOMPARE(helper_->entraStatusText(), QString());
    QVERIFY(!helper_->entraStatusError());
    QCOMPARE(stack_->requests(QStringLiteral("identity")),
             (QStringList{QStringLiteral("GET /organizations/oauth2/v2.0/authorize -> 302"),
                          QStringLiteral("POST /organizations/oauth2/v2.0/token -> 200")}));
    const QStringList agent = stack_->requests(QStringLiteral("agent"));
    const qsizetype registered = agent.indexOf(QStringLiteral("POST /entra/register -> 200"));
    QVERIFY2(registered >= 0, qPrintable(agent.join(u'\n')));
    QCOMPARE(agent.mid(registered), (QStringList{QStringLiteral("POST /entra/register -> 200"),
                                                 QStringLiteral("GET /entra/tenants -> 200"),
                                                 QStringLiteral("GET /refresh -> 200")}));

    // The agent added the account's tenant; the first tenant is selected again (policy 0 -> 1).
    QCOMPARE(helper_->state().tenants.size(), size_t(3));
    QCOMPARE(helper_->selectedTenantId(), firstTenantId_);
    QVERIFY(window_->item(QStringLiteral("tenantRow_") + helper_->state().tenants.back().id));
    const QString latest = statusRequests(*stack_).last();
    QVERIFY2(!latest.contains(QStringLiteral("/policy/")) && latest.endsWith(QStringLiteral("-> 200")),
             qPrintable(latest));
    QVERIFY(allChecksAre(*helper_, agent::CheckStatus::compliant));

    QVERIFY(stack_->waitForSpan(QStringLiteral("registerDevice"), 15s));
    const QList<ReceivedSpan> spans = stack_->spans();
    const ReceivedSpan *registration = findSpan(spans, QStringLiteral("registerDevice"));
    QCOMPARE(registration->statusCode, 0);
    QVERIFY(registration->events.contains(QStringLiteral("registration succeeded")));
    QCOMPARE(registration->attributes.value(QStringLiteral("entra.upn")).toString(),
             QStringLiteral("\"alex.morgan@contoso.example\""));
    QStringList children;
    for (const ReceivedSpan &span : spans)
        if (span.parentSpanId == registration->spanId)
            children.append(span.name);
    QVERIFY2(children.contains(QStringLiteral("getEntraTenants")) &&
                 children.contains(QStringLiteral("refreshStatus")),
             qPrintable(children.join(u',')));
}

void WindowClicksTest::failedRegistrationShowsTheReason_data()
{
    QTest::addColumn<QStringList>("stackArguments");
    QTest::addColumn<QString>("shownText");

    QTest::newRow("identity platform refuses the sign-in: its description after the fixed text")
        << QStringList{QStringLiteral("--sign-in-error"), QStringLiteral("The user declined to consent")}
        << QStringLiteral("No auth code in callback: The user declined to consent");
    QTest::newRow("agent refuses the registration: its message verbatim")
        << QStringList{QStringLiteral("--scenario"), QStringLiteral("registration-refused")}
        << QStringLiteral("The organisation contoso.example does not allow this device to be registered");
}

void WindowClicksTest::failedRegistrationShowsTheReason()
{
    QFETCH(QStringList, stackArguments);
    QFETCH(QString, shownText);

    QVERIFY2(restartStack(stackArguments), qPrintable(stack_->process().transcript()));
    const size_t tenantsBefore = helper_->state().tenants.size();
    const QString selectedBefore = helper_->selectedTenantId();

    click(QStringLiteral("addAccountButton"));
    QVERIFY(waitUntil([&] { return !helper_->entraRegistering(); }, 30s));
    QVERIFY(waitForIdle());

    QCOMPARE(helper_->entraStatusText(), shownText);
    QVERIFY(helper_->entraStatusError());
    window_->settle();
    QQuickItem *line = window_->item(QStringLiteral("registrationLine"));
    QVERIFY(line && line->isVisible());
    QCOMPARE(line->property("text").toString(), shownText);
    QCOMPARE(helper_->state().tenants.size(), tenantsBefore);
    QCOMPARE(helper_->selectedTenantId(), selectedBefore);
    QCOMPARE(stack_->requests(QStringLiteral("agent")).filter(QStringLiteral("/entra/tenants")),
             QStringList{});
}

QTEST_MAIN(WindowClicksTest)
#include "tst_e2e_window_clicks.moc"
