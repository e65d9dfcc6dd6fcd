#pragma once
// The check rows the window shows, one row per agent::Check, identified by the check's name.
// Replacing the list keeps the rows of unchanged names (dataChanged, not a reset), so a row's
// view state (its popup) survives a new status. UI thread only.

#include "agent/Records.h"

#include <QAbstractListModel>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace halden::window {

class CheckListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Check rows come from Helper.checks")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // Whether any row is still loading (the window does not shrink meanwhile).
    Q_PROPERTY(bool hasLoading READ hasLoading NOTIFY hasLoadingChanged)

public:
    enum Role {
        CheckNameRole = Qt::UserRole + 1, // "checkName": the JSON text of the name
        DisplayNameRole,                  // "displayName"
        StatusRole,                       // "status": int of agent::CheckStatus
        StatusWordRole,                   // "statusWord": "compliant", "non-compliant", "unknown", "loading"
        ShowsRemediationRole,             // "showsRemediation"
        RemediationHelpRole,              // "remediationHelp"
        RemediationLinkRole,              // "remediationLink": QUrl, empty unless http(s)
        RemediationOpensRole,             // "remediationOpens": the link is http(s), shown as a link
        IsRemoteSoftwareRole,             // "isRemoteSoftware"
        ExtraRole,                        // "extra": QStringList (empty when absent)
        HasExtraRole,                     // "hasExtra"
    };
    Q_ENUM(Role)

    explicit CheckListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<agent::Check> &checks() const { return checks_; }
    bool hasLoading() const { return hasLoading_; }
    // Rows whose name stays at the same place are updated in place; the rest is inserted,
    // moved or removed so that surviving names keep their delegates.
    void setChecks(std::vector<agent::Check> checks);

    // `checks` with every status set to `status`; length and order stay.
    static std::vector<agent::Check> withAllStatuses(std::vector<agent::Check> checks,
                                                     agent::CheckStatus status);
    // antivirus, encryption, firewall, lockscreen, passphrase, remotesoftware, updates, all loading.
    static std::vector<agent::Check> placeholderChecks();
    // "Anti Malware", "Encryption", ...; an unknown name with its first character upper-cased.
    static QString displayName(const agent::CheckName &name);
    static QString statusWord(agent::CheckStatus status);
    // The link parses when it is a non-empty, strictly valid URL.
    static bool showsRemediation(const agent::Check &check);
    // The remediation link when it is an http(s) URL; any other scheme is never opened (its help
    // text is then shown without a link).
    static std::optional<QUrl> remediationWebLink(const agent::Check &check);

Q_SIGNALS:
    void countChanged();
    void hasLoadingChanged();

private:
    void replaceRow(int row, agent::Check check);
    void updateHasLoading();
    std::vector<agent::Check> checks_;
    bool hasLoading_ = true; // the placeholders load
};

} // namespace halden::window
