// The window sizes itself to its content on a platform that enforces no size hints: offscreen
// and under Xvfb without a window manager. Offscreen it runs with two screens side by side,
// 1280×1024 and 1024×600; under Xvfb once on each (a row needing the other screen is skipped). From the
// window's geometry and the grabbed pixels: the whole button row is in the window and the window on the
// screen; past the screen's height the check rows scroll; the height holds while rows load and follows the
// content once the flow has settled; realistic text (CJK, right-to-left, combining marks) is drawn without
// overlap.

#include "WindowHarness.h"

#include "HelperFixture.h"
#include "ScriptedDevice.h"
#include "window/Theme.h"
#include "window/WindowSizer.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <chrono>

using halden::agent::Check;
using halden::agent::EntraTenant;
using halden::test::HelperFixture;
using halden::test::light;
using halden::test::ShownWindow;
using halden::window::fittedWindowHeight;
using halden::window::Helper;
namespace realistic = halden::test::realistic;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::vector<Check>)
Q_DECLARE_METATYPE(std::vector<EntraTenant>)

namespace {

const QSize wideScreen(1280, 1024);
const QSize smallScreen(1024, 600);

QScreen *screenOfSize(QSize size)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->geometry().size() == size)
            return screen;
    }
    return nullptr;
}

QString describe(const QRect &rect)
{
    return QStringLiteral("%1x%2 at %3,%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
}

QRectF sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The grab's pixels inside a scene rectangle (the grab has device pixels).
QRect pixelRect(const QImage &grab, const QQuickWindow *window, const QRectF &scene)
{
    const qreal ratio = qreal(grab.width()) / window->width();
    return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
}

// Pixels of `rect` within `tolerance` of `colour` (each channel), out of all of them.
double shareOf(const QImage &grab, const QRect &rect, QRgb colour, int tolerance = 8)
{
    int close = 0;
    int all = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = grab.pixel(x, y);
            close += std::abs(qRed(p) - qRed(colour)) <= tolerance &&
                     std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                     std::abs(qBlue(p) - qBlue(colour)) <= tolerance;
            ++all;
        }
    }
    return all ? double(close) / all : 0;
}

QString lines(int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list << QStringLiteral("Line %1 of the agent's status message").arg(i);
    return list.join(QLatin1Char('\n'));
}

std::vector<QQuickItem *> checkRows(const ShownWindow &shown, const Helper &helper)
{
    std::vector<QQuickItem *> rows;
    for (const Check &check : helper.state().checks)
        rows.push_back(shown.item(QStringLiteral("checkRow_") + check.name.text()));
    return rows;
}

} // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HelperFixture> fixture_;
    std::unique_ptr<halden::test::LogoBundle> logo_;

    struct Shown {
        std::unique_ptr<Helper> helper;
        std::unique_ptr<ShownWindow> window;
        bool settled = false; // the window's size came to rest
        QQuickWindow *operator->() const { return window->window(); }
    };

    // The window on `screen`, placed `top` below the top of its available area, then given
    // `state` as a flow would give it.
    Shown show(QScreen *screen, int top, Helper::State state)
    {
        Shown shown;
        shown.helper = std::make_unique<Helper>(fixture_->clients(), HelperFixture::fastOptions());
        shown.window =
            std::make_unique<ShownWindow>(*shown.helper, logo_->bundle(), halden::ColorScheme::light);
        QQuickWindow *window = shown.window->window();
        if (!window)
            return shown;
        window->setScreen(screen);
        window->setPosition(screen->availableGeometry().topLeft() + QPoint(40, top));
        if (settleSize(shown)) {
            state.hostname = shown.helper->hostname();
            shown.helper->setState(std::move(state));
            shown.settled = settleSize(shown);
        }
        return shown;
    }

    // Until the window's geometry has stayed the same for a few frames; false if it never does.
    static bool settleSize(const Shown &shown)
    {
        QRect last;
        int unchanged = 0;
        return QTest::qWaitFor(
            [&] {
                shown.window->settle();
                const QRect now = shown->geometry();
                unchanged = now == last ? unchanged + 1 : 0;
                last = now;
                return unchanged >= 3;
            },
            3000);
    }

    static qreal contentHeight(const Shown &shown)
    {
        // What the window's sizer is told: the layout's height plus a title bar the window draws.
        return shown->findChild<QObject *>(QStringLiteral("windowSizer"))->property("contentHeight").toReal();
    }

