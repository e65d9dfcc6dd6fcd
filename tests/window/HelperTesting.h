#pragma once
// Shared pieces of the tests that run Helper's flows against real agent and ingress servers.

#include "window/Helper.h"

#include <QByteArray>
#include <QString>
#include <QTest>

#include <chrono>

namespace halden::test {

// JSON written with single quotes so the literals stay readable.
inline QByteArray json(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8();
}

// Production behaviour at test speed: a fixed host name, a fast animation and install pauses,
// and the test's own ingress client (short retry delay).
inline window::HelperOptions fastHelperOptions(telemetry::HttpClient *ingressClient)
{
    using namespace std::chrono_literals;
    window::HelperOptions options;
    options.hostname = QStringLiteral("test-host");
    options.animationTimeScale = 0.01;
    options.installPauses = {1ms, 1ms};
    options.ingressClient = ingressClient;
    return options;
}

// Lets every flow the helper started run to its end; false on a hang.
inline bool settles(window::Helper &helper, int timeoutMs)
{
    return QTest::qWaitFor([&] { return helper.flowsInFlight() == 0 && !helper.statusAnimating(); },
                           timeoutMs);
}

} // namespace halden::test
