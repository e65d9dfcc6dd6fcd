#pragma once
// What the probes share: files read under the probe's root with a cap, tools run with its
// time-out, small text helpers, systemd unit states and the running processes.

#include "Probes.h"
#include "Tool.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devstack::probes {

namespace fs = std::filesystem;

constexpr std::size_t fileCap = 1024 * 1024;

// `path` below the probe's root folder.
std::string under(const ProbeEnvironment &env, const std::string &path);
// The file's first `fileCap` bytes, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string &path);
std::string trim(std::string_view text);
std::vector<std::string> lines(const std::string &text);
std::vector<std::string> words(const std::string &text);
bool startsWith(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);
// Outside text may carry control characters: shown as "?" in evidence lines.
std::string printable(std::string_view text, std::size_t limit = 200);
// `slow`: the tool reads the whole package database (apt-get), so it gets three times as long.
ToolRun run(const ProbeEnvironment &env, const std::string &tool, const std::vector<std::string> &arguments,
            bool slow = false);
std::string commandLine(const std::string &tool, const std::vector<std::string> &arguments);
Finding finding(Tri state, std::string reason, std::vector<std::string> evidence);

// The active state of each unit, in order, from `systemctl is-active`; empty with `reason` set
// when systemctl cannot say (not installed, not booted with systemd).
std::optional<std::vector<std::string>> unitStates(const ProbeEnvironment &env,
                                                   const std::vector<std::string> &units,
                                                   std::vector<std::string> &evidence, std::string &reason);

struct Process {
    std::string comm;    // the kernel's name, at most 15 bytes
    std::string program; // the file name of argv[0]
};
std::optional<std::vector<Process>> readProcesses(const ProbeEnvironment &env);
// Whether one of `names` runs (a kernel name matches its first 15 bytes).
bool runs(const std::vector<Process> &processes, const std::vector<std::string> &names);

// The last value of `key=value` in a shell-style configuration text, unquoted.
std::optional<std::string> configValue(const std::string &text, const std::string &key);
std::string toLower(std::string text);

} // namespace devstack::probes
