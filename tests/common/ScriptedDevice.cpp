#include "ScriptedDevice.h"

#include "HelperFixture.h"

namespace halden::test {

void scriptDevice(HelperFixture &fixture, const ScriptedDevice &device, const QByteArray &ingressPrefix)
{
    fixture.answerAgent(QStringLiteral("/info"), ScriptedAnswer::http(200, device.agentInfo()));
    fixture.answerAgent(QStringLiteral("/"), ScriptedAnswer::http(200, device.agentStatus()));
    fixture.answerAgent(QStringLiteral("/entra/tenants"), ScriptedAnswer::http(200, device.tenants));
    if (device.ingressAnswersVersion)
        fixture.answerIngress(ingressPrefix + "updates/latest/darwin",
                              LocalHttpServer::Answer::json(200, device.versionStatus()));
    fixture.answerIngress(device.statusTarget(ingressPrefix),
                          LocalHttpServer::Answer::json(200, device.deviceStatus));
}

} // namespace halden::test
