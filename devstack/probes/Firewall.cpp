/*
 * Decides whether inbound network traffic is dropped by default. It first reads the loaded ruleset
 * with `nft list ruleset`, then with `iptables -S INPUT`, and the first tool that succeeds settles
 * the answer. If neither works, it asks systemctl which firewall service is active and reads that
 * service's configuration files, checking ufw, firewalld, nftables and netfilter-persistent in
 * that order. Each step appends a line to `evidence`. The two rule parsers report through the
 * shared `description` string, which the caller turns into the finding's reason.
 */
#include "ProbeSupport.h"

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

namespace {

// --- firewall rules ---------------------------------------------------------------------------

// Whether an nftables ruleset (as `nft list ruleset` prints it, or nftables.conf) has an input
// chain that drops or rejects what no rule accepted: policy drop, or a last rule that drops.
Tri nftDropsInbound(const std::string &ruleset, std::string &description)
{
    // `inChain` tracks whether we are between a chain header and its closing brace, and
    // `inputChain` whether that chain hooks input. `sawInput` records that at least one input
    // chain was closed, which chooses between the two "no" messages.
    bool inChain = false, inputChain = false, dropPolicy = false, sawInput = false;
    std::string chainName, lastRule;
    for (const std::string &raw : lines(ruleset)) {
        // Comments after '#' are removed before trimming, so "policy drop; # default" still reads
        // as a policy line.
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (!inChain) {
            // A header counts only when its '{' is on the same line. The substring drops "chain "
            // and the final '{', so "chain input {" (13 bytes) gives "input " and trims to
            // "input".
            if (startsWith(line, "chain ") && line.back() == '{') {
                inChain = true;
                chainName = trim(line.substr(6, line.size() - 7));
                // Per-chain state is reset so that a drop policy or last rule from an earlier
                // chain cannot leak into this one.
                inputChain = dropPolicy = false;
                lastRule.clear();
            }
            continue;
        }
        // A lone "}" closes the chain, and `lastRule` now holds the chain's final rule.
        if (line == "}") {
            inChain = false;
            if (!inputChain)
                continue;
            sawInput = true;
            // The last rule counts as a catch-all drop when it is "drop", ends in " drop", or
            // starts with or contains "reject".
            const bool finalDrop = lastRule == "drop" || lastRule.ends_with(" drop") ||
                                   startsWith(lastRule, "reject") || contains(lastRule, " reject");
            // A final drop that names a source address, a destination port or an input interface
            // matches only some traffic, so it is not a default. A drop policy counts regardless
            // of the rules.
            if (dropPolicy || (finalDrop && !contains(lastRule, " saddr ") &&
                               !contains(lastRule, " dport ") && !contains(lastRule, "iif")))
                description =
                    "input chain " + printable(chainName) +
                    (dropPolicy ? " has policy drop" : " ends with \"" + printable(lastRule) + "\"");
            // The description is set just above only for a matching chain, provided it arrived
            // empty as both callers pass it. Otherwise scanning goes on, so any one dropping input
            // chain yields yes.
            if (!description.empty())
                return Tri::yes;
            continue;
        }
        // In `nft list` output the hook and policy usually share a line, e.g. "type filter hook
        // input priority filter; policy drop;".
        if (contains(line, "hook input")) {
            inputChain = true;
            dropPolicy = contains(line, "policy drop");
        } else if (startsWith(line, "policy ")) {
            dropPolicy = dropPolicy || startsWith(line, "policy drop");
        } else if (!line.empty()) {
            lastRule = line;
        }
    }
    // Reached when no input chain dropped: either input chains exist but accept, or no chain hooks
    // input at all.
    description = sawInput ? "no input chain drops or rejects by default" : "no chain hooks inbound traffic";
    return Tri::no;
}

// The same for iptables rules as `iptables -S` or iptables-save print them.
Tri iptablesDropsInbound(const std::string &rules, std::string &description)
{
    std::string last;
    for (const std::string &raw : lines(rules)) {
        const std::string line = trim(raw);
        // The first form comes from `-S` and the second from iptables-save (":INPUT DROP [0:0]").
        // Either returns at once.
        if (line == "-P INPUT DROP" || startsWith(line, ":INPUT DROP")) {
            description = "the INPUT chain's policy is DROP";
            return Tri::yes;
        }
        // Only the final `-A INPUT` rule matters, since it decides what unmatched packets meet.
        if (startsWith(line, "-A INPUT "))
            last = line;
    }
    // Only an unconditional rule counts, so "-A INPUT -p tcp -j DROP" leaves the chain accepting.
    if (last == "-A INPUT -j DROP" || startsWith(last, "-A INPUT -j REJECT")) {
        description = "the INPUT chain ends with \"" + last + "\"";
        return Tri::yes;
    }
    description = "the INPUT chain accepts by default";
    return Tri::no;
}

} // namespace

