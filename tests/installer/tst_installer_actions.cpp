// The installer's actions against a private sysroot and home, with fake helper bundles run as
// real child processes; every console line (ours and the children's) is checked in order.

#include "InstallerFixture.h"
#include "installer/DesktopIntegration.h"
#include "installer/InstallerActions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

using namespace halden::installer;
using namespace installer_test;

namespace {
// Runs the installer's install, process-running, bundle-copying and launcher-file routines inside
// a Sandbox with a private sysroot and home. Each test compares every captured console line, in
// order, with patterns through linesMatch, then checks what is on disk. Data-driven rows describe
// a starting state with the LocalFolder, UserFolder and Opener values and a HelperKind; the test
// function builds that state and calls InstallerActions::install once. A StdoutCapture is made
// before the call and stopped before its lines are read. Some tests start a second shell process
// that renames or links files while the installer runs, and assert only that a planted script
// never ran.
enum class LocalFolder {
    absent,
    regularFile,
    oldCopy,
    brokenCopy,
    writableByOthers,
    stickyWritable,
    foreignOwner
};
// Starting state of the user's Applications folder; homeUnset leaves the folder alone and removes
// HOME instead, so that folder cannot be located at all.
enum class UserFolder { absent, regularFile, homeUnset, writableByOthers, linkToSafeFolder };
// none leaves no marker and a nonexistent opener path; fake creates the marker and a working fake
// opener; missing creates the marker but keeps the nonexistent path, so launching the opener
// fails.
enum class Opener { none, fake, missing };
} // namespace

// QTest::addColumn and QFETCH can only carry types registered with the meta-type system, so each
// enum used as a column is declared here.
Q_DECLARE_METATYPE(LocalFolder)
Q_DECLARE_METATYPE(UserFolder)
Q_DECLARE_METATYPE(Opener)
Q_DECLARE_METATYPE(HelperKind)

class InstallerActionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The folders the tests make must not come out group-writable, which the installer refuses.
    void initTestCase() { ::umask(022); }
    // Runs after every test function, so a row that unsets HOME, or a Sandbox that changes either
    // variable, cannot leak into the next test.
    void cleanup()
    {
        qputenv("HOME", savedHome_);
        qputenv("XDG_DATA_HOME", savedDataHome_);
    }

    // Each _data slot adds rows that QTest feeds, one at a time, to the slot of the same name
    // without the suffix.
    void install_data();
    void install();
    void runProc_data();
    void runProc();
    void pathsWithAwkwardCharacters_data();
    void pathsWithAwkwardCharacters();
    void copyNormalisesModes();
    void copyRefusesLinksLeavingTheBundle_data();
    void copyRefusesLinksLeavingTheBundle();
    void unsafeOldHelperIsRemovedWithoutRunning_data();
    void unsafeOldHelperIsRemovedWithoutRunning();
    void swappedHelperNeverRuns_data();
    void swappedHelperNeverRuns();
    void oldHelperInARenameLoopNeverRunsUnchecked();
    void packageManagedCopyIsLeftAlone_data();
    void packageManagedCopyIsLeftAlone();
    void launcherFilesNeverFollowLinks_data();
    void launcherFilesNeverFollowLinks();
    void desktopEntry_data();
    void desktopEntry();

private:
    // Read when the test object is built, before any test changes the environment, so cleanup
    // always restores the values the process started with.
    QByteArray savedHome_ = qgetenv("HOME");
    QByteArray savedDataHome_ = qgetenv("XDG_DATA_HOME");
};

namespace {
// Uses lstat, so for a symbolic link it reports the link's own mode and not its target's. The
// 07777 mask keeps the permission bits plus setuid, setgid and sticky and drops the file type: a
// regular file with st_mode 0100644 gives 0644. A missing path gives 0.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Unlike modeOf this goes through chmod, which follows a link to its target; a failing chmod fails
// the current test.
void setMode(const QString &path, mode_t mode)
{
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}
} // namespace

