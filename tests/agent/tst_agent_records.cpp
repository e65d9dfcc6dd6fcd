// Decoding of the agent's and the ingress server's JSON records: values and error paths.

#include "agent/Records.h"

#include <QtTest>

#include <functional>

using namespace halden::agent;

Q_DECLARE_METATYPE(std::optional<QStringList>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
using Decoder = std::function<void(const QByteArray &)>;

// Returns a callable that runs the named record's decoder and throws away its result, so
// decodingErrors can drive every decoder through one signature and only watch for the exception.
Decoder decoderFor(const QString &record)
{
    if (record == QLatin1String("AgentInfo"))
        return [](const QByteArray &json) { decodeAgentInfo(json); };
    if (record == QLatin1String("AgentStatus"))
        return [](const QByteArray &json) { decodeAgentStatus(json); };
    if (record == QLatin1String("DeviceStatus"))
        return [](const QByteArray &json) { decodeDeviceStatus(json); };
    if (record == QLatin1String("VersionStatus"))
        return [](const QByteArray &json) { decodeVersionStatus(json); };
    // Any name not matched above falls through to the tenant list; the error table relies on this
    // by naming its tenant rows "Tenants".
    return [](const QByteArray &json) { decodeTenantList(json); };
}

// Builds a complete AgentInfo document in which only last_sent varies. Error rows break it with a
// textual replace: "true" occurs only as has_sent's value, "false" only as has_update's, and
// "latest_version" only once, so each replace changes exactly one member.
QByteArray agentInfoWithLastSent(const QByteArray &lastSent)
{
    return R"({"has_sent":true,"last_sent":")" + lastSent +
           R"(","os_caption":"macOS 14.4","version":"2.3.1","ingress_url":"https://ingress.example",)"
           R"("has_update":false,"latest_version":"2.3.1"})";
}

// Wraps one check object as the only element of a DeviceStatus checks array, with message "ok".
QByteArray deviceStatusWithCheck(const QByteArray &check)
{
    return R"({"message":"ok","checks":[)" + check + "]}";
}
} // namespace

