#pragma once
// Captures what the process writes to standard output (file descriptor 1) while it lives, so
// tests can check the diagnostic lines printed through halden::printLine.

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace halden::test {

class StdoutCapture {
public:
    StdoutCapture()
    {
        file_.open();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { stop(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Ends the capture, so that test failures reported afterwards reach the real output.
    // lines() still answers afterwards.
    void stop()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    // Everything written so far, split into lines (the final newline gives no empty line).
    QStringList lines()
    {
        std::fflush(stdout);
        QFile reader(file_.fileName());
        reader.open(QIODevice::ReadOnly);
        QString text = QString::fromUtf8(reader.readAll());
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace halden::test
