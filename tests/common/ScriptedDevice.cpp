#include "ScriptedDevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace halden::test {

using agent::Check;
using agent::CheckName;
using agent::CheckStatus;
using agent::EntraTenant;
using agent::Remediation;

namespace {

QString statusText(CheckStatus status)
{
    switch (status) {
    case CheckStatus::compliant:
        return QStringLiteral("compliant");
    case CheckStatus::nonCompliant:
        return QStringLiteral("non-compliant");
    case CheckStatus::unknown:
    case CheckStatus::loading:
        break;
    }
    return QStringLiteral("unknown");
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Check failing(const QString &name, const QString &help, std::optional<QStringList> extra = std::nullopt)
{
    const QString link = QStringLiteral("https://support.example.com/checks/") +
                         QString::fromLatin1(QUrl::toPercentEncoding(name));
    return Check{CheckName::fromText(name), CheckStatus::nonCompliant, Remediation{help, link, help},
                 std::move(extra)};
}

} // namespace

QByteArray deviceStatusJson(const QString &message, const std::vector<Check> &checks)
{
    QJsonArray list;
    for (const Check &check : checks) {
        QJsonObject item{{"name", check.name.text()}, {"status", statusText(check.status)}};
        if (check.remediation)
            item.insert("remediation", QJsonObject{{"text", check.remediation->text},
                                                   {"link", check.remediation->link},
                                                   {"help", check.remediation->help}});
        if (check.extra)
            item.insert("extra", QJsonArray::fromStringList(*check.extra));
        list.append(item);
    }
    return compact({{"message", message}, {"checks", list}});
}

QByteArray tenantsJson(const std::vector<EntraTenant> &tenants)
{
    QJsonArray list;
    for (const EntraTenant &tenant : tenants)
        list.append(QJsonObject{{"id", tenant.id},
                                {"name", tenant.name},
                                {"policy_id", tenant.policyId},
                                {"policy_name", tenant.policyName}});
    return compact({{"tenants", list}});
}

QByteArray ScriptedDevice::agentInfo() const
{
    return compact({{"has_sent", true},
                    {"last_sent", "2024-03-01T12:00:00.123456Z"},
                    {"os_caption", osCaption},
                    {"version", agentVersion},
                    {"ingress_url", ingressURL},
                    {"has_update", agentHasUpdate},
                    {"latest_version", agentLatestVersion}});
}

QByteArray ScriptedDevice::agentStatus() const
{
    return compact({{"temporary_id", tempId}, {"os_caption", osCaption}, {"version", agentVersion}});
}

QByteArray ScriptedDevice::versionStatus() const
{
    return compact({{"url", "https://example.org/dl"}, {"version", latestVersion}});
}

QByteArray ScriptedDevice::deviceStatus() const
{
    return deviceStatusJson(message, checks);
}

QByteArray ScriptedDevice::statusTarget(const QByteArray &prefix) const
{
    return prefix + "checks/temp/" + tempId.toUtf8();
}

ScriptedDevice compliantDevice()
{
    ScriptedDevice device;
    device.message = QStringLiteral("All 8 checks passed under the Default policy");
    for (const char *name : {"antivirus", "encryption", "firewall", "lockscreen", "passphrase",
                             "remotesoftware", "updates", "osversion"})
        device.checks.push_back(
            Check{CheckName::fromText(QString::fromLatin1(name)), CheckStatus::compliant, {}, {}});
    return device;
}

ScriptedDevice failingDevice()
{
    const auto passing = [](const char *name) {
        return Check{CheckName::fromText(QString::fromLatin1(name)), CheckStatus::compliant, {}, {}};
    };
    ScriptedDevice device;
    device.message = QStringLiteral("3 of 7 checks need attention under the Default policy");
    const Remediation firewall{"How to turn on the firewall", "https://support.example.com/firewall",
                               "How to turn on the firewall"};
    const Remediation remote{"Show applications", "https://support.example.com/remote", "Show applications"};
    const Remediation updates{"How to update", "https://support.example.com/updates", "How to update"};
    device.checks = {passing("antivirus"),
                     passing("encryption"),
                     Check{CheckName::fromText("firewall"), CheckStatus::nonCompliant, firewall, {}},
                     passing("lockscreen"),
                     Check{CheckName::fromText("passphrase"), CheckStatus::unknown, {}, {}},
                     Check{CheckName::fromText("remotesoftware"), CheckStatus::nonCompliant, remote,
                           QStringList{"TeamViewer", "AnyDesk"}},
                     Check{CheckName::fromText("updates"), CheckStatus::nonCompliant, updates, {}}};
    return device;
}

namespace realistic {

std::vector<Check> checks(int count)
{
    // Combining marks are written out (e + U+0301, not é) so the shaper has to place them.
    std::vector<Check> all = {
        failing("antivirus", "Install and start the malware scanner that your organisation provides."),
        failing("encryption",
                "Turn on full-disk encryption in the system settings and restart the computer."),
        failing("firewall", "Switch the firewall on and let through only the services your team needs."),
        failing("lockscreen", "Lock the screen automatically after five minutes without keyboard use."),
        failing("passphrase", "Choose a passphrase of at least twelve characters that you use nowhere else."),
        failing("remotesoftware",
                "Show the remote-access applications that were found running on this device.",
                QStringList{"TeamViewer", "AnyDesk", QStringLiteral("向日葵远程控制"),
                            QStringLiteral("שולחן עבודה מרוחק"), QStringLiteral("Bureau a\u0300 distance")}),
        failing("updates", "Install the pending security updates, then restart to finish installing them."),
        failing("osversion", "Upgrade to a supported operating system release before the end of this month."),
        failing("secure boot", "Enable Secure Boot in the firmware setup the next time the computer starts."),
        failing(QStringLiteral("ファイル共有"),
                QStringLiteral("ファイル共有をオフにしてから、もう一度チェックを実行してください。")),
        failing(QStringLiteral("גיבוי יומי"),
                QStringLiteral("הפעילו גיבוי יומי לכונן חיצוני וודאו שהגיבוי האחרון הסתיים בהצלחה.")),
        failing(QStringLiteral("ve\u0301rification du pare-feu"),
                QStringLiteral("Re\u0301activez la ve\u0301rification du pare-feu, puis relancez le "
                               "contro\u0302le complet.")),
        failing(QStringLiteral("النسخ الاحتياطي"),
                QStringLiteral("فعّل النسخ الاحتياطي التلقائي ثم أعد تشغيل الفحص من هذه النافذة مرة أخرى.")),
        failing("browser extensions",
                "Remove the browser extensions your organisation has not approved for work."),
        failing("usb storage",
                "Use only the encrypted USB drives handed out by your IT department for files."),
        failing("bluetooth sharing",
                "Turn off Bluetooth file sharing unless you are sending a file right now."),
        failing("disk space", "Free at least ten gigabytes of disk space so that updates can be installed."),
        failing(QStringLiteral("보안 점검"),
                QStringLiteral("보안 업데이트를 설치한 다음 컴퓨터를 다시 시작하고 검사를 다시 실행하세요.")),
        failing("certificate expiry",
                "Renew the device certificate in the company portal before it expires."),
        failing("time sync", "Turn on automatic time so that sign-ins and certificates keep working here."),
    };
    all.resize(size_t(std::clamp(count, 0, int(all.size()))));
    return all;
}

std::vector<Check> shortChecks(int count)
{
    std::vector<Check> list;
    for (const char *name :
         {"antivirus", "encryption", "firewall", "lockscreen", "passphrase", "updates", "osversion"}) {
        if (int(list.size()) == count)
            break;
        list.push_back(failing(QString::fromLatin1(name), QStringLiteral("How to fix")));
    }
    return list;
}

QString message()
{
    return QStringLiteral(
        "20 of 20 checks need attention on annas-thinkpad under the policy «Inge\u0301nierie — "
        "東京オフィス — מדיניות מחמירה» (run 3, checked 09:12 UTC)");
}

std::vector<EntraTenant> tenants()
{
    return {
        {"4f1c2a9e-77aa-4d1e-9c3b-2b8f5e6d7a10", "Norvik Laboratories Research and Development Division", 0,
         "Engineering laptops with strict encryption and screen lock"},
        {"9d3e5b21-0c4f-4a8e-b6d2-71e0f9a4c385",
         QStringLiteral("東京都立先端技術研究所 情報システム部 ネットワーク管理課"), 2, ""},
        {"0b7f2c1d-5e6a-4b3c-9d8e-1f2a3b4c5d6e", QStringLiteral("مؤسسة الخليج للتقنية والاستشارات الهندسية"),
         3, ""},
        {"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
         "Fjord Upper Secondary School of Science, Technology and Design", 4,
         "Student devices (shared classroom laptops)"},
        {"2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a",
         QStringLiteral("Cafe\u0301 Ne\u0301goce Internationale et Associe\u0301s de Montre\u0301al"), 5, ""},
        {"3e4f5a6b-7c8d-4e9f-0a1b-2c3d4e5f6a7b", QStringLiteral("בית הספר התיכון למדעים ולאמנויות ירושלים"),
         6, ""},
        {"4f5a6b7c-8d9e-4f0a-1b2c-3d4e5f6a7b8c",
         QStringLiteral("Universität für angewandte Informationstechnik Südtirol"), 7,
         QStringLiteral("Verwaltung und Lehre – Standardrichtlinie")},
        {"5a6b7c8d-9e0f-4a1b-2c3d-4e5f6a7b8c9d",
         QStringLiteral("서울 국제 학교 정보 기술 지원팀 및 교직원 기기 관리"), 8, ""},
        {"6b7c8d9e-0f1a-4b2c-3d4e-5f6a7b8c9d0e",
         QStringLiteral("Đa\u0323i ho\u0323c Ba\u0301ch khoa Ha\u0300 No\u0323i – Pho\u0300ng Công "
                        "nghê\u0323 Thông tin"),
         9, ""},
        {"c07e1f6a52b94d0b8e11f0aa", "", 10, ""},
    };
}

ScriptedDevice device()
{
    ScriptedDevice device;
    device.message = message();
    device.checks = checks();
    device.tenants = tenants();
    return device;
}

} // namespace realistic

} // namespace halden::test
