// halden-devstack: the development agent, ingress and identity servers in one process, for
// `make run` and the end-to-end tests. Stops cleanly on SIGINT or SIGTERM.

#include "AgentServer.h"
#include "Device.h"
#include "IdentityServer.h"
#include "IngressServer.h"
#include "Log.h"
#include "Posture.h"
#include "Probes.h"
#include "RequestLog.h"

#include HALDEN_SETTINGS_DEFAULTS_HEADER

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace devstack;

namespace {

constexpr char usage[] = R"(Usage: halden-devstack [options]

Starts the development agent (Unix socket), ingress and identity servers (127.0.0.1) and prints
one line with their addresses and the environment to give halden-helper.

  --data-home DIR          folder taken as XDG_DATA_HOME; the agent listens on
                           DIR/Halden/halden-service.sock (default: a new temporary folder,
                           removed at exit)
  --device MODE            real: the checks are facts gathered about this machine at start and
                           on every /refresh; simulated: a scenario's invented results
                           (default simulated)
  --scenario NAME          healthy | failing | warming-up | registration-refused (default healthy;
                           simulated mode only)
  --probe-root DIR         real mode: read /proc, /sys, /etc, /var and /usr under DIR (default /)
  --probe-timeout-ms MS    real mode: a probe's tool is stopped after MS (default 10000)
  --print-facts            gather the facts about this machine, print them and why each check
                           passes or fails under the Default and Strict policies, and exit
  --warmup-requests N      warming-up: agent requests answered 503 first (default 3)
  --ingress-unavailable N  first N check and version requests answered 503 (default 0)
  --ingress-port PORT      ingress port on 127.0.0.1 (default 0: any free port)
  --identity-port PORT     identity server port on 127.0.0.1 (default 0: any free port)
  --agent-version V        version the agent reports (default 1.4.2.310)
  --latest-version V       newest release the ingress reports (default: the agent's version);
                           a higher four-piece version such as 1.5.0.12 shows the update link
  --csrf-token TOKEN       Csrf-Token the agent expects (default: $HALDEN_CSRF_TOKEN, else the
                           build's default)
  --client-id ID           client_id the identity server expects (default:
                           $HALDEN_ENTRA_CLIENT_ID, else the build's default)
  --drs-host HOST          host in the required urn:ms-drs scope (default: $HALDEN_DRS_HOST,
                           else the build's default)
  --upn NAME               preferred_username of the signed-in account
                           (default alex.morgan@contoso.example)
  --sign-in-error TEXT     the authorize endpoint answers error=access_denied with this text
  --no-tenants             the agent starts with no tenants
  --refresh-delay-ms MS    how long the agent's /refresh waits before its new run (default 1500;
                           0 in the real mode, where gathering the facts takes its own time)
  --chunked                the agent sends its answers with chunked transfer coding
  --print-traces           print every received trace as an indented span tree
  --ready-file PATH        once every server listens, write KEY=VALUE lines there (AGENT_SOCKET,
                           INGRESS_URL, IDENTITY_URL, XDG_DATA_HOME, HALDEN_LOGIN_URL,
                           HALDEN_DEFAULT_INGRESS_URL, PID); removed at exit
  --help                   show this text
)";

struct Options {
    std::optional<fs::path> dataHome;
    Scenario scenario = Scenario::healthy;
    bool scenarioGiven = false;
    bool real = false;
    std::string probeRoot = "/";
    int probeTimeoutMs = 10000;
    bool printFacts = false;
    int warmUpRequests = 3;
    int ingressUnavailable = 0;
    int ingressPort = 0;
    int identityPort = 0;
    std::string agentVersion = "1.4.2.310";
    std::optional<std::string> latestVersion;
    std::string csrfToken;
    std::string clientId;
    std::string drsHost;
    std::string upn = "alex.morgan@contoso.example";
    std::string signInError;
    bool noTenants = false;
    std::optional<int> refreshDelayMs;
    bool chunked = false;
    bool printTraces = false;
    std::optional<fs::path> readyFile;
};

std::string envOr(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

[[noreturn]] void usageError(const std::string &message)
{
    std::cerr << "halden-devstack: " << message << "\n\n" << usage;
    std::exit(2);
}

int parseCount(const std::string &option, const std::string &text, int high)
{
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size() && value >= 0 && value <= high)
            return value;
    } catch (const std::exception &) {
    }
    usageError(option + " takes a whole number from 0 to " + std::to_string(high) + ", got \"" + text + "\"");
}

Options parseOptions(int argc, char **argv)
{
    Options o;
    o.csrfToken = envOr("HALDEN_CSRF_TOKEN", halden::defaults::csrfToken);
    o.clientId = envOr("HALDEN_ENTRA_CLIENT_ID", halden::defaults::entraClientId);
    o.drsHost = envOr("HALDEN_DRS_HOST", halden::defaults::drsHost);

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        const auto value = [&]() -> const std::string & {
            if (i + 1 >= args.size())
                usageError(option + " needs a value");
            return args[++i];
        };
        if (option == "--help" || option == "-h") {
            std::cout << usage;
            std::exit(0);
        } else if (option == "--data-home") {
            o.dataHome = fs::absolute(value());
        } else if (option == "--scenario") {
            const std::string name = value();
            const auto scenario = parseScenario(name);
            if (!scenario)
                usageError("unknown scenario \"" + name + "\"");
            o.scenario = *scenario;
            o.scenarioGiven = true;
        } else if (option == "--device") {
            const std::string mode = value();
            if (mode != "real" && mode != "simulated")
                usageError("--device takes real or simulated, got \"" + mode + "\"");
            o.real = mode == "real";
        } else if (option == "--probe-root") {
            o.probeRoot = fs::absolute(value()).string();
        } else if (option == "--probe-timeout-ms") {
            o.probeTimeoutMs = parseCount(option, value(), 600000);
        } else if (option == "--print-facts") {
            o.printFacts = true;
        } else if (option == "--warmup-requests") {
            o.warmUpRequests = parseCount(option, value(), 1000000);
        } else if (option == "--ingress-unavailable") {
            o.ingressUnavailable = parseCount(option, value(), 1000000);
        } else if (option == "--ingress-port") {
            o.ingressPort = parseCount(option, value(), 65535);
        } else if (option == "--identity-port") {
            o.identityPort = parseCount(option, value(), 65535);
        } else if (option == "--agent-version") {
            o.agentVersion = value();
        } else if (option == "--latest-version") {
            o.latestVersion = value();
        } else if (option == "--csrf-token") {
            o.csrfToken = value();
        } else if (option == "--client-id") {
            o.clientId = value();
        } else if (option == "--drs-host") {
            o.drsHost = value();
        } else if (option == "--upn") {
            o.upn = value();
        } else if (option == "--sign-in-error") {
            o.signInError = value();
        } else if (option == "--no-tenants") {
            o.noTenants = true;
        } else if (option == "--refresh-delay-ms") {
            o.refreshDelayMs = parseCount(option, value(), 600000);
        } else if (option == "--chunked") {
            o.chunked = true;
        } else if (option == "--print-traces") {
            o.printTraces = true;
        } else if (option == "--ready-file") {
            o.readyFile = fs::absolute(value());
        } else {
            usageError("unknown option \"" + option + "\"");
        }
    }
    if (o.csrfToken.empty())
        usageError("the Csrf-Token must not be empty");
    if (o.real && o.scenarioGiven)
        usageError("--scenario applies to the simulated device only, not with --device real");
    return o;
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void writeReadyFile(const fs::path &path, const std::vector<std::pair<std::string, std::string>> &entries)
{
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto &[key, value] : entries)
            out << key << '=' << value << '\n';
        if (!out)
            throw std::runtime_error("cannot write the ready file " + partial.string());
    }
    fs::rename(partial, path);
}

