// Peak resident size of decoding an agent answer of 8 million nested '[' (under the 16 MiB answer
// cap), each decode in its own child process: ours (refused past 64 levels) against the JSON
// library parsing the same text with no depth limit, as the records did before.

#include "BenchReport.h"
#include "agent/JsonFields.h"
#include "agent/Records.h"

#include <QByteArray>

#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's peak resident size in MiB, or -1 when it failed.
double peakMiBOf(const std::function<bool()> &work)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main()
{
    using namespace halden;
    const QByteArray deep(8 * 1024 * 1024, '[');
    const double baseline = peakMiBOf([] { return true; });
    const double ours = peakMiBOf([&] {
        try {
            agent::decodeDeviceStatus(deep);
        } catch (const agent::DecodingError &) {
            return true;
        }
        return false;
    });
    const double unlimited = peakMiBOf([&] {
        try {
            const agent::json::Json parsed = agent::json::Json::parse(deep.begin(), deep.end());
            return parsed.is_array();
        } catch (const agent::json::Json::exception &) {
            return true; // the text never closes: a parse error, after building the nesting
        }
    });
    std::printf("peak resident size decoding 8 Mi nested '[' : ours %.0f MiB, no depth limit %.0f MiB, "
                "process before decoding %.0f MiB\n",
                ours, unlimited, baseline);
    const bool met = ours >= 0 && ours < baseline + 16;
    bench::summaryRow("deep JSON: peak RSS (MiB)", bench::format("%.0f", ours),
                      bench::format("%.0f", unlimited), "", "< process + 16", bench::verdict(met));
    return met ? 0 : 1;
}
