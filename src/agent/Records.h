#pragma once
// The JSON records read from the agent and from the ingress server. Plain values.
// Decoders throw DecodingError naming the member path ("checks[2].remediation.help: missing").

#include "platform/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace halden::agent {

class DecodingError final : public Error {
public:
    DecodingError(QString path, QString problem) : path_(std::move(path)), problem_(std::move(problem)) {}
    QString description() const override
    {
        return path_.isEmpty() ? problem_ : path_ + QStringLiteral(": ") + problem_;
    }
    QString textualForm() const override
    {
        return QStringLiteral("DecodingError(") + description() + QLatin1Char(')');
    }
    QString typeName() const override { return QStringLiteral("DecodingError"); }
    const QString &path() const { return path_; }
    const QString &problem() const { return problem_; }

private:
    QString path_;
    QString problem_;
};

struct AgentInfo {
    bool hasSent = false;
    QDateTime lastSent;
    QString osCaption;
    QString version;
    QString ingressURL;
    bool hasUpdate = false;
    QString latestVersion;
};

struct AgentStatus {
    QString tempId;
    QString osCaption;
    QString version;
    std::optional<QString> ingressUrl;
};

struct EntraTenant {
    QString id;
    QString name;
    qint64 policyId = 0;
    QString policyName;
    bool operator==(const EntraTenant &) const = default;
};

class CheckName {
public:
    enum Kind {
        antivirus,
        encryption,
        firewall,
        passphrase,
        updates,
        lockscreen,
        remotesoftware,
        osversion,
        other
    };
    CheckName(Kind kind = other, QString otherText = {});
    // Exact, case-sensitive match of a listed text; anything else is `other` keeping the text.
    static CheckName fromText(const QString &text);
    Kind kind() const { return kind_; }
    // The JSON text: the listed text of a known case, or the carried text of `other`.
    QString text() const;
    bool operator==(const CheckName &o) const
    {
        return kind_ == o.kind_ && (kind_ != other || text_ == o.text_);
    }

private:
    Kind kind_;
    QString text_;
};

// Equal names hash equally: `other` hashes its text.
size_t qHash(const CheckName &name, size_t seed = 0) noexcept;

enum class CheckStatus { compliant, nonCompliant, unknown, loading };
// "compliant", "non-compliant", exactly; any other text is `unknown` (`loading` is never read).
CheckStatus checkStatusFromText(const QString &text);

struct Remediation {
    QString text;
    QString link;
    QString help;
    bool operator==(const Remediation &) const = default;
};

struct Check {
    CheckName name;
    CheckStatus status = CheckStatus::unknown;
    std::optional<Remediation> remediation;
    std::optional<QStringList> extra;
    bool operator==(const Check &) const = default;
};

struct DeviceStatus {
    QString message;
    std::vector<Check> checks;
};

struct VersionStatus {
    QString url;
    QString version;
};

// Decoders of whole JSON documents. AgentInfo's "last_sent" is read by the agent's date format
// (DateDecoder). All throw DecodingError (also for text that is not JSON).
AgentInfo decodeAgentInfo(const QByteArray &json);
AgentStatus decodeAgentStatus(const QByteArray &json);
DeviceStatus decodeDeviceStatus(const QByteArray &json);
VersionStatus decodeVersionStatus(const QByteArray &json);
std::vector<EntraTenant> decodeTenantList(const QByteArray &json); // {"tenants":[...]}

// "yyyy-MM-dd'T'HH:mm:ss.SSSSSS" + "Z" or "+hh:mm"/"-hh:mm"; nothing for any other form.
struct DateDecoder {
    static std::optional<QDateTime> parse(const QString &text);
};

} // namespace halden::agent
