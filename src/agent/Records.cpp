#include "Records.h"

#include "JsonFields.h"

#include <QHashFunctions>
#include <QTimeZone>

#include <array>
#include <limits>

namespace halden::agent {

namespace json {

namespace {
QString typeOf(const Json &value)
{
    if (value.is_number_float())
        return QStringLiteral("non-integer number");
    return QString::fromUtf8(value.type_name());
}

[[noreturn]] void wrongType(const Json &value, const QString &path, const char *expected)
{
    throw DecodingError(path,
                        QStringLiteral("expected %1, got %2").arg(QLatin1String(expected), typeOf(value)));
}
} // namespace

ObjectReader::ObjectReader(const Json &value, QString path) : object_(value), path_(std::move(path))
{
    if (!object_.is_object())
        wrongType(object_, path_, "object");
}

QString ObjectReader::path(const char *key) const
{
    const QString name = QString::fromUtf8(key);
    return path_.isEmpty() ? name : path_ + u'.' + name;
}

const Json *ObjectReader::member(const char *key) const
{
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json &ObjectReader::required(const char *key) const
{
    const auto found = object_.find(key);
    if (found == object_.end())
        throw DecodingError(path(key), QStringLiteral("missing"));
    return *found;
}

QString ObjectReader::string(const char *key) const
{
    return toString(required(key), path(key));
}
qint64 ObjectReader::integer(const char *key) const
{
    return toInteger(required(key), path(key));
}
bool ObjectReader::boolean(const char *key) const
{
    return toBoolean(required(key), path(key));
}

const Json &ObjectReader::array(const char *key) const
{
    const Json &value = required(key);
    if (!value.is_array())
        wrongType(value, path(key), "array");
    return value;
}

std::optional<QString> ObjectReader::optionalString(const char *key) const
{
    if (const Json *value = member(key))
        return toString(*value, path(key));
    return std::nullopt;
}

QString toString(const Json &value, const QString &path)
{
    if (!value.is_string())
        wrongType(value, path, "string");
    return QString::fromStdString(value.get_ref<const std::string &>());
}

qint64 toInteger(const Json &value, const QString &path)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw DecodingError(path, QStringLiteral("integer out of range"));
        return qint64(number);
    }
    if (!value.is_number_integer())
        wrongType(value, path, "integer");
    return value.get<std::int64_t>();
}

bool toBoolean(const Json &value, const QString &path)
{
    if (!value.is_boolean())
        wrongType(value, path, "boolean");
    return value.get<bool>();
}

namespace {
struct NestedTooDeep {};
} // namespace

Json parseDocument(const QByteArray &text)
{
    // Thrown at the first container too deep, so a document of millions of '[' costs nothing.
    const auto limitDepth = [](int depth, Json::parse_event_t event, Json &) {
        if (depth >= maxNestingDepth &&
            (event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start))
            throw NestedTooDeep{};
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const NestedTooDeep &) {
        throw DecodingError(
            QString(), QStringLiteral("not valid JSON (nested deeper than %1 levels)").arg(maxNestingDepth));
    } catch (const Json::parse_error &e) {
        throw DecodingError(QString(), QStringLiteral("not valid JSON (at byte %1)").arg(e.byte));
    } catch (const Json::exception &) {
        // A number too large for a double ("1e999") is out_of_range, not a parse_error.
        throw DecodingError(QString(), QStringLiteral("not valid JSON (number out of range)"));
    }
}

} // namespace json

