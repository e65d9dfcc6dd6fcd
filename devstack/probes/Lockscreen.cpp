/*
 * Works out whether the desktop's screen locker locks on its own, and after how many seconds. The
 * desktop is found from XDG_CURRENT_DESKTOP, or else from running processes. For GNOME the answer
 * comes from three `gsettings get` calls; for KDE it comes from kscreenlockerrc. Everything lands
 * in a `LockFacts`: the desktop, `lockEnabled`, `lockAfterSeconds` when a time is known, a
 * `reason` when something cannot be told, and evidence lines.
 */
#include "ProbeSupport.h"

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

LockFacts probeLockscreen(const ProbeEnvironment &env)
{
    LockFacts facts;
    // Matching is case-insensitive and by substring, so "ubuntu:GNOME" counts as GNOME.
    const std::string desktop = toLower(env.currentDesktop);
    if (contains(desktop, "gnome"))
        facts.desktop = "GNOME";
    else if (contains(desktop, "kde"))
        facts.desktop = "KDE";
    else if (const auto processes = readProcesses(env)) {
        if (runs(*processes, {"gnome-shell"}))
            facts.desktop = "GNOME";
        else if (runs(*processes, {"plasmashell", "ksmserver"}))
            facts.desktop = "KDE";
    }
    facts.evidence.push_back(
        "desktop: " + (facts.desktop.empty() ? std::string("none found") : facts.desktop) +
        " (XDG_CURRENT_DESKTOP \"" + printable(env.currentDesktop) + "\")");

    if (facts.desktop == "GNOME") {
        // On failure, `get` records why in both `reason` and evidence and returns nothing. A later
        // failure overwrites the reason.
        const auto get = [&](const std::string &schema,
                             const std::string &key) -> std::optional<std::string> {
            const ToolRun result = run(env, "gsettings", {"get", schema, key});
            if (!result.succeeded()) {
                facts.reason = result.describe("gsettings get " + schema + " " + key);
                facts.evidence.push_back(facts.reason);
                return std::nullopt;
            }
            const std::string value = trim(result.output);
            facts.evidence.push_back(schema + " " + key + " = " + printable(value));
            return value;
        };
        // The last word is parsed, so both "uint32 300" and "300" give 300. The whole word must be
        // digits, and values of a billion or more are refused so the sum below stays within an
        // int.
        const auto seconds = [](const std::string &value) -> std::optional<int> {
            const std::vector<std::string> parts = words(value); // "uint32 300"
            if (parts.empty())
                return std::nullopt;
            try {
                std::size_t used = 0;
                const long n = std::stol(parts.back(), &used);
                if (used == parts.back().size() && n >= 0 && n < 1000000000)
                    return int(n);
            } catch (const std::exception &) {
            }
            return std::nullopt;
        };
        const auto enabled = get("org.gnome.desktop.screensaver", "lock-enabled");
        if (!enabled)
            return facts;
        // Any answer other than true or false leaves `lockEnabled` untouched and sets only the
        // reason.
        if (*enabled != "true" && *enabled != "false") {
            facts.reason = "gsettings answered \"" + printable(*enabled) + "\" for lock-enabled";
            return facts;
        }
        facts.lockEnabled = *enabled == "true" ? Tri::yes : Tri::no;
        // With locking off, the delays do not matter.
        if (facts.lockEnabled == Tri::no)
            return facts;
        const auto idle = get("org.gnome.desktop.session", "idle-delay");
        const auto delay = get("org.gnome.desktop.screensaver", "lock-delay");
        const std::optional<int> idleSeconds = idle ? seconds(*idle) : std::nullopt;
        const std::optional<int> delaySeconds = delay ? seconds(*delay) : std::nullopt;
        // If either delay is missing, whether it locks is reported as unknown, keeping any
        // gsettings reason already recorded.
        if (!idleSeconds.has_value() || !delaySeconds.has_value()) {
            facts.lockEnabled = Tri::unknown;
            if (facts.reason.empty())
                facts.reason = "gsettings gave no idle-delay or lock-delay in seconds";
            return facts;
        }
        // 0: the screen never blanks, so it never locks on its own.
        if (const int idleFor = idleSeconds.value_or(0); idleFor > 0)
            facts.lockAfterSeconds = idleFor + delaySeconds.value_or(0);
        return facts;
    }
    if (facts.desktop == "KDE") {
        // An empty configHome falls back to ~/.config.
        const std::string folder = !env.configHome.empty() ? env.configHome : env.home + "/.config";
        const std::string path = folder + "/kscreenlockerrc";
        // Plasma writes only what differs from its defaults: lock after 5 minutes, 5 s grace.
        bool autolock = true;
        int timeoutMinutes = 5, graceSeconds = 5;
        std::error_code error;
        const auto text = readFile(path);
        // An absent file means Plasma's defaults apply. A file that exists but cannot be read
        // stops here with only a reason.
        if (!text && fs::exists(path, error)) {
            facts.reason = path + " exists but cannot be read";
            return facts;
        }
        bool inDaemon = false;
        // Only keys inside the [Daemon] section count, and a later duplicate overrides an earlier
        // one. Autolock is true unless it reads "false" in any case. `atoi` turns a non-numeric
        // value into 0.
        for (const std::string &raw : lines(text.value_or(""))) {
            const std::string line = trim(raw);
            if (startsWith(line, "["))
                inDaemon = line == "[Daemon]";
            else if (inDaemon && startsWith(line, "Autolock="))
                autolock = toLower(trim(line.substr(9))) != "false";
            else if (inDaemon && startsWith(line, "Timeout="))
                timeoutMinutes = std::atoi(line.c_str() + 8);
            else if (inDaemon && startsWith(line, "LockGrace="))
                graceSeconds = std::atoi(line.c_str() + 10);
        }
        facts.evidence.push_back(printable(path) + (text ? "" : " (absent: Plasma's defaults)") +
                                 ": Autolock=" + (autolock ? "true" : "false") +
                                 ", Timeout=" + std::to_string(timeoutMinutes) +
                                 " min, LockGrace=" + std::to_string(graceSeconds) + " s");
        facts.lockEnabled = autolock ? Tri::yes : Tri::no;
        // A Timeout of zero or less gives no lock time. A negative grace is clamped to 0, so
        // Timeout=10 with LockGrace=30 gives 630 seconds.
        if (autolock && timeoutMinutes > 0)
            facts.lockAfterSeconds = timeoutMinutes * 60 + std::max(0, graceSeconds);
        return facts;
    }
    // With no known desktop only a reason is set, and `lockEnabled` keeps its default.
    facts.reason = "no GNOME or KDE session was found (XDG_CURRENT_DESKTOP is \"" +
                   printable(env.currentDesktop) +
                   "\", no gnome-shell or plasmashell process), so no screen locker is known to run";
    return facts;
}

} // namespace devstack
