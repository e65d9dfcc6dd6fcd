// The posture window as shown on the offscreen platform: Main.qml bound to a real Helper put in
// given states through its setters, checked by what the items show (texts, visibility, enabled
// state, colours). Button presses run the real flows against a local agent that fails.

#include "WindowHarness.h"

#include "HelperFixture.h"
#include "agent/AgentAPI.h"
#include "window/Theme.h"

#include <QAccessible>
#include <QColor>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using halden::agent::CheckStatus;
using halden::agent::EntraTenant;
using halden::agent::Remediation;
using halden::test::change;
using halden::test::light;
using halden::test::makeCheck;
using halden::test::makeTenant;
using halden::test::ShownWindow;
using halden::window::Helper;

Q_DECLARE_METATYPE(CheckStatus)
Q_DECLARE_METATYPE(std::optional<Remediation>)

namespace {

// Colours compared as 8-bit ARGB, as they are drawn.
QString colorOf(const QObject *object, const char *property = "color")
{
    // Reads the named property as a QColor and formats it as an "#AARRGGBB" string, so both sides
    // of each colour check are rounded to the same 8-bit channels, including alpha.
    return object->property(property).value<QColor>().name(QColor::HexArgb);
}

QString argb(const QColor &color)
{
    // Formats expected colours the same way as colorOf, so a colour built with fractional channels
    // compares equal to the drawn one once both are rounded.
    return color.name(QColor::HexArgb);
}

bool shown(const QQuickItem *item)
{
    // A missing item counts as not shown, so a wrong objectName fails a visibility comparison
    // instead of crashing the test.
    return item && item->isVisible();
}

QString accessibleName(QObject *object)
{
    // Goes through the accessibility layer, so the check covers the name that assistive tools
    // read, not just a QML property.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(object);
    // With no accessible interface the name is empty, and the comparison fails cleanly.
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// A remediation whose link parses, shared by several checkRow rows; the rows that show a link
// expect its help text and its link as the URL.
const Remediation firewallHelp{"Turn it on", "https://support.example.com/firewall", "How to turn it on"};

} // namespace

// A Qt Test class: each private slot is one test, each _data slot feeds rows to its test of the
// same name, and init() and cleanup() wrap every test, so each test starts with a fresh Helper and
// window.
class WindowViewsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void windowFrameAndLogo();
    void rightColumnFollowsIsDone_data();
    void rightColumnFollowsIsDone();
    void updateLinkOnlyWhenOutOfDate_data();
    void updateLinkOnlyWhenOutOfDate();
    void registrationLine_data();
    void registrationLine();
    void buttonsWhileRefreshing_data();
    void buttonsWhileRefreshing();
    void recheckButtonRunsRefresh();
    void checkRow_data();
    void checkRow();
    void remoteSoftwarePopupOpensOnlyWithExtra_data();
    void remoteSoftwarePopupOpensOnlyWithExtra();
    void popupSurvivesStatusChange();
    void accountsSectionOnlyWithTenants();
    void tenantRowColours_data();
    void tenantRowColours();
    void tenantTapSelectsTenant();
    void addAccountSpinnerWhileRegistering();
    void noFramesWhenIdle();
    void indicatorsStayAtOrBelowDisplayRate();

private:
    // Blocks until the Helper has no flows running, so asserts and teardown see a finished state.
    void waitForFlows();

    // Created once in initTestCase and shared by every test; each Helper gets its clients.
    std::unique_ptr<halden::test::HelperFixture> fixture_;
    std::unique_ptr<halden::test::LogoBundle> logo_;
    // Recreated per test, so state set through change() in one test never reaches the next.
    std::unique_ptr<Helper> helper_;
    // Holds a reference to *helper_, so it must be destroyed first; cleanup resets it before
    // helper_.
    std::unique_ptr<ShownWindow> shown_;
};

void WindowViewsTest::initTestCase()
{
    // An agent that fails every request, so the flows the buttons start end quickly in their
    // failure paths.
    fixture_ = std::make_unique<halden::test::HelperFixture>();
    // The tests that press buttons depend on this: the recheck ends in its failure text and the
    // tenant fetch in its failure status.
    fixture_->setAgentFallback(500);
    // A failed start in initTestCase aborts the whole run, since no test can work without the
    // fixture.
    QVERIFY(fixture_->start());
    logo_ = std::make_unique<halden::test::LogoBundle>();
}

