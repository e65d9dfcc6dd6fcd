#include "ProbeSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

namespace {

// --- block devices ----------------------------------------------------------------------------

struct Mount {
    std::string point;
    std::string device; // major:minor
    std::string fsType;
    std::string source;
};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + long(i) + 1, field.begin() + long(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += char(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<Mount> parseMountInfo(const std::string &text)
{
    std::vector<Mount> mounts;
    for (const std::string &line : lines(text)) {
        const std::vector<std::string> fields = words(line);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3)
            continue;
        mounts.push_back({unescapeMountField(fields[4]), fields[2], *(separator + 1), *(separator + 2)});
    }
    return mounts;
}

// The mount holding `path`: the longest mount point above it, the last mounted when stacked.
const Mount *mountFor(const std::vector<Mount> &mounts, const std::string &path)
{
    const Mount *best = nullptr;
    for (const Mount &m : mounts) {
        const bool above = m.point == "/" || path == m.point || startsWith(path, m.point + "/");
        if (above && (!best || m.point.size() >= best->point.size()))
            best = &m;
    }
    return best;
}

// Whether the block device `device` (major:minor) is dm-crypt or sits on one, from sysfs.
// Unknown when sysfs does not list it.
Tri sysfsEncrypted(const ProbeEnvironment &env, const std::string &device, std::string &description,
                   int depth = 0)
{
    const std::string folder = under(env, "/sys/dev/block/" + device);
    std::error_code error;
    if (depth > 8 || !fs::is_directory(folder, error))
        return Tri::unknown;
    std::string name = device;
    if (const auto uevent = readFile(folder + "/uevent"))
        for (const std::string &line : lines(*uevent))
            if (startsWith(line, "DEVNAME="))
                name = printable(trim(line.substr(8)));
    if (const auto uuid = readFile(folder + "/dm/uuid"); uuid && startsWith(*uuid, "CRYPT-")) {
        const std::string kind = trim(uuid->substr(6, uuid->find('-', 6) - 6));
        description = name + " is dm-crypt (" + printable(kind) + ")";
        return Tri::yes;
    }
    std::vector<std::string> below;
    for (const auto &entry : fs::directory_iterator(folder + "/slaves", error))
        below.push_back(entry.path().filename().string());
    std::sort(below.begin(), below.end());
    if (below.empty()) {
        description = name + " is a plain block device, not dm-crypt";
        return Tri::no;
    }
    std::vector<std::string> parts;
    for (const std::string &slave : below) {
        const auto dev = readFile(under(env, "/sys/class/block/" + slave + "/dev"));
        std::string inner;
        const Tri state = dev ? sysfsEncrypted(env, trim(*dev), inner, depth + 1) : Tri::unknown;
        if (state == Tri::yes) {
            description = name + " sits on " + inner;
            return Tri::yes;
        }
        if (state == Tri::unknown) {
            description = name + " sits on " + printable(slave) + ", which sysfs does not describe";
            return Tri::unknown;
        }
        parts.push_back(inner);
    }
    description = name + " sits on devices without dm-crypt (" + parts.front() + ")";
    return Tri::no;
}

// Whether lsblk shows the device mounted at `point` as, or on top of, a "crypt" device.
Tri lsblkEncrypted(const nlohmann::json &devices, const std::string &point, std::vector<std::string> &chain,
                   std::string &description)
{
    if (!devices.is_array())
        return Tri::unknown;
    for (const nlohmann::json &device : devices) {
        if (!device.is_object())
            continue;
        const auto text = [&](const char *key) {
            const auto found = device.find(key);
            return found != device.end() && found->is_string() ? printable(found->get<std::string>(), 60)
                                                               : std::string("?");
        };
        const std::string name = text("name");
        const std::string type = text("type");
        chain.push_back(name + " (" + type + ")");
        bool mountedHere = device.value("mountpoint", nlohmann::json()) == point;
        if (const auto points = device.find("mountpoints"); points != device.end() && points->is_array())
            mountedHere = mountedHere || std::find(points->begin(), points->end(), point) != points->end();
        if (mountedHere) {
            std::string path;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                path += (path.empty() ? "" : " on ") + *it;
            description = printable(path, 400);
            const bool crypt = std::any_of(chain.begin(), chain.end(),
                                           [](const std::string &d) { return contains(d, "(crypt)"); });
            const bool untyped = std::any_of(chain.begin(), chain.end(),
                                             [](const std::string &d) { return d.ends_with("(?)"); });
            return crypt ? Tri::yes : untyped ? Tri::unknown : Tri::no;
        }
        if (const auto children = device.find("children"); children != device.end()) {
            const Tri inner = lsblkEncrypted(*children, point, chain, description);
            if (inner != Tri::unknown)
                return inner;
        }
        chain.pop_back();
    }
    return Tri::unknown;
}

} // namespace

Finding probeEncryption(const ProbeEnvironment &env)
{
    std::vector<std::string> evidence;
    const auto mountInfo = readFile(under(env, "/proc/self/mountinfo"));
    if (!mountInfo)
        return finding(Tri::unknown, "/proc/self/mountinfo cannot be read", {});
    const std::vector<Mount> mounts = parseMountInfo(*mountInfo);

    std::optional<nlohmann::json> lsblk; // run once, when sysfs cannot tell
    std::vector<Tri> states;
    std::vector<std::string> reasons;
    std::vector<std::string> seen;
    for (const std::string path : {"/", "/home"}) {
        const Mount *mount = mountFor(mounts, path);
        if (!mount) {
            states.push_back(Tri::unknown);
            reasons.push_back("no mount holds " + path);
            continue;
        }
        if (std::find(seen.begin(), seen.end(), mount->point) != seen.end())
            continue; // /home on the same file system as /
        seen.push_back(mount->point);
        const std::string what = path == mount->point ? path : path + " (on " + printable(mount->point) + ")";
        evidence.push_back(what + ": " + printable(mount->fsType) + " from " + printable(mount->source) +
                           ", device " + mount->device);
        std::string description;
        Tri state = sysfsEncrypted(env, mount->device, description);
        if (state == Tri::unknown) {
            if (!lsblk) {
                const ToolRun result = run(env, "lsblk", {"-J", "-o", "NAME,TYPE,MOUNTPOINTS"});
                lsblk = result.succeeded() ? nlohmann::json::parse(result.output, nullptr, false)
                                           : nlohmann::json();
                if (!result.succeeded())
                    evidence.push_back(result.describe("lsblk"));
            }
            std::vector<std::string> chain;
            if (lsblk->is_object())
                state = lsblkEncrypted((*lsblk)["blockdevices"], mount->point, chain, description);
            if (state == Tri::unknown)
                description = "neither sysfs nor lsblk shows the block device under " +
                              printable(mount->point) + " (" + printable(mount->fsType) + " from " +
                              printable(mount->source) + ")";
        }
        evidence.push_back("  " + description);
        states.push_back(state);
        reasons.push_back(what + ": " + description);
    }
    std::string reason;
    for (const std::string &r : reasons)
        reason += (reason.empty() ? "" : "; ") + r;
    if (std::find(states.begin(), states.end(), Tri::no) != states.end())
        return finding(Tri::no, reason, evidence);
    if (std::find(states.begin(), states.end(), Tri::unknown) != states.end())
        return finding(Tri::unknown, reason, evidence);
    return finding(Tri::yes, reason, evidence);
}

} // namespace devstack
