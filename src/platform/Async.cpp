#include "Async.h"

#include <QCoreApplication>

namespace halden {

QThreadPool &blockingExecutor()
{
    // Never destroyed: pool threads may still be ending while static objects go at exit.
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(QStringLiteral("blocking executor"));
        created->setMaxThreadCount(blocking::maxThreads);
        // As for Qt's global pool: the application object waits for the work in flight. Each
        // piece is bounded; the sign-in listener, the longest, ends once the QuitSignal fired.
        qAddPostRoutine([] { blockingExecutor().waitForDone(); });
        return created;
    }();
    return *pool;
}

} // namespace halden