void WindowViewsTest::init()
{
    // fastOptions comes from the fixture and is used for every Helper these tests create.
    helper_ = std::make_unique<Helper>(fixture_->clients(), halden::test::HelperFixture::fastOptions());
    // The window binds to *helper_ by reference, and every colour expected below assumes this
    // light scheme.
    shown_ = std::make_unique<ShownWindow>(*helper_, logo_->bundle(),
                                           halden::ColorScheme::light); // the tones expected below
    // A window that failed to load fails init, and the test function is skipped.
    QVERIFY(shown_->window());
}

void WindowViewsTest::cleanup()
{
    // A click may have started a flow against the failing agent; waiting keeps such a flow from
    // still running when the Helper is destroyed below.
    waitForFlows();
    // The window goes before the Helper because it holds a reference to it.
    shown_.reset();
    helper_.reset();
}

void WindowViewsTest::waitForFlows()
{
    // The 10000 ms bound makes a stuck flow fail the test instead of hanging the run.
    if (helper_)
        QTRY_COMPARE_WITH_TIMEOUT(helper_->flowsInFlight(), 0, 10000);
}

void WindowViewsTest::windowFrameAndLogo()
{
    QQuickWindow *window = shown_->window();
    QCOMPARE(window->title(), QStringLiteral("Clearmark"));
    // The window's own title bar (Wayland without server-side decorations) adds to the height.
    auto *titleBar = shown_->item(QStringLiteral("titleBarCloseButton"))->parentItem();
    // Zero when the window relies on the platform's decorations; otherwise the bar's own height.
    // For example, a 32 px bar makes the expected size 600 x 462.
    const int ownTitleBar = window->property("drawsTitleBar").toBool() ? int(titleBar->height()) : 0;
    // The bar item exists in both cases but is visible only when the window draws it.
    QCOMPARE(titleBar->isVisible(), ownTitleBar > 0);
    // Width is pinned at 600 by equal minimum and maximum. Height is 430 plus any bar of the
    // window's own.
    QCOMPARE(window->size(), QSize(600, 430 + ownTitleBar));
    QCOMPARE(window->minimumWidth(), 600);
    QCOMPARE(window->maximumWidth(), 600);
    QCOMPARE(window->minimumHeight(), 430);
    // The maximum height exceeds the starting height, so the window can still grow taller.
    QVERIFY(window->maximumHeight() > 430 + ownTitleBar);
    // A window that draws its own bar must not also get native decorations.
    if (ownTitleBar > 0) {
        QVERIFY(window->flags() & Qt::FramelessWindowHint);
    } else {
        // Native decorations must offer close but not minimize or maximize.
        QVERIFY(!(window->flags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(window->flags() & Qt::WindowCloseButtonHint);
    }

    QQuickItem *logo = shown_->item(QStringLiteral("logo"));
    QVERIFY(logo);
    // The image loads asynchronously, so this polls until it is ready before its size is checked.
    QTRY_COMPARE(logo->property("status").toInt(), 1); // Image.Ready
    QVERIFY(logo->isVisible());
    // The logo is 128 x 128.
    QCOMPARE(logo->size(), QSizeF(128, 128));
    QCOMPARE(accessibleName(logo), QStringLiteral("Clearmark Logo"));
    QCOMPARE(shown_->item(QStringLiteral("hostnameText"))->property("text").toString(),
             QStringLiteral("test-host"));
}

void WindowViewsTest::rightColumnFollowsIsDone_data()
{
    QTest::addColumn<bool>("isDone");
    QTest::newRow("enabling message until the service is registered") << false;
    QTest::newRow("status, host name and buttons once registered") << true;
}

void WindowViewsTest::rightColumnFollowsIsDone()
{
    QFETCH(bool, isDone);
    // Status text is set in both rows, so the final check also proves the text is bound while the
    // status line is hidden.
    change(*helper_, [&](Helper::State &state) { state.status = QStringLiteral("All good"); });
    change(*helper_, [&](Helper::State &state) { state.isDone = isDone; });
    shown_->settle();

    QCOMPARE(shown(shown_->item(QStringLiteral("enablingMessage"))), !isDone);
    QCOMPARE(shown(shown_->item(QStringLiteral("enablingProgress"))), !isDone);
    // The bar is indeterminate whether or not it is shown.
    QCOMPARE(shown_->item(QStringLiteral("enablingProgress"))->property("indeterminate").toBool(), true);
    // Each finished-state item must be visible exactly when isDone is set; QVERIFY2 names the item
    // that fails.
    for (const char *name : {"statusBlock", "statusLine", "hostnameText", "recheckButton", "closeButton"})
        QVERIFY2(shown(shown_->item(QString::fromLatin1(name))) == isDone, name);
    // The text is checked in both rows, including the row where the line is hidden.
    QCOMPARE(shown_->item(QStringLiteral("statusLine"))->property("text").toString(),
             QStringLiteral("All good"));
}

void WindowViewsTest::updateLinkOnlyWhenOutOfDate_data()
{
    // The enum is used directly as a data column; the test then assigns it to hasUpdates.
    QTest::addColumn<Helper::UpdateStatus>("updateStatus");
    QTest::addColumn<bool>("linkShown");
    QTest::newRow("no link while checking") << Helper::checking << false;
    QTest::newRow("no link when up to date") << Helper::uptodate << false;
    QTest::newRow("link when out of date") << Helper::outofdate << true;
}

void WindowViewsTest::updateLinkOnlyWhenOutOfDate()
{
    QFETCH(Helper::UpdateStatus, updateStatus);
    QFETCH(bool, linkShown);
    change(*helper_, [&](Helper::State &state) { state.currVersion = QStringLiteral("1.3.0"); });
    change(*helper_, [&](Helper::State &state) { state.latestVersion = QStringLiteral("1.4.2"); });
    change(*helper_, [&](Helper::State &state) { state.hasUpdates = updateStatus; });
    shown_->settle();

    QCOMPARE(shown_->item(QStringLiteral("versionText"))->property("text").toString(),
             QStringLiteral("1.3.0"));
    // The version number uses the scheme's secondary text colour.
    QCOMPARE(colorOf(shown_->item(QStringLiteral("versionText"))), argb(light().secondaryText()));
    QQuickItem *link = shown_->item(QStringLiteral("updateLink"));
    QCOMPARE(shown(link), linkShown);
    // The link text is built from the latest version, after a line break. It is checked even in
    // rows where the link is hidden.
    QCOMPARE(link->property("text").toString(), QStringLiteral("Update to latest version\n1.4.2"));
    // The link opens the Helper's download page, whose URL must end in the expected path.
    QCOMPARE(link->property("url").toUrl(), helper_->downloadPageURL());
    QVERIFY(helper_->downloadPageURL().toString().endsWith(QStringLiteral("/download-halden-clients/")));
}

void WindowViewsTest::registrationLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isError");
    // An empty text hides the line; isError is false here, so the colour check below expects the
    // plain text colour.
    QTest::newRow("hidden while empty") << QString() << false;
    QTest::newRow("progress in the text colour") << QStringLiteral("Signing in...") << false;
    QTest::newRow("failure in red") << QStringLiteral("Registration failed") << true;
}

void WindowViewsTest::registrationLine()
{
    QFETCH(QString, text);
    QFETCH(bool, isError);
    change(*helper_, [&](Helper::State &state) { state.entraStatusText = text; });
    change(*helper_, [&](Helper::State &state) { state.entraStatusError = isError; });
    shown_->settle();

    QQuickItem *line = shown_->item(QStringLiteral("registrationLine"));
    // The line is visible exactly when it has text.
    QCOMPARE(shown(line), !text.isEmpty());
    QCOMPARE(line->property("text").toString(), text);
    // Red only when the error flag is set; the progress row and the empty row both use the normal
    // text colour.
    const QColor expected = isError ? light().red() : light().text();
    QCOMPARE(colorOf(line), argb(expected));
}

void WindowViewsTest::buttonsWhileRefreshing_data()
{
    QTest::addColumn<bool>("isRefreshing");
    QTest::newRow("both usable when idle") << false;
    QTest::newRow("recheck disabled and close dimmed while refreshing") << true;
}

void WindowViewsTest::buttonsWhileRefreshing()
{
    QFETCH(bool, isRefreshing);
    // Marks the setup as finished, so both buttons are part of the shown right column.
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_, [&](Helper::State &state) { state.isRefreshing = isRefreshing; });
    shown_->settle();

    QQuickItem *recheck = shown_->item(QStringLiteral("recheckButton"));
    QQuickItem *close = shown_->item(QStringLiteral("closeButton"));
    // The recheck button is 120 x 28.
    QCOMPARE(recheck->size(), QSizeF(120, 28));
    QCOMPARE(recheck->isEnabled(), !isRefreshing);
    // The recheck button's spinner shows only while a refresh runs.
    QCOMPARE(shown(recheck->findChild<QQuickItem *>(QStringLiteral("busySpinner"))), isRefreshing);
    const QObject *recheckFill = recheck->property("background").value<QObject *>();
    // While refreshing, the fill switches to the disabled colour. Otherwise it matches the
    // button's own color property.
    QCOMPARE(colorOf(recheckFill), isRefreshing ? argb(light().disabledFill()) : colorOf(recheck));

    // Close stays enabled while refreshing; it is only dimmed to half opacity and stops accepting
    // clicks.
    QVERIFY(close->isEnabled());
    QVERIFY(!shown(close->findChild<QQuickItem *>(QStringLiteral("busySpinner"))));
    QCOMPARE(close->opacity(), isRefreshing ? 0.5 : 1.0);
    QCOMPARE(close->property("acceptsClicks").toBool(), !isRefreshing);
    // Uses the string-based SIGNAL form of the connection to spy on the button's activated signal.
    QSignalSpy activated(close, SIGNAL(activated()));
    // While refreshing a press does nothing; otherwise it is the window's "Close" (not pressed
    // here: it would end the test's event loop).
    if (isRefreshing) {
        shown_->click(close);
        // A press while refreshing must not emit activated.
        QCOMPARE(activated.count(), 0);
    }
}

