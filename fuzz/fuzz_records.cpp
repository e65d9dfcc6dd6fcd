// Every record decoder; the first byte chooses the decoder.
#include "agent/Records.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray json(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    using namespace halden::agent;
    try {
        switch (data[0] % 5) {
        case 0:
            decodeAgentInfo(json);
            break;
        case 1:
            decodeAgentStatus(json);
            break;
        case 2:
            decodeDeviceStatus(json);
            break;
        case 3:
            decodeVersionStatus(json);
            break;
        default:
            decodeTenantList(json);
            break;
        }
    } catch (const DecodingError &) {
    }
    return 0;
}
