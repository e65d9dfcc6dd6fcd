#include "RequestLog.h"

#include "Log.h"

namespace devstack {

void RequestLog::record(std::string_view server, std::string_view method, std::string_view path, int status,
                        std::string_view note)
{
    std::string line = std::string(server) + ": " + std::string(method) + " " + std::string(path) + " -> " +
                       std::to_string(status);
    if (!note.empty())
        line += " (" + std::string(note) + ")";
    printLine(line);

    std::lock_guard lock(mutex_);
    entries_.push_back({{"server", server}, {"method", method}, {"path", path}, {"status", status}});
}

nlohmann::json RequestLog::entries() const
{
    std::lock_guard lock(mutex_);
    return entries_;
}

} // namespace devstack
