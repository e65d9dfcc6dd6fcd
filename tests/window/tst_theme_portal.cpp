// The colour scheme read from the desktop portal: a fake org.freedesktop.portal.Desktop serves
// the Settings interface on a private session bus (the test runs under dbus-run-session with
// private-session-bus.conf), on its own connection, so every call and signal crosses the bus.

#include "HelperFixture.h"
#include "WindowHarness.h"
#include "window/Theme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using halden::ColorScheme;
using halden::window::Theme;
using halden::window::ThemeOptions;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

} // namespace

// The portal's Settings object as xdg-desktop-portal serves it: Read answers the value inside a
// second variant; an unknown key is an error; SettingChanged carries the plain value.
class FakeSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    enum class Answer { value, notFound, never };

    explicit FakeSettings(QObject *parent) : QDBusAbstractAdaptor(parent) {}

    Answer answer = Answer::value;
    uint scheme = 0;
    int reads = 0;

    void change(const QString &nameSpace, const QString &key, uint value)
    {
        Q_EMIT SettingChanged(nameSpace, key, QDBusVariant(value));
    }

public Q_SLOTS:
    QDBusVariant Read(const QString &nameSpace, const QString &key, const QDBusMessage &message)
    {
        ++reads;
        if (answer == Answer::never) {
            message.setDelayedReply(true); // and nothing is ever sent
            return {};
        }
        if (answer == Answer::notFound || nameSpace != appearance || key != colorScheme) {
            message.setDelayedReply(true);
            QDBusConnection(QStringLiteral("fake-portal"))
                .send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }

Q_SIGNALS:
    void SettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);
};

class ThemePortalTest : public QObject {
    Q_OBJECT

    QDBusConnection portalBus_{QStringLiteral("unset")};
    QDBusConnection themeBus_{QStringLiteral("unset")};
    QObject portalObject_;
    FakeSettings *settings_ = nullptr;

    ThemeOptions systemOptions(int timeoutMs = 5000) const
    {
        ThemeOptions options;
        options.setting = ColorScheme::system;
        options.bus = themeBus_;
        options.portalTimeoutMs = timeoutMs;
        return options;
    }

    // A window in a light palette: without a preference the theme is light.
    static bool paletteIsLight() { return !Theme(ThemeOptions{}).dark(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session");
        portalBus_ =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
        themeBus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("theme"));
        QVERIFY(portalBus_.isConnected() && themeBus_.isConnected());
        settings_ = new FakeSettings(&portalObject_);
        QVERIFY(portalBus_.registerObject(portalPath, &portalObject_));
        QVERIFY(portalBus_.registerService(portalService));
        QVERIFY(paletteIsLight());
    }

    void init()
    {
        settings_->answer = FakeSettings::Answer::value;
        settings_->reads = 0;
    }

