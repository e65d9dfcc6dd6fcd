// The window as a native Wayland client of a real compositor (run through run-in-weston: weston
// with its desktop shell, which offers no server-side decorations): its own title bar with one
// close button, measured from weston's screenshots in light and dark, and the window's height for
// its content. With HALDEN_SCREENSHOT_DIR set, the light and dark screenshots are saved there.

#include "WindowHarness.h"

#include "HelperFixture.h"

#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtMath>

#include <algorithm>
#include <vector>

using halden::agent::CheckStatus;
using halden::test::makeCheck;
using halden::test::ShownWindow;
using halden::window::Helper;

namespace {

// run-in-weston's background (0xff202020 in its weston.ini).
constexpr QRgb desktopColour = qRgb(0x20, 0x20, 0x20);

// weston's own screenshot of its whole output, or a null image after 15 s.
QImage compositorScreenshot()
{
    QTemporaryDir dir;
    QProcess shooter;
    shooter.setWorkingDirectory(dir.path());
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!shooter.waitForFinished(15000) || shooter.exitCode() != 0)
        return {};
    const QStringList shots = QDir(dir.path()).entryList({QStringLiteral("*.png")});
    return shots.isEmpty() ? QImage()
                           : QImage(dir.filePath(shots.first())).convertToFormat(QImage::Format_RGB32);
}

// The bounding box of what the output shows besides the desktop's background, counting only rows
// and columns with more of it than a pointer could draw (weston may draw one outside the window).
QRect shownArea(const QImage &screen)
{
    constexpr int pointerSize = 40;
    std::vector<int> inRow(screen.height()), inColumn(screen.width());
    for (int y = 0; y < screen.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x)
            if ((line[x] & 0xffffff) != (desktopColour & 0xffffff)) {
                ++inRow[y];
                ++inColumn[x];
            }
    }
    const auto first = [](const std::vector<int> &counts) {
        return int(std::find_if(counts.begin(), counts.end(), [](int n) { return n > pointerSize; }) -
                   counts.begin());
    };
    const auto last = [](const std::vector<int> &counts) {
        return int(counts.rend() -
                   std::find_if(counts.rbegin(), counts.rend(), [](int n) { return n > pointerSize; })) -
               1;
    };
    return QRect(QPoint(first(inColumn), first(inRow)), QPoint(last(inColumn), last(inRow)));
}

// Runs of columns in `band` holding a pixel far from `background`: one per glyph-like shape.
int shapesAcross(const QImage &screen, const QRect &band, QRgb background)
{
    const auto differs = [&](QRgb pixel) {
        return std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
                   std::abs(qBlue(pixel) - qBlue(background)) >
               120;
    };
    int shapes = 0;
    bool inShape = false;
    for (int x = band.left(); x <= band.right(); ++x) {
        bool ink = false;
        for (int y = band.top(); y <= band.bottom() && !ink; ++y)
            ink = differs(screen.pixel(x, y));
        if (ink && !inShape)
            ++shapes;
        inShape = ink;
    }
    return shapes;
}

} // namespace

class WindowWaylandTest : public QObject {
    Q_OBJECT

    std::unique_ptr<halden::test::HelperFixture> fixture_;
    std::unique_ptr<halden::test::LogoBundle> logo_;

    struct Shown {
        std::unique_ptr<Helper> helper;
        std::unique_ptr<ShownWindow> window;
    };
    Shown show(Helper::State state, halden::ColorScheme scheme)
    {
        Shown shown;
        shown.helper =
            std::make_unique<Helper>(fixture_->clients(), halden::test::HelperFixture::fastOptions());
        state.hostname = shown.helper->hostname();
        shown.helper->setState(std::move(state));
        shown.window = std::make_unique<ShownWindow>(*shown.helper, logo_->bundle(), scheme);
        shown.window->settle();
        return shown;
    }

