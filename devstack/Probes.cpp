#include "Probes.h"

#include "probes/ProbeSupport.h"

#include <cstdlib>
#include <functional>
#include <future>
#include <pwd.h>
#include <type_traits>
#include <unistd.h>

namespace devstack {

using namespace probes;

ProbeEnvironment ProbeEnvironment::fromProcess()
{
    ProbeEnvironment env;
    const auto variable = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    env.searchPath = variable("PATH");
    if (env.searchPath.empty())
        env.searchPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    env.home = variable("HOME");
    env.configHome = variable("XDG_CONFIG_HOME");
    env.currentDesktop = variable("XDG_CURRENT_DESKTOP");
    // Called once, before any probe thread starts: getpwuid's buffer is shared.
    if (const passwd *account = ::getpwuid(::getuid())) {
        env.user = account->pw_name;
        if (env.home.empty())
            env.home = account->pw_dir;
    }
    env.toolEnvironment = {"PATH=" + env.searchPath, "LC_ALL=C", "HOME=" + env.home};
    for (const char *name :
         {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "USER", "LOGNAME"})
        if (!variable(name).empty())
            env.toolEnvironment.push_back(std::string(name) + "=" + variable(name));
    return env;
}

std::string probeOsName(const ProbeEnvironment &env)
{
    const auto text = readFile(under(env, "/etc/os-release"));
    const auto name = text ? configValue(*text, "PRETTY_NAME") : std::nullopt;
    return name && !name->empty() ? printable(*name, 100) : "Linux";
}

namespace {

// A probe that throws (an unreadable folder met while iterating, no memory) cannot tell.
template <typename Result>
Result guarded(Result (*probe)(const ProbeEnvironment &), const ProbeEnvironment &env)
{
    try {
        return probe(env);
    } catch (const std::exception &e) {
        const Finding failed = finding(Tri::unknown, std::string("the probe failed: ") + e.what(), {});
        Result result{};
        if constexpr (std::is_same_v<Result, Finding>) {
            result = failed;
        } else if constexpr (std::is_same_v<Result, LockFacts>) {
            result.reason = failed.reason;
        } else if constexpr (std::is_same_v<Result, UpdateFacts>) {
            result.automatic = failed;
            result.noPendingSecurity = failed;
        } else {
            result.none = failed;
        }
        return result;
    }
}

} // namespace

Facts gatherFacts(const ProbeEnvironment &env)
{
    auto encryption = std::async(std::launch::async, guarded<Finding>, probeEncryption, std::cref(env));
    auto firewall = std::async(std::launch::async, guarded<Finding>, probeFirewall, std::cref(env));
    auto lockscreen = std::async(std::launch::async, guarded<LockFacts>, probeLockscreen, std::cref(env));
    auto updates = std::async(std::launch::async, guarded<UpdateFacts>, probeUpdates, std::cref(env));
    auto remote =
        std::async(std::launch::async, guarded<RemoteAccessFacts>, probeRemoteAccess, std::cref(env));
    auto antiMalware = std::async(std::launch::async, guarded<Finding>, probeAntiMalware, std::cref(env));
    auto passphrase = std::async(std::launch::async, guarded<Finding>, probePassphrase, std::cref(env));

    Facts facts;
    char host[256] = {};
    facts.hostName = ::gethostname(host, sizeof host - 1) == 0 ? printable(host) : "localhost";
    facts.osName = probeOsName(env);
    facts.encryption = encryption.get();
    facts.firewall = firewall.get();
    facts.lockscreen = lockscreen.get();
    facts.updates = updates.get();
    facts.remoteAccess = remote.get();
    facts.antiMalware = antiMalware.get();
    facts.passphrase = passphrase.get();
    return facts;
}

} // namespace devstack