void InstallerActionsTest::install_data()
{
    QTest::addColumn<LocalFolder>("local");
    QTest::addColumn<UserFolder>("user");
    QTest::addColumn<HelperKind>("helper");
    QTest::addColumn<Opener>("opener");
    // A non-empty message is a pattern that the returned Message must match.
    QTest::addColumn<QString>("message"); // empty: success
    // Expected console lines, in order, compared with linesMatch; {opt}, {user} and {pkg} are
    // replaced with sandbox paths in install() before the comparison.
    QTest::addColumn<QStringList>("lines");
    // Folders holding the new copy afterwards; its launcher entry and icons are in their data
    // folders, and only there.
    QTest::addColumn<QStringList>("installedIn");

    // The line printed once a folder has been chosen for the new copy, one for each folder.
    const QString urlOpt = QStringLiteral("applications URL: file://{opt}/Halden.app");
    const QString urlUser = QStringLiteral("applications URL: file://{user}/Halden.app");
    // The two runs of the newly copied helper, in this order, that follow every successful copy.
    const QStringList newRuns{QStringLiteral("helper new -uninstall"), QStringLiteral("helper new -silent")};
    // Printed when the computer-wide folder cannot be created, here always because a regular file
    // sits at its path.
    const QString createOptFailed =
        QStringLiteral("failed to create applications directory: file://{opt}/ => *");

    // No old copy: after the URL line only the new helper's two runs appear, and only the
    // computer-wide folder ends up holding the copy.
    QTest::newRow("first installation runs the new copy with -uninstall then -silent, exit status ignored")
        << LocalFolder::absent << UserFolder::absent << HelperKind::working << Opener::none << QString()
        << (QStringList{urlOpt} + newRuns) << QStringList{QStringLiteral("opt")};
    // The old helper's -uninstall run comes after the URL line and before the new copy's runs.
    QTest::newRow("reinstallation retires the old copy through its helper and replaces it")
        << LocalFolder::oldCopy << UserFolder::absent << HelperKind::working << Opener::none << QString()
        << (QStringList{urlOpt, QStringLiteral("helper old -uninstall")} + newRuns)
        << QStringList{QStringLiteral("opt")};
    // withFifo makes copying fail in both folders; the old helper has already run, so the old
    // launcher files must be gone and nothing counts as installed.
    QTest::newRow("reinstallation whose copy fails: the old copy's entry and icons leave with it")
        << LocalFolder::oldCopy << UserFolder::absent << HelperKind::withFifo << Opener::none
        << QStringLiteral("Failed to install Clearmark: *")
        << QStringList{urlOpt, QStringLiteral("helper old -uninstall"),
                       QStringLiteral("error copying files: *"), urlUser,
                       QStringLiteral("error copying files: *")}
        << QStringList{};
    // brokenCopy holds only the stale file with no helper. The copy into the computer-wide folder
    // fails, the user folder is tried next, and install() later checks that the stale file is
    // still there.
    QTest::newRow("an old copy that cannot start is kept, the copy fails, the user folder is used")
        << LocalFolder::brokenCopy << UserFolder::absent << HelperKind::working << Opener::none << QString()
        << (QStringList{urlOpt, QStringLiteral("error copying files: *"), urlUser} + newRuns)
        << QStringList{QStringLiteral("user")};
    QTest::newRow("unusable computer-wide folder: the user folder is created and used")
        << LocalFolder::regularFile << UserFolder::absent << HelperKind::working << Opener::none << QString()
        << (QStringList{createOptFailed, urlUser} + newRuns) << QStringList{QStringLiteral("user")};
    // Both paths are regular files: both creation failures are printed, but only the user folder's
    // message is returned.
    QTest::newRow("both folders unusable: only the user folder's message is returned")
        << LocalFolder::regularFile << UserFolder::regularFile << HelperKind::working << Opener::none
        << QStringLiteral("Failed to create applications directory")
        << QStringList{createOptFailed,
                       QStringLiteral("failed to create applications directory: file://{user}/ => *")}
        << QStringList{};
    // HOME is unset after the computer-wide folder fails, so the user folder's URL cannot be
    // computed and nothing follows that error line.
    QTest::newRow("no home folder: the user's Applications folder cannot be located")
        << LocalFolder::regularFile << UserFolder::homeUnset << HelperKind::working << Opener::none
        << QStringLiteral("Failed to locate install directory")
        << QStringList{createOptFailed, QStringLiteral("error fetching application url: *")} << QStringList{};
    QTest::newRow("a copy failing midway leaves no partial bundle behind")
        << LocalFolder::absent << UserFolder::absent << HelperKind::withFifo << Opener::none
        << QStringLiteral("Failed to install Clearmark: *")
        << QStringList{urlOpt, QStringLiteral("error copying files: *"), urlUser,
                       QStringLiteral("error copying files: *")}
        << QStringList{};
    // notExecutable: both copies complete before their helper fails to start, so both folders
    // count as installed while the failure is returned.
    QTest::newRow("a new helper that cannot start: copies stay, the user folder's message is returned")
        << LocalFolder::absent << UserFolder::absent << HelperKind::notExecutable << Opener::none
        << QStringLiteral("Failed to enable Clearmark: *")
        << QStringList{urlOpt, QStringLiteral("process failed: *"), urlUser,
                       QStringLiteral("process failed: *")}
        << QStringList{QStringLiteral("opt"), QStringLiteral("user")};
    // Printed when a folder exists but is refused for its owner or mode; the rows below then fall
    // back to the user folder.
    const QString unsafeOpt = QStringLiteral("unsafe applications directory: file://{opt}/ => *");
    QTest::newRow("a computer-wide folder others can write to is refused: the user folder is used")
        << LocalFolder::writableByOthers << UserFolder::absent << HelperKind::working << Opener::none
        << QString() << (QStringList{unsafeOpt, urlUser} + newRuns) << QStringList{QStringLiteral("user")};
    // Mode 01777 adds the sticky bit to a world-writable folder, and the expected output is the
    // same as for plain 0777.
    QTest::newRow("a sticky bit does not make a folder others can write to safe")
        << LocalFolder::stickyWritable << UserFolder::absent << HelperKind::working << Opener::none
        << QString() << (QStringList{unsafeOpt, urlUser} + newRuns) << QStringList{QStringLiteral("user")};
    QTest::newRow("a computer-wide folder of another user is refused")
        << LocalFolder::foreignOwner << UserFolder::absent << HelperKind::working << Opener::none << QString()
        << (QStringList{unsafeOpt, urlUser} + newRuns) << QStringList{QStringLiteral("user")};
    QTest::newRow("a user folder others can write to is refused: nothing is installed")
        << LocalFolder::regularFile << UserFolder::writableByOthers << HelperKind::working << Opener::none
        << QStringLiteral("Unsafe applications directory")
        << QStringList{createOptFailed, QStringLiteral("unsafe applications directory: file://{user}/ => *")}
        << QStringList{};
    // The link at the user folder's path points to a 0755 folder under the home, and the copy goes
    // through it.
    QTest::newRow("a user folder that is a link to a safe folder is followed and used")
        << LocalFolder::regularFile << UserFolder::linkToSafeFolder << HelperKind::working << Opener::none
        << QString() << (QStringList{createOptFailed, urlUser} + newRuns)
        << QStringList{QStringLiteral("user")};
    // The opener is set up, yet its line never appears: the missing helper resource is reported
    // before the opener runs and before any folder is touched.
    QTest::newRow("missing helper resource: the installer is corrupt, nothing is touched")
        << LocalFolder::absent << UserFolder::absent << HelperKind::missing << Opener::fake
        << QStringLiteral("Installer appears corrupt")
        << QStringList{QStringLiteral("could not find resource")} << QStringList{};
    // The fake opener prints its argument (the package inside the installer bundle) and then the
    // old-agent removal line, and the normal install follows.
    QTest::newRow("old generation: the opener gets the package path, then the installation continues")
        << LocalFolder::absent << UserFolder::absent << HelperKind::working << Opener::fake << QString()
        << (QStringList{QStringLiteral("opener {pkg}"), QStringLiteral("removed old agent"), urlOpt} +
            newRuns)
        << QStringList{QStringLiteral("opt")};
    // With the marker present and no opener to launch, install stops at that failure and copies
    // nothing.
    QTest::newRow("old generation with an opener that cannot start: nothing is copied")
        << LocalFolder::absent << UserFolder::absent << HelperKind::working << Opener::missing
        << QStringLiteral("Failed to uninstall old halden agent: ProcessLaunchError: *")
        << QStringList{QStringLiteral("failed to uninstall old halden agent: ProcessLaunchError: *")}
        << QStringList{};
}

