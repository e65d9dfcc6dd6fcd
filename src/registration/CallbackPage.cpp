#include "EntraAuth.h"

#include "registration/CallbackLogo.h"

namespace halden::registration {

QByteArray EntraAuth::callbackPage()
{
    static const QByteArray page = [] {
        const QByteArray logo =
            QByteArray::fromRawData(reinterpret_cast<const char *>(callbackLogoPng), sizeof callbackLogoPng)
                .toBase64();
        return QByteArrayLiteral(
                   "<!DOCTYPE html>\n"
                   "<html lang=\"en\">\n"
                   "<head>\n"
                   "<meta charset=\"UTF-8\">\n"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                   "<title>Clearmark \xE2\x80\x94 Sign-in Complete</title>\n"
                   "<style>\n"
                   "* { box-sizing: border-box; margin: 0; padding: 0; }\n"
                   "body { font-family: -apple-system, BlinkMacSystemFont, \"Helvetica Neue\", sans-serif; "
                   "background: #f5f5f7; display: flex; align-items: center; justify-content: center; "
                   "min-height: 100vh; }\n"
                   ".card { background: #ffffff; border-radius: 18px; box-shadow: 0 4px 24px "
                   "rgba(0,0,0,0.10); "
                   "padding: 48px 56px; text-align: center; max-width: 420px; width: 90%; }\n"
                   ".logo { display: block; width: 80px; height: 80px; margin: 0 auto 20px; }\n"
                   "h1 { font-size: 22px; font-weight: 600; color: #1d1d1f; margin-bottom: 12px; }\n"
                   "p { font-size: 15px; color: #6e6e73; line-height: 1.5; }\n"
                   ".app-name { font-weight: 600; color: #1d1d1f; }\n"
                   "</style>\n"
                   "</head>\n"
                   "<body>\n"
                   "<div class=\"card\">\n"
                   "<img class=\"logo\" src=\"data:image/png;base64,") +
               logo +
               QByteArrayLiteral(
                   "\" alt=\"Clearmark\">\n"
                   "<h1>Sign-in complete</h1>\n"
                   "<p>You can close this tab and return to the <span class=\"app-name\">Clearmark "
                   "(Halden)</span> application to continue.</p>\n"
                   "</div>\n"
                   "</body>\n"
                   "</html>\n");
    }();
    return page;
}

} // namespace halden::registration
