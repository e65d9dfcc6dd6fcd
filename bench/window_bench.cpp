// The helper window measured from outside, as a child process on the offscreen platform:
//  - start-up: process start to first frame, and peak RSS, next to a minimal Qt Quick window
//    (floor_window) started the same way; process start to the checks on screen, against agents
//    that answer at once and against the development agent gathering this machine's facts
//    (halden-devstack --device real), warm (first gathering done) and cold (still gathering);
//  - idle: frames per second, CPU share of one core and wake-ups per second of the whole helper
//    process, once with every flow finished, once showing the enabling message's progress bar,
//    once with the status animation running, against a scripted agent and ingress server.
// Frames are seen through Qt's own scene-graph timing log (one line per rendered frame), so the
// program under test carries no probe of ours.
// Usage: window_bench [--runs N] [--real-agent-runs N] [--idle-seconds S] [--helper PATH]
//                     [--display :N (an X server)]

#include "BenchReport.h"

#include "LocalHttpServer.h"
#include "ScriptedDevice.h"
#include "UnixSocketServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using halden::test::LocalHttpServer;
using halden::test::ScriptedAnswer;
using halden::test::ScriptedDevice;
using halden::test::UnixSocketServer;
using namespace halden::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One line per rendered frame: "Frame rendered ..." from the basic render loop (offscreen),
// "... syncAndRender: frame rendered in ..." from the threaded one (X servers).
bool isFrameLine(const QByteArray &line)
{
    return line.contains("Frame rendered") || line.contains("frame rendered");
}

// Set by --display: the children draw on that X server instead of the offscreen platform.
QString xDisplay;

// A private HOME, data folder, system root and service folder for one child.
class Sandbox {
public:
    // `dataHome`: another data folder (where the agent socket is), else one of its own.
    explicit Sandbox(QString dataHome = {})
        : dir_(QStringLiteral("/tmp/hw-XXXXXX")), dataHome_(std::move(dataHome))
    {
    }
    QString path() const { return dir_.path(); }
    QString dataHome() const
    {
        return dataHome_.isEmpty() ? dir_.path() + QStringLiteral("/data") : dataHome_;
    }
    QString agentSocket() const { return dataHome() + QStringLiteral("/Halden/halden-service.sock"); }

    QStringList environment(const QString &ingressURL, const QString &loginURL = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const std::map<QString, QString> overrides = {
            {"QT_QPA_PLATFORM", xDisplay.isEmpty() ? "offscreen" : "xcb"},
            {"DISPLAY", xDisplay},
            {"QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true"},
            {"HOME", path() + "/home"},
            {"XDG_DATA_HOME", dataHome()},
            {"XDG_CONFIG_HOME", path() + "/config"},
            {"XDG_RUNTIME_DIR", path()},
            {"HALDEN_SYSROOT", path() + "/sysroot"},
            {"HALDEN_SERVICE_MANAGER", "directory:" + path() + "/services"},
            {"HALDEN_DEFAULT_INGRESS_URL", ingressURL},
        };
        if (!loginURL.isEmpty())
            env.insert(QStringLiteral("HALDEN_LOGIN_URL"), loginURL);
        for (const auto &[name, value] : overrides)
            env.insert(name, value);
        return env.toStringList();
    }

private:
    QTemporaryDir dir_;
    QString dataHome_;
};