void InstallerActionsTest::install()
{
    QFETCH(LocalFolder, local);
    QFETCH(UserFolder, user);
    QFETCH(HelperKind, helper);
    QFETCH(Opener, opener);
    QFETCH(QString, message);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, installedIn);

    // activate has to come before the folder paths are read and the state is built, because every
    // path below is inside this sandbox.
    Sandbox sandbox;
    sandbox.activate();
    const QString opt = sandbox.computerApplications();
    const QString userApps = sandbox.userApplications();
    const halden::Bundle bundle = sandbox.makeInstallerBundle(helper);
    // Relative to a folder: appended to opt it names a file that only an old copy has, so its
    // absence afterwards shows the old copy was removed before copying.
    const QString stale = QStringLiteral("/Halden.app/Contents/Resources/stale");

    switch (local) {
    case LocalFolder::absent:
        break;
    case LocalFolder::regularFile:
        writeFile(opt, "not a folder\n");
        break;
    case LocalFolder::oldCopy:
        // A full old copy whose helper prints "helper old", plus the stale file and the old
        // launcher files in the computer-wide data folder; the loop below expects those launcher
        // files to be gone.
        sandbox.makeHelperBundle(opt + QStringLiteral("/Halden.app"), QStringLiteral("old"),
                                 HelperKind::working);
        writeFile(opt + stale, "from the old copy\n");
        for (const QString &file : desktopFiles(QStringLiteral("old")))
            writeFile(sandbox.computerData() + QLatin1Char('/') + file, "old\n");
        break;
    case LocalFolder::brokenCopy:
        // Only the stale file, with no helper bundle around it, so the old copy's helper cannot
        // start.
        writeFile(opt + stale, "from a copy without its helper\n");
        break;
    case LocalFolder::writableByOthers:
    case LocalFolder::stickyWritable:
    case LocalFolder::foreignOwner:
        // Only foreignOwner needs root, for the chown; the two mode rows run as any user.
        if (local == LocalFolder::foreignOwner && ::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QVERIFY(QDir().mkpath(opt));
        // 0777 is writable by everyone, 01777 adds the sticky bit, and 0755 is writable only by
        // the owner, who is then changed by the chown below.
        setMode(opt, local == LocalFolder::writableByOthers ? 0777
                     : local == LocalFolder::stickyWritable ? 01777
                                                            : 0755);
        if (local == LocalFolder::foreignOwner)
            QCOMPARE(::chown(QFile::encodeName(opt).constData(), 65534, 65534), 0);
        break;
    }
    if (user == UserFolder::regularFile)
        writeFile(userApps, "not a folder\n");
    if (user == UserFolder::writableByOthers) {
        QVERIFY(QDir().mkpath(userApps));
        setMode(userApps, 0777);
    }
    if (user == UserFolder::linkToSafeFolder) {
        // The link target is a plain folder made with the 022 umask from initTestCase, so it is
        // 0755.
        QVERIFY(QDir().mkpath(sandbox.home() + QStringLiteral("/elsewhere")));
        QVERIFY(QFile::link(sandbox.home() + QStringLiteral("/elsewhere"), userApps));
    }
    // userApps was computed above, before HOME goes away, so the {user} placeholder can still be
    // replaced.
    if (user == UserFolder::homeUnset)
        qunsetenv("HOME");

    // A path that does not exist; used for Opener::none and Opener::missing.
    QString openerLocation = sandbox.path(QStringLiteral("no-such-opener"));
    if (opener != Opener::none)
        sandbox.createMarker();
    if (opener == Opener::fake)
        openerLocation = sandbox.makeOpener(false);

    // Captures the installer's own lines and those of the child processes it starts, until stop is
    // called.
    StdoutCapture capture;
    const Message result = InstallerActions(bundle, sandbox.settings(), openerLocation).install();
    capture.stop();
    const QStringList output = capture.lines();

    // Takes each fetched line by reference so the placeholders are replaced in place before the
    // comparison.
    for (QString &line : lines) {
        line.replace(QStringLiteral("{opt}"), opt)
            .replace(QStringLiteral("{user}"), userApps)
            .replace(QStringLiteral("{pkg}"), sandbox.installerBundlePath() +
                                                  QStringLiteral("/Contents/Resources/mac-uninstaller.pkg"));
    }
    // On a mismatch the whole captured output is printed, so the first differing line can be
    // found.
    QVERIFY2(linesMatch(output, lines), qPrintable(output.join(QLatin1Char('\n'))));
    // An empty Message means success; otherwise its text is printed when the check fails.
    if (message.isEmpty())
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
    else
        QVERIFY2(result && linesMatch({*result}, {message}),
                 qPrintable(result.value_or(QStringLiteral("none"))));

    // Checks both folders the same way, each with the data folder that holds its launcher entry
    // and icons.
    for (const auto &[name, folder, data] :
         {std::tuple{QStringLiteral("opt"), opt, sandbox.computerData()},
          std::tuple{QStringLiteral("user"), userApps, sandbox.userData()}}) {
        const QString helperPath = folder + QStringLiteral("/Halden.app/Contents/MacOS/halden-helper");
        // Only the new bundle's helper contains "helper new", so an untouched old copy or a
        // missing helper counts as not installed.
        const bool installed = readFile(helperPath).contains("helper new");
        QVERIFY2(installed == installedIn.contains(name), qPrintable(name));
        for (const QString &file :
             desktopFiles(QStringLiteral("old")) + desktopFiles(QStringLiteral("new"))) {
            // A launcher file must exist exactly when this folder holds the new copy and the file
            // is one of the new bundle's. After a reinstall into opt, an old-only file is absent
            // from the computer data folder, and a new file is absent from the user data folder
            // because nothing was installed there.
            const bool carried = installed && desktopFiles(QStringLiteral("new")).contains(file);
            QVERIFY2(QFileInfo::exists(data + QLatin1Char('/') + file) == carried,
                     qPrintable(data + '/' + file));
        }
        if (installed) {
            QVERIFY(readFile(data + QStringLiteral("/icons/hicolor/48x48/apps/com.norvik.Clearmark.png")) ==
                    "new\n");
            const QByteArray entry = readFile(data + QLatin1Char('/') + desktopEntryFile);
            // Exec carries the helper path in double quotes, while TryExec carries it bare.
            QVERIFY2(entry.contains("\nExec=\"" + helperPath.toUtf8() + "\"\n"), entry.constData());
            QVERIFY2(entry.contains("\nTryExec=" + helperPath.toUtf8() + "\n"), entry.constData());
        }
        // Only the working helper is checked for the executable bit; a notExecutable helper is
        // copied as it is.
        if (installed && helper == HelperKind::working)
            QVERIFY(QFileInfo(helperPath).isExecutable());
        if (installed)
            QVERIFY2(!QFileInfo::exists(folder + stale), "the old copy was not removed before copying");
        // A copy in progress uses a hidden staging entry beside the bundle; none may be left in
        // the folder, whether the install succeeded or failed.
        if (QFileInfo(folder).isDir())
            QCOMPARE(QDir(folder)
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                         .filter(QStringLiteral(".Halden.app-")),
                     QStringList{});
    }
    if (local == LocalFolder::brokenCopy)
        QVERIFY2(QFileInfo::exists(opt + stale), "a copy whose helper cannot start must stay");
    // A refused folder must stay empty: no staging entry, no bundle, nothing.
    if (local == LocalFolder::writableByOthers || local == LocalFolder::stickyWritable ||
        local == LocalFolder::foreignOwner)
        QVERIFY2(QDir(opt).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 "nothing may be put into a refused folder");
}

void InstallerActionsTest::runProc_data()
{
    QTest::addColumn<QString>("name"); // of the script printing "ran <args>"; "" for a missing program
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure"); // "" : runs; else the start of the error's reason

    // The script exits with status 9, so the rows that expect success also show that a non-zero
    // exit status is not treated as a failure.
    const QByteArray prints = "echo \"ran $*\"\nexit 9\n";
    QTest::newRow("a path: runs with forwarded output, exit status ignored") << "script" << prints << "";
    // Contains a space, single quotes, a %20 sequence and é, to show that the path is passed to
    // the child without shell quoting or URL decoding.
    QTest::newRow("a path with a space, quote, % and non-ASCII letter is run as it is")
        << QStringLiteral("my 'sc%20ript' \u00e9") << prints << "";
    // An empty name keeps the path under a nonexistent folder, and an empty body means no output
    // line is expected.
    QTest::newRow("missing program fails to launch") << "" << QByteArray() << "*";
    // exec replaces the shell with sleep, so the 300 ms bound must end sleep itself. The line is
    // printed before the exec, so it is still expected.
    QTest::newRow("a child past the time bound is ended and reported")
        << "sleeper" << QByteArray("echo \"ran $*\"\nexec sleep 30\n") << "still running after 300 ms";
}

