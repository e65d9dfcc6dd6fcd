// The window's flows against a real agent on a Unix socket and a real ingress server on
// 127.0.0.1: start-up run, status fetch, recheck, tenant selection, the shared animation.

#include "HelperFixture.h"
#include "LocalHttpServer.h"
#include "RunTask.h"
#include "ScriptedDevice.h"
#include "SpanCollector.h"
#include "StdoutCapture.h"
#include "UnixSocketServer.h"
#include "agent/AgentAPI.h"
#include "lifecycle/HostFacts.h"
#include "telemetry/HttpClient.h"
#include "telemetry/SpanProcessor.h"
#include "window/Helper.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <mutex>

using halden::agent::CheckStatus;
using halden::telemetry::SpanData;
using halden::test::finishes;
using halden::test::HelperFixture;
using halden::test::LocalHttpServer;
using halden::test::ScriptedAnswer;
using halden::test::StdoutCapture;
using halden::test::UnixSocketServer;
using halden::window::Helper;
using halden::window::HelperOptions;
using namespace std::chrono_literals;

namespace {

using halden::test::CollectingProcessor;

// Counts a span as failed only when it has both the Error status and an event named "exception";
// either one alone gives false.
bool hasException(const SpanData &span)
{
    return span.status == halden::telemetry::StatusCode::Error &&
           std::any_of(span.events.begin(), span.events.end(),
                       [](const auto &e) { return e.name == "exception"; });
}

// Returns the first attribute with this key that holds text or a bool, with a bool rendered as
// "true" or "false". An attribute of another value type is passed over, and a missing key gives an
// empty string.
QString attribute(const SpanData &span, const QString &key)
{
    for (const auto &attribute : span.attributes) {
        if (attribute.key == key) {
            if (const QString *text = std::get_if<QString>(&attribute.value))
                return *text;
            if (const bool *flag = std::get_if<bool>(&attribute.value))
                return *flag ? "true" : "false";
        }
    }
    return {};
}

using halden::test::json;

// The ingress status body the tests share. The firewall row carries a remediation, and the backup
// row has a status word that the start-up test expects to become CheckStatus::unknown.
const QByteArray deviceStatus = json("{'message':'Your device is compliant','checks':["
                                     "{'name':'antivirus','status':'compliant'},"
                                     "{'name':'firewall','status':'non-compliant','remediation':{'text':'t','"
                                     "link':'https://example.org/fw','help':'Turn on'}},"
                                     "{'name':'backup','status':'whatever'}]}");

// The device of these tests: three checks, the agent reporting an update to v9.
halden::test::ScriptedDevice scriptedDevice(const QString &version, const QString &ingressURL,
                                            const QString &tempId = "abc")
{
    // The default tempId "abc" is the id behind every "/checks/temp/abc" target the tests expect.
    halden::test::ScriptedDevice device;
    device.agentVersion = version;
    device.ingressURL = ingressURL;
    device.agentHasUpdate = true;
    device.agentLatestVersion = "v9";
    device.tempId = tempId;
    return device;
}

// The agent's "/info" body. Tests pass a different ingressURL here to point the agent at a dead
// port or at an invalid URL.
QByteArray agentInfo(const QString &version, const QString &ingressURL)
{
    return scriptedDevice(version, ingressURL).agentInfo();
}

// The agent's status body with the given temp id. Version and ingress do not matter here, and
// "fresh" sends a recheck's fetch to "/checks/temp/fresh".
QByteArray agentStatus(const QString &tempId)
{
    return scriptedDevice("v2.0.0.1", {}, tempId).agentStatus();
}

// Check names in the order the helper's state holds them.
QStringList checkNames(const Helper &helper)
{
    QStringList names;
    for (const auto &check : helper.state().checks)
        names << check.name.text();
    return names;
}

// std::all_of is true for an empty list, so a helper with no checks passes for any status.
bool allStatuses(const Helper &helper, CheckStatus status)
{
    return std::all_of(helper.state().checks.begin(), helper.state().checks.end(),
                       [status](const auto &check) { return check.status == status; });
}

} // namespace

// Each test gets a new fixture from init() and loses it in cleanup(). The span collector lives as
// long as the test object and is only cleared.
class WindowFlowsTest : public QObject {
    Q_OBJECT

    std::shared_ptr<CollectingProcessor> spans_ = std::make_shared<CollectingProcessor>();
    std::unique_ptr<HelperFixture> fixture_;

