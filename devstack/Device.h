#pragma once
// The simulated device behind the development agent and ingress: its check runs (one temporary id
// per run), its tenants and its release versions. One instance is shared by both servers; every
// member is thread-safe.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devstack {

enum class Scenario { healthy, failing, warmingUp, registrationRefused };

std::optional<Scenario> parseScenario(std::string_view name);
std::string_view scenarioName(Scenario scenario);

struct DeviceSettings {
    Scenario scenario = Scenario::healthy;
    std::string agentVersion = "1.4.2.310";
    std::string latestVersion = "1.4.2.310";
    std::string osCaption = "macOS 14.4.1 (23E224)";
    bool startWithTenants = true;
};

// An answer ready to send: HTTP status and JSON body.
struct JsonReply {
    int status = 200;
    nlohmann::json body;
};

class Device {
public:
    explicit Device(DeviceSettings settings);

    // The URL the agent reports and the remediation links point at; set once the ingress listens.
    void setIngressURL(std::string url);
    std::string ingressURL() const;
    Scenario scenario() const { return settings_.scenario; }

    nlohmann::json agentInfo() const;   // AgentInfo
    nlohmann::json agentStatus() const; // AgentStatus of the current run
    nlohmann::json startNewRun();       // AgentStatus of a fresh run with a new temporary id
    nlohmann::json tenants() const;     // {"tenants": [...]}
    // Registers the device for the account's tenant: {"code":200} or the scenario's refusal.
    nlohmann::json registerAccount(const std::string &upn);

    // DeviceStatus of the run that issued `tempId`, for `policy`; 404 for an unknown id or policy.
    JsonReply checks(const std::string &tempId, std::int64_t policy) const;
    JsonReply latestRelease(std::string_view platform) const;

private:
    struct Run {
        std::string tempId;
        int number = 0;
        std::string checkedAt;
    };
    struct Tenant {
        std::string id;
        std::string name;
        std::int64_t policyId = 0;
        std::string policyName;
    };

    Run makeRun(int number) const;

    const DeviceSettings settings_;
    mutable std::mutex mutex_;
    std::string ingressURL_;
    std::vector<Run> runs_;
    std::vector<Tenant> tenants_;
};

} // namespace devstack