ProbeEnvironment probeEnvironment(const Options &options)
{
    ProbeEnvironment env = ProbeEnvironment::fromProcess();
    env.root = options.probeRoot;
    env.toolTimeout = std::chrono::milliseconds(options.probeTimeoutMs);
    return env;
}

int printFacts(const Options &options)
{
    const Facts facts = gatherFacts(probeEnvironment(options));
    for (const auto &[name, policy] :
         {std::pair{"Default", defaultPosturePolicy()}, std::pair{"Strict", strictPosturePolicy()}}) {
        for (const std::string &line : describePosture(facts, evaluatePosture(facts, policy), name))
            std::cout << escapeControls(line) << '\n';
        std::cout << '\n';
    }
    std::cout.flush();
    return 0;
}

int run(const Options &options)
{
    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    fs::path dataHome;
    bool ownsDataHome = false;
    if (options.dataHome) {
        dataHome = *options.dataHome;
    } else {
        std::string pattern = (fs::temp_directory_path() / "halden-devstack-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary data folder");
        dataHome = pattern;
        ownsDataHome = true;
    }
    const fs::path socketDir = dataHome / "Halden";
    fs::create_directories(socketDir);
    fs::permissions(socketDir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socketPath = socketDir / "halden-service.sock";

    Device device({.scenario = options.scenario,
                   .agentVersion = options.agentVersion,
                   .latestVersion = options.latestVersion.value_or(options.agentVersion),
                   .startWithTenants = !options.noTenants,
                   .probes = options.real ? std::optional(probeEnvironment(options)) : std::nullopt});
    RequestLog log;
    IngressServer ingress(device, log, {options.ingressUnavailable, options.printTraces});
    IdentityServer identity(log, {options.clientId, options.drsHost, options.upn, options.signInError});
    AgentServer agent(device, log,
                      {options.csrfToken,
                       options.scenario == Scenario::warmingUp ? options.warmUpRequests : 0,
                       std::chrono::milliseconds(options.refreshDelayMs.value_or(options.real ? 0 : 1500)),
                       options.chunked});

    const std::string ingressURL = "http://127.0.0.1:" + std::to_string(ingress.bind(options.ingressPort));
    const std::string identityURL = "http://127.0.0.1:" + std::to_string(identity.bind(options.identityPort));
    device.setIngressURL(ingressURL);
    agent.listen(socketPath);

    // A server that stops on its own wakes the main thread like a signal would.
    std::atomic<bool> failed = false;
    const auto watch = [&failed](auto &server, const char *name) {
        return std::thread([&server, &failed, name] {
            if (!server.serve()) {
                failed = true;
                printLine(std::string("halden-devstack: the ") + name + " stopped unexpectedly");
                ::kill(::getpid(), SIGTERM);
            }
        });
    };
    std::thread ingressThread = watch(ingress, "ingress");
    std::thread identityThread = watch(identity, "identity server");
    std::thread agentThread([&agent] { agent.serve(); });

    printLine("halden-devstack: " +
              (options.real ? std::string("real device (this machine's facts)")
                            : "scenario " + std::string(scenarioName(options.scenario))) +
              "; agent unix:" + socketPath.string() + "; ingress " + ingressURL + "; identity " +
              identityURL + "; helper environment: XDG_DATA_HOME=" + dataHome.string() +
              " HALDEN_LOGIN_URL=" + identityURL + " HALDEN_DEFAULT_INGRESS_URL=" + ingressURL);
    if (options.readyFile) {
        try {
            writeReadyFile(*options.readyFile, {{"AGENT_SOCKET", socketPath.string()},
                                                {"INGRESS_URL", ingressURL},
                                                {"IDENTITY_URL", identityURL},
                                                {"XDG_DATA_HOME", dataHome.string()},
                                                {"HALDEN_LOGIN_URL", identityURL},
                                                {"HALDEN_DEFAULT_INGRESS_URL", ingressURL},
                                                {"PID", std::to_string(::getpid())}});
        } catch (const std::exception &e) {
            printLine(std::string("halden-devstack: ") + e.what());
            failed = true;
            ::kill(::getpid(), SIGTERM);
        }
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    printLine(std::string("halden-devstack: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));

    agent.stop();
    ingress.stop();
    identity.stop();
    agentThread.join();
    ingressThread.join();
    identityThread.join();

    std::error_code ignored;
    if (options.readyFile)
        fs::remove(*options.readyFile, ignored);
    fs::remove(socketPath, ignored);
    if (ownsDataHome)
        fs::remove_all(dataHome, ignored);
    printLine("halden-devstack: stopped");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    try {
        return options.printFacts ? printFacts(options) : run(options);
    } catch (const std::exception &e) {
        std::cerr << "halden-devstack: " << e.what() << '\n';
        return 1;
    }
}
