/*
 * Provides shared helpers for the probes: file access under the probe's root, capped file reads,
 * string splitting and trimming, tool runs with the environment's time-out, `systemctl is-active`
 * parsing, a /proc process listing and shell-style key lookup. Tool and file failures come back as
 * an empty optional or a described ToolRun, so each probe can explain an unknown answer.
 */
#include "ProbeSupport.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace devstack::probes {

std::string under(const ProbeEnvironment &env, const std::string &path)
{
    // Trailing slashes are stripped from the root, so a root of "/" and "/etc/ufw/ufw.conf" give
    // "/etc/ufw/ufw.conf". An empty root returns the path unchanged.
    std::string root = env.root;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + path;
}

// The file's first `fileCap` bytes, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The buffer is sized to the cap, read once, then shrunk to the bytes actually read. Longer
    // files are cut off without notice, and only a hard stream error counts as failure.
    std::string text(fileCap, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    if (in.bad())
        return std::nullopt;
    text.resize(std::size_t(in.gcount()));
    return text;
}

std::string trim(std::string_view text)
{
    // All-whitespace or empty input yields an empty string, which is why `first` is checked for
    // npos.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> lines(const std::string &text)
{
    // Text is split on '\n' only, so a '\r' stays in the line for the caller's trim. A final
    // newline adds no empty line.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // `substr` clamps, so text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Outside text may carry control characters: shown as "?" in evidence lines.
std::string printable(std::string_view text, std::size_t limit)
{
    // Bytes below 0x20 and 0x7f become '?', and bytes of 0x80 and above pass through. The limit
    // counts input bytes, so a 250-byte text with limit 200 gives 200 bytes plus "...".
    std::string out;
    for (const char c : text.substr(0, limit))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > limit)
        out += "...";
    return out;
}

// `slow`: the tool reads the whole package database (apt-get), so it gets three times as long.
ToolRun run(const ProbeEnvironment &env, const std::string &tool, const std::vector<std::string> &arguments,
            bool slow)
{
    // A slow tool gets three times the environment's time-out.
    return runTool(
        tool, arguments,
        {env.searchPath, slow ? env.toolTimeout * 3 : env.toolTimeout, 1024 * 1024, env.toolEnvironment});
}

std::string commandLine(const std::string &tool, const std::vector<std::string> &arguments)
{
    // The arguments are joined with single spaces and no quoting, for messages only.
    std::string text = tool;
    for (const std::string &a : arguments)
        text += " " + a;
    return text;
}

Finding finding(Tri state, std::string reason, std::vector<std::string> evidence)
{
    return {state, std::move(reason), std::move(evidence)};
}

// --- systemd units ----------------------------------------------------------------------------

// The active state of each unit, in order, from `systemctl is-active`; empty with `reason` set
// when systemctl cannot say (not installed, not booted with systemd).
std::optional<std::vector<std::string>> unitStates(const ProbeEnvironment &env,
                                                   const std::vector<std::string> &units,
                                                   std::vector<std::string> &evidence, std::string &reason)
{
    // All units are asked in one call, and systemctl prints one state line per unit in the same
    // order.
    std::vector<std::string> arguments{"is-active"};
    arguments.insert(arguments.end(), units.begin(), units.end());
    const ToolRun result = run(env, "systemctl", arguments);
    std::vector<std::string> states;
    // Any exit is accepted rather than only success, because `is-active` exits non-zero when some
    // unit is inactive.
    if (result.outcome == ToolRun::Outcome::exited)
        for (const std::string &line : lines(result.output))
            if (!trim(line).empty())
                states.push_back(trim(line));
    // Exactly one line per unit is required, each made only of lowercase letters and '-'
    // ("active", "inactive", "activating"). Error text or a short answer makes the result empty.
    const bool wellFormed =
        states.size() == units.size() && std::all_of(states.begin(), states.end(), [](const std::string &s) {
            return !s.empty() &&
                   std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
        });
    if (!wellFormed) {
        reason = result.describe("systemctl is-active");
        evidence.push_back(reason);
        return std::nullopt;
    }
    std::string shown;
    for (std::size_t i = 0; i < units.size(); ++i)
        shown += (i ? ", " : "") + units[i] + " " + states[i];
    evidence.push_back("systemctl is-active: " + shown);
    return states;
}

// --- processes --------------------------------------------------------------------------------

std::optional<std::vector<Process>> readProcesses(const ProbeEnvironment &env)
{
    std::error_code error;
    // Only entries whose names are all digits are process directories.
    fs::directory_iterator entries(under(env, "/proc"), error);
    if (error)
        return std::nullopt;
    std::vector<Process> processes;
    for (const auto &entry : entries) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        Process p;
        // `comm` ends in a newline, which the trim removes.
        if (const auto comm = readFile(entry.path().string() + "/comm"))
            p.comm = trim(*comm);
        if (const auto cmdline = readFile(entry.path().string() + "/cmdline")) {
            // Only the first NUL-separated argument is used, cut to its file name and then at the
            // first space. For example, "/usr/bin/anydesk --service" written as one string gives
            // "anydesk". With no '/', `rfind` yields npos, and npos + 1 wraps to 0, which keeps
            // the whole string.
            const std::string first = cmdline->substr(0, cmdline->find('\0'));
            p.program = first.substr(first.rfind('/') + 1);
            p.program = p.program.substr(0, p.program.find(' '));
        }
        // Processes with an empty cmdline (such as kernel threads) are still kept when `comm` has
        // a name.
        if (!p.comm.empty() || !p.program.empty())
            processes.push_back(std::move(p));
    }
    // An empty list is treated as unreadable /proc rather than as no processes.
    if (processes.empty())
        return std::nullopt;
    return processes;
}

bool runs(const std::vector<Process> &processes, const std::vector<std::string> &names)
{
    return std::any_of(processes.begin(), processes.end(), [&](const Process &p) {
        return std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            // `comm` holds at most 15 bytes, so longer names are compared by their first 15 bytes,
            // e.g. "chrome-remote-desktop-host" against "chrome-remote-d".
            return p.program == name || p.comm == name.substr(0, 15);
        });
    });
}

std::optional<std::string> configValue(const std::string &text, const std::string &key)
{
    std::optional<std::string> value;
    for (const std::string &raw : lines(text)) {
        const std::string line = trim(raw);
        // The key must start the trimmed line, directly followed by '=', so "KEY = x" is not
        // matched. Each match overwrites the last, so the last one wins.
        if (startsWith(line, key + "=")) {
            std::string v = trim(line.substr(key.size() + 1));
            // Only a matching pair of quotes is removed, so ENABLED="yes" gives yes, while "yes'
            // stays as written.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            value = v;
        }
    }
    return value;
}

std::string toLower(std::string text)
{
    // Only ASCII letters are lowered, and other bytes are left as they are.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace devstack::probes