private Q_SLOTS:
    void initTestCase()
    {
        fixture_ = std::make_unique<HelperFixture>();
        fixture_->setAgentFallback(500);
        QVERIFY(fixture_->start());
        logo_ = std::make_unique<halden::test::LogoBundle>();
        QVERIFY2(screenOfSize(wideScreen) || screenOfSize(smallScreen),
                 "the test needs a 1280x1024 or a 1024x600 screen");
    }

    // The rule itself, apart from any window.
    void heightRule_data()
    {
        QTest::addColumn<qreal>("content");
        QTest::addColumn<int>("room");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("height");
        QTest::newRow("short content: 430") << 300.0 << 800 << 600 << false << 430;
        QTest::newRow("taller content: its height, rounded up") << 512.2 << 800 << 430 << false << 513;
        QTest::newRow("content past the screen: the screen's room") << 1200.0 << 560 << 430 << false << 560;
        QTest::newRow("no screen known: no cap") << 1200.0 << 0 << 430 << false << 1200;
        QTest::newRow("busy: never shrinks") << 450.0 << 800 << 700 << true << 700;
        QTest::newRow("busy: still grows") << 750.0 << 800 << 700 << true << 750;
        QTest::newRow("busy: yet never past the screen") << 450.0 << 560 << 700 << true << 560;
        QTest::newRow("settled: follows the content down") << 450.0 << 800 << 700 << false << 450;
    }
    void heightRule()
    {
        QFETCH(qreal, content);
        QFETCH(int, room);
        QFETCH(int, current);
        QFETCH(bool, busy);
        QFETCH(int, height);
        QCOMPARE(fittedWindowHeight(content, room, current, busy), height);
    }

    void fitsContent_data()
    {
        QTest::addColumn<QSize>("screenSize");
        QTest::addColumn<int>("top"); // where the window starts, below the available area's top
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::vector<Check>>("checks");
        QTest::addColumn<std::vector<EntraTenant>>("tenants");
        QTest::addColumn<bool>("scrolls");

        const QString message = realistic::message();
        QTest::newRow("seven short texts: 430, no scrolling")
            << wideScreen << 40 << message << realistic::shortChecks(7) << std::vector<EntraTenant>()
            << false;
        QTest::newRow("seven long texts: the window grows to show them")
            << wideScreen << 40 << message << realistic::checks(7) << std::vector<EntraTenant>() << false;
        QTest::newRow("twenty long texts on 1024x600: as tall as the screen, rows scroll")
            << smallScreen << 120 << message << realistic::checks(20) << realistic::tenants() << true;
        QTest::newRow("a ten-line status with seven short texts")
            << wideScreen << 40 << lines(10) << realistic::shortChecks(7) << std::vector<EntraTenant>()
            << false;
        QTest::newRow("a ten-line status and twenty long texts on 1024x600")
            << smallScreen << 0 << lines(10) << realistic::checks(20) << realistic::tenants() << true;
    }
    void fitsContent()
    {
        QFETCH(QSize, screenSize);
        QFETCH(int, top);
        QFETCH(QString, status);
        QFETCH(std::vector<Check>, checks);
        QFETCH(std::vector<EntraTenant>, tenants);
        QFETCH(bool, scrolls);

        QScreen *screen = screenOfSize(screenSize);
        if (!screen)
            QSKIP("this row runs where its screen is (offscreen has both; each Xvfb run one)");
        Helper::State state;
        state.isDone = true;
        state.currVersion = QStringLiteral("2.4.1.12");
        state.status = status;
        state.checks = checks;
        state.tenants = tenants;
        if (!tenants.empty())
            state.selectedTenant = tenants.front();
        Shown shown = show(screen, top, std::move(state));
        QQuickWindow *window = shown.window->window();
        QVERIFY(window && shown.settled);

        // The window on the screen, as tall as its content or as the screen lets it be.
        const QRect available = screen->availableGeometry();
        const QRect frame = window->frameGeometry();
        const qreal content = contentHeight(shown);
        const int room = available.height() - (frame.height() - window->height());
        qInfo().noquote() << QStringLiteral("%1 on %2: window %3 high (content %4, room %5)")
                                 .arg(QString::fromLatin1(QTest::currentDataTag()),
                                      QGuiApplication::platformName())
                                 .arg(window->height())
                                 .arg(content)
                                 .arg(room);
        QVERIFY2(available.contains(frame),
                 qPrintable(describe(frame) + QStringLiteral(" is not within ") + describe(available)));
        QCOMPARE(window->width(), 600);
        QCOMPARE(content > room, scrolls);
        QCOMPARE(window->height(), scrolls ? room : std::max(430, int(std::ceil(content))));

        // The status block, host name and whole button row inside the window.
        const QRectF inside(0, 0, window->width(), window->height());
        for (const char *name : {"serviceLine", "statusLine", "hostnameText", "buttonRow"}) {
            QQuickItem *item = shown.window->item(QString::fromLatin1(name));
            QVERIFY2(item && item->isVisible(), name);
            QVERIFY2(inside.contains(sceneRect(item)), name);
        }
        QQuickItem *statusLine = shown.window->item(QStringLiteral("statusLine"));
        QVERIFY(statusLine->height() >= 55);
        QVERIFY(statusLine->property("lineCount").toInt() <= 10);

        // The button row as drawn: both buttons filled in the accent over their whole box, and
        // the window's bottom margin below them.
        const QImage grab = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(grab.width(), qRound(window->width() * window->devicePixelRatio()));
        QCOMPARE(grab.height(), qRound(window->height() * window->devicePixelRatio()));
        const QRgb fill = light().accentFill().rgb();
        for (const char *name : {"recheckButton", "closeButton"}) {
            QQuickItem *button = shown.window->item(QString::fromLatin1(name));
            const QRect pixels = pixelRect(grab, window, sceneRect(button));
            QVERIFY2(grab.rect().contains(pixels), name);
            QVERIFY2(pixels.bottom() + 10 < grab.height(), name);
            const double share = shareOf(grab, pixels, fill);
            QVERIFY2(share > 0.6,
                     qPrintable(QStringLiteral("%1: %2 of its pixels in the fill").arg(name).arg(share)));
        }

        // The rows' area: all of them at once, or a scrolling part of the window.
        auto *rowsView = shown.window->item(QStringLiteral("checkRowsView"));
        const qreal rowsHeight = rowsView->property("contentHeight").toReal();
        QCOMPARE(rowsView->property("interactive").toBool(), scrolls);
        if (!scrolls) {
            QCOMPARE(rowsView->height(), rowsHeight);
            return;
        }
        QVERIFY(rowsView->height() >= 50);
        QVERIFY(rowsView->height() < rowsHeight);
        QVERIFY(shown.window->item(QStringLiteral("checkRowsScrollBar"))->isVisible());

        // The mouse wheel over the rows scrolls them.
        const QPointF over = sceneRect(rowsView).center();
        QWheelEvent wheel(over, window->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &wheel);
        QTRY_VERIFY(rowsView->property("contentY").toReal() > 0);

        // The keyboard focus brings the last row's link into view, then the first row's.
        const std::vector<QQuickItem *> rows = checkRows(*shown.window, *shown.helper);
        for (QQuickItem *row : {rows.back(), rows.front()}) {
            auto *link = row->findChild<QQuickItem *>(QStringLiteral("remediationLink"));
            QVERIFY(link && link->isVisible());
            link->forceActiveFocus(Qt::TabFocusReason);
            shown.window->settle();
            const QRectF view = sceneRect(rowsView);
            const QRectF linkRect = sceneRect(link);
            QVERIFY2(view.contains(linkRect), qPrintable(row->objectName()));
        }
    }

    // A tenant tap turns every row `loading` (hiding the long remediation links): the window keeps
    // its height while the status is fetched, then follows the shorter content.
    void holdsWhileLoadingFollowsAfterSettling()
    {
        HelperFixture servers;
        QVERIFY(servers.start());
        halden::test::ScriptedDevice device = realistic::device();
        device.checks = realistic::checks(7);
        halden::test::scriptDevice(servers, device);
        const EntraTenant second = device.tenants.at(1);
        auto slow = halden::test::LocalHttpServer::Answer::json(
            200, halden::test::deviceStatusJson(QStringLiteral("All good"), realistic::shortChecks(3)));
        slow.delay = 8s; // long enough to look at the window meanwhile, even on a loaded machine
        servers.answerIngress("/checks/temp/" + device.tempId.toUtf8() + "/policy/" +
                                  QByteArray::number(second.policyId),
                              slow);

        QScreen *screen = screenOfSize(wideScreen);
        if (!screen)
            QSKIP("runs on the 1280x1024 screen");
        Shown shown;
        auto options = HelperFixture::fastOptions();
        options.settings.defaultIngressURL = servers.ingressServer().url(QStringLiteral("/")).toString();
        shown.helper = std::make_unique<Helper>(servers.clients(), options);
        shown.window =
            std::make_unique<ShownWindow>(*shown.helper, logo_->bundle(), halden::ColorScheme::light);
        QVERIFY(shown.window->window());
        shown->setScreen(screen);
        shown->setPosition(screen->availableGeometry().topLeft() + QPoint(40, 40));
        shown.helper->startInitRun();
        QVERIFY(halden::test::settles(*shown.helper, 20000));
        QVERIFY(settleSize(shown));
        const int tall = shown->height();
        QVERIFY2(tall > 430, qPrintable(QString::number(tall)));
        QCOMPARE(tall, int(std::ceil(contentHeight(shown))));

        shown.helper->selectTenant(second.id);
        QVERIFY(shown.helper->checks()->hasLoading());
        QVERIFY(settleSize(shown));
        QVERIFY(shown.helper->statusAnimating()); // the answer is still on its way
        const qreal loadingContent = contentHeight(shown);
        QVERIFY2(loadingContent < tall, qPrintable(QString::number(loadingContent)));
        QCOMPARE(shown->height(), tall);

        QVERIFY(halden::test::settles(*shown.helper, 20000));
        QVERIFY(settleSize(shown));
        const qreal settled = contentHeight(shown);
        qInfo("window %d high while loading (content %g), %d once settled", tall, loadingContent,
              shown->height());
        QVERIFY(shown->height() < tall);
        QCOMPARE(shown->height(), std::max(430, int(std::ceil(settled))));
        servers.agentServer().stop();
    }

    // Realistic text in every script the fixture has: rows do not overlap one another, each text
    // fits its row, and no ink reaches into the gaps between rows.
    void realisticTextDoesNotOverlap()
    {
        Helper::State state;
        state.isDone = true;
        state.currVersion = QStringLiteral("2.4.1.12");
        state.status = realistic::message();
        state.checks = realistic::checks(20);
        state.tenants = realistic::tenants();
        state.selectedTenant = state.tenants.front();
        if (!screenOfSize(wideScreen))
            QSKIP("runs on the 1280x1024 screen");
        Shown shown = show(screenOfSize(wideScreen), 0, std::move(state));
        QQuickWindow *window = shown.window->window();
        QVERIFY(window && shown.settled);
        auto *rowsView = shown.window->item(QStringLiteral("checkRowsView"));
        const QRgb background = light().window().rgb();

        // Geometry: each row below the last, each shown text inside its row and its own box.
        const std::vector<QQuickItem *> rows = checkRows(*shown.window, *shown.helper);
        QCOMPARE(rows.size(), size_t(20));
        for (size_t i = 0; i < rows.size(); ++i) {
            QQuickItem *row = rows[i];
            if (i > 0)
                QVERIFY2(rows[i - 1]->y() + rows[i - 1]->height() <= row->y(), qPrintable(row->objectName()));
            const QRectF rowBox(0, 0, row->width(), row->height());
            qreal right = 0;
            for (const char *name : {"checkLabel", "checkIcon", "remediation"}) {
                QQuickItem *part = nullptr;
                for (QQuickItem *candidate : row->findChildren<QQuickItem *>()) {
                    if (candidate->objectName().startsWith(QLatin1String(name)) && candidate->isVisible())
                        part = candidate;
                }
                QVERIFY2(part, qPrintable(row->objectName() + "/" + name));
                const QRectF box = part->mapRectToItem(row, QRectF(0, 0, part->width(), part->height()));
                QVERIFY2(rowBox.contains(box), qPrintable(row->objectName() + "/" + name));
                QVERIFY2(box.left() >= right - 0.5, qPrintable(row->objectName() + "/" + name + " overlaps"));
                right = box.right();
            }
            for (QQuickItem *text : row->findChildren<QQuickItem *>()) {
                if (!text->inherits("QQuickText") || !text->isVisible())
                    continue;
                const QString what = row->objectName() + ": " + text->property("text").toString();
                QVERIFY2(text->property("contentWidth").toReal() <= text->width() + 0.5, qPrintable(what));
                QVERIFY2(text->property("contentHeight").toReal() <= row->height() + 0.5, qPrintable(what));
                QVERIFY2(!text->property("truncated").toBool(), qPrintable(what));
            }
        }

        // Pixels: the gaps between rows stay clear, scrolled through the whole list.
        const qreal step = rowsView->height() / 2;
        const qreal end = rowsView->property("contentHeight").toReal() - rowsView->height();
        for (qreal y = 0;; y = std::min(end, y + step)) {
            rowsView->setProperty("contentY", y);
            shown.window->settle();
            const QImage grab = window->grabWindow().convertToFormat(QImage::Format_RGB32);
            const QRectF view = sceneRect(rowsView);
            for (size_t i = 1; i < rows.size(); ++i) {
                const QRectF above = sceneRect(rows[i - 1]);
                const QRectF below = sceneRect(rows[i]);
                // A glyph may reach a few pixels past its line box (Arabic descenders do); what
                // must stay clear is the middle of the gap, which text from either row crosses
                // only when it runs into the other.
                const qreal middle = (above.bottom() + below.top()) / 2;
                const QRectF gap(above.left(), middle - 1, above.width(), 2);
                if (!view.contains(gap))
                    continue;
                const double clear = shareOf(grab, pixelRect(grab, window, gap), background, 2);
                QVERIFY2(clear == 1.0,
                         qPrintable(QStringLiteral("ink between %1 and %2")
                                        .arg(rows[i - 1]->objectName(), rows[i]->objectName())));
            }
            if (y >= end)
                break;
        }

        // The tenants: one line each, elided, apart.
        QQuickItem *previous = nullptr;
        for (const EntraTenant &tenant : shown.helper->state().tenants) {
            QQuickItem *row = shown.window->item(QStringLiteral("tenantRow_") + tenant.id);
            QVERIFY(row && row->isVisible());
            const QObject *name = row->property("contentItem").value<QObject *>();
            QCOMPARE(name->property("lineCount").toInt(), 1);
            QVERIFY(sceneRect(row).right() <= 239);
            if (previous)
                QVERIFY(sceneRect(previous).bottom() <= sceneRect(row).top());
            previous = row;
        }
        QVERIFY(sceneRect(previous).bottom() <=
                sceneRect(shown.window->item(QStringLiteral("helpLink"))).top());
    }
};

QTEST_MAIN(WindowFitTest)
#include "tst_window_fit.moc"