// One child with standard output and error merged into a pipe whose lines are timestamped on
// arrival.
class Child {
public:
    Child(const QString &program, const QStringList &environment, const QStringList &arguments = {})
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        const QByteArray programBytes = program.toLocal8Bit();
        std::vector<QByteArray> envBytes;
        for (const QString &entry : environment)
            envBytes.push_back(entry.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &entry : envBytes)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<QByteArray> argBytes{programBytes};
        for (const QString &argument : arguments)
            argBytes.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &argument : argBytes)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        started_ = Clock::now();
        const int failed =
            posix_spawn(&pid_, programBytes.constData(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (failed)
            throw std::runtime_error("cannot start " + programBytes.toStdString());
    }
    ~Child()
    {
        stop();
        ::close(output_);
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Reads lines until `until` or end of output, calling `onLine` with each line and its
    // arrival time; stops early when `onLine` returns true. True when it stopped early.
    bool readLines(Clock::time_point until,
                   const std::function<bool(const QByteArray &, Clock::time_point)> &onLine)
    {
        for (;;) {
            qsizetype newline;
            while ((newline = pending_.indexOf('\n')) >= 0) {
                const QByteArray line = pending_.left(newline);
                pending_.remove(0, newline + 1);
                if (onLine(line, Clock::now()))
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms)
                return false;
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, int(left.count())) <= 0)
                continue;
            char buffer[8192];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            pending_.append(buffer, got);
        }
    }
    // Consumes output for `duration`, counting frame lines.
    int countFrames(std::chrono::milliseconds duration)
    {
        int frames = 0;
        readLines(Clock::now() + duration, [&](const QByteArray &line, Clock::time_point) {
            frames += isFrameLine(line);
            return false;
        });
        return frames;
    }

    // Ends the child; its peak resident set in KiB.
    long stop()
    {
        if (pid_ <= 0)
            return peakKiB_;
        ::kill(pid_, SIGTERM);
        rusage usage{};
        int status = 0;
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        peakKiB_ = usage.ru_maxrss;
        return peakKiB_;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    Clock::time_point started_;
    QByteArray pending_;
    long peakKiB_ = 0;
};

struct StartupFigures {
    double firstFrameMs = 0;
    double peakMiB = 0;
};

StartupFigures measureStartup(const QString &program)
{
    Sandbox sandbox;
    // Nothing listens there: the helper's flows keep retrying while it starts.
    const QString deadIngress = QStringLiteral("http://127.0.0.1:%1/").arg(LocalHttpServer::unusedPort());
    Child child(program, sandbox.environment(deadIngress));
    std::optional<Clock::time_point> firstFrame;
    child.readLines(Clock::now() + 20s, [&](const QByteArray &line, Clock::time_point at) {
        if (isFrameLine(line))
            firstFrame = at;
        return firstFrame.has_value();
    });
    if (!firstFrame)
        throw std::runtime_error("no frame from " + program.toStdString());
    // Let start-up finish (images, the first flows) before the peak is read.
    child.countFrames(500ms);
    StartupFigures figures;
    figures.firstFrameMs = std::chrono::duration<double, std::milli>(*firstFrame - child.started()).count();
    figures.peakMiB = double(child.stop()) / 1024.0;
    return figures;
}

// Processor time of every thread of `pid` in clock ticks, and its context switches.
struct ProcessUsage {
    long long cpuTicks = 0;
    long long switches = 0;
};

ProcessUsage usageOf(pid_t pid)
{
    ProcessUsage usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // Fields after the parenthesised command name; utime and stime are fields 14 and 15.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 13)
            usage.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                usage.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return usage;
}

// The device the stack tells of: two compliant checks, no update.
ScriptedDevice benchDevice(const QString &ingressURL = {})
{
    ScriptedDevice device;
    device.ingressURL = ingressURL;
    device.message = QStringLiteral("Your device is compliant");
    for (const char *name : {"antivirus", "firewall"})
        device.checks.push_back(
            halden::agent::Check{halden::agent::CheckName::fromText(QString::fromLatin1(name)),
                                 halden::agent::CheckStatus::compliant,
                                 {},
                                 {}});
    return device;
}

enum class IdleState { finished, enablingBar, statusAnimation };

