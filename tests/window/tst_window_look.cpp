// The window's look and keyboard use on the offscreen platform: the colour-scheme setting, the
// rendered icons and text contrast, Tab order with focus rings and where the focus starts,
// Enter/Space/Escape, the window's shortcuts, accessible names, and long texts. Registered once per scale
// factor (1, 1.5, 2).

#include "WindowHarness.h"

#include "HelperFixture.h"
#include "ScriptedDevice.h"
#include "window/Theme.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>

using halden::ColorScheme;
using halden::agent::CheckStatus;
using halden::test::change;
using halden::test::makeCheck;
using halden::test::ShownWindow;
using halden::window::Helper;
using halden::window::Theme;

namespace {

// WCAG's relative luminance of an sRGB colour and the contrast ratio of two colours.
double luminance(QRgb colour)
{
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    // Not std::minmax of the two calls: it would hand back references to the dead temporaries.
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a grab shows inside one item: the colour most of its pixels have (what it is drawn on),
// the pixel that stands out most from it (the ink: glyph stems and icon strokes reach their
// full colour in the middle), and how many pixels stand out by at least `threshold`.
struct Ink {
    QRgb background = 0;
    QRgb ink = 0;
    double ratio = 1;
    int strongPixels = 0;
    int pixels = 0;
};

Ink measureInk(const QImage &grab, const QQuickItem *item, double threshold)
{
    // The grab has device pixels: the scene rectangle times the device pixel ratio.
    const qreal ratio = qreal(grab.width()) / item->window()->width();
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect rect = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect() & grab.rect();
    Ink ink;
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[grab.pixel(x, y)];
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            ink.background = it.key();
        }
    }
    ink.ink = ink.background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double r = contrast(it.key(), ink.background);
        if (r > ink.ratio) {
            ink.ratio = r;
            ink.ink = it.key();
        }
        if (r >= threshold)
            ink.strongPixels += it.value();
        ink.pixels += it.value();
    }
    return ink;
}

QImage grabOpaque(QQuickWindow *window)
{
    return window->grabWindow().convertToFormat(QImage::Format_RGB32);
}

// Every shown text item under `root`, in the visual tree.
void collectTexts(QQuickItem *root, QList<QQuickItem *> &texts)
{
    if (!root->isVisible() || root->opacity() == 0)
        return;
    if (root->inherits("QQuickText") && !root->property("text").toString().trimmed().isEmpty())
        texts << root;
    for (QQuickItem *child : root->childItems())
        collectTexts(child, texts);
}

QString describe(const QQuickItem *text, const Ink &ink)
{
    return QStringLiteral("\"%1\": %2:1 (%3 on %4)")
        .arg(text->property("text").toString().simplified())
        .arg(ink.ratio, 0, 'f', 2)
        .arg(QColor(ink.ink).name(), QColor(ink.background).name());
}

// WCAG AA: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold).
double requiredContrast(const QQuickItem *text)
{
    const QFont font = text->property("font").value<QFont>();
    const qreal px = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 4 / 3;
    return px >= 24 || (font.bold() && px >= 18.66) ? 3.0 : 4.5;
}

} // namespace

class WindowLookTest : public QObject {
    Q_OBJECT

    // An agent that fails every request, so the flows the keys start end quickly.
    std::unique_ptr<halden::test::HelperFixture> fixture_;
    std::unique_ptr<halden::test::LogoBundle> logo_;

    // A window in a state that shows every kind of text: update link, tenants, registration
    // error, failing checks with links and the remote-access button, host name.
    struct Shown {
        std::unique_ptr<Helper> helper;
        std::unique_ptr<ShownWindow> window;
    };
    Shown showFullWindow(ColorScheme scheme = ColorScheme::system,
                         const QString &hostname = QStringLiteral("annas-thinkpad"))
    {
        auto options = halden::test::HelperFixture::fastOptions();
        options.hostname = hostname;
        Shown shown;
        shown.helper = std::make_unique<Helper>(fixture_->clients(), options);
        Helper &h = *shown.helper;
        Helper::State state = halden::test::fullWindowState(h.state());
        state.entraStatusError = true;
        state.entraStatusText = QStringLiteral("The sign-in was refused");
        h.setState(std::move(state));
        shown.window = std::make_unique<ShownWindow>(h, logo_->bundle(), scheme);
        shown.window->settle();
        return shown;
    }