void WindowViewsTest::recheckButtonRunsRefresh()
{
    // A finished state with one compliant row, so the click below has a row to turn red.
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_,
           [&](Helper::State &state) { state.checks = {makeCheck("firewall", CheckStatus::compliant)}; });
    shown_->settle();

    // Starts a real refresh flow against the failing agent.
    shown_->click(shown_->item(QStringLiteral("recheckButton")));
    // The agent answers 500: the refresh fails, every row turns red and both buttons come back.
    QTRY_COMPARE_WITH_TIMEOUT(shown_->item(QStringLiteral("statusLine"))->property("text").toString(),
                              QStringLiteral("Failed to recheck the device. Please try again"), 10000);
    // Waits for the flow to finish, so the row colour and button states are final.
    waitForFlows();
    QQuickItem *row = shown_->item(QStringLiteral("checkRow_firewall"));
    // The row was compliant before, yet after the failed recheck its icon is red.
    QCOMPARE(colorOf(row->findChild<QQuickItem *>(QStringLiteral("checkIcon"))), argb(light().red()));
    QVERIFY(shown_->item(QStringLiteral("recheckButton"))->isEnabled());
    QCOMPARE(shown_->item(QStringLiteral("closeButton"))->opacity(), 1.0);
}

void WindowViewsTest::checkRow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<CheckStatus>("status");
    QTest::addColumn<std::optional<Remediation>>("remediation");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("statusWord");
    // An empty value means no remediation control is expected in the row.
    QTest::addColumn<QString>("shownControl"); // "link", "button", "text" or ""

    // An empty optional: the row has no remediation at all.
    const std::optional<Remediation> none;
    // A link with spaces; the row using it expects no control.
    const Remediation unparsable{"Fix it", "http://exa mple.com/ bad", "Help"};
    const Remediation remote{"Remove them", "https://support.example.com/remote", "Show applications"};
    // A compliant row shows no control, even with a valid remediation.
    QTest::newRow("compliant: green check, no link whatever the remediation")
        << "firewall" << CheckStatus::compliant << std::optional(firewallHelp) << "Firewall: "
        << "checkmark" << light().green() << "compliant"
        << "";
    QTest::newRow("non-compliant with a link: red cross and the link")
        << "firewall" << CheckStatus::nonCompliant << std::optional(firewallHelp) << "Firewall: "
        << "xmark" << light().red() << "non-compliant"
        << "link";
    QTest::newRow("unknown with a link: same as non-compliant")
        << "antivirus" << CheckStatus::unknown << std::optional(firewallHelp) << "Anti Malware: "
        << "xmark" << light().red() << "unknown"
        << "link";
    // Loading shows a grey hourglass and no control, even with a link available.
    QTest::newRow("loading: gray hourglass, no link")
        << "updates" << CheckStatus::loading << std::optional(firewallHelp) << "OS Updates: "
        << "hourglass" << light().grey() << "loading"
        << "";
    QTest::newRow("non-compliant without remediation: no link")
        << "encryption" << CheckStatus::nonCompliant << none << "Encryption: "
        << "xmark" << light().red() << "non-compliant"
        << "";
    QTest::newRow("non-compliant with an unparsable link: no link")
        << "passphrase" << CheckStatus::nonCompliant << std::optional(unparsable) << "Passphrase: "
        << "xmark" << light().red() << "non-compliant"
        << "";
    // A file URL is not made a link; only its help text is shown, as plain text.
    QTest::newRow("non-compliant with a file link: its help as plain text")
        << "firewall" << CheckStatus::nonCompliant
        << std::optional(Remediation{"Fix it", "file:///etc/passwd", "Open the settings"}) << "Firewall: "
        << "xmark" << light().red() << "non-compliant"
        << "text";
    // The remote-software check shows a button in the accent colour where the other checks show a
    // link.
    QTest::newRow("remote software: a blue button instead of a link")
        << "remotesoftware" << CheckStatus::nonCompliant << std::optional(remote)
        << "No Remote Access Software: "
        << "xmark" << light().red() << "non-compliant"
        << "button";
    // A check name not handled specially gets a capitalised label.
    QTest::newRow("unknown kind: its name capitalised")
        << "backup" << CheckStatus::compliant << none << "Backup: "
        << "checkmark" << light().green() << "compliant"
        << "";
}