void InstallerActionsTest::runProc()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);

    Sandbox sandbox;
    // The parent folder does not exist either, so launching must fail.
    QString program = sandbox.path(QStringLiteral("nonexistent/program"));
    if (!name.isEmpty()) {
        program = sandbox.path(name);
        writeFile(program, "#!/bin/sh\n" + body, true);
    }

    QElapsedTimer clock;
    clock.start();
    StdoutCapture capture;
    try {
        // "a b" is one argument, but echo joins $* with spaces, so the expected line is "ran a b
        // c".
        halden::installer::runProc(program, QStringList{QStringLiteral("a b"), QStringLiteral("c")}, 300ms);
        // Reached only when nothing was thrown, which only rows with an empty failure allow.
        QVERIFY(failure.isEmpty());
    } catch (const ProcessLaunchError &error) {
        QVERIFY2(!failure.isEmpty(), qPrintable(error.textualForm()));
        // Every launch error must name the program that failed.
        QVERIFY(error.description().contains(program));
        // "*" accepts any reason; otherwise the description must contain the given text.
        if (failure != QLatin1String("*"))
            QVERIFY2(error.description().contains(failure), qPrintable(error.description()));
    }
    capture.stop();
    // A row without a body (the missing program) prints nothing; every other row prints exactly
    // its one "ran" line.
    QCOMPARE(capture.lines(), body.isEmpty() ? QStringList{} : QStringList{QStringLiteral("ran a b c")});
    // The 20 s limit is well under the child's 30 s sleep, so passing shows the child was ended at
    // its bound and not waited for.
    QVERIFY2(clock.elapsed() < 20000, "the child was not ended at its bound");
}

// A home or sysroot whose path needs quoting or escaping: the bundle is copied and run, the
// URL line is encoded, and a second installation retires the first copy through its helper.
void InstallerActionsTest::pathsWithAwkwardCharacters_data()
{
    QTest::addColumn<QString>("infix");
    QTest::addColumn<bool>("reinstall");
    QTest::addColumn<QString>("encoded"); // the infix as the URL line shows it
    QTest::addColumn<bool>("userFolder"); // the computer-wide folder is unusable

    // Each tuple is a row label, the text added to the sandbox's home and sysroot folder names,
    // and that text as the URL line encodes it. A space becomes %20, a double quote %22, a percent
    // sign %25 (so %20percent% becomes %2520percent%25), and é becomes its UTF-8 bytes %C3%A9; a
    // single quote stays as it is.
    const QList<std::tuple<const char *, QString, QString>> infixes{
        {"a space", QStringLiteral(" with space"), QStringLiteral("%20with%20space")},
        {"a quote", QStringLiteral("'quoted\""), QStringLiteral("'quoted%22")},
        {"a percent sign", QStringLiteral("%20percent%"), QStringLiteral("%2520percent%25")},
        {"a non-ASCII letter", QStringLiteral("-\u00e9t\u00e9"), QStringLiteral("-%C3%A9t%C3%A9")},
    };
    for (const auto &[what, infix, encoded] : infixes) {
        // Four infixes, two folders and first install or reinstall give sixteen rows.
        for (const bool userFolder : {false, true}) {
            const char *where = userFolder ? "HOME" : "the sysroot";
            QTest::addRow("%s in %s, first install", what, where) << infix << false << encoded << userFolder;
            QTest::addRow("%s in %s, reinstall", what, where) << infix << true << encoded << userFolder;
        }
    }
}