struct IdleFigures {
    double framesPerSecond = 0;
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

// The agent and ingress of the helper's start-up run, answering at once unless told to hang.
class ScriptedStack {
public:
    ScriptedStack(const Sandbox &sandbox, bool hangVersion, bool hangStatus)
        : ingress([hangVersion, hangStatus, device = benchDevice()](const LocalHttpServer::Request &request) {
              if (request.target == "/updates/latest/darwin") {
                  if (hangVersion)
                      return LocalHttpServer::Answer::delayed(10min);
                  return LocalHttpServer::Answer::json(200, device.versionStatus());
              }
              if (request.target == device.statusTarget()) {
                  if (hangStatus)
                      return LocalHttpServer::Answer::delayed(10min);
                  return LocalHttpServer::Answer::json(200, device.deviceStatus());
              }
              return LocalHttpServer::Answer::withStatus(request.target == "/v1/traces" ? 200 : 404);
          }),
          ingressURL(ingress.url().toString()), agent(sandbox.agentSocket())
    {
        agent.setHandler([device = benchDevice(ingressURL)](const halden::test::ReceivedRequest &request) {
            if (request.path == "/info")
                return ScriptedAnswer::http(200, device.agentInfo());
            if (request.path == "/")
                return ScriptedAnswer::http(200, device.agentStatus());
            if (request.path == "/entra/tenants")
                return ScriptedAnswer::http(200, halden::test::tenantsJson(device.tenants));
            return ScriptedAnswer::http(404);
        });
        if (!agent.start())
            throw std::runtime_error("cannot start the scripted agent");
    }

    // When the ingress first received a request for `target`.
    std::optional<Clock::time_point> receivedAt(const QByteArray &target) const
    {
        for (const LocalHttpServer::Request &request : ingress.requests()) {
            if (request.target == target)
                return request.receivedAt;
        }
        return std::nullopt;
    }

    LocalHttpServer ingress;
    const QString ingressURL;
    UnixSocketServer agent;
};

// Process start to the first frame drawn after the status answer reached the helper (the checks
// on screen), against an agent and ingress that answer at once. Also when the helper asked
// for the latest version, the first request of its start-up run that the ingress sees.
struct ChecksFigures {
    double firstRequestMs = 0;
    double checksOnScreenMs = 0;
};

ChecksFigures measureChecksOnScreen(const QString &program)
{
    Sandbox sandbox;
    ScriptedStack stack(sandbox, false, false);
    Child child(program, sandbox.environment(stack.ingressURL));
    std::optional<Clock::time_point> onScreen;
    child.readLines(Clock::now() + 30s, [&](const QByteArray &line, Clock::time_point at) {
        // The frame must start after the answer left: one drawn while it was on its way shows
        // no checks yet.
        const auto answered = stack.receivedAt(benchDevice().statusTarget());
        if (isFrameLine(line) && answered && at > *answered + 1ms)
            onScreen = at;
        return onScreen.has_value();
    });
    const auto asked = stack.receivedAt("/updates/latest/darwin");
    if (!onScreen || !asked)
        throw std::runtime_error("the helper showed no checks");
    const auto since = [&](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - child.started()).count();
    };
    return {since(*asked), since(*onScreen)};
}

// halden-devstack in its real mode, its output read on a thread of its own: the first check run's
// facts are gathered from the moment it starts (10-12 s on a development machine).
class RealDevStack {
public:
    RealDevStack(const QString &program, const QString &dataHome)
        : child_(
              program, QProcessEnvironment::systemEnvironment().toStringList(),
              {QStringLiteral("--device"), QStringLiteral("real"), QStringLiteral("--data-home"), dataHome})
    {
        std::optional<QByteArray> banner;
        child_.readLines(Clock::now() + 30s, [&](const QByteArray &line, Clock::time_point) {
            if (line.contains("helper environment:"))
                banner = line;
            return banner.has_value();
        });
        if (!banner)
            throw std::runtime_error("halden-devstack did not start");
        const auto value = [&](const QByteArray &key) {
            const qsizetype at = banner->indexOf(key + '=');
            if (at < 0)
                return QString();
            const qsizetype start = at + key.size() + 1;
            const qsizetype end = banner->indexOf(' ', start);
            return QString::fromUtf8(banner->mid(start, end < 0 ? -1 : end - start));
        };
        ingressURL = value("HALDEN_DEFAULT_INGRESS_URL");
        loginURL = value("HALDEN_LOGIN_URL");
        reader_ = std::thread([this] {
            child_.readLines(Clock::now() + 10min, [this](const QByteArray &line, Clock::time_point at) {
                // "ingress: GET /checks/temp/<id>[/policy/<n>] -> 200"
                if (line.startsWith("ingress: GET /checks/temp/") && line.endsWith("-> 200")) {
                    std::lock_guard lock(mutex_);
                    checksAnswered_.push_back(at);
                }
                return stopping_.load();
            });
        });
    }
    ~RealDevStack()
    {
        stopping_ = true;
        child_.stop();
        reader_.join();
    }