void WindowViewsTest::checkRow()
{
    QFETCH(QString, name);
    QFETCH(CheckStatus, status);
    QFETCH(std::optional<Remediation>, remediation);
    QFETCH(QString, label);
    QFETCH(QString, symbol);
    QFETCH(QColor, colour);
    QFETCH(QString, statusWord);
    QFETCH(QString, shownControl);
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    // One check per row, built from the row's name, status and remediation.
    change(*helper_, [&](Helper::State &state) { state.checks = {makeCheck(name, status, remediation)}; });
    shown_->settle();

    // The row is found by its objectName, "checkRow_" followed by the check name.
    QQuickItem *row = shown_->item(QStringLiteral("checkRow_") + name);
    QVERIFY(row);
    auto *labelItem = row->findChild<QQuickItem *>(QStringLiteral("checkLabel"));
    QCOMPARE(labelItem->property("text").toString(), label);
    // The label sits in a container 190 wide.
    QCOMPARE(labelItem->parentItem()->width(), 190.0);
    auto *icon = row->findChild<QQuickItem *>(QStringLiteral("checkIcon"));
    QCOMPARE(icon->property("symbol").toString(), symbol);
    QCOMPARE(colorOf(icon), argb(colour));
    // The icon's accessible name is the status word, so status is not conveyed by colour alone.
    QCOMPARE(accessibleName(icon), statusWord);

    auto *link = row->findChild<QQuickItem *>(QStringLiteral("remediationLink"));
    auto *button = row->findChild<QQuickItem *>(QStringLiteral("remediationButton"));
    auto *text = row->findChild<QQuickItem *>(QStringLiteral("remediationText"));
    // At most one of the three controls is visible, matching shownControl; the empty value means
    // none.
    QCOMPARE(shown(link), shownControl == QLatin1String("link"));
    QCOMPARE(shown(button), shownControl == QLatin1String("button"));
    QCOMPARE(shown(text), shownControl == QLatin1String("text"));
    if (shownControl == QLatin1String("text"))
        QCOMPARE(text->property("text").toString(), remediation->help);
    if (shownControl == QLatin1String("link")) {
        QCOMPARE(link->property("text").toString(), remediation->help);
        // The link's URL must equal the remediation link parsed as a QUrl.
        QCOMPARE(link->property("url").toUrl(), QUrl(remediation->link));
    }
    if (shownControl == QLatin1String("button")) {
        QCOMPARE(button->property("text").toString(), remediation->help);
        // The button's text item is drawn in the accent colour.
        QCOMPARE(colorOf(button->property("contentItem").value<QObject *>()), argb(light().accent()));
    }
}

