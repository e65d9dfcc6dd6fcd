#pragma once
// Diagnostics are single lines on standard output. Thread-safe: one line is written whole.

#include <QString>

namespace halden {
void printLine(const QString &line);
} // namespace halden