void InstallerActionsTest::pathsWithAwkwardCharacters()
{
    QFETCH(QString, infix);
    QFETCH(bool, reinstall);
    QFETCH(QString, encoded);
    QFETCH(bool, userFolder);

    // The infix goes into the sandbox's folder names, after /sysroot and /home, as the relative
    // paths below show.
    Sandbox sandbox(infix);
    sandbox.activate();
    const halden::Bundle bundle = sandbox.makeInstallerBundle(HelperKind::working);
    const QString opt = sandbox.computerApplications();
    // A regular file at the computer-wide path forces the installer on to the user folder.
    if (userFolder)
        writeFile(opt, "not a folder\n");
    const QString folder = userFolder ? sandbox.userApplications() : opt;
    if (reinstall)
        sandbox.makeHelperBundle(folder + QStringLiteral("/Halden.app"), QStringLiteral("old"),
                                 HelperKind::working);

    StdoutCapture capture;
    const Message result =
        InstallerActions(bundle, sandbox.settings(), sandbox.path(QStringLiteral("no-opener"))).install();
    capture.stop();

    // The infix sits right after the sysroot or home folder name, and %1 receives its encoded
    // form.
    const QString relative = userFolder ? QStringLiteral("/home%1/Applications/Halden.app")
                                        : QStringLiteral("/sysroot%1/opt/Halden.app");
    QStringList expected{
        QStringLiteral("applications URL: ") +
        QUrl::fromLocalFile(QFileInfo(sandbox.sysroot()).path()).toString(QUrl::FullyEncoded) +
        relative.arg(encoded)};
    if (userFolder)
        expected.prepend(QStringLiteral("failed to create applications directory: *"));
    if (reinstall)
        expected << QStringLiteral("helper old -uninstall");
    expected << QStringLiteral("helper new -uninstall") << QStringLiteral("helper new -silent");
    QVERIFY2(linesMatch(capture.lines(), expected), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    QVERIFY2(!result, qPrintable(result.value_or(QString())));
    QVERIFY(
        readFile(folder + QStringLiteral("/Halden.app/Contents/MacOS/halden-helper")).contains("helper new"));
}

// Whatever modes the source carries, the installed copy has 0755 folders and executables,
// 0644 other files, no setuid/setgid, and keeps links that stay inside the bundle.
void InstallerActionsTest::copyNormalisesModes()
{
    Sandbox sandbox;
    const QString source = sandbox.path(QStringLiteral("source/Halden.app"));
    // The source bundle is built in the sandbox and then given awkward modes below.
    sandbox.makeHelperBundle(source, QStringLiteral("new"), HelperKind::working);
    const QString data = source + QStringLiteral("/Contents/Resources/data");
    const QString tool = source + QStringLiteral("/Contents/MacOS/tool");
    writeFile(data, "data\n");
    writeFile(tool, "#!/bin/sh\n", true);
    // 06777 is setuid, setgid and world-writable; the copy must come out 0755.
    setMode(source + QStringLiteral("/Contents/MacOS/halden-helper"), 06777);
    // Setgid with execute bits: any execute bit makes the copy an executable, so 0755.
    setMode(tool, 02711);
    setMode(data, 0666);
    // A sticky, world-writable folder in the source must still be copied as a 0755 folder.
    setMode(source + QStringLiteral("/Contents/Resources"), 01777);
    setMode(source + QStringLiteral("/Contents/Info.plist"), 0600);
    // A relative link that stays inside the bundle; it must stay a link in the copy and resolve
    // inside the destination.
    QVERIFY(QFile::link(QStringLiteral("../Resources/data"),
                        source + QStringLiteral("/Contents/MacOS/data-link")));
    // A chain that climbs and comes back stays inside: judged by where it resolves.
    QVERIFY(QFile::link(QStringLiteral(".."), source + QStringLiteral("/Contents/MacOS/up")));
    // up points to Contents (MacOS/..), so up/Resources/data resolves to the data file inside the
    // bundle.
    QVERIFY(
        QFile::link(QStringLiteral("up/Resources/data"), source + QStringLiteral("/Contents/MacOS/via-up")));

    const QString destination = sandbox.path(QStringLiteral("installed/Halden.app"));
    QDir().mkpath(QFileInfo(destination).path());
    // The parent folder is made first because the copy is placed into an already opened folder,
    // under the name given last.
    halden::installer::copyBundle(source, CheckedFolder::open(QFileInfo(destination).path(), RootMayOwn::yes),
                                  QStringLiteral("Halden.app"));

    QCOMPARE(modeOf(destination), mode_t(0755));
    QCOMPARE(modeOf(destination + QStringLiteral("/Contents/MacOS/halden-helper")), mode_t(0755));
    QCOMPARE(modeOf(destination + QStringLiteral("/Contents/MacOS/tool")), mode_t(0755));
    QCOMPARE(modeOf(destination + QStringLiteral("/Contents/Resources")), mode_t(0755));
    QCOMPARE(modeOf(destination + QStringLiteral("/Contents/Resources/data")), mode_t(0644));
    QCOMPARE(modeOf(destination + QStringLiteral("/Contents/Info.plist")), mode_t(0644));
    // symLinkTarget gives the absolute resolved path, which must now be inside the destination and
    // no longer the source.
    QCOMPARE(QFileInfo(destination + QStringLiteral("/Contents/MacOS/data-link")).symLinkTarget(),
             destination + QStringLiteral("/Contents/Resources/data"));
    // Reading through both links in the copy must reach the copied data file.
    QCOMPARE(readFile(destination + QStringLiteral("/Contents/MacOS/via-up")), QByteArray("data\n"));
}

void InstallerActionsTest::copyRefusesLinksLeavingTheBundle_data()
{
    QTest::addColumn<QStringList>("links"); // "name=target" in Contents/Resources, made in this order
    QTest::newRow("an absolute link") << QStringList{QStringLiteral("link=/etc/passwd")};
    // From Contents/Resources, three levels up is the bundle's parent, so the target lies beside
    // the bundle.
    QTest::newRow("a link climbing out of the bundle")
        << QStringList{QStringLiteral("link=../../../outside")};
    // Halden.app.evil starts with the bundle's own folder name, so a check by string prefix would
    // accept it; only resolving shows it is outside.
    QTest::newRow("a link climbing out and back in by another name")
        << QStringList{QStringLiteral("link=../../../Halden.app.evil/x")};
    // Each link on its own reads as staying inside; followed, z2 is the bundle's parent and
    // etcleak climbs to the root's etc.
    QStringList chain{QStringLiteral("x=.."), QStringLiteral("z1=x/..")};
    // Worked steps: x is Contents, z1 is the bundle itself, z2 its parent, and each of z3 to z8
    // one folder higher, while every target's text only names a sibling link and "..".
    for (int i = 2; i <= 8; ++i)
        chain.append(QStringLiteral("z%1=z%2/..").arg(i).arg(i - 1));
    chain.append(QStringLiteral("etcleak=z8/etc"));
    QTest::newRow("a chain of links each climbing one folder") << chain;
    // a and b point to each other, so the link never resolves.
    QTest::newRow("a link that loops") << QStringList{QStringLiteral("a=b"), QStringLiteral("b=a")};
}

void InstallerActionsTest::copyRefusesLinksLeavingTheBundle()
{
    QFETCH(QStringList, links);
    Sandbox sandbox;
    const QString source = sandbox.path(QStringLiteral("source/Halden.app"));
    sandbox.makeHelperBundle(source, QStringLiteral("new"), HelperKind::working);
    // Each entry is split at its first '='; the part after it is the target and the part before it
    // the link name in Contents/Resources.
    for (const QString &link : links) {
        QVERIFY(QFile::link(link.section(QLatin1Char('='), 1), source +
                                                                   QStringLiteral("/Contents/Resources/") +
                                                                   link.section(QLatin1Char('='), 0, 0)));
    }
    const QString destination = sandbox.path(QStringLiteral("installed/Halden.app"));
    QDir().mkpath(QFileInfo(destination).path());
    try {
        halden::installer::copyBundle(source,
                                      CheckedFolder::open(QFileInfo(destination).path(), RootMayOwn::yes),
                                      QStringLiteral("Halden.app"));
        // Reached only if copyBundle returned without throwing.
        QFAIL("the copy succeeded");
    } catch (const FileSystemError &error) {
        QVERIFY2(error.description().contains(QLatin1String("does not resolve inside the bundle")),
                 qPrintable(error.description()));
        // The link is named where the user put it, not in the staging folder.
        QVERIFY2(error.description().contains(source + QStringLiteral("/Contents/Resources/")) &&
                     !error.description().contains(QLatin1String("/proc/")),
                 qPrintable(error.description()));
    }
    // A failed copy must leave neither the bundle nor a staging entry in the destination folder.
    QVERIFY(!QFileInfo::exists(destination));
    QCOMPARE(
        QDir(QFileInfo(destination).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{});
}

void InstallerActionsTest::unsafeOldHelperIsRemovedWithoutRunning_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("the old helper is writable by others") << "helper writable";
    QTest::newRow("a folder of the old bundle is writable by others") << "folder writable";
    QTest::newRow("the old helper is a symbolic link") << "symlink";
    QTest::newRow("the old helper belongs to another user") << "foreign owner";
}

// Running it would run someone else's program with the installer's rights.
void InstallerActionsTest::unsafeOldHelperIsRemovedWithoutRunning()
{
    QFETCH(QString, fault);
    // Only the chown row needs root; the other faults are made with chmod and a link.
    if (fault == QLatin1String("foreign owner") && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");

    Sandbox sandbox;
    sandbox.activate();
    const halden::Bundle bundle = sandbox.makeInstallerBundle(HelperKind::working);
    const QString old = sandbox.computerApplications() + QStringLiteral("/Halden.app");
    sandbox.makeHelperBundle(old, QStringLiteral("old"), HelperKind::working);
    const QString oldHelper = old + QStringLiteral("/Contents/MacOS/halden-helper");
    if (fault == QLatin1String("helper writable")) {
        // The helper itself becomes world-writable.
        setMode(oldHelper, 0777);
    } else if (fault == QLatin1String("folder writable")) {
        // The folder holding the helper becomes world-writable, so the helper could be replaced.
        setMode(old + QStringLiteral("/Contents/MacOS"), 0777);
    } else if (fault == QLatin1String("symlink")) {
        const QString elsewhere = sandbox.path(QStringLiteral("planted"));
        // The link target is a working script outside the sandbox's bundles; it must not run and
        // must survive the removal.
        writeFile(elsewhere, "#!/bin/sh\necho planted\n", true);
        QFile::remove(oldHelper);
        QVERIFY(QFile::link(elsewhere, oldHelper));
    } else {
        // uid and gid 65534, not the root caller's 0.
        QCOMPARE(::chown(QFile::encodeName(oldHelper).constData(), 65534, 65534), 0);
    }
    // Its list of launcher files is not acted on either: it could name any file of the data folder.
    const QString keyring = QStringLiteral("keyrings/login.keyring");
    // Resources/share in the old bundle names a file under the data folder; the installer must not
    // act on that name.
    writeFile(old + QStringLiteral("/Contents/Resources/share/") + keyring, "planted\n");
    // The same relative path in the computer-wide data folder holds content that must stay
    // unchanged.
    writeFile(sandbox.computerData() + QLatin1Char('/') + keyring, "secret\n");

    StdoutCapture capture;
    const Message result =
        InstallerActions(bundle, sandbox.settings(), sandbox.path(QStringLiteral("no-opener"))).install();
    capture.stop();
    // No "helper old" line may appear: the old copy is removed without its helper being run, and
    // then the new copy is installed as usual.
    const QStringList expected{QStringLiteral("applications URL: *"),
                               QStringLiteral("removing the existing copy without running its helper: *"),
                               QStringLiteral("helper new -uninstall"), QStringLiteral("helper new -silent")};
    QVERIFY2(linesMatch(capture.lines(), expected), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    QVERIFY(!result);
    // The new copy lands at the same path, so the helper path now holds the new helper.
    QVERIFY(readFile(oldHelper).contains("helper new"));
    // Whatever fault was planted, the helper at this path is a fresh copy with the normal 0755
    // mode.
    QCOMPARE(modeOf(oldHelper), mode_t(0755));
    if (fault == QLatin1String("symlink"))
        QVERIFY2(QFileInfo::exists(sandbox.path(QStringLiteral("planted"))), "the removal followed the link");
    QCOMPARE(readFile(sandbox.computerData() + QLatin1Char('/') + keyring), QByteArray("secret\n"));
}

void InstallerActionsTest::swappedHelperNeverRuns_data()
{
    QTest::addColumn<bool>("betweenRuns"); // else as soon as the new helper appears
    QTest::addColumn<QString>("planted");  // "program", "link" or "writable"

    QTest::newRow("swapped for another program between the two runs: the checked file runs twice")
        << true << "program";
    QTest::newRow("swapped for a link between the two runs: the checked file runs twice") << true << "link";
    QTest::newRow("swapped for a link as soon as it appears: refused, or the checked file runs")
        << false << "link";
    QTest::newRow(
        "swapped for a file others can write as soon as it appears: refused, or the checked file runs")
        << false << "writable";
}

// A second process renames its own program over the new helper while the installer works.
void InstallerActionsTest::swappedHelperNeverRuns()
{
    QFETCH(bool, betweenRuns);
    QFETCH(QString, planted);

    Sandbox sandbox;
    sandbox.activate();
    // With waitsForSwap the helper works together with swapWanted and swapDone, the two paths the
    // second process waits on and signals.
    const halden::Bundle bundle = sandbox.makeInstallerBundle(HelperKind::waitsForSwap);
    const QString helper =
        sandbox.computerApplications() + QStringLiteral("/Halden.app/Contents/MacOS/halden-helper");
    const QString evil = sandbox.path(QStringLiteral("evil"));
    const QString evilRan = sandbox.path(QStringLiteral("evil-ran"));
    // Echoes its arguments and creates evilRan, so if it ever ran, both the output and the marker
    // would show it.
    writeFile(evil, "#!/bin/sh\necho \"evil $*\"\n: > '" + evilRan.toUtf8() + "'\n", true);
    QString swapIn = evil;
    if (planted == QLatin1String("link")) {
        // The link itself is renamed over the helper, so a path that follows links would run the
        // script through it.
        swapIn = sandbox.path(QStringLiteral("evil-link"));
        QVERIFY(QFile::link(evil, swapIn));
    } else if (planted == QLatin1String("writable")) {
        // World-writable, so a check of the file's mode fails if the path is checked after the
        // swap.
        setMode(evil, 0777);
    }

    // Polls without sleeping, so it wins most races it can win at all; bounded so it always ends.
    QProcess attacker;
    // The child's stderr goes to the test's stderr, while its stdout stays with the QProcess and
    // is never read.
    attacker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // $1 is the path waited for (swapWanted between the runs, or the helper itself as soon as it
    // appears), $2 the replacement, $3 the helper and $4 the marker made once the rename is done.
    // The loop gives up after 3,000,000 rounds.
    attacker.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("i=0; while [ ! -e \"$1\" ] && [ $i -lt 3000000 ]; do i=$((i+1)); done; "
                                   "mv -f \"$2\" \"$3\"; : > \"$4\""),
                    QStringLiteral("attacker"), betweenRuns ? sandbox.swapWanted() : helper, swapIn, helper,
                    sandbox.swapDone()});
    // The process must be running before install starts, or it could miss the moment it waits for.
    QVERIFY(attacker.waitForStarted());

    StdoutCapture capture;
    const Message result =
        InstallerActions(bundle, sandbox.settings(), sandbox.path(QStringLiteral("no-opener"))).install();
    capture.stop();
    // Waits only after install returns, so the second process never holds up the installer.
    QVERIFY(attacker.waitForFinished(30000));

    const QStringList output = capture.lines();
    const QStringList newRuns{QStringLiteral("helper new -uninstall"), QStringLiteral("helper new -silent")};
    // The file checked before the swap ran both times.
    const QStringList checkedRan = QStringList{QStringLiteral("applications URL: *")} + newRuns;
    // The computer-wide run was refused, so the user folder got a second URL line and a second
    // copy whose helper ran.
    const QStringList refused =
        QStringList{QStringLiteral("applications URL: *"), QStringLiteral("process failed: *"),
                    QStringLiteral("applications URL: *")} +
        newRuns;
    // Checked for every row: the planted script never ran, whichever way the race went.
    QVERIFY2(!QFileInfo::exists(evilRan), qPrintable(output.join(QLatin1Char('\n'))));
    if (betweenRuns)
        QVERIFY2(linesMatch(output, checkedRan), qPrintable(output.join(QLatin1Char('\n'))));
    else
        QVERIFY2(linesMatch(output, checkedRan) || linesMatch(output, refused),
                 qPrintable(output.join(QLatin1Char('\n'))));
    QVERIFY2(!result, qPrintable(result.value_or(QString())));
}

// The old copy's helper is swapped back and forth by a second process while the installer checks
// and runs it: whichever file was checked is the one that runs, or it is not run at all.
void InstallerActionsTest::oldHelperInARenameLoopNeverRunsUnchecked()
{
    Sandbox sandbox;
    sandbox.activate();
    const halden::Bundle bundle = sandbox.makeInstallerBundle(HelperKind::working);
    const QString old = sandbox.computerApplications() + QStringLiteral("/Halden.app");
    sandbox.makeHelperBundle(old, QStringLiteral("old"), HelperKind::working);
    // The loop below runs only while this file exists, so it stops once the installer removes the
    // old copy.
    const QString stale = old + QStringLiteral("/Contents/Resources/stale");
    writeFile(stale, "only in the old copy\n");
    const QString helper = old + QStringLiteral("/Contents/MacOS/halden-helper");
    const QString good = sandbox.path(QStringLiteral("good"));
    // A copy of the old helper, to swap back in between the planted script's turns.
    QVERIFY(QFile::copy(helper, good));
    const QString evil = sandbox.path(QStringLiteral("evil"));
    const QString evilRan = sandbox.path(QStringLiteral("evil-ran"));
    writeFile(evil, "#!/bin/sh\necho \"evil $*\"\n: > '" + evilRan.toUtf8() + "'\n", true);
    // World-writable, so a check that looked at it would refuse it.
    setMode(evil, 0777);

    // Runs as long as the old copy is there, and a bounded number of rounds in any case.
    QProcess attacker;
    attacker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Each round hard-links good, then evil, to $4.tmp and renames that over the helper, so the
    // helper path alternates between those two files. Errors are discarded, and the loop stops
    // after 2000 rounds or once stale is gone.
    attacker.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("i=0; while [ -e \"$1\" ] && [ $i -lt 2000 ]; do i=$((i+1)); "
                                   "ln -f \"$2\" \"$4.tmp\" && mv -f \"$4.tmp\" \"$4\"; "
                                   "ln -f \"$3\" \"$4.tmp\" && mv -f \"$4.tmp\" \"$4\"; done 2>/dev/null"),
                    QStringLiteral("attacker"), stale, good, evil, helper});
    QVERIFY(attacker.waitForStarted());
    // Gives the loop time to be swapping before install begins.
    QTest::qWait(50); // a few rounds first

    StdoutCapture capture;
    const Message result =
        InstallerActions(bundle, sandbox.settings(), sandbox.path(QStringLiteral("no-opener"))).install();
    capture.stop();
    // The loop ends by itself once the old copy is gone or after 2000 rounds, so this wait is
    // bounded.
    QVERIFY(attacker.waitForFinished(60000));

    // The output is not compared, because the old helper may or may not have run; only the planted
    // script must never have run.
    QVERIFY2(!QFileInfo::exists(evilRan), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    QVERIFY2(!result, qPrintable(result.value_or(QString())));
}