void WindowViewsTest::remoteSoftwarePopupOpensOnlyWithExtra_data()
{
    // No extra lines means the popup must stay closed when the button is pressed.
    QTest::addColumn<std::optional<QStringList>>("extra");
    QTest::newRow("no extra lines: nothing opens") << std::optional<QStringList>();
    QTest::newRow("two applications: listed one per line, in order")
        << std::optional(QStringList{"TeamViewer", "AnyDesk"});
}

void WindowViewsTest::remoteSoftwarePopupOpensOnlyWithExtra()
{
    QFETCH(std::optional<QStringList>, extra);
    const Remediation remote{"Remove them", "https://support.example.com/remote", "Show applications"};
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_, [&](Helper::State &state) {
        state.checks = {makeCheck("remotesoftware", CheckStatus::nonCompliant, remote, extra)};
    });
    shown_->settle();

    QQuickItem *row = shown_->item(QStringLiteral("checkRow_remotesoftware"));
    // The popup object exists in the row whether or not there are extra lines; only its opening
    // depends on them.
    QObject *popup = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
    QVERIFY(popup);
    // Presses the remediation button the way a user would.
    shown_->click(row->findChild<QQuickItem *>(QStringLiteral("remediationButton")));
    shown_->settle();
    // The press sets the row's flag in both rows, even when the popup does not open.
    QCOMPARE(row->property("showPopup").toBool(), true);
    // Accepts either opened or visible, to allow for the popup's opening transition. It must be
    // true exactly when extra lines exist.
    QCOMPARE(popup->property("opened").toBool() || popup->property("visible").toBool(), extra.has_value());
    if (!extra)
        return;

    // Polls until the popup has fully opened.
    QTRY_VERIFY(popup->property("opened").toBool());
    // The popup is 390 wide.
    QCOMPARE(popup->property("width").toReal(), 390.0);
    // The applications appear one per line, in the order given.
    QCOMPARE(shown_->item(QStringLiteral("unauthorizedAppsList"))->property("text").toString(),
             QStringLiteral("TeamViewer\nAnyDesk"));
    // "Open Applications" leaves the popup open; "Close" closes it and clears the row's state.
    QVERIFY(shown(shown_->item(QStringLiteral("openApplicationsButton"))));
    // Close hides the popup and resets the row's showPopup flag.
    shown_->click(shown_->item(QStringLiteral("closePopupButton")));
    QTRY_VERIFY(!popup->property("visible").toBool());
    QCOMPARE(row->property("showPopup").toBool(), false);
}

