#pragma once
// The development identity server on 127.0.0.1: the authorization-code grant with PKCE (S256) for
// a native client with a loopback redirect URI. Codes are single-use and expire after 10 minutes.
// bind() before serve(); stop() from any thread.

#include "RequestLog.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace devstack {

struct IdentityOptions {
    std::string clientId;
    std::string drsHost;     // the scope must name "urn:ms-drs:<drsHost>/.default"
    std::string upn;         // preferred_username of the signed-in account
    std::string signInError; // when set, every sign-in ends with error=access_denied and this text
};

class IdentityServer {
public:
    IdentityServer(RequestLog &log, IdentityOptions options);

    int bind(int port);
    bool serve();
    void stop();

private:
    struct Grant {
        std::string codeChallenge;
        std::string redirectUri;
        std::string scope;
        std::chrono::steady_clock::time_point expires;
    };

    void routes();
    void authorize(const httplib::Request &request, httplib::Response &response);
    void token(const httplib::Request &request, httplib::Response &response);
    std::string makeIdToken() const;
    std::string makeAccessToken() const;

    RequestLog &log_;
    const IdentityOptions options_;
    std::mutex mutex_;
    std::map<std::string, Grant> grants_; // by authorization code
    httplib::Server server_;
};

} // namespace devstack