void InstallerActionsTest::packageManagedCopyIsLeftAlone_data()
{
    QTest::addColumn<QStringList>("listed"); // the package's dpkg file list
    QTest::addColumn<bool>("managed");

    QTest::newRow("the package lists the bundle: the user folder is used, the package's files stay")
        << QStringList{QStringLiteral("/."),
                       QStringLiteral("/opt"),
                       QStringLiteral("/opt/Halden.app"),
                       QStringLiteral("/opt/Halden.app/Contents"),
                       QStringLiteral("/usr/share/applications"),
                       QStringLiteral("/usr/share/applications/com.norvik.Clearmark.desktop")}
        << true;
    QTest::newRow("the package lists only the launcher entry: left alone as well")
        << QStringList{QStringLiteral("/usr/share/applications/com.norvik.Clearmark.desktop")} << true;
    QTest::newRow("the package lists neither: the computer-wide copy is replaced as usual")
        << QStringList{QStringLiteral("/usr/share/doc/clearmark/copyright")} << false;
}

// Run as root beside the Debian package, the installer must not rewrite what dpkg owns.
void InstallerActionsTest::packageManagedCopyIsLeftAlone()
{
    QFETCH(QStringList, listed);
    QFETCH(bool, managed);

    Sandbox sandbox;
    sandbox.activate();
    const halden::Bundle bundle = sandbox.makeInstallerBundle(HelperKind::working);
    // A bundle whose helper prints "helper pkg" sits at the computer-wide path, as if the package
    // had put it there.
    const QString packaged = sandbox.computerApplications() + QStringLiteral("/Halden.app");
    sandbox.makeHelperBundle(packaged, QStringLiteral("pkg"), HelperKind::working);
    // The launcher entry at the computer-wide data path, with content the installer would never
    // write.
    const QString entry = sandbox.computerData() + QLatin1Char('/') + desktopEntryFile;
    writeFile(entry, "the package's entry\n");
    // One absolute path per line with a trailing newline, in the file dpkg keeps for each
    // installed package under the sysroot.
    writeFile(sandbox.sysroot() + QStringLiteral("/var/lib/dpkg/info/clearmark.list"),
              listed.join(QLatin1Char('\n')).toUtf8() + '\n');

    StdoutCapture capture;
    const Message result =
        InstallerActions(bundle, sandbox.settings(), sandbox.path(QStringLiteral("no-opener"))).install();
    capture.stop();

    const QStringList newRuns{QStringLiteral("helper new -uninstall"), QStringLiteral("helper new -silent")};
    const QStringList expected =
        managed ? QStringList{QStringLiteral("package manager owns the copy, leaving it alone: file://") +
                                  packaged + QStringLiteral(" (package clearmark)"),
                              QStringLiteral("applications URL: file://") + sandbox.userApplications() +
                                  QStringLiteral("/Halden.app")} +
                      newRuns
                : QStringList{QStringLiteral("applications URL: file://") + packaged,
                              QStringLiteral("helper pkg -uninstall")} +
                      newRuns;
    QVERIFY2(linesMatch(capture.lines(), expected), qPrintable(capture.lines().join(QLatin1Char('\n'))));
    QVERIFY2(!result, qPrintable(result.value_or(QString())));
    const QByteArray packagedHelper = readFile(packaged + QStringLiteral("/Contents/MacOS/halden-helper"));
    // The packaged helper must be untouched exactly when the package owns the copy.
    QCOMPARE(packagedHelper.contains("helper pkg"), managed);
    // When the copy is replaced, the installer writes its own entry over the package's.
    QCOMPARE(readFile(entry) == "the package's entry\n", managed);
}

