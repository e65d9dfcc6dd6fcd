#pragma once
// One-line diagnostics on standard output, safe to call from any server thread.

#include <string>
#include <string_view>

namespace devstack {

// Writes `line` and a line feed as one unit and flushes, so lines of different threads never mix.
void printLine(std::string_view line);

} // namespace devstack