void WindowViewsTest::popupSurvivesStatusChange()
{
    const Remediation remote{"Remove them", "https://support.example.com/remote", "Show applications"};
    const QStringList apps{"TeamViewer"};
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_, [&](Helper::State &state) {
        state.checks = {makeCheck("firewall", CheckStatus::compliant),
                        makeCheck("remotesoftware", CheckStatus::nonCompliant, remote, apps)};
    });
    shown_->settle();
    QQuickItem *row = shown_->item(QStringLiteral("checkRow_remotesoftware"));
    // Opens the popup by setting the row property directly, without a click.
    row->setProperty("showPopup", true);
    QObject *popup = row->findChild<QObject *>(QStringLiteral("unauthorizedAppsPopup"));
    QTRY_VERIFY(popup->property("opened").toBool());

    // Both statuses change while the popup is open.
    change(*helper_, [&](Helper::State &state) {
        state.checks = {makeCheck("firewall", CheckStatus::nonCompliant),
                        makeCheck("remotesoftware", CheckStatus::unknown, remote, apps)};
    });
    shown_->settle();
    // The same row item is still in place, so its flag and popup survive the status change.
    QCOMPARE(shown_->item(QStringLiteral("checkRow_remotesoftware")), row);
    QVERIFY(row->property("showPopup").toBool());
    QVERIFY(popup->property("visible").toBool());
}

