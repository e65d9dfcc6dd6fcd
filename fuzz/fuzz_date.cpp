// The agent's date format.
#include "agent/Records.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto date = halden::agent::DateDecoder::parse(text); date && !date->isValid())
        __builtin_trap(); // a parsed date is always a valid instant
    return 0;
}
