// Agent transport: microseconds per one-request-per-connection GET against a local Unix-socket
// server, for UnixSocketClient next to a bare POSIX client (the floor) and libcurl with a reused
// handle. Both the exchange waiting in poll() (performRequest) and the whole coroutine `get` (its
// waits on the event loop and the resume included) are measured; libcurl, which blocks, is driven
// from a coroutine through runBlocking for the second comparison.
// Each comparison is judged over --runs independent runs (each the median of its rounds), with
// the pass count, the median and the spread.
// Usage: transport_bench [--cpu N] [--requests N] [--rounds N] [--runs N]
//   --cpu N pins the client, the server and the blocking executor to CPU N.

#include "BenchReport.h"

#include "agent/UnixSocketClient.h"
#include "platform/Async.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using halden::agent::UnixSocketClient;
using namespace halden::bench;
using Clock = std::chrono::steady_clock;

namespace {

const QByteArray answer = [] {
    const QByteArray body = R"({"temporary_id":"6f1c2a7e-3b4d-4e8f-9a0b-1c2d3e4f5a6b",)"
                            R"("os_caption":"macOS 14.4.1","version":"v2.4.1.0","ingress_url":)"
                            R"("https://ingress.norvik.com/"})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}();

sockaddr_un addressOf(const QByteArray &path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return address;
}

// The agent's side at its cheapest: accept, read the head, write the fixed answer, close.
class BenchAgent {
public:
    explicit BenchAgent(const QByteArray &path) : path_(path)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path_);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on " + path_.toStdString());
        thread_ = std::thread([this] { serve(); });
    }
    ~BenchAgent()
    {
        stopping_ = true;
        // Wakes accept() with one last connection.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path_);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        thread_.join();
        ::close(fd);
        ::close(listener_);
        ::unlink(path_.constData());
    }

private:
    void serve()
    {
        char buffer[4096];
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            if (stopping_) {
                ::close(connection);
                break;
            }
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            ::send(connection, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    QByteArray path_;
    int listener_ = -1;
    std::atomic_bool stopping_{false};
    std::thread thread_;
};

// The floor: the same bytes on the wire with nothing around them.
long barePosixGet(const sockaddr_un &address, const QByteArray &request)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        throw std::runtime_error("bare client failed");
    std::string response;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        response.append(buffer, size_t(got));
    ::close(fd);
    const size_t space = response.find(' ');
    if (response.find("\r\n\r\n") == std::string::npos || space == std::string::npos)
        throw std::runtime_error("bare client: invalid answer");
    return std::strtol(response.c_str() + space + 1, nullptr, 10);
}

// What a user would pick: libcurl over the Unix socket, one handle reused for every request,
// the same request headers.
class CurlClient {
public:
    explicit CurlClient(const QByteArray &socketPath, const QByteArray &csrfToken)
    {
        handle_ = curl_easy_init();
        headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
        headers_ = curl_slist_append(headers_, ("Csrf-Token: " + csrfToken).constData());
        headers_ = curl_slist_append(headers_, "Connection: close");
        headers_ = curl_slist_append(headers_, "Accept:");
        curl_easy_setopt(handle_, CURLOPT_UNIX_SOCKET_PATH, socketPath.constData());
        curl_easy_setopt(handle_, CURLOPT_URL, "http://localhost/");
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlClient::append);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    }
    ~CurlClient()
    {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    CurlClient(const CurlClient &) = delete;
    CurlClient &operator=(const CurlClient &) = delete;

    long get()
    {
        body_.clear();
        if (const CURLcode code = curl_easy_perform(handle_); code != CURLE_OK)
            throw std::runtime_error(std::string("libcurl request failed: ") + curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    static size_t append(char *data, size_t size, size_t count, void *target)
    {
        static_cast<std::string *>(target)->append(data, size * count);
        return size * count;
    }

    CURL *handle_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::string body_;
};

// Runs `loop` to its end on this thread's event loop; rethrows what it threw.
void drive(QCoro::Task<> loop)
{
    QEventLoop events;
    bool finished = false;
    std::exception_ptr failure;
    auto watcher = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(loop);
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        events.quit();
    };
    QCoro::Task<> watching = watcher();
    if (!finished)
        events.exec();
    if (failure)
        std::rethrow_exception(failure);
}

struct Variant {
    const char *name;
    // Makes `count` requests; throws on a failed one.
    std::function<void(int count)> run;
    std::vector<double> microsPerRequest;
};

void checkOk(long status)
{
    if (status != 200)
        throw std::runtime_error("unexpected status " + std::to_string(status));
}

} // namespace

int main(int argc, char **argv)
{
    int cpu = -1;
    int requests = 400;
    int rounds = 15;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--cpu")
            cpu = value;
        else if (flag == "--requests")
            requests = value;
        else if (flag == "--rounds")
            rounds = value;
        else if (flag == "--runs")
            runs = value;
    }
    if (cpu >= 0 && !pinToCpu(cpu)) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpu);
        return 1;
    }

    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QTemporaryDir dir(QStringLiteral("/tmp/hb-XXXXXX"));
    const QByteArray socketPath = (dir.path() + QStringLiteral("/agent.sock")).toUtf8();
    BenchAgent agent(socketPath);
    const UnixSocketClient client(QString::fromUtf8(socketPath));
    const sockaddr_un address = addressOf(socketPath);
    const QByteArray request = client.requestBytes(QStringLiteral("GET"), QStringLiteral("/"), {});
    CurlClient curl(socketPath, client.csrfToken());
    halden::blockingExecutor().setExpiryTimeout(-1); // a warm pool, as in a running helper

    std::vector<Variant> variants = {
        {"bare POSIX client (floor)",
         [&](int count) {
             for (int i = 0; i < count; ++i)
                 checkOk(barePosixGet(address, request));
         },
         {}},
        {"performRequest (blocking exchange)",
         [&](int count) {
             for (int i = 0; i < count; ++i)
                 checkOk(
                     long(client.performRequest(QStringLiteral("GET"), QStringLiteral("/"), {}).statusCode));
         },
         {}},
        {"libcurl, reused handle",
         [&](int count) {
             for (int i = 0; i < count; ++i)
                 checkOk(curl.get());
         },
         {}},
        {"get() awaited in a coroutine",
         [&](int count) {
             auto loop = [&]() -> QCoro::Task<> {
                 for (int i = 0; i < count; ++i) {
                     QCoro::Task<halden::agent::HttpResult> sent = client.get(QStringLiteral("/"));
                     checkOk(long((co_await std::move(sent)).statusCode));
                 }
             };
             drive(loop());
         },
         {}},
        {"libcurl awaited in a coroutine",
         [&](int count) {
             auto loop = [&]() -> QCoro::Task<> {
                 for (int i = 0; i < count; ++i) {
                     auto work = [&] { return curl.get(); };
                     QCoro::Task<long> sent = halden::runBlocking(std::move(work));
                     checkOk(co_await std::move(sent));
                 }
             };
             drive(loop());
         },
         {}},
    };

    // Warm-up, then rounds that interleave the variants so drift in machine load hits all alike.
    for (Variant &variant : variants)
        variant.run(std::max(1, requests / 10));
    std::vector<double> exchangeToFloor, exchangeToCurl, getToCurl;
    std::vector<std::vector<double>> runMedians(variants.size());
    for (int run = 0; run < runs; ++run) {
        for (Variant &variant : variants)
            variant.microsPerRequest.clear();
        for (int round = 0; round < rounds; ++round) {
            // Each round starts with the next variant, so none always follows the same one.
            for (size_t k = 0; k < variants.size(); ++k) {
                Variant &variant = variants[(size_t(round) + k) % variants.size()];
                const auto start = Clock::now();
                variant.run(requests);
                const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                variant.microsPerRequest.push_back(micros / requests);
            }
        }
        for (size_t k = 0; k < variants.size(); ++k)
            runMedians[k].push_back(median(variants[k].microsPerRequest));
        const double floor = median(variants[0].microsPerRequest);
        const double exchange = median(variants[1].microsPerRequest);
        exchangeToFloor.push_back(exchange / floor);
        exchangeToCurl.push_back(exchange / median(variants[2].microsPerRequest));
        getToCurl.push_back(median(variants[3].microsPerRequest) / median(variants[4].microsPerRequest));
    }

    const std::string mode = cpu >= 0 ? "pinned to CPU " + std::to_string(cpu) : "free";
    std::printf(
        "Agent transport, %s: GET with a new connection each; %d runs, each the median of %d rounds x "
        "%d requests\n",
        mode.c_str(), runs, rounds, requests);
    for (size_t k = 0; k < variants.size(); ++k)
        std::printf("  %-44s %.1f us per request\n", variants[k].name, median(runMedians[k]));
    const auto report = [&](const std::string &figure, const std::vector<double> &ratios,
                            const std::function<bool(double)> &meets, const std::string &goal) {
        const RepeatedFigure judged = judgeRuns(ratios, meets);
        std::printf("  %-44s %s  goal %-18s %s\n", figure.c_str(), judged.figureText("%.2fx").c_str(),
                    goal.c_str(), judged.verdictText().c_str());
        summaryRow("transport, " + mode + ": " + figure, judged.figureText("%.2fx"), "", "", goal,
                   judged.verdictText());
    };
    // Pinned to one core the exchange competes with nothing but itself: the bounded waits poll on
    // the time left instead of setting three socket options, so 1.15x is the limit there. The
    // floor's own variation makes either limit one met only by a margin: judged as a pass rate.
    const double floorLimit = cpu >= 0 ? 1.15 : 1.3;
    report(
        "performRequest against the bare client", exchangeToFloor,
        [floorLimit](double r) { return r <= floorLimit; }, cpu >= 0 ? "<= 1.15x floor" : "<= 1.3x floor");
    report(
        "performRequest against libcurl", exchangeToCurl, [](double r) { return r < 1; }, "< 1x libcurl");
    report(
        "get() in a coroutine against libcurl there", getToCurl, [](double r) { return r < 1; },
        "< 1x libcurl");
    curl_global_cleanup();
    return 0;
}