void WindowViewsTest::accountsSectionOnlyWithTenants()
{
    QQuickItem *section = shown_->item(QStringLiteral("accountsSection"));
    shown_->settle();
    // With no tenants the accounts section is hidden.
    QVERIFY(!shown(section));
    // Records the add-account button's scene position before any tenants exist, to compare after.
    const qreal buttonYWithout = shown_->item(QStringLiteral("addAccountButton"))->mapToScene({0, 0}).y();

    // Four tenants: one with a department, one with only a name, a long id with no name, and a
    // short id with no name.
    change(*helper_, [&](Helper::State &state) {
        state.tenants = {makeTenant("11111111-aaaa", "Norvik Labs", 0, "Engineering"),
                         makeTenant("22222222-bbbb", "Fjord School"), makeTenant("3333333333333333", ""),
                         makeTenant("44444444", "")};
    });
    shown_->settle();
    QVERIFY(shown(section));
    // The department is preferred over the name; the name is used when there is no department.
    // With neither, the 16-character id is cut to its first eight characters plus an ellipsis,
    // while the 8-character id is shown whole.
    const QStringList expected{"Engineering", "Fjord School", QStringLiteral("33333333…"), "44444444"};
    const QStringList ids{"11111111-aaaa", "22222222-bbbb", "3333333333333333", "44444444"};
    for (int i = 0; i < ids.size(); ++i) {
        QQuickItem *row = shown_->item(QStringLiteral("tenantRow_") + ids[i]);
        QVERIFY2(row, qPrintable(ids[i]));
        QCOMPARE(row->property("displayName").toString(), expected[i]);
    }
    // The account controls stay at the bottom of the column either way.
    QCOMPARE(shown_->item(QStringLiteral("addAccountButton"))->mapToScene({0, 0}).y(), buttonYWithout);
}

void WindowViewsTest::tenantRowColours_data()
{
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<bool>("outlined");
    // The fill expected for a selected row, used with and without hover.
    const QColor selectedBg = QColor::fromRgbF(0.91, 0.94, 0.99);
    QTest::newRow("plain row: clear") << false << false << QColor(Qt::transparent) << false;
    QTest::newRow("hovered row: hovered fill, no outline")
        << false << true << QColor::fromRgbF(0.94, 0.94, 0.93) << false;
    QTest::newRow("selected row: selected fill and outline") << true << false << selectedBg << true;
    // Selection wins over hover: the selected fill and outline stay.
    QTest::newRow("selected row stays selected while hovered") << true << true << selectedBg << true;
}

void WindowViewsTest::tenantRowColours()
{
    QFETCH(bool, selected);
    QFETCH(bool, hovered);
    QFETCH(QColor, background);
    QFETCH(bool, outlined);
    const EntraTenant tenant = makeTenant("11111111-aaaa", "Norvik Labs");
    change(*helper_, [&](Helper::State &state) {
        state.tenants = {tenant, makeTenant("22222222-bbbb", "Fjord School")};
    });
    // Only the selected rows set a selected tenant; the others leave none.
    if (selected)
        change(*helper_, [&](Helper::State &state) { state.selectedTenant = tenant; });
    shown_->settle();

    QQuickItem *row = shown_->item(QStringLiteral("tenantRow_11111111-aaaa"));
    // The centre of the row, in window coordinates.
    const QPointF inside = row->mapToScene({row->width() / 2, row->height() / 2});
    // Moves the mouse either onto the row or to a point near the window's top-right corner (the
    // window is 600 wide).
    QTest::mouseMove(shown_->window(), (hovered ? inside : QPointF(590, 5)).toPoint());
    // Hover arrives through mouse events, so this polls until the row reports it.
    QTRY_COMPARE(row->property("isHovered").toBool(), hovered);

    const QObject *fill = row->property("background").value<QObject *>();
    QCOMPARE(colorOf(fill), argb(background));
    // The fill has rounded corners of radius 4.
    QCOMPARE(fill->property("radius").toReal(), 4.0);
    const QObject *pen = fill->property("border").value<QObject *>();
    // A selected row gets an outline in the accent colour at 0.3 alpha; other rows get a
    // transparent one.
    QCOMPARE(colorOf(pen),
             argb(outlined ? QColor::fromRgbF(light().accent().redF(), light().accent().greenF(),
                                              light().accent().blueF(), 0.3)
                           : QColor(Qt::transparent)));
    QCOMPARE(row->property("isSelected").toBool(), selected);
    const QObject *name = row->property("contentItem").value<QObject *>();
    // A selected row's name takes a fixed blue; otherwise it uses the normal text colour.
    QCOMPARE(colorOf(name), argb(selected ? QColor::fromRgbF(0.1, 0.34, 0.86) : light().text()));
    // The name is 12 px in every state.
    QCOMPARE(name->property("font").value<QFont>().pixelSize(), 12);
}