    void answerAgent(const QString &path, ScriptedAnswer answer)
    {
        fixture_->answerAgent(path, std::move(answer));
    }
    void answerIngress(const QByteArray &target, LocalHttpServer::Answer answer)
    {
        fixture_->answerIngress(target, std::move(answer));
    }
    // Both bases sit on the same ingress server, so the "/config/" or "/agent/" prefix of a target
    // shows which base a request used.
    QString configuredBase() const { return fixture_->ingressServer().url("/config/").toString(); }
    QString agentBase() const { return fixture_->ingressServer().url("/agent/").toString(); }
    QStringList agentPaths() const { return fixture_->agentPaths(); }
    QList<QByteArray> ingressTargets() const { return fixture_->ingressTargets(); }
    // A helper whose requests go to the configured ingress, showing `checks`.
    void pointAtConfiguredIngress(Helper &helper, std::vector<halden::agent::Check> checks = {})
    {
        // The state is copied, changed and set back whole: only the ingress URL and the checks
        // differ afterwards.
        Helper::State state = helper.state();
        state.ingressURL = QUrl(configuredBase());
        state.checks = std::move(checks);
        helper.setState(std::move(state));
    }

    // A reachable agent and ingress, a device without tenants.
    void answerEverything(const QString &agentVersion = "v2.0.0.1", const QString &latest = "v2.1.0.0")
    {
        // The scripted "/info" names agentBase() as the ingress, while options() configures
        // configuredBase(). A successful run therefore moves requests from "/config/" to
        // "/agent/".
        auto device = scriptedDevice(agentVersion, agentBase());
        device.latestVersion = latest;
        halden::test::scriptDevice(*fixture_, device, "/agent/");
        // The status fetch for the default temp id is answered under the agent's ingress base.
        answerIngress(device.statusTarget("/agent/"), LocalHttpServer::Answer::json(200, deviceStatus));
    }

    // Without a configuration file or bundle value the helper talks to the configured ingress.
    HelperOptions options() const
    {
        // Starts from the fixture's fast options and changes only the default ingress URL.
        HelperOptions options = HelperFixture::fastOptions();
        options.settings.defaultIngressURL = configuredBase();
        return options;
    }

    static bool settles(Helper &helper, int timeoutMs = 10000)
    {
        return halden::test::settles(helper, timeoutMs);
    }

private Q_SLOTS:
    // The tracer provider is installed once for the whole run, feeding every span into spans_.
    void initTestCase()
    {
        halden::telemetry::setTracerProvider(
            std::make_shared<halden::telemetry::TracerProvider>(spans_, halden::telemetry::Resource{}));
    }

    // Clearing here makes spans_->named() in a test count only the spans of that test.
    void init()
    {
        spans_->clear();
        fixture_ = std::make_unique<HelperFixture>();
        QVERIFY(fixture_->start());
    }

    // Destroys the fixture before the next init() builds a new one.
    void cleanup() { fixture_.reset(); }