namespace {

using json::Json;
using json::ObjectReader;

constexpr std::array<const char *, 8> checkNameTexts = {
    "antivirus", "encryption", "firewall",       "passphrase",
    "updates",   "lockscreen", "remotesoftware", "osversion",
};

EntraTenant decodeTenant(const Json &value, const QString &path)
{
    const ObjectReader tenant(value, path);
    return EntraTenant{tenant.string("id"), tenant.string("name"), tenant.integer("policy_id"),
                       tenant.string("policy_name")};
}

Remediation decodeRemediation(const Json &value, const QString &path)
{
    const ObjectReader remediation(value, path);
    return Remediation{remediation.string("text"), remediation.string("link"), remediation.string("help")};
}

// Lenient: anything but an array of strings leaves `extra` absent.
std::optional<QStringList> decodeExtra(const Json *value)
{
    if (!value || !value->is_array())
        return std::nullopt;
    QStringList texts;
    for (const Json &element : *value) {
        if (!element.is_string())
            return std::nullopt;
        texts.append(QString::fromStdString(element.get_ref<const std::string &>()));
    }
    return texts;
}

Check decodeCheck(const Json &value, const QString &path)
{
    const ObjectReader check(value, path);
    Check result;
    result.name = CheckName::fromText(check.string("name"));
    result.status = checkStatusFromText(check.string("status"));
    if (const Json *remediation = check.member("remediation"))
        result.remediation = decodeRemediation(*remediation, check.path("remediation"));
    result.extra = decodeExtra(check.member("extra"));
    return result;
}

int fixedDigits(const QString &text, qsizetype from, qsizetype count)
{
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

CheckName::CheckName(Kind kind, QString otherText)
    : kind_(kind), text_(kind == other ? std::move(otherText) : QString())
{
}

CheckName CheckName::fromText(const QString &text)
{
    for (size_t i = 0; i < checkNameTexts.size(); ++i) {
        if (text == QLatin1String(checkNameTexts[i]))
            return CheckName(Kind(i));
    }
    return CheckName(other, text);
}

QString CheckName::text() const
{
    return kind_ == other ? text_ : QString::fromLatin1(checkNameTexts[size_t(kind_)]);
}

size_t qHash(const CheckName &name, size_t seed) noexcept
{
    return qHashMulti(seed, int(name.kind()), name.kind() == CheckName::other ? name.text() : QString());
}

CheckStatus checkStatusFromText(const QString &text)
{
    if (text == QLatin1String("compliant"))
        return CheckStatus::compliant;
    if (text == QLatin1String("non-compliant"))
        return CheckStatus::nonCompliant;
    return CheckStatus::unknown;
}

std::optional<QDateTime> DateDecoder::parse(const QString &text)
{
    // yyyy-MM-ddTHH:mm:ss.SSSSSS is 26 characters; then "Z" or "+hh:mm" / "-hh:mm".
    constexpr qsizetype zoneStart = 26;
    if (text.size() != zoneStart + 1 && text.size() != zoneStart + 6)
        return std::nullopt;
    const std::array<std::pair<qsizetype, char16_t>, 6> separators = {
        {{4, u'-'}, {7, u'-'}, {10, u'T'}, {13, u':'}, {16, u':'}, {19, u'.'}}};
    for (const auto &[index, separator] : separators) {
        if (text.at(index) != separator)
            return std::nullopt;
    }
    const int year = fixedDigits(text, 0, 4);
    const int month = fixedDigits(text, 5, 2);
    const int day = fixedDigits(text, 8, 2);
    const int hour = fixedDigits(text, 11, 2);
    const int minute = fixedDigits(text, 14, 2);
    const int second = fixedDigits(text, 17, 2);
    const int micros = fixedDigits(text, 20, 6);
    if (year < 0 || month < 0 || day < 0 || micros < 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return std::nullopt;

    int offsetSeconds = 0;
    const QChar zone = text.at(zoneStart);
    if (text.size() == zoneStart + 1) {
        if (zone != u'Z')
            return std::nullopt;
    } else {
        const int offsetHours = fixedDigits(text, zoneStart + 1, 2);
        const int offsetMinutes = fixedDigits(text, zoneStart + 4, 2);
        if ((zone != u'+' && zone != u'-') || text.at(zoneStart + 3) != u':' || offsetHours < 0 ||
            offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (zone == u'-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
    }

    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // QDateTime keeps milliseconds: the microseconds beyond them are dropped.
    const QTime time(hour, minute, second, micros / 1000);
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toUTC();
}

AgentInfo decodeAgentInfo(const QByteArray &text)
{
    const Json document = json::parseDocument(text);
    const ObjectReader info(document, QString());
    AgentInfo result;
    result.hasSent = info.boolean("has_sent");
    const std::optional<QDateTime> lastSent = DateDecoder::parse(info.string("last_sent"));
    if (!lastSent)
        throw DecodingError(
            info.path("last_sent"),
            QStringLiteral("not a date of the form yyyy-MM-ddTHH:mm:ss.SSSSSS plus Z or +hh:mm"));
    result.lastSent = *lastSent;
    result.osCaption = info.string("os_caption");
    result.version = info.string("version");
    result.ingressURL = info.string("ingress_url");
    result.hasUpdate = info.boolean("has_update");
    result.latestVersion = info.string("latest_version");
    return result;
}

AgentStatus decodeAgentStatus(const QByteArray &text)
{
    const Json document = json::parseDocument(text);
    const ObjectReader status(document, QString());
    return AgentStatus{status.string("temporary_id"), status.string("os_caption"), status.string("version"),
                       status.optionalString("ingress_url")};
}

DeviceStatus decodeDeviceStatus(const QByteArray &text)
{
    const Json document = json::parseDocument(text);
    const ObjectReader status(document, QString());
    DeviceStatus result;
    result.message = status.string("message");
    const Json &checks = status.array("checks");
    for (size_t i = 0; i < checks.size(); ++i)
        result.checks.push_back(
            decodeCheck(checks[i], status.path("checks") + QStringLiteral("[%1]").arg(i)));
    return result;
}

VersionStatus decodeVersionStatus(const QByteArray &text)
{
    const Json document = json::parseDocument(text);
    const ObjectReader status(document, QString());
    return VersionStatus{status.string("url"), status.string("version")};
}

std::vector<EntraTenant> decodeTenantList(const QByteArray &text)
{
    const Json document = json::parseDocument(text);
    const ObjectReader answer(document, QString());
    const Json &tenants = answer.array("tenants");
    std::vector<EntraTenant> result;
    result.reserve(tenants.size());
    for (size_t i = 0; i < tenants.size(); ++i)
        result.push_back(decodeTenant(tenants[i], answer.path("tenants") + QStringLiteral("[%1]").arg(i)));
    return result;
}

} // namespace halden::agent