// moc reads "//" inside a raw string literal as a comment: URLs in the JSON below are in plain strings.
class TestAgentRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The six-digit fraction .123456 has to come back as 123 ms, because QDateTime holds
    // milliseconds and the digits 456 cannot survive.
    void agentInfoDecodesEveryField()
    {
        const AgentInfo info = decodeAgentInfo(agentInfoWithLastSent("2024-03-01T12:00:00.123456Z"));
        QCOMPARE(info.hasSent, true);
        QCOMPARE(info.lastSent, QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0, 123), QTimeZone::utc()));
        QCOMPARE(info.osCaption, QStringLiteral("macOS 14.4"));
        QCOMPARE(info.version, QStringLiteral("2.3.1"));
        QCOMPARE(info.ingressURL, QStringLiteral("https://ingress.example"));
        QCOMPARE(info.hasUpdate, false);
        QCOMPARE(info.latestVersion, QStringLiteral("2.3.1"));
    }

    // The accepted form is exactly six fraction digits followed by an upper-case Z or a ±hh:mm
    // offset, and offsets are compared as UTC instants.
    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("instant"); // invalid: the text must be rejected

        const QDateTime noon(QDate(2024, 3, 1), QTime(12, 0, 0, 123), QTimeZone::utc());
        QTest::newRow("UTC designator Z") << "2024-03-01T12:00:00.123456Z" << noon;
        // 14:00 at +02:00 is 12:00 UTC, so it is the same instant as the Z row.
        QTest::newRow("positive offset is the same instant") << "2024-03-01T14:00:00.123456+02:00" << noon;
        // 06:30 at -05:30 is 12:00 UTC. The fraction .123999 still yields 123 ms, so surplus
        // digits are cut off rather than rounded, which would give 124.
        QTest::newRow("negative offset with minutes") << "2024-03-01T06:30:00.123999-05:30" << noon;
        // 23:30 at -01:00 is 00:30 UTC, so the decoded date moves forward to 2 March.
        QTest::newRow("offset crossing the date line")
            << "2024-03-01T23:30:00.000000-01:00"
            << QDateTime(QDate(2024, 3, 2), QTime(0, 30), QTimeZone::utc());
        QTest::newRow("leap day") << "2024-02-29T00:00:00.000000Z"
                                  << QDateTime(QDate(2024, 2, 29), QTime(0, 0), QTimeZone::utc());
        // Zero, three and seven fraction digits are all refused: only six is accepted.
        QTest::newRow("no fraction is rejected") << "2024-03-01T12:00:00Z" << QDateTime();
        QTest::newRow("three fraction digits are rejected") << "2024-03-01T12:00:00.123Z" << QDateTime();
        QTest::newRow("seven fraction digits are rejected") << "2024-03-01T12:00:00.1234567Z" << QDateTime();
        QTest::newRow("no zone is rejected") << "2024-03-01T12:00:00.123456" << QDateTime();
        QTest::newRow("lower-case z is rejected") << "2024-03-01T12:00:00.123456z" << QDateTime();
        QTest::newRow("offset without colon is rejected") << "2024-03-01T12:00:00.123456+0200" << QDateTime();
        QTest::newRow("space instead of T is rejected") << "2024-03-01 12:00:00.123456Z" << QDateTime();
        // Out-of-range times and impossible dates are refused instead of being normalised into a
        // neighbouring day.
        QTest::newRow("hour 24 is rejected") << "2024-03-01T24:00:00.000000Z" << QDateTime();
        QTest::newRow("February 30 is rejected") << "2024-02-30T12:00:00.000000Z" << QDateTime();
        QTest::newRow("February 29 outside a leap year is rejected")
            << "2023-02-29T12:00:00.000000Z" << QDateTime();
        // The last fraction digit is a non-ASCII digit, so digit checks have to be ASCII-only.
        QTest::newRow("non-ASCII digits are rejected")
            << QStringLiteral("2024-03-01T12:00:00.12345\u0666Z") << QDateTime();
    }

    void dates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, instant);

        // parse returns an empty optional for rejected text. Presence must match the expected
        // instant's validity, and a present value must equal it to the millisecond.
        const std::optional<QDateTime> parsed = DateDecoder::parse(text);
        QCOMPARE(parsed.has_value(), instant.isValid());
        if (parsed)
            QCOMPARE(*parsed, instant);
    }

    void agentStatusIngressUrl_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<QString>>("ingressUrl");
        // The object is left open so that each row can append its own ingress_url member and the
        // closing brace.
        const QByteArray base = R"({"temporary_id":"tmp-1","os_caption":"macOS","version":"1.0")";
        // An absent ingress_url and a null one both decode to an empty optional, not to an empty
        // string.
        QTest::newRow("absent ingress_url") << base + "}" << std::optional<QString>();
        QTest::newRow("null ingress_url") << base + R"(,"ingress_url":null})" << std::optional<QString>();
        QTest::newRow("present ingress_url") << base + R"(,"ingress_url":"https://i.example/"})"
                                             << std::optional<QString>("https://i.example/");
    }

    void agentStatusIngressUrl()
    {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<QString>, ingressUrl);
        // The required members are checked too, so a row cannot pass by failing to decode the rest
        // of the record.
        const AgentStatus status = decodeAgentStatus(json);
        QCOMPARE(status.tempId, QStringLiteral("tmp-1"));
        QCOMPARE(status.osCaption, QStringLiteral("macOS"));
        QCOMPARE(status.version, QStringLiteral("1.0"));
        QCOMPARE(status.ingressUrl, ingressUrl);
    }

    // Enum values travel as int columns and are converted back for comparison in checks. Name
    // matching is exact and case-sensitive, and an unlisted name becomes other with its text kept.
    // A status string outside the exact spellings becomes unknown. A null remediation is absent. A
    // malformed extra is dropped rather than raised as an error.
    void checks_data()
    {
        QTest::addColumn<QByteArray>("check");
        QTest::addColumn<int>("nameKind");
        QTest::addColumn<QString>("nameText");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hasRemediation");
        QTest::addColumn<std::optional<QStringList>>("extra");

        // An absent extra, as distinct from an optional holding an empty list.
        const auto none = std::optional<QStringList>();
        QTest::newRow("known name, compliant")
            << QByteArray(R"({"name":"firewall","status":"compliant"})") << int(CheckName::firewall)
            << "firewall" << int(CheckStatus::compliant) << false << none;
        // A remediation whose three strings are all empty still counts as present.
        QTest::newRow("non-compliant with remediation and extra")
            << QByteArray(
                   R"({"name":"remotesoftware","status":"non-compliant",)"
                   R"("remediation":{"text":"","link":"","help":""},"extra":["TeamViewer","AnyDesk"]})")
            << int(CheckName::remotesoftware) << "remotesoftware" << int(CheckStatus::nonCompliant) << true
            << std::optional<QStringList>({"TeamViewer", "AnyDesk"});
        // The name's original text survives even when the kind is other, so callers can still show
        // it.
        QTest::newRow("unlisted name is other keeping its text")
            << QByteArray(R"({"name":"bluetooth","status":"compliant"})") << int(CheckName::other)
            << "bluetooth" << int(CheckStatus::compliant) << false << none;
        QTest::newRow("name in another letter case is other")
            << QByteArray(R"({"name":"Firewall","status":"compliant"})") << int(CheckName::other)
            << "Firewall" << int(CheckStatus::compliant) << false << none;
        QTest::newRow("status in upper case is unknown")
            << QByteArray(R"({"name":"updates","status":"NON-COMPLIANT"})") << int(CheckName::updates)
            << "updates" << int(CheckStatus::unknown) << false << none;
        // The loading status exists in CheckStatus, but decoding never produces it: the string
        // maps to unknown like any other unrecognised status.
        QTest::newRow("status loading is never read from JSON")
            << QByteArray(R"({"name":"updates","status":"loading"})") << int(CheckName::updates) << "updates"
            << int(CheckStatus::unknown) << false << none;
        QTest::newRow("null remediation is absent")
            << QByteArray(R"({"name":"osversion","status":"compliant","remediation":null})")
            << int(CheckName::osversion) << "osversion" << int(CheckStatus::compliant) << false << none;
        // A wrong-shaped extra silently becomes absent. A wrong-typed remediation, by contrast,
        // fails the record, as decodingErrors shows.
        QTest::newRow("extra as a string is absent")
            << QByteArray(R"({"name":"antivirus","status":"compliant","extra":"TeamViewer"})")
            << int(CheckName::antivirus) << "antivirus" << int(CheckStatus::compliant) << false << none;
        // One non-string element is enough to drop the whole list instead of keeping only the
        // strings.
        QTest::newRow("extra with a non-string element is absent")
            << QByteArray(R"({"name":"antivirus","status":"compliant","extra":["a",1]})")
            << int(CheckName::antivirus) << "antivirus" << int(CheckStatus::compliant) << false << none;
        // An empty array stays present as an empty list, so "no extra" and "extra with nothing in
        // it" remain distinguishable.
        QTest::newRow("empty extra is present")
            << QByteArray(R"({"name":"antivirus","status":"compliant","extra":[]})")
            << int(CheckName::antivirus) << "antivirus" << int(CheckStatus::compliant) << false
            << std::optional<QStringList>(QStringList());
        // Unknown members, whatever their value type and including null, are skipped without
        // error.
        QTest::newRow("undeclared members are ignored")
            << QByteArray(R"({"name":"lockscreen","status":"compliant","severity":3,"name2":null})")
            << int(CheckName::lockscreen) << "lockscreen" << int(CheckStatus::compliant) << false << none;
    }

    void checks()
    {
        QFETCH(QByteArray, check);
        QFETCH(int, nameKind);
        QFETCH(QString, nameText);
        QFETCH(int, status);
        QFETCH(bool, hasRemediation);
        QFETCH(std::optional<QStringList>, extra);

        // The check is decoded inside a full DeviceStatus, and exactly one check must come back.
        const DeviceStatus device = decodeDeviceStatus(deviceStatusWithCheck(check));
        QCOMPARE(device.checks.size(), size_t(1));
        const Check &decoded = device.checks.front();
        // Both kind and text are compared: for other, only the text tells two names apart.
        QCOMPARE(int(decoded.name.kind()), nameKind);
        QCOMPARE(decoded.name.text(), nameText);
        QCOMPARE(int(decoded.status), status);
        QCOMPARE(decoded.remediation.has_value(), hasRemediation);
        QCOMPARE(decoded.extra, extra);
    }

    // Equality and hashing follow the text: equal text gives equal names with equal hashes, while
    // differing text or letter case gives unequal names. The set therefore collapses the two
    // "bluetooth" names into one entry next to firewall, leaving 2 elements.
    void checkNamesAreIdentities()
    {
        const CheckName first = CheckName::fromText(QStringLiteral("bluetooth"));
        const CheckName second = CheckName::fromText(QStringLiteral("bluetooth"));
        QVERIFY(first == second);
        QCOMPARE(qHash(first), qHash(second));
        QVERIFY(!(first == CheckName::fromText(QStringLiteral("usb"))));
        QVERIFY(!(CheckName::fromText(QStringLiteral("firewall")) ==
                  CheckName::fromText(QStringLiteral("Firewall"))));
        // CheckName(CheckName::firewall) is built from the enum value rather than from text, yet
        // it joins the same set.
        QSet<CheckName> names{first, second, CheckName(CheckName::firewall)};
        QCOMPARE(names.size(), 2);
    }

    void deviceStatusKeepsOrderAndRemediation()
    {
        // The top-level extra_top member is unknown and must be ignored. The remediation fragment
        // uses escaped plain strings instead of a raw literal because it contains a URL.
        const DeviceStatus status =
            decodeDeviceStatus(R"({"message":"Device is not compliant","extra_top":1,"checks":[)"
                               "{\"name\":\"encryption\",\"status\":\"non-compliant\",\"remediation\":"
                               "{\"text\":\"Turn on\",\"link\":\"https://h/fv\",\"help\":\"More\"}},"
                               R"({"name":"passphrase","status":"compliant"}]})");
        QCOMPARE(status.message, QStringLiteral("Device is not compliant"));
        // Checks keep their document order: encryption first, passphrase second.
        QCOMPARE(status.checks.size(), size_t(2));
        QCOMPARE(status.checks[0].name.kind(), CheckName::encryption);
        // The remediation's text, link and help are decoded member for member into the Remediation
        // value.
        QCOMPARE(status.checks[0].remediation,
                 std::optional<Remediation>(Remediation{"Turn on", "https://h/fv", "More"}));
        QCOMPARE(status.checks[1].name.kind(), CheckName::passphrase);
    }

    // policy_id accepts the full qint64 range: 9223372036854775807 is its maximum and
    // -9223372036854775808 its minimum. An empty policy_name is accepted.
    void tenantsAndVersion()
    {
        const std::vector<EntraTenant> tenants = decodeTenantList(
            R"({"tenants":[{"id":"t1","name":"Contoso","policy_id":9223372036854775807,"policy_name":"Strict"},)"
            R"({"id":"t2","name":"Fabrikam","policy_id":-9223372036854775808,"policy_name":""}]})");
        QCOMPARE(tenants.size(), size_t(2));
        QCOMPARE(tenants[0], (EntraTenant{"t1", "Contoso", std::numeric_limits<qint64>::max(), "Strict"}));
        QCOMPARE(tenants[1].policyId, std::numeric_limits<qint64>::min());
        // An empty tenants array decodes to an empty vector rather than an error.
        QVERIFY(decodeTenantList(R"({"tenants":[]})").empty());

        const VersionStatus version =
            decodeVersionStatus("{\"url\":\"https://d.example/x.pkg\",\"version\":\"3.0.0\"}");
        QCOMPARE(version.url, QStringLiteral("https://d.example/x.pkg"));
        QCOMPARE(version.version, QStringLiteral("3.0.0"));
    }

    // Each row gives the record name for decoderFor, the input bytes and the exact error
    // description expected. Positions count bytes from one. In "nope" the failing o is byte 2, and
    // an empty input fails at byte 1. In the trailing-garbage row the object fills bytes 1 to 25,
    // the space is byte 26 and the x is byte 27.
    void decodingErrors_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");

        // documents
        QTest::newRow("text that is not JSON")
            << "AgentStatus" << QByteArray("nope") << "not valid JSON (at byte 2)";
        // An empty QByteArray counts as invalid JSON, not as an empty object.
        QTest::newRow("empty answer") << "VersionStatus" << QByteArray() << "not valid JSON (at byte 1)";
        QTest::newRow("trailing garbage after the object")
            << "VersionStatus" << QByteArray(R"({"url":"u","version":"v"} x)")
            << "not valid JSON (at byte 27)";
        // The depth limit is 64 levels: 65 nested arrays fail as invalid JSON, while the 64-array
        // row below parses and only fails as the wrong record type.
        QTest::newRow("65 nested arrays") << "DeviceStatus" << QByteArray(65, '[') + QByteArray(65, ']')
                                          << "not valid JSON (nested deeper than 64 levels)";
        // The outer object, the 63 arrays and the inner {} together make 1 + 63 + 1 = 65 levels,
        // so a deep member trips the same limit as a deep top level.
        QTest::newRow("a member nested 65 deep")
            << "AgentStatus"
            << "{\"a\":" + QByteArray(63, '[') + "{}" + QByteArray(63, ']') + "}"
            << "not valid JSON (nested deeper than 64 levels)";
        QTest::newRow("64 nested arrays are JSON, only not the record")
            << "AgentStatus" << QByteArray(64, '[') + QByteArray(64, ']') << "expected object, got array";
        // 8 MiB of unclosed brackets must give the depth error, not an error about the missing
        // closing brackets.
        QTest::newRow("8 million unclosed arrays stop at the limit")
            << "DeviceStatus" << QByteArray(8 * 1024 * 1024, '[')
            << "not valid JSON (nested deeper than 64 levels)";
        QTest::newRow("array instead of object")
            << "AgentStatus" << QByteArray("[]") << "expected object, got array";
        // Found by fuzzing: the overflow used to escape as the JSON library's own exception.
        QTest::newRow("number too large for a double")
            << "DeviceStatus" << QByteArray("{\"message\":9999e999}")
            << "not valid JSON (number out of range)";
        // AgentInfo
        QTest::newRow("date without fraction fails the AgentInfo")
            << "AgentInfo" << agentInfoWithLastSent("2024-03-01T12:00:00Z")
            << "last_sent: not a date of the form yyyy-MM-ddTHH:mm:ss.SSSSSS plus Z or +hh:mm";
        // A member path prefixes each message, and a number never passes as a boolean.
        QTest::newRow("boolean written as 1")
            << "AgentInfo" << agentInfoWithLastSent("2024-03-01T12:00:00.000000Z").replace("true", "1")
            << "has_sent: expected boolean, got number";
        QTest::newRow("boolean written as a string")
            << "AgentInfo"
            << agentInfoWithLastSent("2024-03-01T12:00:00.000000Z").replace("false", "\"false\"")
            << "has_update: expected boolean, got string";
        // Renaming latest_version makes it missing, while the unknown member "latest" is simply
        // ignored.
        QTest::newRow("missing required member") << "AgentInfo"
                                                 << agentInfoWithLastSent("2024-03-01T12:00:00.000000Z")
                                                        .replace(R"("latest_version")", R"("latest")")
                                                 << "latest_version: missing";
        // AgentStatus
        QTest::newRow("required member null")
            << "AgentStatus" << QByteArray(R"({"temporary_id":null,"os_caption":"","version":""})")
            << "temporary_id: expected string, got null";
        // Member names must match exactly: "Temporary_Id" does not count as temporary_id.
        QTest::newRow("member names are case-sensitive")
            << "AgentStatus" << QByteArray(R"({"Temporary_Id":"x","os_caption":"","version":""})")
            << "temporary_id: missing";
        // An optional member may be absent or null, but one that is present with the wrong type
        // fails the record.
        QTest::newRow("optional member of the wrong type")
            << "AgentStatus"
            << QByteArray(R"({"temporary_id":"x","os_caption":"","version":"","ingress_url":5})")
            << "ingress_url: expected string, got number";
        // DeviceStatus
        QTest::newRow("remediation without help fails the whole DeviceStatus")
            << "DeviceStatus"
            << QByteArray(R"({"message":"","checks":[{"name":"a","status":"compliant"},)"
                          R"({"name":"b","status":"compliant"},)"
                          R"({"name":"c","status":"non-compliant","remediation":{"text":"t","link":"l"}}]})")
            << "checks[2].remediation.help: missing";
        // Errors inside the array are located as checks[index] plus a dotted member path. In the
        // row above, one bad remediation at index 2 fails the record even though checks 0 and 1
        // are fine.
        QTest::newRow("remediation of the wrong type")
            << "DeviceStatus"
            << deviceStatusWithCheck(R"({"name":"a","status":"compliant","remediation":"x"})")
            << "checks[0].remediation: expected object, got string";
        QTest::newRow("numeric status")
            << "DeviceStatus" << deviceStatusWithCheck(R"({"name":"a","status":2})")
            << "checks[0].status: expected string, got number";
        QTest::newRow("numeric name")
            << "DeviceStatus" << deviceStatusWithCheck(R"({"name":7,"status":"compliant"})")
            << "checks[0].name: expected string, got number";
        // The position is reported for an element that is not an object, too, with no member name
        // after it.
        QTest::newRow("check that is not an object")
            << "DeviceStatus" << deviceStatusWithCheck(R"("firewall")")
            << "checks[0]: expected object, got string";
        QTest::newRow("checks missing")
            << "DeviceStatus" << QByteArray(R"({"message":""})") << "checks: missing";
        QTest::newRow("checks not an array") << "DeviceStatus" << QByteArray(R"({"message":"","checks":{}})")
                                             << "checks: expected array, got object";
        // tenants
        QTest::newRow("policy_id as a string fails the whole list")
            << "Tenants"
            << QByteArray(R"({"tenants":[{"id":"a","name":"A","policy_id":1,"policy_name":"P"},)"
                          R"({"id":"b","name":"B","policy_id":"2","policy_name":"P"}]})")
            << "tenants[1].policy_id: expected integer, got string";
        // 1.5 is a number but not an integer, and it gets its own message, distinct from a string
        // value.
        QTest::newRow("policy_id with a fraction")
            << "Tenants"
            << QByteArray(R"({"tenants":[{"id":"a","name":"A","policy_id":1.5,"policy_name":"P"}]})")
            << "tenants[0].policy_id: expected integer, got non-integer number";
        // 9223372036854775808 is one past the qint64 maximum, so it is reported as out of range
        // rather than as a non-integer.
        QTest::newRow("policy_id past 64 bits")
            << "Tenants"
            << QByteArray(
                   R"({"tenants":[{"id":"a","name":"A","policy_id":9223372036854775808,"policy_name":"P"}]})")
            << "tenants[0].policy_id: integer out of range";
        // The document has "tenant" instead of "tenants", so the required member is missing.
        QTest::newRow("tenants member missing")
            << "Tenants" << QByteArray(R"({"tenant":[]})") << "tenants: missing";
        // VersionStatus
        QTest::newRow("version missing")
            << "VersionStatus" << QByteArray(R"({"url":"u"})") << "version: missing";
    }

    // Each row must make the decoder throw DecodingError: a normal return reaches QFAIL. Only
    // DecodingError is caught here. Its description must match the row exactly, and its typeName
    // must be "DecodingError".
    void decodingErrors()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        QFETCH(QString, error);

        try {
            decoderFor(record)(json);
            QFAIL("decoded a document that must fail");
        } catch (const DecodingError &e) {
            QCOMPARE(e.description(), error);
            QCOMPARE(e.typeName(), QStringLiteral("DecodingError"));
        }
    }
};

// Builds main around a QCoreApplication, which is enough for these tests and needs no GUI.
QTEST_GUILESS_MAIN(TestAgentRecords)
#include "tst_agent_records.moc"