    // Waits until the compositor has configured the window at the height its content asks for
    // (capped at the output's height, 600 here).
    static bool waitForHeight(const ShownWindow &shown)
    {
        QQuickWindow *window = shown.window();
        QObject *sizer = shown.find(QStringLiteral("windowSizer"));
        return sizer && QTest::qWaitFor(
                            [&] {
                                const int content = qCeil(sizer->property("contentHeight").toReal());
                                const int room = window->screen()->availableGeometry().height();
                                return window->height() == std::min(std::max(430, content), room);
                            },
                            10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
        fixture_ = std::make_unique<halden::test::HelperFixture>();
        fixture_->setAgentFallback(500);
        QVERIFY(fixture_->start());
        logo_ = std::make_unique<halden::test::LogoBundle>();
    }

    // weston draws no title bar and Qt's own would offer minimize and maximize: the window draws
    // its own, with the title and one close button in the scheme's colours, and nothing else
    // surrounds it on screen.
    void titleBarOffersOnlyClose_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }
    void titleBarOffersOnlyClose()
    {
        QFETCH(QString, scheme);
        Shown shown = show(halden::test::fullWindowState({}), halden::parseColorScheme(scheme));
        QQuickWindow *window = shown.window->window();
        QVERIFY(window);
        QVERIFY(window->property("drawsTitleBar").toBool());
        QVERIFY(window->flags() & Qt::FramelessWindowHint);
        QCOMPARE(window->frameMargins(), QMargins());
        QVERIFY(waitForHeight(*shown.window));
        // The pointer rests inside the window (run-in-weston's output is just larger than it):
        // no cursor drawn over what is measured.
        window->setCursor(Qt::BlankCursor);
        shown.window->settle();
        QTest::qWait(200); // the compositor's next repaint

        const QImage screen = compositorScreenshot();
        QVERIFY2(!screen.isNull(), "weston-screenshooter gave no image");
        const QRect area = shownArea(screen);
        qInfo().noquote() << scheme << "window on screen:" << area.width() << "x" << area.height();
        // Exactly the window: no decoration of Qt's or the compositor's around it.
        QCOMPARE(area.size(), window->size());

        auto *bar = shown.window->item(QStringLiteral("titleBarCloseButton"))->parentItem();
        auto *title = shown.window->item(QStringLiteral("titleBarTitle"));
        QVERIFY(bar->isVisible() && bar->height() > 0);
        const QRgb barColour = screen.pixel(area.left() + 4, area.top() + 4);
        QCOMPARE(QColor(barColour), bar->property("color").value<QColor>());
        QCOMPARE(QColor(barColour).lightness() < 128, scheme == QLatin1String("dark"));
        // Right of the title: the close cross and nothing else; left of it: nothing at all.
        const int titleRight = area.left() + int(title->mapToScene({title->width(), 0}).x()) + 2;
        const int titleLeft = area.left() + int(title->mapToScene({0, 0}).x()) - 2;
        const QRect right(titleRight, area.top() + 2, area.right() - titleRight - 1, int(bar->height()) - 4);
        const QRect left(area.left() + 1, area.top() + 2, titleLeft - area.left() - 1,
                         int(bar->height()) - 4);
        const int rightShapes = shapesAcross(screen, right, barColour);
        const int leftShapes = shapesAcross(screen, left, barColour);
        qInfo().noquote() << scheme << "title bar buttons: right of the title" << rightShapes << "left"
                          << leftShapes;
        QCOMPARE(rightShapes, 1);
        QCOMPARE(leftShapes, 0);

        if (const QString dir = qEnvironmentVariable("HALDEN_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            QVERIFY(
                screen.copy(area).save(dir + QStringLiteral("/wayland-") + scheme + QStringLiteral(".png")));
        }

        // Its close button closes the window.
        QSignalSpy closing(window, &QQuickWindow::closing);
        shown.window->click(shown.window->item(QStringLiteral("titleBarCloseButton")));
        QTRY_COMPARE_WITH_TIMEOUT(closing.count(), 1, 5000);
    }

    // A Wayland compositor never sizes a window for its content: the window asks for its height
    // itself, and the compositor's configured size keeps the buttons inside.
    void heightFollowsContent_data()
    {
        QTest::addColumn<int>("checkCount");
        QTest::newRow("no checks: the 430 floor") << 0;
        QTest::newRow("seven checks with links") << 7;
        QTest::newRow("twelve checks with links: capped at the screen, the rows scroll") << 12;
    }
    void heightFollowsContent()
    {
        QFETCH(int, checkCount);
        Helper::State state = halden::test::fullWindowState({});
        state.checks.clear();
        const halden::agent::Remediation link{"t", "https://support.example.com/fix",
                                              "How to fix this setting"};
        for (int i = 0; i < checkCount; ++i)
            state.checks.push_back(
                makeCheck(QStringLiteral("check %1").arg(i), CheckStatus::nonCompliant, link));
        Shown shown = show(std::move(state), halden::ColorScheme::system);
        QQuickWindow *window = shown.window->window();
        QVERIFY(waitForHeight(*shown.window));
        shown.window->settle();
        const int titleBar =
            int(shown.window->item(QStringLiteral("titleBarCloseButton"))->parentItem()->height());
        auto *close = shown.window->item(QStringLiteral("closeButton"));
        const qreal closeBottom = close->mapToScene({0, close->height()}).y();
        qInfo().noquote() << checkCount << "checks: window" << window->width() << "x" << window->height()
                          << "(title bar" << titleBar << ")";
        QCOMPARE(window->width(), 600);
        QVERIFY(window->height() >= 430 + titleBar);
        QVERIFY2(closeBottom <= window->height(), qPrintable(QString::number(closeBottom)));
        if (checkCount == 0)
            QCOMPARE(window->height(), 430 + titleBar);
        if (checkCount == 7)
            QVERIFY(window->height() > 430 + titleBar);
        if (checkCount == 12) {
            QCOMPARE(window->height(), window->screen()->availableGeometry().height());
            QVERIFY(shown.window->find(QStringLiteral("checkRowsView"))->property("interactive").toBool());
        }
    }
};

QTEST_MAIN(WindowWaylandTest)
#include "tst_window_wayland.moc"
