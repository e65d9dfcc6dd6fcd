// The ID token's claims.
#include "registration/EntraAuth.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString jwt = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)halden::registration::EntraAuth::decodeJWTClaims(jwt);
    return 0;
}
