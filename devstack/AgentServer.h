#pragma once
// The development agent: HTTP/1.1 on a Unix domain socket, one request per connection, answered
// and then closed. Checks the Csrf-Token header of every request. listen() and stop() may be
// called from any thread; serve() runs on one thread until stop().

#include "Device.h"
#include "RequestLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace devstack {

struct AgentOptions {
    std::string csrfToken;
    int warmUpRequests = 0;                       // first requests answered 503
    std::chrono::milliseconds refreshDelay{1500}; // how long a re-run of the checks takes
    bool chunkedAnswers = false;                  // send bodies with chunked transfer coding
};

class AgentServer {
public:
    AgentServer(Device &device, RequestLog &log, AgentOptions options);
    ~AgentServer();
    AgentServer(const AgentServer &) = delete;
    AgentServer &operator=(const AgentServer &) = delete;

    // Creates and listens on the socket file; throws std::runtime_error with a readable reason.
    // A stale socket file nobody listens on is replaced; a live one is an error.
    void listen(const std::filesystem::path &socketPath);
    void serve();
    void stop();

    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string note; // shown in the request log line
    };

private:
    void handleConnection(int fd);
    Reply answer(const Request &request);
    Reply route(const Request &request);
    bool waitUnlessStopped(std::chrono::milliseconds duration);

    Device &device_;
    RequestLog &log_;
    const AgentOptions options_;
    std::filesystem::path socketPath_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<int> requestsSeen_{0};
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopped_ = false;
};

} // namespace devstack