void InstallerActionsTest::launcherFilesNeverFollowLinks_data()
{
    QTest::addColumn<QString>("linked"); // below the data folder: a link to the victim file or folder
    QTest::addColumn<bool>("removing");  // else installing
    QTest::addColumn<bool>("refused");

    QTest::newRow("a link at the launcher entry is replaced; its target keeps content and mode")
        << QString(desktopEntryFile) << false << false;
    QTest::newRow("a linked icons folder is refused; nothing lands in its target")
        << "icons" << false << true;
    QTest::newRow("a linked applications folder is refused; nothing lands in its target")
        << "applications" << false << true;
    QTest::newRow("removing a linked launcher entry removes the link, not its target")
        << QString(desktopEntryFile) << true << false;
    QTest::newRow("removing through a linked icons folder is refused; its target keeps its files")
        << "icons" << true << true;
}

void InstallerActionsTest::launcherFilesNeverFollowLinks()
{
    QFETCH(QString, linked);
    QFETCH(bool, removing);
    QFETCH(bool, refused);

    Sandbox sandbox;
    // Only the launcher-file routines are called here, so no installer bundle or activate is
    // needed.
    const QString bundle = sandbox.path(QStringLiteral("apps/Halden.app"));
    sandbox.makeHelperBundle(bundle, QStringLiteral("new"), HelperKind::working);
    const QString data = sandbox.path(QStringLiteral("data"));
    // Every linked name other than the entry file is a folder.
    const bool folder = linked != desktopEntryFile;
    const QString victim =
        sandbox.path(folder ? QStringLiteral("victim-folder") : QStringLiteral("victim-file"));
    // The same relative path a real icon has under the icons folder, so a write through the icons
    // link would land on this file.
    const QString victimIcon = victim + QStringLiteral("/hicolor/48x48/apps/com.norvik.Clearmark.png");
    if (folder)
        writeFile(victimIcon, "victim\n");
    else
        writeFile(victim, "secret\n");
    // 0600 lets the test see whether installing changed the target's mode through the link.
    if (!folder)
        setMode(victim, 0600);
    // Creates the folder the link goes in (the data folder itself for icons), without creating the
    // link's path.
    QVERIFY(QDir().mkpath(QFileInfo(data + QLatin1Char('/') + linked).path()));
    QVERIFY(QFile::link(victim, data + QLatin1Char('/') + linked));

    StdoutCapture capture;
    std::optional<QString> failure;
    try {
        // Both routines report a refusal by throwing FileSystemError, whose description is kept
        // for the checks below.
        if (removing)
            removeDesktopFiles(bundle, data);
        else
            installDesktopFiles(bundle, bundle, data);
    } catch (const FileSystemError &error) {
        failure = error.description();
    }
    capture.stop();

    QVERIFY2(failure.has_value() == refused, qPrintable(failure.value_or(QStringLiteral("no failure"))));
    if (refused)
        QVERIFY2(failure->contains(QLatin1String("symbolic link")), qPrintable(*failure));
    // Folder rows: the victim keeps exactly its hicolor tree and icon, and the link at the data
    // path is left as it was.
    if (folder) {
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("hicolor")});
        QCOMPARE(readFile(victimIcon), QByteArray("victim\n"));
        QVERIFY(QFileInfo(data + QLatin1Char('/') + linked).isSymLink());
        return;
    }
    // File rows: installing or removing must leave the target's content and mode as they were.
    QCOMPARE(readFile(victim), QByteArray("secret\n"));
    QCOMPARE(modeOf(victim), mode_t(0600));
    const QString entry = data + QLatin1Char('/') + desktopEntryFile;
    if (removing) {
        // The link is gone and nothing was put in its place.
        QVERIFY(!QFileInfo(entry).isSymLink() && !QFileInfo::exists(entry));
        return;
    }
    // Installing prints a notice, replaces the link with a regular 0644 entry and writes that
    // entry itself.
    QVERIFY2(linesMatch(capture.lines(),
                        {QStringLiteral("replacing a symbolic link, not writing through it: ") + entry}),
             qPrintable(capture.lines().join(QLatin1Char('\n'))));
    QVERIFY(!QFileInfo(entry).isSymLink());
    QCOMPARE(modeOf(entry), mode_t(0644));
    QVERIFY(readFile(entry).contains("\nExec=\""));
}

