// halden-devbrowser: a scripted stand-in for the user's browser. Given a URL, it follows the
// redirects (the identity server's 302 to the helper's loopback listener) the way a browser would
// and prints each hop. Set it as $BROWSER where no real browser exists (Xvfb, end-to-end tests).

#include <httplib.h>

#include <iostream>
#include <optional>
#include <regex>
#include <string>

namespace {

struct Target {
    std::string host;
    int port = 80;
    std::string pathAndQuery;
};

std::optional<Target> parseHttpUrl(const std::string &url)
{
    static const std::regex pattern(R"(http://([^/:?#]+)(?::([0-9]{1,5}))?([^#]*).*)");
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
        return std::nullopt;
    Target target{match[1].str(), match[2].matched ? std::stoi(match[2].str()) : 80, match[3].str()};
    if (target.pathAndQuery.empty() || target.pathAndQuery[0] != '/')
        target.pathAndQuery = "/" + target.pathAndQuery;
    return target;
}

// The query may carry an authorization code: hops are printed without it.
std::string withoutQuery(const Target &target)
{
    return "http://" + target.host + ":" + std::to_string(target.port) +
           target.pathAndQuery.substr(0, target.pathAndQuery.find('?'));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "Usage: halden-devbrowser <http URL>\n";
        return 2;
    }
    std::optional<Target> target = parseHttpUrl(argv[1]);
    for (int hop = 0; hop < 10; ++hop) {
        if (!target) {
            std::cout << "devbrowser: not an http URL, stopping" << std::endl;
            return 1;
        }
        // The helper's sign-in listener is IPv4: go there directly rather than trying ::1 first.
        const std::string connectHost = target->host == "localhost" ? "127.0.0.1" : target->host;
        httplib::Client client(connectHost, target->port);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        const httplib::Headers headers = {{"Host", target->host + ":" + std::to_string(target->port)},
                                          {"User-Agent", "halden-devbrowser"}};
        const httplib::Result result = client.Get(target->pathAndQuery, headers);
        if (!result) {
            std::cout << "devbrowser: GET " << withoutQuery(*target)
                      << " failed: " << httplib::to_string(result.error()) << std::endl;
            return 1;
        }
        std::cout << "devbrowser: GET " << withoutQuery(*target) << " -> " << result->status << std::endl;
        if (result->status < 300 || result->status >= 400)
            return result->status < 300 ? 0 : 1;
        const std::string location = result->get_header_value("Location");
        if (location.starts_with("/"))
            target->pathAndQuery = location;
        else
            target = parseHttpUrl(location);
    }
    std::cout << "devbrowser: too many redirects" << std::endl;
    return 1;
}