    void startUpWithEverythingReachable_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<int>("expectedUpdate");
        QTest::newRow("newer release is out of date") << "v2.1.0.0" << int(Helper::outofdate);
        QTest::newRow("same release, other build, is up to date") << "v2.0.0.9" << int(Helper::uptodate);
        QTest::newRow("older release is up to date") << "v1.9.0.0" << int(Helper::uptodate);
    }
    void startUpWithEverythingReachable()
    {
        QFETCH(QString, latest);
        QFETCH(int, expectedUpdate);
        answerEverything("v2.0.0.1", latest);
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());
        QStringList statuses;
        // Records every status text in order, so the test can see what came just before the
        // server's message.
        connect(&helper, &Helper::statusChanged, this, [&] { statuses << helper.status(); });
        QSignalSpy done(&helper, &Helper::isDoneChanged);

        helper.startInitRun();
        // A second start while the first run is still in flight: the single isDoneChanged and the
        // single "init run" span below show that no second run happens.
        helper.startInitRun(); // runs once
        QVERIFY(settles(helper));

        QVERIFY(helper.isDone());
        QCOMPARE(done.count(), 1);
        QCOMPARE(helper.currVersion(), QString("v2.0.0.1"));
        QCOMPARE(helper.latestVersion(), latest);
        QCOMPARE(int(helper.hasUpdates()), expectedUpdate);
        QCOMPARE(helper.ingressURL(), QUrl(agentBase()));
        QCOMPARE(helper.status(), QString("Your device is compliant"));
        QCOMPARE(checkNames(helper), QStringList({"antivirus", "firewall", "backup"}));
        QCOMPARE(helper.state().checks[1].status, CheckStatus::nonCompliant);
        QCOMPARE(helper.state().checks[2].status, CheckStatus::unknown);
        QVERIFY(helper.state().tenants.empty());
        QCOMPARE(helper.selectedTenantId(), QString());

        // The fetch showed the header with a phrase before the server's message.
        const int messageAt = statuses.indexOf("Your device is compliant");
        // messageAt must be above zero, not just non-negative, so that statuses.at(messageAt - 1)
        // below is a valid index.
        QVERIFY(messageAt > 0);
        QVERIFY(statuses.at(messageAt - 1).startsWith("Checking your device...\n"));

        // The agent is asked in order for info, for the status (its temp id), and then for
        // tenants.
        QCOMPARE(agentPaths(), QStringList({"/info", "/", "/entra/tenants"}));
        // Both targets carry the "/agent/" prefix: the version check already uses the ingress URL
        // the agent reported.
        QCOMPARE(ingressTargets(),
                 QList<QByteArray>({"/agent/updates/latest/darwin", "/agent/checks/temp/abc"}));
        // Every ingress request, version check and status fetch alike, must carry the JSON content
        // type.
        for (const auto &request : fixture_->ingressServer().requests())
            QCOMPARE(request.header("content-type"), QByteArray("application/json; charset=utf-8"));
        const QStringList lines = out.lines();
        QVERIFY(lines.contains("Fetching status for temp-id abc policy 1"));
        QVERIFY(lines.contains("IsEnabled: true"));

        // Spans: the run's children carry the run's span as parent.
        const auto runs = spans_->named("init run");
        // The run and each child span must appear exactly once; a retry or a second run would
        // raise these counts.
        QCOMPARE(runs.size(), size_t(1));
        QVERIFY(!hasException(runs[0]));
        QCOMPARE(attribute(runs[0], "has.updates"), QString("true"));
        const auto versionChecks = spans_->named("getLatestVersion");
        QCOMPARE(versionChecks.size(), size_t(1));
        QCOMPARE(versionChecks[0].parentSpanId, runs[0].spanId);
        QCOMPARE(attribute(versionChecks[0], "info.newest.version"), latest);
        QCOMPARE(attribute(versionChecks[0], "info.curr.version"), QString("v2.0.0.1"));
        const auto fetches = spans_->named("fetchStatus");
        QCOMPARE(fetches.size(), size_t(1));
        QCOMPARE(fetches[0].parentSpanId, runs[0].spanId);
        QCOMPARE(attribute(fetches[0], "temporary.id"), QString("abc"));
        QVERIFY(!hasException(fetches[0]));
    }

    // No version from the ingress: the run stops before registering the service.
    void startUpStopsWithoutLatestVersion_data()
    {
        // Two ways to get no version: the agent names an ingress nobody listens on, or the version
        // endpoint answers 200 with a body that is not JSON.
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("ingress unreachable") << true;
        QTest::newRow("version body is not JSON") << false;
    }
    void startUpStopsWithoutLatestVersion()
    {
        QFETCH(bool, unreachable);
        answerEverything();
        // A port with no listener, so connections to this ingress fail.
        const QString deadIngress = QStringLiteral("http://127.0.0.1:%1/").arg(LocalHttpServer::unusedPort());
        if (unreachable)
            answerAgent("/info", ScriptedAnswer::http(200, agentInfo("v2.0.0.1", deadIngress)));
        else
            answerIngress("/agent/updates/latest/darwin", LocalHttpServer::Answer::withStatus(200, "<html>"));
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());

        helper.startInitRun();
        QVERIFY(settles(helper));

        // After the version failure nothing else happens: only "/info" reached the agent, there is
        // no "install" span and no "IsEnabled" line, isDone stays false and hasUpdates stays at
        // checking.
        QVERIFY(out.lines().contains("failed to get latest version"));
        QVERIFY(!helper.isDone());
        // hasUpdates stays at checking, since no version answer arrived to compare against.
        QCOMPARE(int(helper.hasUpdates()), int(Helper::checking));
        QCOMPARE(helper.status(), QString());
        QVERIFY(allStatuses(helper, CheckStatus::loading));
        QCOMPARE(agentPaths(), QStringList({"/info"}));
        QVERIFY(spans_->named("install").empty());
        QVERIFY(!out.lines().contains("IsEnabled: true"));
        QCOMPARE(spans_->named("init run").size(), size_t(1));
        const auto versionChecks = spans_->named("getLatestVersion");
        QCOMPARE(versionChecks.size(), size_t(1));
        QVERIFY(hasException(versionChecks[0]));
    }

    void startUpGoesOnWhenAgentInfoFails()
    {
        answerEverything();
        // Overrides the scripted "/info" with a 500, so the agent's version and ingress are never
        // learned.
        answerAgent("/info", ScriptedAnswer::http(500, "busy"));
        // The status fetch falls back to the configured base, so the answer has to be there.
        answerIngress("/config/checks/temp/abc", LocalHttpServer::Answer::json(200, deviceStatus));
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());

        helper.startInitRun();
        QVERIFY(settles(helper));

        // With no agent version, the bundle's own version is shown and no update state is decided.
        QCOMPARE(helper.currVersion(), halden::lifecycle::getBundleVersion());
        QCOMPARE(int(helper.hasUpdates()), int(Helper::checking));
        QVERIFY(helper.isDone());
        QCOMPARE(helper.ingressURL(), QUrl(configuredBase()));
        QCOMPARE(helper.status(), QString("Your device is compliant"));
        QCOMPARE(ingressTargets(), QList<QByteArray>({"/config/checks/temp/abc"}));
        // The test expects "/info" to be requested ten times, yet only one failure line to be
        // printed.
        QCOMPARE(agentPaths().count("/info"), 10);
        const QStringList failures = out.lines().filter("failed to fetch info ");
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first(), QString("failed to fetch info httpError(500)"));
        // The run as a whole records an exception even though it reached isDone.
        QVERIFY(hasException(spans_->named("init run").at(0)));
    }

    // Without a given name the Helper looks the device's up off the UI thread: it is not there at
    // creation and arrives once, as a change QML sees.
    void hostnameArrivesAfterCreation()
    {
        HelperOptions withoutName = options();
        // Clearing the name makes the Helper find it itself, using the scutil path from the
        // settings.
        withoutName.hostname.reset();
        Helper helper(fixture_->clients(), withoutName);
        QSignalSpy changes(&helper, &Helper::hostnameChanged);
        QCOMPARE(helper.hostname(), QString());
        QVERIFY(settles(helper));
        // Compares against the same lookup with the same scutil path.
        QCOMPARE(helper.hostname(), halden::lifecycle::deviceHostname(withoutName.settings.scutilPath));
        QVERIFY(!helper.hostname().isEmpty());
        // The change signal fires exactly once: once the name arrives, it is not set again.
        QCOMPARE(changes.size(), 1);
    }

    // An agent ingress URL that is not an absolute http(s) URL keeps the configured one.
    void invalidAgentIngressURLKeepsConfiguredOne_data()
    {
        // Each row is rejected for a different reason: no scheme, a non-http scheme (file, ftp),
        // or http without a host.
        QTest::addColumn<QString>("agentURL");
        QTest::newRow("not a URL") << "not a url";
        QTest::newRow("file URL") << "file:///etc/";
        QTest::newRow("ftp URL") << "ftp://ingress.example/";
        QTest::newRow("http URL without host") << "http:///path/";
    }

    void invalidAgentIngressURLKeepsConfiguredOne()
    {
        QFETCH(QString, agentURL);
        answerEverything();
        answerAgent("/info", ScriptedAnswer::http(200, agentInfo("v2.0.0.1", agentURL)));
        // The version check must succeed on the configured base, since the agent's URL was
        // refused.
        answerIngress("/config/updates/latest/darwin",
                      LocalHttpServer::Answer::json(
                          200, json("{'url':'https://example.org/dl','version':'v2.0.0.1'}")));
        answerIngress("/config/checks/temp/abc", LocalHttpServer::Answer::json(200, deviceStatus));
        Helper helper(fixture_->clients(), options());

        helper.startInitRun();
        QVERIFY(settles(helper));

        QCOMPARE(helper.ingressURL(), QUrl(configuredBase()));
        QCOMPARE(helper.currVersion(), QString("v2.0.0.1"));
        QVERIFY(helper.isDone());
        QCOMPARE(ingressTargets(),
                 QList<QByteArray>({"/config/updates/latest/darwin", "/config/checks/temp/abc"}));
    }

    // First tenant (policy 0) is fetched without a policy segment; tapping the second
    // (policy 7) fetches its policy; tapping the selected one does nothing.
    void tenantPolicies()
    {
        answerEverything();
        // Policy 0 and policy 7 exercise the two URL forms: without and with a "/policy/<id>"
        // segment.
        answerAgent("/entra/tenants",
                    ScriptedAnswer::http(
                        200, json("{'tenants':["
                                  "{'id':'t-zero','name':'Zero','policy_id':0,'policy_name':''},"
                                  "{'id':'t-seven','name':'Seven','policy_id':7,'policy_name':'Strict'}]}")));
        // Only policy 7 has its own target; policy 0 uses the plain "/agent/checks/temp/abc" path.
        answerIngress("/agent/checks/temp/abc/policy/7",
                      LocalHttpServer::Answer::json(200, json("{'message':'Policy seven','checks':[]}")));
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());

        helper.startInitRun();
        QVERIFY(settles(helper));

        // The first tenant in the list is selected without a tap.
        QCOMPARE(helper.selectedTenantId(), QString("t-zero"));
        QCOMPARE(helper.state().tenants.size(), size_t(2));
        // "/agent/checks/temp/abc" appears twice: once in the run and once more for the first
        // tenant, whose policy 0 adds no segment.
        QCOMPARE(ingressTargets(), QList<QByteArray>({"/agent/updates/latest/darwin",
                                                      "/agent/checks/temp/abc", "/agent/checks/temp/abc"}));
        // Both of these fetches print "policy 1" on the console, as the test expects.
        QCOMPARE(out.lines().filter("Fetching status").count("Fetching status for temp-id abc policy 1"), 2);
        // The second "/" is the tenant fetch asking the agent for the temp id again.
        QCOMPARE(agentPaths(), QStringList({"/info", "/", "/entra/tenants", "/"}));

        helper.selectTenant(QString("t-seven"));
        QCOMPARE(helper.selectedTenantId(), QString("t-seven"));
        // selectTenant marks the rows as loading synchronously, before any reply can arrive.
        QVERIFY(allStatuses(helper, CheckStatus::loading)); // at once, before the answer
        QVERIFY(settles(helper));
        QCOMPARE(ingressTargets().last(), QByteArray("/agent/checks/temp/abc/policy/7"));
        QVERIFY(out.lines().contains("Fetching status for temp-id abc policy 7"));
        QCOMPARE(helper.status(), QString("Policy seven"));
        // Policy seven's empty check list replaces the earlier rows instead of merging with them.
        QVERIFY(helper.state().checks.empty());

        const int requestsBefore = fixture_->ingressServer().requestCount();
        // Tapping the tenant that is already selected, or an id not in the list, sends no request
        // and keeps the selection.
        helper.selectTenant(QString("t-seven"));
        helper.selectTenant(QString("no-such-tenant"));
        QVERIFY(settles(helper));
        QCOMPARE(fixture_->ingressServer().requestCount(), requestsBefore);
        QCOMPARE(helper.selectedTenantId(), QString("t-seven"));
    }

    // A slow agent holds up no tap: while a recheck waits on a "/refresh" of several seconds, each
    // tenant tap's "/" reaches the agent at once, though every "/" takes a second to answer. CTest
    // runs this once more with the process pinned to one CPU (tst_window_flows_one_cpu).
    void tenantTapsDuringSlowRecheck()
    {
        answerEverything();
        QString tenants;
        // Builds five tenants t-2 to t-6 with policy ids 2 to 6, putting a comma before every
        // entry but the first. For example, policy 2 adds "{'id':'t-2',…}" and policy 3 adds
        // ",{'id':'t-3',…}". Each policy's status target is answered.
        for (int policy = 2; policy <= 6; ++policy) {
            tenants += QStringLiteral("%1{'id':'t-%2','name':'Tenant %2','policy_id':%2,'policy_name':'P%2'}")
                           .arg(tenants.isEmpty() ? "" : ",")
                           .arg(policy);
            answerIngress(QStringLiteral("/agent/checks/temp/abc/policy/%1").arg(policy).toUtf8(),
                          LocalHttpServer::Answer::json(200, deviceStatus));
        }
        answerAgent("/entra/tenants", ScriptedAnswer::http(200, json("{'tenants':[" + tenants + "]}")));
        // The recheck's refresh answers with the temp id "fresh", so the recheck's fetch goes to
        // this target.
        answerIngress("/agent/checks/temp/fresh", LocalHttpServer::Answer::json(200, deviceStatus));
        Helper helper(fixture_->clients(), options());
        helper.startInitRun();
        QVERIFY(settles(helper));
        QCOMPARE(helper.selectedTenantId(), QString("t-2"));

        // These two answers are set only after the run, so only the recheck and the taps meet the
        // delays: 4 s for "/refresh" and 1 s for each "/".
        answerAgent("/refresh", ScriptedAnswer::slowHttp(4s, 200, agentStatus("fresh")));
        answerAgent("/", ScriptedAnswer::slowHttp(1s, 200, agentStatus("abc")));
        helper.recheck();
        // Waits until the refresh has reached the agent, so that every tap below overlaps it.
        QTRY_VERIFY_WITH_TIMEOUT(agentPaths().contains("/refresh"), 2000);

        QStringList reachedTimes;
        for (int policy = 3; policy <= 6; ++policy) {
            // Counting requests before the tap lets the test pick out the first request that the
            // tap caused.
            const qsizetype before = fixture_->agentServer().requests().size();
            const auto tap = std::chrono::steady_clock::now();
            helper.selectTenant(QStringLiteral("t-%1").arg(policy));
            QTRY_VERIFY_WITH_TIMEOUT(fixture_->agentServer().requests().size() > before, 10000);
            const auto request = fixture_->agentServer().requests().at(before);
            QCOMPARE(request.path, QString("/"));
            // The agent server's receive time minus the tap time, in milliseconds. The limit is
            // 300 ms, well under the 1 s each "/" takes to answer.
            const auto reached = std::chrono::duration<double, std::milli>(request.receivedAt - tap);
            reachedTimes << QString::number(reached.count(), 'f', 1);
            QVERIFY2(reached < 300ms,
                     qPrintable(QStringLiteral("tap %1: %2 ms").arg(policy - 2).arg(reached.count())));
            // Four taps with 250 ms gaps take about a second, still inside the 4 s refresh, which
            // is what the isRefreshing check below relies on.
            QTest::qWait(250); // the user moves to the next row
        }
        qInfo("tap-to-request times (ms): %s", qPrintable(reachedTimes.join(", ")));
        QVERIFY(helper.isRefreshing()); // all four taps went out while the recheck still waited
        // A longer limit than the default, since the delayed "/" answers and the refresh must all
        // finish.
        QVERIFY(settles(helper, 20000));
        QCOMPARE(helper.selectedTenantId(), QString("t-6"));
    }

    void recheck_data()
    {
        // Failing rows differ in how the refresh fails: an HTTP 500 from a listening agent, or no
        // agent at all.
        QTest::addColumn<bool>("refreshWorks");
        QTest::addColumn<bool>("agentListening");
        QTest::newRow("agent refresh fails") << false << true;
        QTest::newRow("no agent listening") << false << false;
        QTest::newRow("agent refresh works") << true << true;
    }
    // A recheck that fails before any status arrived turns the placeholder rows red, as it does
    // rows that came from the ingress; they do not stay loading.
    void failedRecheckBeforeAnyStatusMarksThePlaceholders()
    {
        // Only "/refresh" is scripted, and no run is started, so no status ever arrives before the
        // recheck.
        answerAgent("/refresh", ScriptedAnswer::http(500, "cannot"));
        Helper helper(fixture_->clients(), options());
        // A new Helper already shows seven placeholder rows, in both the model and the state.
        QCOMPARE(helper.checks()->rowCount(), 7);
        QCOMPARE(helper.state().checks.size(), std::size_t(7));
        helper.recheck();
        QVERIFY(settles(helper));
        QCOMPARE(helper.state().checks.size(), std::size_t(7));
        QVERIFY(allStatuses(helper, CheckStatus::nonCompliant));
        QVERIFY(!helper.checks()->hasLoading());
    }

    void recheck()
    {
        QFETCH(bool, refreshWorks);
        QFETCH(bool, agentListening);
        answerEverything();
        // The expected failure line below reports connectionFailed with ENOENT for this case.
        if (!agentListening)
            fixture_->agentServer().stop();
        answerAgent("/refresh", refreshWorks ? ScriptedAnswer::http(200, agentStatus("fresh"))
                                             : ScriptedAnswer::http(500, "cannot"));
        // No init run happens here, so the recheck's fetch uses the configured base that
        // pointAtConfiguredIngress set.
        answerIngress("/config/checks/temp/fresh", LocalHttpServer::Answer::json(200, deviceStatus));
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());
        pointAtConfiguredIngress(
            helper, {{halden::agent::CheckName::fromText("antivirus"), CheckStatus::compliant, {}, {}},
                     {halden::agent::CheckName::fromText("updates"), CheckStatus::compliant, {}, {}}});
        QSignalSpy refreshing(&helper, &Helper::isRefreshingChanged);

        helper.recheck();
        // recheck() sets isRefreshing and marks the rows as loading synchronously.
        QVERIFY(helper.isRefreshing());
        QVERIFY(allStatuses(helper, CheckStatus::loading));
        QVERIFY(settles(helper));

        QVERIFY(!helper.isRefreshing());
        // isRefreshing turns on once and off once.
        QCOMPARE(refreshing.count(), 2);
        const QStringList lines = out.lines();
        QVERIFY(lines.contains("Refreshing status"));
        if (refreshWorks) {
            QVERIFY(lines.contains("refresh successful"));
            QCOMPARE(helper.status(), QString("Your device is compliant"));
            QCOMPARE(checkNames(helper), QStringList({"antivirus", "firewall", "backup"}));
            // The refresh answer carries the temp id, so the agent's "/" is not asked for one.
            QVERIFY(!agentPaths().contains("/")); // the refresh's id is used
        } else {
            // On failure the preset rows are kept, marked non-compliant, and the ingress is never
            // asked.
            QCOMPARE(helper.status(), QString("Failed to recheck the device. Please try again"));
            QCOMPARE(checkNames(helper), QStringList({"antivirus", "updates"}));
            QVERIFY(allStatuses(helper, CheckStatus::nonCompliant));
            QVERIFY(lines.contains(
                agentListening ? QString("refresh request failed: httpError(500)")
                               : QString("refresh request failed: connectionFailed(errno: %1)").arg(ENOENT)));
            QVERIFY(ingressTargets().isEmpty());
        }
        const auto buttons = spans_->named("recheck button");
        const auto refreshes = spans_->named("refreshStatus");
        QCOMPARE(buttons.size(), size_t(1));
        QCOMPARE(refreshes.size(), size_t(1));
        // The refresh span is a child of the button span.
        QCOMPARE(refreshes[0].parentSpanId, buttons[0].spanId);
        // The refresh span records no exception, in every row, whether the refresh failed or not.
        QVERIFY(!hasException(refreshes[0]));
    }

    // Failures inside one fetch: the status says so, the rows stay as they were.
    void fetchStatusFailures_data()
    {
        QTest::addColumn<QString>("tempId"); // "" = ask the agent, which fails
        QTest::addColumn<QByteArray>("ingressBody");
        QTest::addColumn<QString>("expectedLine");
        QTest::addColumn<int>("expectedRequests");
        // With no id the agent is asked for one, and its 503 ends the fetch before any ingress
        // request.
        QTest::newRow("agent has no id")
            << "" << QByteArray() << "failed to fetch id from agent: HTTP error 503" << 0;
        // The body has a message but no checks and does not decode; this is the only row that
        // reaches the ingress.
        QTest::newRow("status body does not decode")
            << "abc" << json("{'message':'x'}") << "Fetching status for temp-id abc policy 1" << 1;
        // These rows hold ids that would leave their path segment or are not plain ASCII: each is
        // printed but never requested.
        QTest::newRow("id leaving its path segment is not requested")
            << "../../updates" << QByteArray() << "Fetching status for temp-id ../../updates policy 1" << 0;
        QTest::newRow("id with a space is not requested")
            << "a b" << QByteArray() << "Fetching status for temp-id a b policy 1" << 0;
        QTest::newRow("percent-encoded dots are not requested")
            << "%2e%2e" << QByteArray() << "Fetching status for temp-id %2e%2e policy 1" << 0;
        QTest::newRow("percent-encoded slash is not requested")
            << "x%2F..%2F.." << QByteArray() << "Fetching status for temp-id x%2F..%2F.. policy 1" << 0;
        QTest::newRow("non-ASCII id is not requested")
            << "abc\u00e9" << QByteArray() << "Fetching status for temp-id abc\u00e9 policy 1" << 0;
        // Control characters are printed escaped, so the embedded newline cannot start a line that
        // looks like a second "Fetching status" entry.
        QTest::newRow("control characters are printed escaped, not requested")
            << "a\x1b[2Jb\nFetching status for temp-id forged" << QByteArray()
            << "Fetching status for temp-id a\\x1b[2Jb\\nFetching status for temp-id forged policy 1" << 0;
    }
    void fetchStatusFailures()
    {
        QFETCH(QString, tempId);
        QFETCH(QByteArray, ingressBody);
        QFETCH(QString, expectedLine);
        QFETCH(int, expectedRequests);
        // Answers the agent's id request with a 503, used only by the row with no id.
        answerAgent("/", ScriptedAnswer::http(503));
        answerIngress("/config/checks/temp/abc", LocalHttpServer::Answer::json(200, ingressBody));
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());
        pointAtConfiguredIngress(helper);
        // Empty here, since pointAtConfiguredIngress was called with no checks; the names and
        // status checks below compare against that empty list.
        const QStringList before = checkNames(helper);

        // An empty tempId becomes nullopt, which makes fetchStatus ask the agent for the id.
        std::optional<QString> id;
        if (!tempId.isEmpty())
            id = tempId;
        QVERIFY(finishes(helper.fetchStatus(id, std::nullopt)));

        QCOMPARE(helper.status(), QString("failed to fetch status from server"));
        QCOMPARE(checkNames(helper), before);
        QVERIFY(allStatuses(helper, CheckStatus::loading));
        // The animation must have stopped after the failure.
        QVERIFY(!helper.statusAnimating());
        QCOMPARE(fixture_->ingressServer().requestCount(), expectedRequests);
        const QStringList lines = out.lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.startsWith(expectedLine); }),
                 qPrintable(lines.join(" | ")));
        const auto fetches = spans_->named("fetchStatus");
        QCOMPARE(fetches.size(), size_t(1));
        QVERIFY(hasException(fetches[0]));
        // A fetch without an id records "null" as its temporary.id attribute.
        QCOMPARE(attribute(fetches[0], "temporary.id"), tempId.isEmpty() ? QString("null") : tempId);
    }

    // Two fetches at once: one animation; the first to finish stops it for both; the last
    // answer wins and no phrase is written after the first answer.
    void overlappingFetchesShareOneAnimation()
    {
        // The slow answer is delayed 300 ms, so the fast fetch, started second, finishes first.
        answerIngress("/config/checks/temp/slow", [] {
            auto answer = LocalHttpServer::Answer::json(200, json("{'message':'slow answer','checks':[]}"));
            answer.delay = 300ms;
            return answer;
        }());
        answerIngress("/config/checks/temp/fast",
                      LocalHttpServer::Answer::json(200, json("{'message':'fast answer','checks':[]}")));
        HelperOptions fastPhrases = options();
        fastPhrases.animation.uniformDraw = [] { return 1.0; }; // a phrase every 4 ms
        Helper helper(fixture_->clients(), fastPhrases);
        pointAtConfiguredIngress(helper);
        QSignalSpy animating(&helper, &Helper::statusAnimatingChanged);
        QStringList statuses;
        connect(&helper, &Helper::statusChanged, this, [&] { statuses << helper.status(); });

        // The flag is shared, so the continuation can set it whenever the slow fetch finishes, and
        // the wait below polls it.
        auto slowDone = std::make_shared<bool>(false);
        helper.fetchStatus(QString("slow"), std::nullopt).then([slowDone] { *slowDone = true; });
        helper.fetchStatus(QString("fast"), std::nullopt).then([] {});
        QVERIFY(QTest::qWaitFor([&] { return *slowDone; }, 10000));

        // Two fetches produce one start and one stop, not one pair per fetch.
        QCOMPARE(animating.count(), 2); // started once, stopped once
        QCOMPARE(helper.status(), QString("slow answer"));
        const int fastAt = statuses.indexOf("fast answer");
        QVERIFY(fastAt > 0);
        // After the fast answer the only status written is the slow answer: no phrase comes
        // between them.
        QCOMPARE(statuses.mid(fastAt), QStringList({"fast answer", "slow answer"}));
        // The header is shown once for both fetches.
        QCOMPARE(statuses.count("Checking your device..."), 1);
    }
};

// The tests capture standard output to read the console lines, so the test report goes to
// standard error unless an output is asked for.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // Adds a report to standard error only when no "-o" was given, so an output chosen on the
    // command line is kept.
    if (!arguments.contains("-o"))
        arguments << "-o"
                  << "/dev/stderr,txt";
    WindowFlowsTest test;
    // Runs every slot of the test object with the adjusted arguments.
    return QTest::qExec(&test, arguments);
}
#include "tst_window_flows.moc"