void InstallerActionsTest::desktopEntry_data()
{
    QTest::addColumn<QString>("folder"); // where Halden.app lies, under the sandbox
    QTest::addColumn<QString>("exec");   // the folder as it must appear in Exec; empty: refused

    // Non-ASCII letters and spaces appear unchanged inside the quotes.
    QTest::newRow("spaces and non-ASCII letters need only the quotes") << "My Apps ü"
                                                                       << "My Apps ü";
    QTest::newRow("shell characters and a single quote need only the quotes") << "it's <&|;*?#()~> ="
                                                                              << "it's <&|;*?#()~> =";
    // In the entry file each of ", ` and $ gets two backslashes before it: the folder a"b`c$d
    // appears as a\\"b\\`c\\$d.
    QTest::newRow("double quote, backtick and dollar take an escaped backslash") << "a\"b`c$d"
                                                                                 << "a\\\\\"b\\\\`c\\\\$d";
    // The single backslash in a\b becomes four in the Exec line.
    QTest::newRow("a backslash becomes four") << "a\\b"
                                              << "a\\\\\\\\b";
    QTest::newRow("a percent sign doubles") << "100%"
                                            << "100%%";
    // The empty exec marks this row as one where installDesktopFiles must throw.
    QTest::newRow("a control character cannot be written: nothing is installed") << "tab\there"
                                                                                 << "";
}

// The launcher entry written for a bundle in an awkwardly named folder passes
// desktop-file-validate and names that bundle's helper.
void InstallerActionsTest::desktopEntry()
{
    QFETCH(QString, folder);
    QFETCH(QString, exec);

    Sandbox sandbox;
    // The awkward folder is the bundle's parent, so it appears in the helper path written to Exec.
    const QString bundle = sandbox.path(folder + QStringLiteral("/Halden.app"));
    sandbox.makeHelperBundle(bundle, QStringLiteral("new"), HelperKind::working);
    const QString data = sandbox.path(QStringLiteral("data"));
    try {
        installDesktopFiles(bundle, bundle, data);
        // Reached only when nothing was thrown, which rows with an empty exec do not allow.
        QVERIFY(!exec.isEmpty());
    } catch (const FileSystemError &error) {
        QVERIFY2(exec.isEmpty(), qPrintable(error.textualForm()));
        // A refused entry must not even leave the data folder behind.
        QVERIFY(!QFileInfo::exists(data));
        return;
    }

    const QString entry = data + QLatin1Char('/') + desktopEntryFile;
    // Builds the exact Exec line: the sandbox path of the helper, with the folder in its escaped
    // form, between double quotes.
    const QString expected = QStringLiteral("Exec=\"") +
                             sandbox.path(exec + QStringLiteral("/Halden.app/Contents/MacOS/halden-helper")) +
                             QLatin1Char('"');
    // Splits the entry into lines so Exec must match a whole line, not part of one.
    QVERIFY2(QString::fromUtf8(readFile(entry)).split(QLatin1Char('\n')).contains(expected),
             readFile(entry).constData());
    QProcess validate;
    // Merging stderr into stdout makes every complaint from the validator show up in one read.
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    // If desktop-file-validate cannot be started, or takes more than 10 s, the test fails with
    // QProcess's error text.
    QVERIFY2(validate.waitForFinished(10000), qPrintable(validate.errorString()));
    const QByteArray complaints = validate.readAll();
    // The entry passes only when the validator exits with 0 and prints nothing, warnings included.
    QVERIFY2(validate.exitCode() == 0 && complaints.isEmpty(), complaints.constData());
}

// Builds main on a QCoreApplication without a GUI; the moc file included after it provides the
// slots' meta-object code.
QTEST_GUILESS_MAIN(InstallerActionsTest)
#include "tst_installer_actions.moc"
