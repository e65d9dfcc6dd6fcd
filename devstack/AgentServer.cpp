#include "AgentServer.h"

#include "Encoding.h"
#include "Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <list>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devstack {
namespace {

using nlohmann::json;

constexpr std::size_t maxHeadBytes = 16 * 1024;
constexpr std::size_t maxBodyBytes = 1024 * 1024;

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

AgentServer::Reply jsonReply(int status, const json &body)
{
    return {status, body.dump(), {}};
}

AgentServer::Reply failure(int status, const std::string &message)
{
    return jsonReply(status, {{"code", status}, {"message", message}});
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

// Chunks of varying size, so a client's de-chunking is exercised across boundaries.
std::string chunked(std::string_view body)
{
    std::string out;
    std::size_t size = 7;
    while (!body.empty()) {
        const std::size_t n = std::min(size, body.size());
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line;
        out += body.substr(0, n);
        out += "\r\n";
        body.remove_prefix(n);
        size = size == 7 ? 100 : 7;
    }
    out += "0\r\n\r\n";
    return out;
}

// Reads one request: the head up to the blank line, then Content-Length bytes of body. Returns the
// status to answer with when the request cannot be read (0 when the peer went away silently).
int readRequest(int fd, AgentServer::Request &request)
{
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    char chunk[4096];
    while (headEnd == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return buffer.empty() ? 0 : 400;
        buffer.append(chunk, std::size_t(n));
        headEnd = buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos && buffer.size() > maxHeadBytes)
            return 400;
    }

    const std::string_view head(buffer.data(), headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace ||
        requestLine.substr(lastSpace + 1) != "HTTP/1.1")
        return 400;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);

    std::size_t position = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        std::size_t next = head.find("\r\n", position);
        if (next == std::string_view::npos)
            next = head.size();
        const std::string_view line = head.substr(position, next - position);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return 400;
        request.headers[lowerCase(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        position = next + 2;
    }

    std::string body = buffer.substr(headEnd + 4);
    const auto length = request.headers.find("content-length");
    if (length == request.headers.end()) {
        if (request.method == "POST")
            return 411;
        request.body = std::move(body);
        return -1;
    }
    const auto expected = parseUnsignedDecimal(length->second);
    if (!expected)
        return 400;
    if (*expected > maxBodyBytes)
        return 413;
    while (body.size() < *expected) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 400;
        body.append(chunk, std::size_t(n));
    }
    body.resize(*expected);
    request.body = std::move(body);
    return -1;
}

} // namespace

AgentServer::AgentServer(Device &device, RequestLog &log, AgentOptions options)
    : device_(device), log_(log), options_(std::move(options))
{
}

AgentServer::~AgentServer()
{
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        std::error_code ignored;
        std::filesystem::remove(socketPath_, ignored);
    }
    for (const int fd : wakePipe_)
        if (fd >= 0)
            ::close(fd);
}

void AgentServer::listen(const std::filesystem::path &socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() + 1 > sizeof address.sun_path || path.size() > 103)
        throw std::runtime_error("agent socket path is longer than 103 bytes: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    if (std::filesystem::exists(std::filesystem::symlink_status(socketPath))) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live)
            throw std::runtime_error("another agent already listens on " + path);
        if (!std::filesystem::is_socket(std::filesystem::symlink_status(socketPath)))
            throw std::runtime_error(path + " exists and is not a socket");
        std::filesystem::remove(socketPath);
    }

    if (::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(systemError("cannot create the agent's wake-up pipe"));
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error(systemError("cannot create the agent socket"));
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error(systemError("cannot bind the agent socket " + path));
    socketPath_ = socketPath;
    if (::listen(listenFd_, 16) != 0)
        throw std::runtime_error(systemError("cannot listen on the agent socket " + path));
}

void AgentServer::serve()
{
    std::list<std::future<void>> connections;
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            printLine(systemError("agent: poll failed"));
            break;
        }
        if (fds[1].revents != 0)
            break;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        connections.remove_if([](std::future<void> &f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        connections.push_back(std::async(std::launch::async, [this, fd] { handleConnection(fd); }));
    }
    // Destroying the futures waits for the connections still being answered.
}

void AgentServer::stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopped_ = true;
    }
    stopCondition_.notify_all();
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
    }
}

bool AgentServer::waitUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, duration, [this] { return stopped_; });
}

void AgentServer::handleConnection(int fd)
{
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    Request request;
    const int unreadable = readRequest(fd, request);
    if (unreadable == 0) {
        ::close(fd);
        return;
    }
    const Reply reply = unreadable == 411   ? failure(411, "a POST needs a Content-Length header")
                        : unreadable == 413 ? failure(413, "the body is larger than 1 MiB")
                        : unreadable > 0    ? failure(unreadable, "malformed request")
                                            : answer(request);
    const std::string body = options_.chunkedAnswers ? chunked(reply.body) : reply.body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                       "\r\nContent-Type: application/json; charset=utf-8\r\n";
    head += options_.chunkedAnswers ? "Transfer-Encoding: chunked\r\n"
                                    : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(fd, head + body);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);

    const std::string path = request.target.substr(0, request.target.find('?'));
    log_.record("agent", request.method.empty() ? "?" : request.method, path.empty() ? "?" : path,
                reply.status, reply.note);
}

AgentServer::Reply AgentServer::answer(const Request &request)
{
    const auto token = request.headers.find("csrf-token");
    if (token == request.headers.end() || !constantTimeEquals(token->second, options_.csrfToken))
        return failure(403, "missing or wrong Csrf-Token");
    if (requestsSeen_.fetch_add(1) < options_.warmUpRequests)
        return failure(503, "the agent is starting; try again shortly");
    return route(request);
}

AgentServer::Reply AgentServer::route(const Request &request)
{
    const std::string &path = request.target;
    const bool isGet = request.method == "GET";
    if (path == "/info")
        return isGet ? jsonReply(200, device_.agentInfo()) : failure(405, "use GET");
    if (path == "/")
        return isGet ? jsonReply(200, device_.agentStatus()) : failure(405, "use GET");
    if (path == "/entra/tenants")
        return isGet ? jsonReply(200, device_.tenants()) : failure(405, "use GET");
    if (path == "/refresh") {
        if (!isGet)
            return failure(405, "use GET");
        if (!waitUnlessStopped(options_.refreshDelay))
            return failure(503, "the agent is shutting down");
        return jsonReply(200, device_.startNewRun());
    }
    if (path == "/entra/register") {
        if (request.method != "POST")
            return failure(405, "use POST");
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return failure(400, "the body is not a JSON object");
        const auto accessToken = body.find("access_token");
        const auto upn = body.find("upn");
        if (accessToken == body.end() || !accessToken->is_string() || accessToken->get<std::string>().empty())
            return failure(400, "\"access_token\" must be a non-empty string");
        if (upn == body.end() || !upn->is_string() || upn->get<std::string>().empty())
            return failure(400, "\"upn\" must be a non-empty string");
        const json outcome = device_.registerAccount(upn->get<std::string>());
        Reply reply = jsonReply(200, outcome);
        reply.note = "upn " + upn->get<std::string>() + ", code " + outcome["code"].dump();
        return reply;
    }
    return failure(404, "no such endpoint");
}

} // namespace devstack