    void readDecides_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<uint>("scheme");
        QTest::addColumn<bool>("dark");
        QTest::newRow("1 prefers dark") << int(FakeSettings::Answer::value) << 1u << true;
        QTest::newRow("2 prefers light") << int(FakeSettings::Answer::value) << 2u << false;
        QTest::newRow("0, no preference: the palette's") << int(FakeSettings::Answer::value) << 0u << false;
        QTest::newRow("an unknown value: the palette's") << int(FakeSettings::Answer::value) << 7u << false;
        QTest::newRow("setting not found: the palette's")
            << int(FakeSettings::Answer::notFound) << 1u << false;
    }
    void readDecides()
    {
        QFETCH(int, answer);
        QFETCH(uint, scheme);
        QFETCH(bool, dark);
        settings_->answer = FakeSettings::Answer(answer);
        settings_->scheme = scheme;
        Theme theme(systemOptions());
        QVERIFY(!theme.settled()); // the answer comes later: the constructor never waits
        QTRY_VERIFY(theme.settled());
        QCOMPARE(settings_->reads, 1);
        QCOMPARE(theme.dark(), dark);
    }

    void aChosenSchemeAsksNoPortal_data()
    {
        QTest::addColumn<int>("setting");
        QTest::newRow("light while the desktop prefers dark") << int(ColorScheme::light);
        QTest::newRow("dark") << int(ColorScheme::dark);
    }
    void aChosenSchemeAsksNoPortal()
    {
        QFETCH(int, setting);
        settings_->scheme = 1;
        ThemeOptions options = systemOptions();
        options.setting = ColorScheme(setting);
        Theme theme(options);
        QVERIFY(theme.settled());
        QCOMPARE(theme.dark(), ColorScheme(setting) == ColorScheme::dark);
        settings_->change(appearance, colorScheme, 2);
        QTest::qWait(100);
        QCOMPARE(settings_->reads, 0);
        QCOMPARE(theme.dark(), ColorScheme(setting) == ColorScheme::dark);
    }

    void followsChanges()
    {
        settings_->scheme = 2;
        Theme theme(systemOptions());
        QTRY_VERIFY(theme.settled());
        QVERIFY(!theme.dark());
        QSignalSpy changed(&theme, &Theme::changed);

        settings_->change(QStringLiteral("org.gnome.desktop.interface"), colorScheme, 1);
        settings_->change(appearance, QStringLiteral("accent-color"), 1);
        settings_->change(appearance, colorScheme, 1);
        QTRY_VERIFY(theme.dark());
        QCOMPARE(changed.count(), 1); // the other settings were ignored
        settings_->change(appearance, colorScheme, 1);
        settings_->change(appearance, colorScheme, 0); // no preference: the palette's light
        QTRY_VERIFY(!theme.dark());
        QCOMPARE(changed.count(), 2);
    }

    // A portal that takes the call and never answers holds the scheme no longer than the
    // time-out; no portal at all is an error at once.
    void noAnswerSettles_data()
    {
        QTest::addColumn<bool>("portalPresent");
        QTest::newRow("a portal that never answers") << true;
        QTest::newRow("no portal on the bus") << false;
    }
    void noAnswerSettles()
    {
        QFETCH(bool, portalPresent);
        settings_->answer = FakeSettings::Answer::never;
        if (!portalPresent)
            QVERIFY(portalBus_.unregisterService(portalService));
        const auto restore = qScopeGuard([&] { portalBus_.registerService(portalService); });
        Theme theme(systemOptions(300));
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(theme.settled(), 5000);
        QVERIFY(clock.elapsed() < 3000);
        QVERIFY(!theme.dark());
        QCOMPARE(settings_->reads, portalPresent ? 1 : 0);
    }

    // The program's path: the system scheme, the session bus from the environment, and the shown
    // window following the desktop while it runs.
    void windowFollowsTheDesktop()
    {
        settings_->scheme = 1;
        halden::test::LogoBundle logo;
        halden::test::HelperFixture fixture;
        halden::window::Helper helper(fixture.clients(), halden::test::HelperFixture::fastOptions());
        halden::test::ShownWindow shown(helper, logo.bundle(), ColorScheme::system);
        QVERIFY(shown.window());
        const ThemeOptions light{ColorScheme::light, std::nullopt, 0};
        const ThemeOptions dark{ColorScheme::dark, std::nullopt, 0};
        const auto corner = [&] { return QColor(shown.grab().pixel(2, 2)); };
        QTRY_COMPARE(corner(), Theme(dark).window());
        settings_->change(appearance, colorScheme, 2);
        QTRY_COMPARE(corner(), Theme(light).window());
        QCOMPARE(settings_->reads, 1);
    }

    // Under X11 a window carries _GTK_THEME_VARIANT "dark" while the scheme is dark and loses it
    // when the desktop turns light; read back as another X client would, with xprop. The
    // program's window asks for it when it loads.
    void titleBarFollowsTheDesktop()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("the hint is an X11 property: run on the xcb platform (tst_theme_portal_xvfb)");
        const auto variant = [](const QWindow &window) {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.winId()),
                                                  QStringLiteral("_GTK_THEME_VARIANT")});
            xprop.waitForFinished(10000);
            return QString::fromUtf8(xprop.readAllStandardOutput()).simplified();
        };
        const QString dark = QStringLiteral("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"");
        const QString none = QStringLiteral("_GTK_THEME_VARIANT: not found.");

        settings_->scheme = 1;
        Theme theme(systemOptions());
        QTRY_VERIFY(theme.dark());
        QWindow window;
        window.resize(40, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        theme.followInTitleBar(&window);
        QTRY_COMPARE(variant(window), dark);
        settings_->change(appearance, colorScheme, 2);
        QTRY_COMPARE(variant(window), none);
        settings_->change(appearance, colorScheme, 1);
        QTRY_COMPARE(variant(window), dark);

        halden::test::LogoBundle logo;
        halden::test::HelperFixture fixture;
        halden::window::Helper helper(fixture.clients(), halden::test::HelperFixture::fastOptions());
        halden::test::ShownWindow shown(helper, logo.bundle(), ColorScheme::dark);
        QVERIFY(shown.window());
        QTRY_COMPARE(variant(*shown.window()), dark);
    }
};

QTEST_MAIN(ThemePortalTest)
#include "tst_theme_portal.moc"