    static void waitForFlows(Helper &helper) { QTRY_COMPARE_WITH_TIMEOUT(helper.flowsInFlight(), 0, 10000); }

    // Keys reach a window only once it holds the keyboard. A Wayland compositor hands it over
    // with its own event, after the window is shown, and Qt reports no activation capability
    // there, so wait for the focus itself.
    static bool waitForKeyboard(QWindow *window)
    {
        window->requestActivate();
        return QTest::qWaitFor([window] { return QGuiApplication::focusWindow() == window; }, 5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fixture_ = std::make_unique<halden::test::HelperFixture>();
        fixture_->setAgentFallback(500);
        QVERIFY(fixture_->start());
        logo_ = std::make_unique<halden::test::LogoBundle>();
    }

    void settingNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("setting");
        QTest::newRow("light") << "light" << int(ColorScheme::light);
        QTest::newRow("dark in capitals") << "DARK" << int(ColorScheme::dark);
        QTest::newRow("system") << "system" << int(ColorScheme::system);
        QTest::newRow("unset follows the system") << "" << int(ColorScheme::system);
        QTest::newRow("unknown word follows the system") << "purple" << int(ColorScheme::system);
    }
    void settingNames()
    {
        QFETCH(QString, text);
        QFETCH(int, setting);
        QCOMPARE(int(halden::parseColorScheme(text)), setting);
    }