Finding probeFirewall(const ProbeEnvironment &env)
{
    std::vector<std::string> evidence;
    std::string description;

    // The loaded ruleset, where this user may read it.
    const ToolRun nft = run(env, "nft", {"list", "ruleset"});
    // A successful run decides the finding outright, even when the ruleset is empty, which yields
    // "no chain hooks inbound traffic".
    if (nft.succeeded()) {
        const Tri state = nftDropsInbound(nft.output, description);
        evidence.push_back("nft list ruleset: " + description);
        return finding(state, "nftables ruleset: " + description, evidence);
    }
    // Each failing tool's explanation is kept, both as evidence and for the unknown reason below.
    evidence.push_back(nft.describe("nft list ruleset"));
    const ToolRun iptables = run(env, "iptables", {"-S", "INPUT"});
    if (iptables.succeeded()) {
        const Tri state = iptablesDropsInbound(iptables.output, description);
        evidence.push_back("iptables -S INPUT: " + description);
        return finding(state, "iptables: " + description, evidence);
    }
    evidence.push_back(iptables.describe("iptables -S INPUT"));

    // Else the firewall services and the configuration they load.
    const std::vector<std::string> units{"ufw", "firewalld", "nftables", "netfilter-persistent"};
    std::string unitsReason;
    // `states` is empty when systemctl cannot report a well-formed state for each unit. The answer
    // is then unknown, and its reason names all three failures.
    const auto states = unitStates(env, units, evidence, unitsReason);
    if (!states)
        return finding(Tri::unknown,
                       "the loaded ruleset cannot be read (" + nft.describe("nft list ruleset") + "; " +
                           iptables.describe("iptables -S INPUT") +
                           ") and the firewall services cannot be asked (" + unitsReason + ")",
                       evidence);
    // This looks up the state at the unit's index. `states` lines up with `units` because
    // `unitStates` rejects any count mismatch, and every name passed here appears in `units`.
    const auto active = [&](const std::string &unit) {
        return (*states)[std::size_t(std::find(units.begin(), units.end(), unit) - units.begin())] ==
               "active";
    };
    // The first active service in this order decides, and later ones are not looked at.
    if (active("ufw")) {
        const auto conf = readFile(under(env, "/etc/ufw/ufw.conf"));
        const auto defaults = readFile(under(env, "/etc/default/ufw"));
        if (!conf || !defaults)
            return finding(Tri::unknown,
                           "ufw is active but /etc/ufw/ufw.conf or /etc/default/ufw cannot be read",
                           evidence);
        // A missing ENABLED counts as "no". ENABLED is lowercased, but the policy must match
        // "DROP" or "REJECT" exactly. For example, ENABLED=yes with DEFAULT_INPUT_POLICY="DROP"
        // becomes "yes" and "DROP" after unquoting, which gives yes.
        const std::string enabled = toLower(configValue(*conf, "ENABLED").value_or("no"));
        const std::string policy = configValue(*defaults, "DEFAULT_INPUT_POLICY").value_or("");
        evidence.push_back("ufw: ENABLED=" + printable(enabled) +
                           ", DEFAULT_INPUT_POLICY=" + printable(policy));
        if (enabled == "yes" && (policy == "DROP" || policy == "REJECT"))
            return finding(Tri::yes,
                           "ufw is active and drops inbound connections by default (" + policy + ")",
                           evidence);
        return finding(Tri::no,
                       "ufw is active but " + (enabled != "yes"
                                                   ? std::string("not enabled in /etc/ufw/ufw.conf")
                                                   : "its default inbound policy is " + printable(policy)),
                       evidence);
    }
    if (active("firewalld")) {
        // A missing firewalld.conf or DefaultZone key falls back to the zone "public".
        const std::string zone =
            configValue(readFile(under(env, "/etc/firewalld/firewalld.conf")).value_or(""), "DefaultZone")
                .value_or("public");
        const auto zoneFile = readFile(under(env, "/etc/firewalld/zones/" + zone + ".xml"));
        // Only a zone file containing target="ACCEPT" makes this no. A zone file that is missing
        // or unreadable still counts as rejecting.
        const bool accepts = zoneFile && contains(*zoneFile, "target=\"ACCEPT\"");
        evidence.push_back("firewalld: default zone " + printable(zone) + (accepts ? ", target ACCEPT" : ""));
        if (accepts)
            return finding(Tri::no,
                           "firewalld is active but its default zone " + printable(zone) +
                               " accepts every inbound connection",
                           evidence);
        return finding(Tri::yes,
                       "firewalld is active; its default zone " + printable(zone) +
                           " rejects inbound connections it does not allow",
                       evidence);
    }
    if (active("nftables")) {
        // The loaded ruleset could not be read, so the configuration file the service loads stands
        // in for it.
        const auto conf = readFile(under(env, "/etc/nftables.conf"));
        if (!conf)
            return finding(Tri::unknown, "nftables.service is active but /etc/nftables.conf cannot be read",
                           evidence);
        const Tri state = nftDropsInbound(*conf, description);
        evidence.push_back("/etc/nftables.conf: " + description);
        return finding(state, "nftables.service loads /etc/nftables.conf: " + description, evidence);
    }
    if (active("netfilter-persistent")) {
        const auto rules = readFile(under(env, "/etc/iptables/rules.v4"));
        if (!rules)
            return finding(Tri::unknown,
                           "netfilter-persistent is active but /etc/iptables/rules.v4 cannot be read",
                           evidence);
        const Tri state = iptablesDropsInbound(*rules, description);
        evidence.push_back("/etc/iptables/rules.v4: " + description);
        return finding(state, "netfilter-persistent loads /etc/iptables/rules.v4: " + description, evidence);
    }
    // Reached when none of the four services is active.
    return finding(Tri::no, "no firewall service is active (ufw, firewalld, nftables, netfilter-persistent)",
                   evidence);
}

} // namespace devstack
