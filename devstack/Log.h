#pragma once
// One-line diagnostics on standard output, safe to call from any server thread.

#include <string>
#include <string_view>

namespace devstack {

// `text` (UTF-8) with C0/C1 controls, DEL, the line and paragraph separators and the bidi
// embedding/override/isolate controls written as \n, \r, \t, \xHH or \uHHHH, so text read from
// the machine can neither forge a line nor reach the terminal as an escape sequence. Bytes that
// are not UTF-8 are written as \xHH. Other text, backslashes included, is unchanged.
std::string escapeControls(std::string_view text);

// Writes `line`, escaped (escapeControls), and a line feed as one unit and flushes, so lines of
// different threads never mix.
void printLine(std::string_view line);

} // namespace devstack
