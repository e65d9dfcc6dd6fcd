#pragma once
// The development ingress on 127.0.0.1: device checks per temporary id and policy, the latest
// release, help pages for remediation links, and an OTLP/HTTP JSON trace receiver.
// bind() before serve(); stop() from any thread.

#include "Device.h"
#include "OtlpTraces.h"
#include "RequestLog.h"

#include <httplib.h>

#include <atomic>

namespace devstack {

struct IngressOptions {
    int unavailableRequests = 0; // first check/version requests answered 503
    bool printTraces = false;
};

class IngressServer {
public:
    IngressServer(Device &device, RequestLog &log, IngressOptions options);

    // Binds 127.0.0.1:`port` (0 picks a free port) and returns the bound port; throws on failure.
    int bind(int port);
    bool serve();
    void stop();

private:
    void routes();
    bool unavailable();
    void receiveTraces(const httplib::Request &request, httplib::Response &response);

    Device &device_;
    RequestLog &log_;
    const IngressOptions options_;
    TraceStore traces_;
    std::atomic<int> requestsSeen_{0};
    httplib::Server server_;
};

} // namespace devstack
