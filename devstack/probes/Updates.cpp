#include "ProbeSupport.h"

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

UpdateFacts probeUpdates(const ProbeEnvironment &env)
{
    UpdateFacts facts;

    // Automatic updates: unattended-upgrades installed and APT::Periodic::Unattended-Upgrade set.
    {
        // Gives two findings: whether unattended-upgrades installs updates automatically, and
        // whether no security upgrade is pending. The first is read from the apt.conf.d files and
        // the presence of the unattended-upgrade binary. The second comes from a simulated
        // `apt-get upgrade`, trusted only when the package lists were refreshed within seven days.
        // `pendingTotal` is filled whenever the simulation runs, while `pendingSecurity` is filled
        // only when the lists are fresh.
        std::vector<std::string> evidence;
        const std::string folder = under(env, "/etc/apt/apt.conf.d");
        std::error_code error;
        std::vector<fs::path> files;
        // On error the iterator is the end iterator, so the loop does nothing and `error` reports
        // the failure below.
        for (const auto &entry : fs::directory_iterator(folder, error))
            files.push_back(entry.path());
        if (error) {
            facts.automatic = finding(Tri::unknown, "/etc/apt/apt.conf.d cannot be read", {});
        } else {
            // The files are read in sorted name order, and a setting in a later file overrides an
            // earlier one.
            std::sort(files.begin(), files.end());
            std::string value, where;
            for (const fs::path &file : files) {
                for (const std::string &raw : lines(readFile(file.string()).value_or(""))) {
                    // Text after "//" is dropped. The key must begin the line, and the value is
                    // what lies between the first two quotes, so APT::Periodic::Unattended-Upgrade
                    // "1"; gives "1".
                    const std::string line = trim(raw.substr(0, raw.find("//")));
                    const auto at = line.find("APT::Periodic::Unattended-Upgrade");
                    const auto open = line.find('"');
                    const auto close = line.find('"', open + 1);
                    if (at == 0 && open != std::string::npos && close != std::string::npos) {
                        value = line.substr(open + 1, close - open - 1);
                        where = file.filename().string();
                    }
                }
            }
            std::error_code ignored;
            // The binary being present is taken to mean the package is installed.
            const bool installed = fs::exists(under(env, "/usr/bin/unattended-upgrade"), ignored);
            evidence.push_back("APT::Periodic::Unattended-Upgrade = " +
                               (value.empty() ? std::string("(not set)")
                                              : "\"" + printable(value) + "\" in " + printable(where)));
            evidence.push_back(std::string("/usr/bin/unattended-upgrade ") +
                               (installed ? "present" : "absent"));
            if (!installed)
                facts.automatic = finding(Tri::no, "unattended-upgrades is not installed", evidence);
            else if (value.empty() || value == "0")
                facts.automatic = finding(Tri::no,
                                          "unattended-upgrades is installed but switched off "
                                          "(APT::Periodic::Unattended-Upgrade is not \"1\")",
                                          evidence);
            else
                facts.automatic =
                    finding(Tri::yes, "unattended-upgrades installs updates automatically", evidence);
        }
    }

    // Pending security upgrades, as a simulated upgrade lists them against the current lists.
    {
        std::vector<std::string> evidence;
        // The newest modification time of a file whose name contains "Release" is taken as the
        // last list refresh.
        const std::string lists = under(env, "/var/lib/apt/lists");
        std::error_code error;
        std::optional<fs::file_time_type> newest;
        for (const auto &entry : fs::directory_iterator(lists, error))
            if (entry.is_regular_file(error) && contains(entry.path().filename().string(), "Release"))
                newest = std::max(newest.value_or(fs::file_time_type::min()), entry.last_write_time(error));
        std::optional<long> ageDays;
        if (newest) {
            const auto age = fs::file_time_type::clock::now() - *newest;
            // Ages are truncated to whole days, so 47 hours counts as 1 day.
            ageDays = long(std::chrono::duration_cast<std::chrono::hours>(age).count() / 24);
            evidence.push_back("package lists last refreshed " + std::to_string(*ageDays) + " days ago");
        } else {
            evidence.push_back("no Release files in /var/lib/apt/lists");
        }
        // `-s` only simulates, and `Debug::NoLocking=1` lets it run without taking APT's lock. The
        // slow flag triples the time-out.
        const std::vector<std::string> arguments{"-s", "-o", "Debug::NoLocking=1", "upgrade"};
        const ToolRun result = run(env, "apt-get", arguments, true);
        if (!result.succeeded()) {
            const std::string why = result.describe(commandLine("apt-get", arguments));
            evidence.push_back(why);
            facts.noPendingSecurity = finding(Tri::unknown, why, evidence);
        } else if (!ageDays || *ageDays > 7) {
            int total = 0;
            for (const std::string &line : lines(result.output))
                total += startsWith(line, "Inst ");
            facts.pendingTotal = total;
            const std::string why = ageDays
                                        ? "the package lists are " + std::to_string(*ageDays) +
                                              " days old, so pending security updates cannot be known"
                                        : "no package lists were found, so pending updates cannot be known";
            facts.noPendingSecurity = finding(Tri::unknown, why, evidence);
        } else {
            int total = 0, security = 0;
            std::vector<std::string> names;
            for (const std::string &line : lines(result.output)) {
                if (!startsWith(line, "Inst "))
                    continue;
                ++total;
                // An upgrade counts as a security upgrade when its line names an archive ending in
                // "-security" or contains "Debian-Security".
                if (contains(line, "-security") || contains(line, "Debian-Security")) {
                    ++security;
                    if (names.size() < 5)
                        names.push_back(printable(words(line + " ?").at(1), 60));
                }
            }
            facts.pendingTotal = total;
            facts.pendingSecurity = security;
            std::string list;
            for (const std::string &n : names)
                list += (list.empty() ? "" : ", ") + n;
            evidence.push_back("apt-get -s upgrade: " + std::to_string(total) + " upgrades, " +
                               std::to_string(security) + " from a security archive" +
                               (list.empty() ? "" : " (" + list + (security > 5 ? ", ..." : "") + ")"));
            // Zero security upgrades gives yes, and any other count gives no along with the count.
            facts.noPendingSecurity =
                security == 0
                    ? finding(Tri::yes, "no security upgrade is pending", evidence)
                    : finding(Tri::no, std::to_string(security) + " security upgrades are pending", evidence);
        }
    }
    return facts;
}

} // namespace devstack
