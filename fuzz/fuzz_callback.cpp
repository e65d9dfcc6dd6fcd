// The browser's request to the sign-in listener.
#include "registration/LoopbackListener.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray request(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace halden::registration;
    try {
        const QUrl callback = detail::callbackURL(request);
        (void)detail::authorizationCode(callback);
    } catch (const EntraAuthError &) {
    }
    return 0;
}
