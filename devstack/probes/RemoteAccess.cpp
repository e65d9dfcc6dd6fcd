/*
 * Lists the known remote-access programs that are running, by matching a fixed table against the
 * processes read from /proc. Each table entry whose program names match adds its display name to
 * `found`. `none` is yes when nothing matched, no when something did, and unknown when /proc
 * yields no processes.
 */
#include "ProbeSupport.h"

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

namespace {

// One product as shown to the user, plus the process names it may run under; each is matched
// against both program and `comm`.
struct RemoteTool {
    const char *displayName;
    std::vector<std::string> programs;
};

const std::vector<RemoteTool> &remoteTools()
{
    // The table is built once, on the first call, and reused afterwards.
    static const std::vector<RemoteTool> tools{
        {"TeamViewer", {"teamviewerd", "TeamViewer", "teamviewer"}},
        {"AnyDesk", {"anydesk"}},
        {"RustDesk", {"rustdesk"}},
        {"x11vnc", {"x11vnc"}},
        {"TigerVNC server", {"Xtigervnc", "Xvnc", "x0vncserver", "x0tigervncserver"}},
        {"TightVNC server", {"Xtightvnc"}},
        {"Vino (desktop sharing)", {"vino-server"}},
        {"KDE Desktop Sharing (krfb)", {"krfb"}},
        {"xrdp", {"xrdp", "xrdp-sesman"}},
        {"NoMachine", {"nxserver.bin", "nxnode.bin", "nxd"}},
        {"Chrome Remote Desktop", {"chrome-remote-desktop-host"}},
        {"MeshCentral agent", {"meshagent"}},
        {"DWService agent", {"dwagent"}},
    };
    return tools;
}

} // namespace

RemoteAccessFacts probeRemoteAccess(const ProbeEnvironment &env)
{
    RemoteAccessFacts facts;
    const auto processes = readProcesses(env);
    // Without a process list, whether remote access is absent cannot be told.
    if (!processes) {
        facts.none = finding(Tri::unknown, "no process can be read from /proc", {});
        return facts;
    }
    // A product is listed once even when several of its programs run.
    for (const RemoteTool &tool : remoteTools())
        if (runs(*processes, tool.programs))
            facts.found.push_back(tool.displayName);
    std::vector<std::string> evidence{std::to_string(processes->size()) + " processes read from /proc"};
    if (facts.found.empty()) {
        facts.none = finding(Tri::yes, "no known remote-access program is running", evidence);
        return facts;
    }
    std::string list;
    for (const std::string &name : facts.found)
        list += (list.empty() ? "" : ", ") + name;
    evidence.push_back("running: " + list);
    facts.none = finding(Tri::no, "remote-access software is running: " + list, evidence);
    return facts;
}

} // namespace devstack
