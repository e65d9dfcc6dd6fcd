/*
 * Asks `passwd -S` for the process's own account and maps the status word after the user name. "P"
 * gives yes, while "NP" (no password) and "L" (locked) give no. A missing user name, a failed run,
 * output for a different account or any other status gives unknown.
 */
#include "ProbeSupport.h"

#include <algorithm>
#include <sstream>

namespace devstack {

using namespace probes;

Finding probePassphrase(const ProbeEnvironment &env)
{
    if (env.user.empty())
        return finding(Tri::unknown, "this process's account has no name", {});
    const ToolRun result = run(env, "passwd", {"-S", env.user});
    if (!result.succeeded())
        return finding(Tri::unknown, result.describe("passwd -S"), {result.describe("passwd -S")});
    // Only the first output line is read. It must begin with this account's name, so output about
    // another account or in another form is refused.
    const std::vector<std::string> fields = words(result.output.substr(0, result.output.find('\n')));
    if (fields.size() < 2 || fields[0] != env.user)
        return finding(Tri::unknown, "passwd -S answered \"" + printable(trim(result.output)) + "\"", {});
    const std::vector<std::string> evidence{"passwd -S " + printable(env.user) + ": status " +
                                            printable(fields[1])};
    if (fields[1] == "P")
        return finding(Tri::yes, "the account " + printable(env.user) + " has a password", evidence);
    if (fields[1] == "NP")
        return finding(Tri::no, "the account " + printable(env.user) + " has no password", evidence);
    if (fields[1] == "L")
        return finding(Tri::no, "the password of the account " + printable(env.user) + " is locked",
                       evidence);
    return finding(Tri::unknown, "passwd -S reported the status \"" + printable(fields[1]) + "\"", evidence);
}

} // namespace devstack
