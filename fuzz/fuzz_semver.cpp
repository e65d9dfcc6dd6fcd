// Semantic versions: whatever parses must print canonically and parse back to an equal version.
#include "lifecycle/SemVer.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using halden::lifecycle::SemVer;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto version = SemVer::parse(text);
    if (!version)
        return 0;
    const auto again = SemVer::parse(version->canonical());
    if (!again || *version < *again || *again < *version || again->canonical() != version->canonical())
        __builtin_trap();
    return 0;
}
