#pragma once
// What every figure-printing bench shares: medians, CPU pinning, and the one-line summary rows
// scripts/run-bench gathers into its final table.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sched.h>

namespace halden::bench {

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[index];
}

// Pins the calling thread, and every thread it starts afterwards, to one CPU.
inline bool pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// One row of the run's summary table: "SUMMARY|figure|ours|anchor|ratio|goal|verdict".
// `anchor` empty means the figure stands alone (ratio and verdict are then "-" unless given).
inline void summaryRow(const std::string &figure, const std::string &ours, const std::string &anchor,
                       const std::string &ratio, const std::string &goal, const std::string &verdict)
{
    std::printf("SUMMARY|%s|%s|%s|%s|%s|%s\n", figure.c_str(), ours.c_str(),
                anchor.empty() ? "-" : anchor.c_str(), ratio.empty() ? "-" : ratio.c_str(),
                goal.empty() ? "-" : goal.c_str(), verdict.empty() ? "-" : verdict.c_str());
    std::fflush(stdout);
}

inline std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

inline std::string verdict(bool met)
{
    return met ? "met" : "NOT MET";
}

} // namespace halden::bench
