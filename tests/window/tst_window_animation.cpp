// The status animation on its own: the interval formula, one pass per permutation of the
// phrases, start requests while it runs, and a stop that really waits for the loop.

#include "window/Helper.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>

using halden::window::Helper;
using halden::window::HelperOptions;
using namespace std::chrono_literals;

namespace {

HelperOptions fastAnimation()
{
    HelperOptions options;
    options.hostname = QStringLiteral("test-host");
    options.uniformDraw = [] { return 1.0; }; // 400 ms ...
    options.animationTimeScale = 0.005;       // ... scaled to 2 ms
    return options;
}

// Runs `task` to its end on this thread's event loop, failing the test after `timeout`.
bool finishes(QCoro::Task<> task, std::chrono::milliseconds timeout = 5s)
{
    auto done = std::make_shared<bool>(false);
    task.then([done] { *done = true; });
    return QTest::qWaitFor([&] { return *done; }, int(timeout.count()));
}

} // namespace

class WindowAnimationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void interval_data()
    {
        QTest::addColumn<double>("u");
        QTest::addColumn<qint64>("expectedMs");
        QTest::newRow("u = 1 gives 0, raised to 400") << 1.0 << qint64(400);
        QTest::newRow("u = 0.9 gives 211, raised to 400") << 0.9 << qint64(400);
        QTest::newRow("d exactly 400 stays 400") << std::exp(-0.2) << qint64(400);
        QTest::newRow("just above 400 is kept") << std::exp(-0.201) << qint64(402);
        QTest::newRow("u = 0.5 gives 1386") << 0.5 << qint64(1386);
        QTest::newRow("d of 6200 is kept") << std::exp(-3.1) << qint64(6200);
        QTest::newRow("u = 0.01 gives 9210, capped at 6200") << 0.01 << qint64(6200);
        QTest::newRow("u = 0 gives infinity, capped at 6200") << 0.0 << qint64(6200);
    }
    void interval()
    {
        QFETCH(double, u);
        QFETCH(qint64, expectedMs);
        QVERIFY(qAbs(Helper::animationInterval(u).count() - expectedMs) <= 1);
    }

    void eachPassShowsEveryPhraseOnce()
    {
        Helper helper(fastAnimation());
        QStringList shown;
        connect(&helper, &Helper::statusChanged, this, [&] { shown << helper.status(); });

        helper.startStatusAnimation("Checking your device...");
        QVERIFY(helper.statusAnimating());
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 1 + 15, 5000);
        QVERIFY(finishes(helper.stopStatusAnimation()));

        QCOMPARE(shown.first(), QString("Checking your device..."));
        QStringList phrases;
        for (const QString &status : shown.mid(1)) {
            const QStringList lines = status.split('\n');
            QCOMPARE(lines.size(), 2);
            QCOMPARE(lines.first(), QString("Checking your device..."));
            phrases << lines.last();
        }
        QStringList all = Helper::progressPhrases();
        all.sort();
        const auto isPass = [&](qsizetype from) {
            QStringList pass = phrases.mid(from, 7);
            pass.sort();
            return pass == all;
        };
        // The first pass is shown whole. A new pass may start with the phrase the last one ended
        // on; status does not change then, so the second pass starts at index 7 or, with that
        // repeat, its remaining six phrases follow the first pass's last one.
        QVERIFY(isPass(0));
        QVERIFY2(isPass(7) || isPass(6), qPrintable(phrases.join(" | ")));
    }

    void startWhileRunningLeavesStatusAlone()
    {
        HelperOptions options = fastAnimation();
        options.animationTimeScale = 1.0; // a phrase stays for 400 ms
        Helper helper(options);
        helper.startStatusAnimation("First header");
        const QString during = helper.status();
        QVERIFY(during.startsWith("First header\n"));

        QSignalSpy changes(&helper, &Helper::statusChanged);
        helper.startStatusAnimation("Second header");
        QCOMPARE(helper.status(), during);
        QCOMPARE(changes.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(changes.count() > 0, 5000);
        QVERIFY(helper.status().startsWith("First header\n"));
        QVERIFY(finishes(helper.stopStatusAnimation()));
    }

    // A stop cuts the current pause short and returns only once the loop has ended: a final
    // text set afterwards is never overwritten by a phrase.
    void stopWaitsForTheLoop_data()
    {
        QTest::addColumn<double>("u");
        QTest::addColumn<double>("scale");
        QTest::newRow("during a 6.2 s pause") << 0.0 << 1.0;
        QTest::newRow("with phrases every 2 ms") << 1.0 << 0.005;
    }
    void stopWaitsForTheLoop()
    {
        QFETCH(double, u);
        QFETCH(double, scale);
        HelperOptions options = fastAnimation();
        options.uniformDraw = [u] { return u; };
        options.animationTimeScale = scale;
        Helper helper(options);
        QSignalSpy animating(&helper, &Helper::statusAnimatingChanged);

        helper.startStatusAnimation("Checking your device...");
        QTest::qWait(20);
        QVERIFY(finishes(helper.stopStatusAnimation(), 2s));
        QVERIFY(!helper.statusAnimating());
        QCOMPARE(animating.count(), 2);

        helper.setStatus("final text");
        QTest::qWait(50);
        QCOMPARE(helper.status(), QString("final text"));
        QVERIFY(finishes(helper.stopStatusAnimation())); // nothing running: returns at once
    }

    void twoStopsOfOneAnimationBothReturn()
    {
        Helper helper(fastAnimation());
        helper.startStatusAnimation("Checking your device...");
        auto first = std::make_shared<bool>(false);
        auto second = std::make_shared<bool>(false);
        helper.stopStatusAnimation().then([first] { *first = true; });
        helper.stopStatusAnimation().then([second] { *second = true; });
        QTRY_VERIFY_WITH_TIMEOUT(*first && *second, 5000);
        QVERIFY(!helper.statusAnimating());

        // A new animation may start afterwards and is not cleared by the earlier stops.
        helper.startStatusAnimation("Again");
        QVERIFY(helper.statusAnimating());
        QTest::qWait(10);
        QVERIFY(helper.statusAnimating());
        QVERIFY(finishes(helper.stopStatusAnimation()));
    }
};

QTEST_GUILESS_MAIN(WindowAnimationTest)
#include "tst_window_animation.moc"
