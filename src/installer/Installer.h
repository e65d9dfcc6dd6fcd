#pragma once
// State of the installer window and its two sequences (start-up, Continue). The actions run on
// a worker thread; their results are applied here, on the UI thread, in the order the window
// expects, so the window keeps painting while the helper is copied and run.
// Thread-safety: UI thread only.

#include "installer/InstallerActions.h"

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlApplicationEngine;

namespace halden::installer {

class Installer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program creates the installer state")
    Q_PROPERTY(bool hasError READ hasError NOTIFY hasErrorChanged)
    Q_PROPERTY(bool mustUninstallFirst READ mustUninstallFirst NOTIFY mustUninstallFirstChanged)
    Q_PROPERTY(QString errorAlertText READ errorAlertText NOTIFY errorChanged)
    Q_PROPERTY(bool done READ done NOTIFY doneChanged)
    Q_PROPERTY(QUrl termsOfServiceURL READ termsOfServiceURL CONSTANT)

public:
    explicit Installer(InstallerActions actions, QObject *parent = nullptr);

    bool hasError() const { return hasError_; }
    bool mustUninstallFirst() const { return mustUninstallFirst_; }
    const Message &error() const { return error_; }
    // The "error" alert's message: the last action's message, verbatim.
    QString errorAlertText() const;
    bool done() const { return done_; }
    QUrl termsOfServiceURL() const;
    const InstallerActions &actions() const { return actions_; }

    // The start-up sequence: ask first when an old generation is present, else install.
    Q_INVOKABLE void start();
    // The "Continue" answer: hand the old generation to its uninstaller, then install.
    Q_INVOKABLE void continueAfterUninstall();
    // Every button that leaves the window ends the program with `status`.
    Q_INVOKABLE void quit(int status);

Q_SIGNALS:
    void hasErrorChanged();
    void mustUninstallFirstChanged();
    void errorChanged();
    void doneChanged();
    void exitRequested(int status);

private:
    void runInstall();
    void finishInstall(const Message &message);
    void setMustUninstallFirst(bool value);
    void setError(const Message &message);
    void setDone(bool value);
    void toggleHasError();

    InstallerActions actions_;
    bool hasError_ = false;
    bool mustUninstallFirst_ = false;
    Message error_;
    bool done_ = false;
};

// Loads the installer window for `installer` into `engine`: the logo comes from the installer's
// bundle through the "installer" image provider.
void loadInstallerWindow(QQmlApplicationEngine &engine, Installer &installer);

} // namespace halden::installer
