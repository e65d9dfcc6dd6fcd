// The agent's answer: status line, head, chunked or plain body.
#include "agent/UnixSocketClient.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto result = halden::agent::UnixSocketClient::parseHTTPResponse(bytes);
        if (result.body.size() > bytes.size())
            __builtin_trap(); // de-chunking never grows the body
    } catch (const halden::agent::UnixSocketError &) {
    }
    const QByteArray decoded = halden::agent::UnixSocketClient::decodeChunked(bytes);
    if (decoded.size() > bytes.size())
        __builtin_trap();
    return 0;
}