    void schemes_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }

    // Each window draws in the scheme it is handed, whatever the one before it was given.
    void windowDrawsTheSchemeItIsHanded_data() { schemes_data(); }
    void windowDrawsTheSchemeItIsHanded()
    {
        QFETCH(QString, scheme);
        const ColorScheme handed = halden::parseColorScheme(scheme);
        Shown shown = showFullWindow(handed);
        const Theme expected(halden::window::ThemeOptions{handed, std::nullopt, 0});
        QCOMPARE(QColor(shown.window->grab().pixel(2, 2)), expected.window());
    }

    // The status icons and the help sign are drawn, in a tone that stands out from the window
    // by at least 3:1, at every scale factor the test runs with.
    void iconsAreDrawn_data() { schemes_data(); }
    void iconsAreDrawn()
    {
        QFETCH(QString, scheme);
        Shown shown = showFullWindow(halden::parseColorScheme(scheme));
        const QImage grab = grabOpaque(shown.window->window());
        QList<QQuickItem *> icons{shown.window->item(QStringLiteral("helpIcon"))};
        for (const QString row : {"antivirus", "firewall", "passphrase", "remotesoftware"})
            icons << shown.window->find("checkRow_" + row)
                         ->findChild<QQuickItem *>(QStringLiteral("checkIcon"));
        for (QQuickItem *icon : icons) {
            QVERIFY(icon && icon->isVisible());
            const Ink ink = measureInk(grab, icon, 3.0);
            const QString what = icon->property("symbol").toString();
            QVERIFY2(ink.ratio >= 3.0,
                     qPrintable(what + QStringLiteral(": strongest pixel only %1:1").arg(ink.ratio)));
            // Even the thinnest of them, the check mark at 1x, covers over a twentieth of its square.
            QVERIFY2(
                ink.strongPixels * 20 >= ink.pixels,
                qPrintable(what +
                           QStringLiteral(": %1 of %2 pixels drawn").arg(ink.strongPixels).arg(ink.pixels)));
        }
    }

    // Every text of the window and of the open panel, measured from the rendered pixels against
    // what it is drawn on.
    void textContrast_data() { schemes_data(); }
    void textContrast()
    {
        QFETCH(QString, scheme);
        Shown shown = showFullWindow(halden::parseColorScheme(scheme));
        QQuickWindow *window = shown.window->window();

        QStringList failures;
        double lowest = 100;
        QString lowestText;
        int measured = 0;
        const auto measureAll = [&](QQuickItem *root) {
            const QImage grab = grabOpaque(window);
            QList<QQuickItem *> texts;
            collectTexts(root, texts);
            for (const QQuickItem *text : texts) {
                const double required = requiredContrast(text);
                const Ink ink = measureInk(grab, text, required);
                ++measured;
                if (ink.ratio < lowest) {
                    lowest = ink.ratio;
                    lowestText = describe(text, ink);
                }
                if (ink.ratio < required)
                    failures << describe(text, ink);
            }
        };
        measureAll(window->contentItem());

        QObject *row = shown.window->find(QStringLiteral("checkRow_remotesoftware"));
        row->setProperty("showPopup", true);
        QObject *panel = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
        QTRY_VERIFY(panel->property("opened").toBool());
        shown.window->settle();
        measureAll(panel->property("contentItem").value<QQuickItem *>());

        qInfo().noquote() << scheme << "lowest contrast of" << measured << "texts:" << lowestText;
        QVERIFY2(measured >= 15, qPrintable(QString::number(measured)));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
    }

    // From Recheck, where the keyboard starts, round the window: every control and check row,
    // each named as a screen reader hears it, with its focus ring.
    void tabReachesEveryControlInReadingOrder()
    {
        Shown shown = showFullWindow();
        QQuickWindow *window = shown.window->window();
        QVERIFY(waitForKeyboard(window));
        // On Wayland the window's focus-in event can follow its activation: keys sent before it
        // is handled are lost to the root item.
        QTRY_COMPARE(window->activeFocusItem(), shown.window->item(QStringLiteral("recheckButton")));
        const QStringList expected = {"Close",
                                      "Update to latest version\n2.4.1",
                                      "Norvik Labs",
                                      "Fjord School",
                                      "What is this?",
                                      "Add work/school account",
                                      "Anti Malware: compliant",
                                      "Firewall: non-compliant",
                                      "Firewall: How to turn on the firewall",
                                      "Passphrase: loading",
                                      "No Remote Access Software: non-compliant",
                                      "Show applications",
                                      "Recheck"};
        QStringList reached;
        for (int i = 0; i < expected.size() + 1; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(focused);
            const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
            reached << name;
            auto *ring = focused->findChild<QQuickItem *>(QStringLiteral("focusRing"));
            QVERIFY2(ring && ring->isVisible(), qPrintable("no focus ring on " + name));
        }
        QCOMPARE(reached.mid(0, expected.size()), expected);
        QCOMPARE(reached.last(), expected.first()); // and round again
    }

    // The keyboard starts on the add-account button until the status shows, then on Recheck.
    void focusStartsWhereTheWorkIs()
    {
        auto options = halden::test::HelperFixture::fastOptions();
        Helper helper(fixture_->clients(), options);
        ShownWindow shown(helper, logo_->bundle());
        QVERIFY(shown.window());
        QCOMPARE(shown.window()->activeFocusItem(), shown.item(QStringLiteral("addAccountButton")));
        change(helper, [](Helper::State &state) { state.isDone = true; });
        shown.settle();
        QCOMPARE(shown.window()->activeFocusItem(), shown.item(QStringLiteral("recheckButton")));
    }

    // Escape and Ctrl+W close the window and Ctrl+Q quits: the program's event loop ends, as at
    // Close. With the applications panel open, Escape closes only the panel.
    void shortcutsEndTheProgram_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("panelOpen");
        QTest::addColumn<bool>("ends");
        QTest::newRow("Escape closes the window") << int(Qt::Key_Escape) << 0 << false << true;
        QTest::newRow("Ctrl+W closes the window")
            << int(Qt::Key_W) << int(Qt::ControlModifier) << false << true;
        QTest::newRow("Ctrl+Q quits") << int(Qt::Key_Q) << int(Qt::ControlModifier) << false << true;
        QTest::newRow("Escape in the panel closes only the panel")
            << int(Qt::Key_Escape) << 0 << true << false;
    }

    void shortcutsEndTheProgram()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, panelOpen);
        QFETCH(bool, ends);
        Shown shown = showFullWindow();
        QQuickWindow *window = shown.window->window();
        QVERIFY(waitForKeyboard(window));
        QObject *row = shown.window->find(QStringLiteral("checkRow_remotesoftware"));
        QObject *panel = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
        if (panelOpen) {
            row->setProperty("showPopup", true);
            QTRY_VERIFY(panel->property("opened").toBool());
        }
        // The quit ends only a running event loop: this one, which a time-out ends otherwise.
        QTimer::singleShot(0, window,
                           [&] { QTest::keyClick(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers)); });
        QTimer::singleShot(ends ? 5000 : 500, window, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec() == 0, ends);
        if (panelOpen)
            QTRY_VERIFY(!panel->property("visible").toBool());
    }

    // F5 and Ctrl+R run Recheck.
    void refreshKeysRecheck()
    {
        Shown shown = showFullWindow();
        QQuickWindow *window = shown.window->window();
        QVERIFY(waitForKeyboard(window));
        for (const QKeyCombination keys :
             {QKeyCombination(Qt::Key_F5), QKeyCombination(Qt::ControlModifier, Qt::Key_R)}) {
            const qsizetype before = fixture_->agentPaths().count(QStringLiteral("/refresh"));
            QSignalSpy refreshing(shown.helper.get(), &Helper::isRefreshingChanged);
            QTest::keyClick(window, keys.key(), keys.keyboardModifiers());
            QTRY_VERIFY(refreshing.count() >= 1);
            waitForFlows(*shown.helper);
            QVERIFY(fixture_->agentPaths().count(QStringLiteral("/refresh")) > before);
        }
    }

    void keysActivateControls()
    {
        Shown shown = showFullWindow();
        QQuickWindow *window = shown.window->window();
        QVERIFY(waitForKeyboard(window));
        // On Wayland the window's focus-in event can follow its activation: keys sent before it
        // is handled are lost to the root item.
        QTRY_VERIFY(window->activeFocusItem());

        // Space on a tenant row selects it.
        shown.window->item(QStringLiteral("tenantRow_bbbb2222"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(shown.helper->selectedTenantId(), QStringLiteral("bbbb2222"));

        // Enter on the remote-access button opens the panel, with the focus in it; Escape closes it.
        QObject *row = shown.window->find(QStringLiteral("checkRow_remotesoftware"));
        row->findChild<QQuickItem *>(QStringLiteral("remediationButton"))
            ->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(row->property("showPopup").toBool());
        QObject *panel = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
        QTRY_VERIFY(panel->property("opened").toBool());
        QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("openApplicationsButton"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!panel->property("visible").toBool());
        QVERIFY(!row->property("showPopup").toBool());

        // Space and Enter on Recheck start the refresh (the agent is absent: it fails and ends).
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Enter}) {
            QQuickItem *recheck = shown.window->item(QStringLiteral("recheckButton"));
            QTRY_VERIFY(recheck->isEnabled());
            recheck->forceActiveFocus(Qt::TabFocusReason);
            QSignalSpy refreshing(shown.helper.get(), &Helper::isRefreshingChanged);
            QTest::keyClick(window, key);
            QTRY_VERIFY(refreshing.count() >= 1);
            waitForFlows(*shown.helper);
        }
        waitForFlows(*shown.helper);
    }

    // What a screen reader gets for each control, through Qt's accessibility interfaces (the
    // ones the AT-SPI bridge serves).
    void controlsAreNamed()
    {
        Shown shown = showFullWindow();
        const auto described = [&](const QString &objectName) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(shown.window->find(objectName));
            return a ? std::pair{a->role(), a->text(QAccessible::Name)}
                     : std::pair{QAccessible::NoRole, QString()};
        };
        QCOMPARE(described("recheckButton"), std::pair(QAccessible::Button, QStringLiteral("Recheck")));
        QCOMPARE(described("closeButton"), std::pair(QAccessible::Button, QStringLiteral("Close")));
        QCOMPARE(described("addAccountButton"),
                 std::pair(QAccessible::Button, QStringLiteral("Add work/school account")));
        QCOMPARE(described("helpLink"), std::pair(QAccessible::Link, QStringLiteral("What is this?")));
        QCOMPARE(described("checkRow_firewall"),
                 std::pair(QAccessible::ListItem, QStringLiteral("Firewall: non-compliant")));
        QCOMPARE(described("checkRow_antivirus"),
                 std::pair(QAccessible::ListItem, QStringLiteral("Anti Malware: compliant")));
        QCOMPARE(described("checkList"), std::pair(QAccessible::List, QStringLiteral("Checks")));
        QCOMPARE(described("tenantRow_aaaa1111"),
                 std::pair(QAccessible::ListItem, QStringLiteral("Norvik Labs")));
        QAccessibleInterface *tenant =
            QAccessible::queryAccessibleInterface(shown.window->find("tenantRow_aaaa1111"));
        QVERIFY(tenant->state().selected);
        QObject *row = shown.window->find(QStringLiteral("checkRow_remotesoftware"));
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(
            row->findChild<QObject *>(QStringLiteral("remediationButton")));
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Show applications"));

        row->setProperty("showPopup", true);
        QObject *panel = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
        QTRY_VERIFY(panel->property("opened").toBool());
        // The item the panel is shown in is the dialog a screen reader announces.
        auto *content = qobject_cast<QQuickItem *>(panel->property("contentItem").value<QObject *>());
        QVERIFY(content && content->parentItem());
        QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(content->parentItem());
        QVERIFY(dialog);
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(dialog->text(QAccessible::Name), QStringLiteral("Unauthorized applications"));
        QVERIFY(dialog->state().modal);
        QCOMPARE(dialog->childCount(), 1);
    }

    // Twenty checks with one-sentence help texts in several scripts, more than the screen holds:
    // Tab reaches every row (and its control), and each one it reaches is scrolled into view.
    void tabScrollsRealisticRowsIntoView()
    {
        Shown shown = showFullWindow();
        change(*shown.helper, [](Helper::State &state) {
            state.status = halden::test::realistic::message();
            state.checks = halden::test::realistic::checks(20);
        });
        shown.window->settle();
        QQuickWindow *window = shown.window->window();
        QQuickItem *view = shown.window->item(QStringLiteral("checkRowsView"));
        QVERIFY(view->property("interactive").toBool());
        QVERIFY(waitForKeyboard(window));

        QSet<QString> rowsReached;
        // Two stops per row at most (the row, its link or button), and the window's controls.
        for (int i = 0; i < 60 && rowsReached.size() < 20; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            shown.window->settle();
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            QQuickItem *row = focused;
            while (row && !row->objectName().startsWith(QLatin1String("checkRow_")))
                row = row->parentItem();
            if (!row)
                continue;
            rowsReached << row->objectName();
            const QRectF box = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
            const QRectF shownPart = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
            QVERIFY2(shownPart.contains(box), qPrintable(row->objectName() + " is out of view"));
        }
        QCOMPARE(rowsReached.size(), 20);
    }

    void longTexts()
    {
        Shown shown = showFullWindow(
            ColorScheme::system,
            QStringLiteral("a-very-long-host-name-given-by-an-enthusiastic-administrator.example.org"));
        change(*shown.helper, [](Helper::State &state) {
            state.checks = {makeCheck("a check of some kind whose name is far too long for its column",
                                      CheckStatus::compliant)};
        });
        shown.window->settle();
        auto *host = shown.window->item(QStringLiteral("hostnameText"));
        QVERIFY(host->property("truncated").toBool());
        QCOMPARE(host->property("lineCount").toInt(), 1);
        QVERIFY(host->width() <= 320);
        auto *label = shown.window->item(QStringLiteral("checkLabel"));
        QVERIFY(!label->property("truncated").toBool());
        QVERIFY(label->property("lineCount").toInt() > 1);
        QVERIFY(label->width() <= 190);
    }
};

QTEST_MAIN(WindowLookTest)
#include "tst_window_look.moc"