    // The first check results the ingress answered after `after`.
    std::optional<Clock::time_point> checksAnsweredAfter(Clock::time_point after) const
    {
        std::lock_guard lock(mutex_);
        for (const Clock::time_point at : checksAnswered_) {
            if (at > after)
                return at;
        }
        return std::nullopt;
    }

    Clock::time_point started() const { return child_.started(); }
    QString ingressURL;
    QString loginURL;

private:
    Child child_;
    std::thread reader_;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> checksAnswered_;
};

struct RealAgentFigures {
    double coldMs = 0;      // the helper started with the stack, while it gathers
    double warmMs = 0;      // a second helper, once the first gathering is done
    double gatheringMs = 0; // the stack's start to its first check results answered
};

// Process start to the first frame drawn after the ingress answered the helper's check results.
double checksOnScreenAgainst(const RealDevStack &stack, const QString &program, const QString &dataHome)
{
    Sandbox sandbox(dataHome);
    Child child(program, sandbox.environment(stack.ingressURL, stack.loginURL));
    std::optional<Clock::time_point> onScreen;
    child.readLines(Clock::now() + 90s, [&](const QByteArray &line, Clock::time_point at) {
        const auto answered = stack.checksAnsweredAfter(child.started());
        if (isFrameLine(line) && answered && at > *answered + 1ms)
            onScreen = at;
        return onScreen.has_value();
    });
    if (!onScreen)
        throw std::runtime_error("the helper showed no checks from the development agent");
    return std::chrono::duration<double, std::milli>(*onScreen - child.started()).count();
}

RealAgentFigures measureChecksAgainstRealAgent(const QString &program, const QString &devStack)
{
    QTemporaryDir dataHome(QStringLiteral("/tmp/hd-XXXXXX"));
    const RealDevStack stack(devStack, dataHome.path());
    RealAgentFigures figures;
    figures.coldMs = checksOnScreenAgainst(stack, program, dataHome.path());
    const auto firstAnswer = stack.checksAnsweredAfter(stack.started());
    figures.gatheringMs = std::chrono::duration<double, std::milli>(*firstAnswer - stack.started()).count();
    figures.warmMs = checksOnScreenAgainst(stack, program, dataHome.path());
    return figures;
}

