#pragma once
// Every request the development servers answered, printed as it happens and kept for the
// "/dev/state" view of the ingress. Thread-safe.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace devstack {

class RequestLog {
public:
    // Prints "<server>: <method> <path> -> <status>" (plus the note, if any) and records it.
    // `path` must carry no secret: callers pass it without the query.
    void record(std::string_view server, std::string_view method, std::string_view path, int status,
                std::string_view note = {});
    nlohmann::json entries() const;

private:
    mutable std::mutex mutex_;
    nlohmann::json entries_ = nlohmann::json::array();
};

} // namespace devstack
