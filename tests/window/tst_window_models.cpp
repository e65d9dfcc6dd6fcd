// The check and tenant list models: the rules QML reads from them (display names, status
// words, when a remediation shows) and row identity across list replacements.

#include "window/CheckListModel.h"
#include "window/TenantListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using halden::agent::Check;
using halden::agent::CheckName;
using halden::agent::CheckStatus;
using halden::agent::EntraTenant;
using halden::agent::Remediation;
using halden::window::CheckListModel;
using halden::window::TenantListModel;

namespace {

// Wraps the name in CheckName::fromText, so tests can use names outside the placeholder list, such
// as "backup" or "2fa". The status defaults to compliant, and the remediation and the extra list
// default to none.
Check check(const QString &name, CheckStatus status = CheckStatus::compliant,
            std::optional<Remediation> remediation = std::nullopt,
            std::optional<QStringList> extra = std::nullopt)
{
    return Check{CheckName::fromText(name), status, std::move(remediation), std::move(extra)};
}

// Collects the CheckNameRole of each row in row order, so a whole list can be compared in one
// QCOMPARE. An empty model gives an empty list.
QStringList names(const CheckListModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.index(row).data(CheckListModel::CheckNameRole).toString();
    return result;
}

// Builds one check per name, all with the same status. Order and repeated names are kept, which
// the replacement cases rely on.
std::vector<Check> checksNamed(const QStringList &list, CheckStatus status = CheckStatus::compliant)
{
    std::vector<Check> result;
    for (const QString &name : list)
        result.push_back(check(name, status));
    return result;
}

} // namespace

class WindowModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fresh model, before any setChecks, already holds seven placeholder rows sorted by name.
    // Each reads "loading" and has no remediation and no extra list.
    void placeholderList()
    {
        CheckListModel model;
        QCOMPARE(names(model), QStringList({"antivirus", "encryption", "firewall", "lockscreen", "passphrase",
                                            "remotesoftware", "updates"}));
        for (int row = 0; row < model.rowCount(); ++row) {
            QCOMPARE(model.index(row).data(CheckListModel::StatusWordRole).toString(), QString("loading"));
            QCOMPARE(model.index(row).data(CheckListModel::ShowsRemediationRole).toBool(), false);
            QCOMPARE(model.index(row).data(CheckListModel::HasExtraRole).toBool(), false);
        }
    }

    // Each row pairs a raw check name with the label DisplayNameRole must give. Known names map to
    // fixed labels that need not follow the name ("updates" shows "OS Updates"). Any other name
    // only has its first character upper-cased: "disk sPACE" becomes "Disk sPACE", "2fa" stays the
    // same and an empty name stays empty.
    void displayName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("antivirus is Anti Malware") << "antivirus"
                                                   << "Anti Malware";
        QTest::newRow("encryption") << "encryption"
                                    << "Encryption";
        QTest::newRow("firewall") << "firewall"
                                  << "Firewall";
        QTest::newRow("passphrase") << "passphrase"
                                    << "Passphrase";
        QTest::newRow("updates is OS Updates") << "updates"
                                               << "OS Updates";
        QTest::newRow("lockscreen") << "lockscreen"
                                    << "Lockscreen";
        QTest::newRow("remotesoftware") << "remotesoftware"
                                        << "No Remote Access Software";
        QTest::newRow("osversion") << "osversion"
                                   << "OS Version";
        QTest::newRow("unknown name gets a capital") << "backup"
                                                     << "Backup";
        QTest::newRow("only the first character changes") << "disk sPACE"
                                                          << "Disk sPACE";
        QTest::newRow("empty unknown name stays empty") << ""
                                                        << "";
        QTest::newRow("non-letter first character unchanged") << "2fa"
                                                              << "2fa";
        // The é row requires upper-casing to work beyond ASCII letters.
        QTest::newRow("non-ASCII first letter") << QString::fromUtf8("ébène") << QString::fromUtf8("Ébène");
    }
    // Loads a single-row model and reads the label of row 0.
    void displayName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        CheckListModel model;
        model.setChecks({check(name)});
        QCOMPARE(model.index(0).data(CheckListModel::DisplayNameRole).toString(), shown);
    }

    // Two answers are tested separately. "shows" says whether the remediation appears at all, and
    // "opens" says whether its link is offered as a link. Showing needs a non-compliant or unknown
    // status plus a remediation whose link is non-empty and parses. Opening needs a link that
    // parses with an http or https scheme.
    void remediationShown_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hasRemediation");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("shows");
        QTest::addColumn<bool>("opens"); // shown as a link rather than plain text
        const int nonCompliant = int(CheckStatus::nonCompliant);
        QTest::newRow("non-compliant with a link")
            << nonCompliant << true << "https://example.org/fix" << true << true;
        QTest::newRow("unknown with a link")
            << int(CheckStatus::unknown) << true << "https://example.org/fix" << true << true;
        QTest::newRow("http link opens too")
            << nonCompliant << true << "http://example.org/fix" << true << true;
        // Here status hides the remediation while the link still reports it would open, so in
        // these rows status affects showing but not openness.
        QTest::newRow("compliant never")
            << int(CheckStatus::compliant) << true << "https://example.org/fix" << false << true;
        QTest::newRow("loading never")
            << int(CheckStatus::loading) << true << "https://example.org/fix" << false << true;
        QTest::newRow("no remediation") << nonCompliant << false << "" << false << false;
        QTest::newRow("empty link") << nonCompliant << true << "" << false << false;
        // This row and the next hold links that fail to parse, so they neither show nor open. The
        // four rows after them parse but have another scheme or none, so they show as plain text.
        QTest::newRow("link with spaces does not parse")
            << nonCompliant << true << "not a link" << false << false;
        QTest::newRow("link with a bad percent escape")
            << nonCompliant << true << "https://example.org/%zz" << false << false;
        QTest::newRow("file link is plain text")
            << nonCompliant << true << "file:///etc/passwd" << true << false;
        QTest::newRow("javascript link is plain text")
            << nonCompliant << true << "javascript:alert(1)" << true << false;
        QTest::newRow("relative link is plain text")
            << nonCompliant << true << "fix/firewall" << true << false;
        QTest::newRow("custom scheme is plain text")
            << nonCompliant << true << "x-settings://firewall" << true << false;
    }
    void remediationShown()
    {
        QFETCH(int, status);
        QFETCH(bool, hasRemediation);
        QFETCH(QString, link);
        QFETCH(bool, shows);
        QFETCH(bool, opens);
        // The optional stays empty unless the row asks for a remediation, which gives the "no
        // remediation" case.
        std::optional<Remediation> remediation;
        if (hasRemediation)
            remediation = Remediation{"Turn it on", link, "How to fix"};
        CheckListModel model;
        model.setChecks({check("firewall", CheckStatus(status), remediation)});
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(CheckListModel::ShowsRemediationRole).toBool(), shows);
        QCOMPARE(row.data(CheckListModel::RemediationOpensRole).toBool(), opens);
        // The link role holds the URL only when it opens and an empty QUrl otherwise, so QML never
        // receives a link it should not open.
        QCOMPARE(row.data(CheckListModel::RemediationLinkRole).toUrl(), opens ? QUrl(link) : QUrl());
        // Help text is checked only for shown rows, since the model promises nothing for hidden
        // ones.
        if (shows)
            QCOMPARE(row.data(CheckListModel::RemediationHelpRole).toString(), QString("How to fix"));
    }

    // Covers the status word for each finished status. It also checks that only "remotesoftware"
    // sets IsRemoteSoftwareRole, and that the extra list comes back unchanged with HasExtraRole
    // true.
    void statusWordAndExtra()
    {
        CheckListModel model;
        model.setChecks(
            {check("remotesoftware", CheckStatus::nonCompliant, std::nullopt, QStringList{"A", "B"}),
             check("firewall", CheckStatus::unknown), check("updates", CheckStatus::compliant)});
        QCOMPARE(model.index(0).data(CheckListModel::StatusWordRole).toString(), QString("non-compliant"));
        QCOMPARE(model.index(0).data(CheckListModel::IsRemoteSoftwareRole).toBool(), true);
        QCOMPARE(model.index(0).data(CheckListModel::ExtraRole).toStringList(), QStringList({"A", "B"}));
        QCOMPARE(model.index(0).data(CheckListModel::HasExtraRole).toBool(), true);
        QCOMPARE(model.index(1).data(CheckListModel::StatusWordRole).toString(), QString("unknown"));
        QCOMPARE(model.index(1).data(CheckListModel::IsRemoteSoftwareRole).toBool(), false);
        QCOMPARE(model.index(2).data(CheckListModel::StatusWordRole).toString(), QString("compliant"));
    }

    // Rows are identified by name: a row whose name survives a replacement keeps its place in
    // the views (a persistent index follows it), whatever else changes around it.
    void replacementKeepsRowsByName_data()
    {
        // The rows cover names kept, inserted, removed, reordered, fully replaced, a repeated name
        // collapsing, and emptying or filling from empty.
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("same names, new statuses") << QStringList{"antivirus", "firewall", "updates"}
                                                  << QStringList{"antivirus", "firewall", "updates"};
        QTest::newRow("one name added in the middle")
            << QStringList{"antivirus", "updates"} << QStringList{"antivirus", "osversion", "updates"};
        QTest::newRow("one name removed")
            << QStringList{"antivirus", "firewall", "updates"} << QStringList{"antivirus", "updates"};
        QTest::newRow("order reversed") << QStringList{"antivirus", "firewall", "updates"}
                                        << QStringList{"updates", "firewall", "antivirus"};
        QTest::newRow("all replaced")
            << QStringList{"antivirus", "firewall"} << QStringList{"backup", "osversion"};
        // "antivirus" appears twice before and once after, so only the first antivirus row is
        // expected to survive and the second is removed.
        QTest::newRow("repeated name shrinks")
            << QStringList{"antivirus", "antivirus", "firewall"} << QStringList{"antivirus", "firewall"};
        QTest::newRow("emptied") << QStringList{"antivirus", "firewall"} << QStringList{};
        QTest::newRow("from empty") << QStringList{} << QStringList{"antivirus", "firewall"};
    }
    void replacementKeepsRowsByName()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        CheckListModel model;
        // The tester checks every signal the model emits during the replacement. It fails the test
        // on any inconsistent insert, remove or move sequence.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Going from loading to nonCompliant makes every surviving row change data as well as
        // possibly move, so moves and updates are tested together.
        model.setChecks(checksNamed(before, CheckStatus::loading));

        // These persistent indexes are taken before the replacement. They follow their names only
        // if the model reports moves and removals instead of rebuilding.
        QList<QPersistentModelIndex> rows;
        for (int row = 0; row < model.rowCount(); ++row)
            rows << QPersistentModelIndex(model.index(row));
        // The spy is created after the first setChecks, so it counts only resets caused by the
        // replacement. Zero resets means rows were edited in place, because a reset would
        // invalidate every persistent index.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        model.setChecks(checksNamed(after, CheckStatus::nonCompliant));

        QCOMPARE(names(model), after);
        QCOMPARE(resets.count(), 0);
        for (int row = 0; row < model.rowCount(); ++row)
            QCOMPARE(model.index(row).data(CheckListModel::StatusRole).toInt(),
                     int(CheckStatus::nonCompliant));
        for (int i = 0; i < rows.size(); ++i) {
            const QString name = before.at(i);
            // A row survives when its name is in "after" and it is the first row with that name.
            // For "antivirus, antivirus, firewall" becoming "antivirus, firewall": i=0 survives;
            // i=1 does not, because indexOf gives 0; i=2 survives. Non-survivors are not checked,
            // since their indexes may be invalid.
            const bool survives = after.contains(name) && before.indexOf(name) == i; // first of repeats
            if (survives) {
                QVERIFY2(rows.at(i).isValid(), qPrintable(name));
                QCOMPARE(rows.at(i).data(CheckListModel::CheckNameRole).toString(), name);
            }
        }
    }

    // Replacing a list with an identical one must emit no dataChanged, no rowsInserted and no
    // countChanged, so views see no change at all.
    void unchangedReplacementIsSilent()
    {
        CheckListModel model;
        model.setChecks(checksNamed({"antivirus", "firewall"}));
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy counts(&model, &CheckListModel::countChanged);
        model.setChecks(checksNamed({"antivirus", "firewall"}));
        QCOMPARE(changes.count(), 0);
        QCOMPARE(inserts.count(), 0);
        QCOMPARE(counts.count(), 0);

        // withAllStatuses copies the current checks with every status set to loading. Both rows
        // change, so two dataChanged signals are expected, one per row, with names and order kept.
        model.setChecks(CheckListModel::withAllStatuses(model.checks(), CheckStatus::loading));
        QCOMPARE(changes.count(), 2);
        QCOMPARE(names(model), QStringList({"antivirus", "firewall"}));
    }

    // DisplayNameRole uses the policy name first, then the tenant name, then the id. An id longer
    // than eight characters is cut to its first eight plus an ellipsis.
    void tenantDisplayName_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("policyName");
        QTest::addColumn<QString>("shown");
        // A single-character ellipsis, so a cut id is exactly nine characters long.
        const QString ellipsis = QString(QChar(0x2026));
        QTest::newRow("policy name first") << "0123456789abcdef"
                                           << "Contoso"
                                           << "Strict"
                                           << "Strict";
        QTest::newRow("name when no policy name") << "0123456789abcdef"
                                                  << "Contoso"
                                                  << ""
                                                  << "Contoso";
        QTest::newRow("long id cut to 8 with an ellipsis") << "0123456789abcdef"
                                                           << ""
                                                           << ""
                                                           << "01234567" + ellipsis;
        // The nine- and eight-character rows pin the boundary: nine is cut, and eight is shown
        // whole with no ellipsis.
        QTest::newRow("9-character id is cut") << "012345678"
                                               << ""
                                               << ""
                                               << "01234567" + ellipsis;
        QTest::newRow("8-character id whole") << "01234567"
                                              << ""
                                              << ""
                                              << "01234567";
        QTest::newRow("empty id") << ""
                                  << ""
                                  << ""
                                  << "";
        // Eight emoji are eight characters but sixteen UTF-16 units. Expecting them whole means
        // the cut counts characters, not QString length, and cannot split a surrogate pair.
        QTest::newRow("astral characters count once") << QString::fromUtf8("😀😀😀😀😀😀😀😀") << ""
                                                      << "" << QString::fromUtf8("😀😀😀😀😀😀😀😀");
    }
    void tenantDisplayName()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, policyName);
        QFETCH(QString, shown);
        TenantListModel model;
        // The third field is the policy id, read back as 3 through PolicyIdRole whatever the other
        // fields hold.
        model.setTenants({EntraTenant{id, name, 3, policyName}});
        QCOMPARE(model.index(0).data(TenantListModel::DisplayNameRole).toString(), shown);
        QCOMPARE(model.index(0).data(TenantListModel::TenantIdRole).toString(), id);
        QCOMPARE(model.index(0).data(TenantListModel::PolicyIdRole).toLongLong(), 3);
    }

    // Selection is set by tenant id. Starting with nothing selected, it moves between rows and is
    // then cleared, while dataChanged counts track which rows were touched.
    void tenantSelectionMarksOneRow()
    {
        TenantListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setTenants(
            {EntraTenant{"a", "A", 0, ""}, EntraTenant{"b", "B", 7, ""}, EntraTenant{"c", "C", 1, ""}});
        // Reads IsSelectedRole of each row in order, giving one flag per tenant.
        auto selected = [&] {
            QList<bool> flags;
            for (int row = 0; row < model.rowCount(); ++row)
                flags << model.index(row).data(TenantListModel::IsSelectedRole).toBool();
            return flags;
        };
        QCOMPARE(selected(), QList<bool>({false, false, false}));

        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        model.setSelectedId(QString("b"));
        QCOMPARE(selected(), QList<bool>({false, true, false}));
        // Selecting "b" with nothing selected emits exactly one dataChanged, for b's row alone.
        QCOMPARE(changes.count(), 1);

        model.setSelectedId(QString("a"));
        QCOMPARE(selected(), QList<bool>({true, false, false}));
        // The spy count is cumulative: moving from "b" to "a" adds two signals, one per row that
        // changed.
        QCOMPARE(changes.count(), 3); // b cleared, a set

        // Passing std::nullopt clears the selection, so every row reads false again.
        model.setSelectedId(std::nullopt);
        QCOMPARE(selected(), QList<bool>({false, false, false}));
        // findById gives a result that dereferences to the matching tenant, here with policy id 1.
        // An unknown id gives a result that tests false.
        QCOMPARE(model.findById("c")->policyId, 1);
        QVERIFY(!model.findById("zz"));
    }
};

// Runs the test class with a QCoreApplication, with no GUI application object, since the models
// need none.
QTEST_GUILESS_MAIN(WindowModelsTest)
#include "tst_window_models.moc"
