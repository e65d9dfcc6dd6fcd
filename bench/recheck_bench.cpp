// The helper's state after 1,000 rechecks against a scripted agent and ingress: resident size
// before and after (a leak shows as growth), and the installed bundle's size on disk. Figures
// without goals yet: printed for the summary, judged by nobody.

#include "BenchReport.h"
#include "HelperFixture.h"
#include "StallMonitor.h"
#include "StdoutCapture.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>

using halden::bench::format;
using halden::bench::summaryRow;
using halden::test::HelperFixture;
using halden::test::json;
using halden::test::LocalHttpServer;
using halden::test::ScriptedAnswer;
using halden::window::Helper;

namespace {

qint64 folderBytes(const QString &folder)
{
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int rechecks = argc > 1 ? std::atoi(argv[1]) : 1000;

    HelperFixture fixture;
    if (!fixture.start())
        return 1;
    fixture.answerAgent(
        "/refresh", ScriptedAnswer::http(200, json("{'temporary_id':'abc','os_caption':'m','version':'v'}")));
    fixture.answerIngress(
        "/checks/temp/abc",
        LocalHttpServer::Answer::json(
            200, json("{'message':'Your device is compliant','checks':["
                      "{'name':'antivirus','status':'compliant'},"
                      "{'name':'firewall','status':'non-compliant','remediation':{'text':'t',"
                      "'link':'https://example.org/fw','help':'Turn on'}}]}")));
    Helper helper(fixture.clients(), HelperFixture::fastOptions());
    Helper::State state = helper.state();
    state.ingressURL = fixture.ingressServer().url();
    helper.setState(state);

    const auto recheckOnce = [&] {
        helper.recheck();
        const bool settled = halden::test::settles(helper, 10000);
        // What the program's event loop does between events; the waits above only process events,
        // which leaves the replies' deleteLater() undone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return settled;
    };
    long before = 0;
    long after = 0;
    {
        // The flows' console lines are not the figures.
        halden::test::StdoutCapture flowLines;
        // A few rounds first, so that what is allocated once (caches, pools) is not counted as growth.
        for (int i = 0; i < 20; ++i)
            recheckOnce();
        before = halden::test::residentKiB();
        for (int i = 0; i < rechecks; ++i) {
            if (!recheckOnce()) {
                std::fprintf(stderr, "recheck %d did not settle\n", i);
                return 1;
            }
        }
        after = halden::test::residentKiB();
    }
    std::printf("Helper after %d rechecks: RSS %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", rechecks,
                before / 1024.0, after / 1024.0, (after - before) / 1024.0);
    summaryRow("helper RSS growth over 1,000 rechecks (MiB)", format("%+.1f", (after - before) / 1024.0),
               format("%.1f MiB before", before / 1024.0), "", "none yet", "reported");
    const qint64 bundle = folderBytes(QStringLiteral(HALDEN_HELPER_BUNDLE_DIR));
    std::printf("Installed bundle Halden.app: %.1f MiB on disk (build as configured)\n", bundle / 1048576.0);
    summaryRow("installed bundle size (MiB)", format("%.1f", bundle / 1048576.0), "", "", "none yet",
               "reported");
    return 0;
}