// Runs the helper against a scripted agent and ingress until it reaches `state`, then watches it
// for `duration`.
IdleFigures measureIdle(const QString &program, IdleState state, std::chrono::seconds duration)
{
    Sandbox sandbox;
    ScriptedStack stack(sandbox, state == IdleState::enablingBar, state == IdleState::statusAnimation);
    LocalHttpServer &ingress = stack.ingress;
    UnixSocketServer &agent = stack.agent;
    const QString &ingressURL = stack.ingressURL;

    Child child(program, sandbox.environment(ingressURL));
    const auto reached = [&] {
        const QList<LocalHttpServer::Request> requests = ingress.requests();
        const auto asked = [&](const QByteArray &target) {
            return std::any_of(requests.begin(), requests.end(),
                               [&](const auto &request) { return request.target == target; });
        };
        switch (state) {
        case IdleState::finished: {
            const QList<halden::test::ReceivedRequest> agentRequests = agent.requests();
            return asked(benchDevice().statusTarget()) &&
                   std::any_of(agentRequests.begin(), agentRequests.end(),
                               [](const auto &request) { return request.path == "/entra/tenants"; });
        }
        case IdleState::enablingBar:
            return asked("/updates/latest/darwin");
        case IdleState::statusAnimation:
            return asked(benchDevice().statusTarget());
        }
        return false;
    };
    const auto deadline = Clock::now() + 30s;
    while (!reached()) {
        if (Clock::now() > deadline)
            throw std::runtime_error("the helper did not reach the measured state");
        child.countFrames(50ms);
    }
    // Let the last changes draw (the animation stopping, the final rows).
    child.countFrames(1500ms);

    const ProcessUsage before = usageOf(child.pid());
    const auto start = Clock::now();
    const int frames = child.countFrames(duration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessUsage after = usageOf(child.pid());
    child.stop();

    IdleFigures figures;
    figures.framesPerSecond = frames / seconds;
    figures.cpuPercent =
        100.0 * double(after.cpuTicks - before.cpuTicks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    figures.wakeupsPerSecond = double(after.switches - before.switches) / seconds;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 10;
    int realAgentRuns = 3;
    int idleSeconds = 30;
    // Another build of the helper, for before-and-after figures.
    QString helper = QStringLiteral(HALDEN_HELPER_PROGRAM);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (flag == "--real-agent-runs")
            realAgentRuns = std::atoi(argv[i + 1]);
        else if (flag == "--idle-seconds")
            idleSeconds = std::atoi(argv[i + 1]);
        else if (flag == "--display")
            xDisplay = QString::fromLocal8Bit(argv[i + 1]);
        else if (flag == "--helper")
            helper = QString::fromLocal8Bit(argv[i + 1]);
    }
    const QString floor = QStringLiteral(HALDEN_FLOOR_PROGRAM);

    // Start-up, the two programs alternating so drift in machine load hits both alike. Each
    // adjacent pair is one run of the near-limit ratios.
    measureStartup(helper); // warms the file cache for both
    measureStartup(floor);
    std::vector<double> helperMs, helperMiB, floorMs, floorMiB, timeRatios, memoryRatios;
    for (int run = 0; run < runs; ++run) {
        const StartupFigures ours = measureStartup(helper);
        const StartupFigures theirs = measureStartup(floor);
        helperMs.push_back(ours.firstFrameMs);
        helperMiB.push_back(ours.peakMiB);
        floorMs.push_back(theirs.firstFrameMs);
        floorMiB.push_back(theirs.peakMiB);
        timeRatios.push_back(ours.firstFrameMs / theirs.firstFrameMs);
        memoryRatios.push_back(ours.peakMiB / theirs.peakMiB);
    }
    const RepeatedFigure time = judgeRuns(timeRatios, [](double ratio) { return ratio <= 1.25; });
    const RepeatedFigure memory = judgeRuns(memoryRatios, [](double ratio) { return ratio <= 1.10; });
    const QString platform =
        xDisplay.isEmpty() ? QStringLiteral("the offscreen platform") : "X display " + xDisplay;
    std::printf(
        "Start-up on %s, %d runs (helper then floor window): process start to first frame, peak RSS\n",
        qPrintable(platform), runs);
    std::printf("  %-34s %-22s goal %-16s %s  (medians: helper %.1f ms, floor %.1f ms)\n", "first frame",
                time.figureText("%.2fx").c_str(), "<= 1.25x floor", time.verdictText().c_str(),
                median(helperMs), median(floorMs));
    std::printf("  %-34s %-22s goal %-16s %s  (medians: helper %.1f MiB, floor %.1f MiB)\n", "peak RSS",
                memory.figureText("%.2fx").c_str(), "<= 1.10x floor", memory.verdictText().c_str(),
                median(helperMiB), median(floorMiB));
    summaryRow("helper start to first frame (x floor)", time.figureText("%.2fx"),
               format("%.1f ms", median(helperMs)) + format(" vs %.1f ms", median(floorMs)), "",
               "<= 1.25x floor", time.verdictText());
    summaryRow("helper peak RSS at start (x floor)", memory.figureText("%.2fx"),
               format("%.1f MiB", median(helperMiB)) + format(" vs %.1f MiB", median(floorMiB)), "",
               "<= 1.10x floor", memory.verdictText());

    std::vector<double> firstRequestMs, checksMs;
    for (int run = 0; run < runs; ++run) {
        const ChecksFigures figures = measureChecksOnScreen(helper);
        firstRequestMs.push_back(figures.firstRequestMs);
        checksMs.push_back(figures.checksOnScreenMs);
    }
    std::printf("Start-up run against an agent and ingress that answer at once, median of %d runs\n", runs);
    std::printf("  %-40s %7.1f ms\n", "process start to the first ingress request", median(firstRequestMs));
    std::printf("  %-40s %7.1f ms (%.2fx the floor's first frame)\n", "process start to checks on screen",
                median(checksMs), median(checksMs) / median(floorMs));
    summaryRow("helper start to checks on screen (ms)", format("%.1f", median(checksMs)),
               format("%.1f floor first frame", median(floorMs)),
               format("%.2fx", median(checksMs) / median(floorMs)), "<= 1500 ms",
               verdict(median(checksMs) <= 1500));

    // Each run starts a development stack of its own: its first gathering is cold only once.
    std::vector<double> coldMs, warmMs, gatheringMs;
    for (int run = 0; run < realAgentRuns; ++run) {
        const RealAgentFigures figures =
            measureChecksAgainstRealAgent(helper, QStringLiteral(HALDEN_DEVSTACK_PROGRAM));
        coldMs.push_back(figures.coldMs);
        warmMs.push_back(figures.warmMs);
        gatheringMs.push_back(figures.gatheringMs);
    }
    std::printf("Start-up run against the development agent gathering this machine's facts "
                "(halden-devstack --device real), median of %d runs\n",
                realAgentRuns);
    std::printf("  %-40s %7.1f ms\n", "warm agent (first gathering done)", median(warmMs));
    std::printf("  %-40s %7.1f ms (the agent's first gathering: %.1f ms)\n",
                "cold agent (first gathering running)", median(coldMs), median(gatheringMs));
    summaryRow("helper start to checks on screen, real agent warm (ms)", format("%.1f", median(warmMs)),
               format("%.1f instant agents", median(checksMs)),
               format("%.2fx", median(warmMs) / median(checksMs)), "none yet", "reported");
    summaryRow("helper start to checks on screen, real agent cold (ms)", format("%.1f", median(coldMs)),
               format("%.1f gathering", median(gatheringMs)), "", "none yet", "reported");

    std::printf("Helper window over %d s each: frames/s, CPU share of one core, wake-ups/s (all threads)\n",
                idleSeconds);
    // Idle draws nothing; the two animations are bound by the display's 60 Hz. Wake-up limits are
    // about twice what was measured on a loaded 2-core machine: 2.2/s idle, 38/s with the
    // progress bar (12.5 frames/s), 3.5/s with the status animation (1 frame/s).
    const struct {
        IdleState state;
        const char *name;
        double maxFrames;
        double maxPercent;
        double maxWakeups;
    } states[] = {
        {IdleState::finished, "every flow finished, nothing animating", 0, 0.5, 5},
        {IdleState::enablingBar, "enabling message's progress bar", 60, 2.0, 80},
        {IdleState::statusAnimation, "status animation running", 60, 2.0, 8},
    };
    for (const auto &state : states) {
        const IdleFigures figures = measureIdle(helper, state.state, std::chrono::seconds(idleSeconds));
        std::printf("  %s\n", state.name);
        const auto judge = [&](const char *what, double value, const char *pattern, const std::string &goal,
                               bool met) {
            std::printf("    %-14s %8s  goal %-16s %s\n", what, format(pattern, value).c_str(), goal.c_str(),
                        verdict(met).c_str());
            summaryRow(std::string("window: ") + state.name + ": " + what, format(pattern, value), "", "",
                       goal, verdict(met));
        };
        judge("frames/s", figures.framesPerSecond, "%.1f",
              state.maxFrames == 0 ? std::string("0") : format("<= %.0f", state.maxFrames),
              figures.framesPerSecond <= state.maxFrames);
        judge("% CPU", figures.cpuPercent, "%.2f", format("<= %.1f", state.maxPercent),
              figures.cpuPercent <= state.maxPercent);
        judge("wake-ups/s", figures.wakeupsPerSecond, "%.1f", format("<= %.0f", state.maxWakeups),
              figures.wakeupsPerSecond <= state.maxWakeups);
    }
    return 0;
}
