// SemVer: what parses (and its canonical form), and the precedence order of SemVer 2.0.0.

#include "lifecycle/SemVer.h"

#include <QTest>

using namespace halden::lifecycle;

class SemVerTest : public QObject {
    Q_OBJECT

private slots:
    void semVerParses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical"); // empty: does not parse
        QTest::newRow("plain") << "1.4.2"
                               << "1.4.2";
        QTest::newRow("leading v dropped") << "v1.4.2"
                                           << "1.4.2";
        QTest::newRow("zeros") << "0.0.0"
                               << "0.0.0";
        QTest::newRow("pre-release") << "v1.5.0-beta.1"
                                     << "1.5.0-beta.1";
        QTest::newRow("pre-release with hyphens") << "1.0.0-x-y-z.--"
                                                  << "1.0.0-x-y-z.--";
        QTest::newRow("build") << "1.0.0+20130313144700"
                               << "1.0.0+20130313144700";
        QTest::newRow("pre-release and build") << "1.0.0-alpha+exp.sha.5114f85"
                                               << "1.0.0-alpha+exp.sha.5114f85";
        QTest::newRow("build may have leading zeros") << "1.0.0+001"
                                                      << "1.0.0+001";
        QTest::newRow("numbers beyond 32 bits") << "4294967296.0.1"
                                                << "4294967296.0.1";
        QTest::newRow("upper-case V rejected") << "V1.4.2"
                                               << "";
        QTest::newRow("two pieces rejected") << "1.4"
                                             << "";
        QTest::newRow("four pieces rejected") << "1.4.2.310"
                                              << "";
        QTest::newRow("leading zero in core rejected") << "1.04.2"
                                                       << "";
        QTest::newRow("leading zero in numeric pre-release rejected") << "1.0.0-alpha.01"
                                                                      << "";
        QTest::newRow("empty pre-release identifier rejected") << "1.0.0-alpha..1"
                                                               << "";
        QTest::newRow("empty pre-release rejected") << "1.0.0-"
                                                    << "";
        QTest::newRow("empty build rejected") << "1.0.0+"
                                              << "";
        QTest::newRow("second plus rejected") << "1.0.0+a+b"
                                              << "";
        QTest::newRow("invalid character rejected") << "1.0.0-beta_1"
                                                    << "";
        QTest::newRow("empty text rejected") << ""
                                             << "";
        QTest::newRow("only v rejected") << "v"
                                         << "";
        QTest::newRow("spaces rejected") << " 1.0.0"
                                         << "";
        QTest::newRow("sign rejected") << "1.-1.0"
                                       << "";
        QTest::newRow("overflow rejected") << "18446744073709551616.0.0"
                                           << "";
    }

    void semVerParses()
    {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        const auto version = SemVer::parse(text);
        QCOMPARE(version.has_value(), !canonical.isEmpty());
        if (version)
            QCOMPARE(version->canonical(), canonical);
    }

    // Each row: lower strictly precedes higher, and not the other way round.
    void semVerPrecedence_data()
    {
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("higher");
        QTest::newRow("major") << "1.9.9"
                               << "2.0.0";
        QTest::newRow("minor numerically") << "1.9.0"
                                           << "1.10.0";
        QTest::newRow("patch numerically") << "1.0.9"
                                           << "1.0.10";
        QTest::newRow("pre-release before release") << "1.0.0-rc.1"
                                                    << "1.0.0";
        QTest::newRow("alpha before alpha.1") << "1.0.0-alpha"
                                              << "1.0.0-alpha.1";
        QTest::newRow("numeric before alphanumeric") << "1.0.0-alpha.1"
                                                     << "1.0.0-alpha.beta";
        QTest::newRow("alpha.beta before beta") << "1.0.0-alpha.beta"
                                                << "1.0.0-beta";
        QTest::newRow("beta.2 before beta.11 numerically") << "1.0.0-beta.2"
                                                           << "1.0.0-beta.11";
        QTest::newRow("beta.11 before rc.1") << "1.0.0-beta.11"
                                             << "1.0.0-rc.1";
        QTest::newRow("long numeric identifiers") << "1.0.0-99999999999999999998"
                                                  << "1.0.0-99999999999999999999";
        QTest::newRow("ASCII order: upper before lower") << "1.0.0-Beta"
                                                         << "1.0.0-alpha";
    }

    void semVerPrecedence()
    {
        QFETCH(QString, lower);
        QFETCH(QString, higher);
        const auto a = SemVer::parse(lower);
        const auto b = SemVer::parse(higher);
        QVERIFY(a && b);
        QVERIFY(*a < *b);
        QVERIFY(!(*b < *a));
    }

    void semVerIgnoresBuildInPrecedence()
    {
        const auto a = SemVer::parse(QStringLiteral("1.0.0+a"));
        const auto b = SemVer::parse(QStringLiteral("1.0.0+b"));
        QVERIFY(!(*a < *b) && !(*b < *a));
    }
};

QTEST_GUILESS_MAIN(SemVerTest)
#include "tst_semver.moc"