void WindowViewsTest::tenantTapSelectsTenant()
{
    const EntraTenant first = makeTenant("11111111-aaaa", "Norvik Labs", 0);
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_, [&](Helper::State &state) {
        state.tenants = {first, makeTenant("22222222-bbbb", "Fjord School", 7)};
    });
    // Starts with the first tenant selected, so the click must move the selection.
    change(*helper_, [&](Helper::State &state) { state.selectedTenant = first; });
    shown_->settle();

    QQuickItem *second = shown_->item(QStringLiteral("tenantRow_22222222-bbbb"));
    // Tapping a row selects its tenant.
    shown_->click(second);
    // Checked without waiting: the Helper's selection has changed by the time the click returns.
    QCOMPARE(helper_->selectedTenantId(), QStringLiteral("22222222-bbbb"));
    shown_->settle();
    // Only the tapped row shows as selected after the bindings update.
    QVERIFY(second->property("isSelected").toBool());
    QVERIFY(!shown_->item(QStringLiteral("tenantRow_11111111-aaaa"))->property("isSelected").toBool());
    // The fetch for the tapped tenant's policy asks the failing agent for the id and gives up.
    QTRY_COMPARE_WITH_TIMEOUT(helper_->status(), QStringLiteral("failed to fetch status from server"), 10000);
}

void WindowViewsTest::addAccountSpinnerWhileRegistering()
{
    // The button and its spinner are looked up before settling; they exist from the first frame.
    QQuickItem *button = shown_->item(QStringLiteral("addAccountButton"));
    auto *spinner = button->findChild<QQuickItem *>(QStringLiteral("busySpinner"));
    shown_->settle();
    QVERIFY(button->isEnabled());
    QVERIFY(!shown(spinner));
    // The button is at least 26 high.
    QVERIFY(button->height() >= 26);
    QCOMPARE(button->property("text").toString(), QStringLiteral("Add work/school account"));

    // While registering, the button is disabled and its spinner runs.
    change(*helper_, [&](Helper::State &state) { state.entraRegistering = true; });
    shown_->settle();
    QVERIFY(!button->isEnabled());
    QVERIFY(shown(spinner));
    QVERIFY(spinner->property("running").toBool());
}

void WindowViewsTest::noFramesWhenIdle()
{
    // Finished state with every indicator hidden: after the first frames nothing is drawn.
    change(*helper_, [&](Helper::State &state) { state.isDone = true; });
    change(*helper_,
           [&](Helper::State &state) { state.checks = {makeCheck("firewall", CheckStatus::compliant)}; });
    shown_->settle();
    // Lets the first frames after the state change finish before counting.
    QTest::qWait(100);
    // The spy counts only frames swapped from here on.
    QSignalSpy frames(shown_->window(), &QQuickWindow::frameSwapped);
    QTest::qWait(500);
    // Idle means no swapped frames at all over half a second.
    QCOMPARE(frames.count(), 0);
    // The enabling bar is hidden, so its animation cannot be what draws.
    QVERIFY(!shown_->item(QStringLiteral("enablingProgress"))->isVisible());
}

void WindowViewsTest::indicatorsStayAtOrBelowDisplayRate()
{
    // The enabling message's bar and a spinner both run; the window must not draw faster than a
    // 60 Hz display would (an unthrottled animation reaches several hundred frames a second
    // on the offscreen platform).
    change(*helper_, [&](Helper::State &state) { state.entraRegistering = true; });
    // The spy is attached after settling, so the count covers only running animations.
    shown_->settle();
    QSignalSpy frames(shown_->window(), &QQuickWindow::frameSwapped);
    QTest::qWait(1000);
    // Logs the measured rate, so a count near the limit shows in the test output.
    qInfo("frames in one second with the progress bar and a spinner running: %d", int(frames.count()));
    // At least one frame proves the animations actually run.
    QVERIFY(frames.count() > 0);
    // At most 60 frames in one second.
    QVERIFY(frames.count() <= 60);
}

// Creates the application and runs every slot. The moc include is needed because the Q_OBJECT
// class is defined in this .cpp.
QTEST_MAIN(WindowViewsTest)
#include "tst_window_views.moc"
