#include "CheckListModel.h"

#include "SafeUrls.h"

#include <algorithm>

namespace halden::window {

using agent::Check;
using agent::CheckName;
using agent::CheckStatus;

namespace {

bool sameCheck(const Check &a, const Check &b)
{
    return a.name == b.name && a.status == b.status && a.remediation == b.remediation && a.extra == b.extra;
}

} // namespace

CheckListModel::CheckListModel(QObject *parent) : QAbstractListModel(parent), checks_(placeholderChecks()) {}

int CheckListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(checks_.size());
}

QVariant CheckListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Check &check = checks_[size_t(index.row())];
    switch (role) {
    case CheckNameRole:
        return check.name.text();
    case Qt::DisplayRole:
    case DisplayNameRole:
        return displayName(check.name);
    case StatusRole:
        return int(check.status);
    case StatusWordRole:
        return statusWord(check.status);
    case ShowsRemediationRole:
        return showsRemediation(check);
    case RemediationHelpRole:
        return check.remediation ? check.remediation->help : QString();
    case RemediationLinkRole:
        return remediationWebLink(check).value_or(QUrl());
    case RemediationOpensRole:
        return remediationWebLink(check).has_value();
    case IsRemoteSoftwareRole:
        return check.name.kind() == CheckName::remotesoftware;
    case ExtraRole:
        return check.extra.value_or(QStringList());
    case HasExtraRole:
        return check.extra.has_value();
    default:
        return {};
    }
}

QHash<int, QByteArray> CheckListModel::roleNames() const
{
    return {
        {CheckNameRole, "checkName"},
        {DisplayNameRole, "displayName"},
        {StatusRole, "status"},
        {StatusWordRole, "statusWord"},
        {ShowsRemediationRole, "showsRemediation"},
        {RemediationHelpRole, "remediationHelp"},
        {RemediationLinkRole, "remediationLink"},
        {RemediationOpensRole, "remediationOpens"},
        {IsRemoteSoftwareRole, "isRemoteSoftware"},
        {ExtraRole, "extra"},
        {HasExtraRole, "hasExtra"},
    };
}

void CheckListModel::replaceRow(int row, Check check)
{
    Check &current = checks_[size_t(row)];
    if (sameCheck(current, check))
        return;
    current = std::move(check);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
}

void CheckListModel::setChecks(std::vector<Check> checks)
{
    const int oldCount = rowCount();

    // Rows whose name is gone go first, from the back so the indices stay right.
    for (int row = int(checks_.size()) - 1; row >= 0; --row) {
        const CheckName &name = checks_[size_t(row)].name;
        const bool kept =
            std::any_of(checks.begin(), checks.end(), [&](const Check &c) { return c.name == name; });
        if (!kept) {
            beginRemoveRows({}, row, row);
            checks_.erase(checks_.begin() + row);
            endRemoveRows();
        }
    }

    // Then each position takes the row of its name (moved up from further down when needed),
    // or a new row.
    for (int row = 0; row < int(checks.size()); ++row) {
        Check &wanted = checks[size_t(row)];
        if (row < int(checks_.size()) && checks_[size_t(row)].name == wanted.name) {
            replaceRow(row, std::move(wanted));
            continue;
        }
        const auto later = std::find_if(checks_.begin() + std::min<int>(row, int(checks_.size())),
                                        checks_.end(), [&](const Check &c) { return c.name == wanted.name; });
        if (later != checks_.end()) {
            const int from = int(later - checks_.begin());
            beginMoveRows({}, from, from, {}, row);
            std::rotate(checks_.begin() + row, later, later + 1);
            endMoveRows();
            replaceRow(row, std::move(wanted));
        } else {
            beginInsertRows({}, row, row);
            checks_.insert(checks_.begin() + row, std::move(wanted));
            endInsertRows();
        }
    }

    // Left-overs: repeated names beyond the new length.
    if (checks_.size() > checks.size()) {
        beginRemoveRows({}, int(checks.size()), int(checks_.size()) - 1);
        checks_.resize(checks.size());
        endRemoveRows();
    }

    if (rowCount() != oldCount)
        Q_EMIT countChanged();
    updateHasLoading();
}

std::vector<Check> CheckListModel::withAllStatuses(std::vector<Check> checks, CheckStatus status)
{
    for (Check &check : checks)
        check.status = status;
    return checks;
}

void CheckListModel::updateHasLoading()
{
    const bool loading = std::any_of(checks_.begin(), checks_.end(),
                                     [](const Check &c) { return c.status == CheckStatus::loading; });
    if (loading == hasLoading_)
        return;
    hasLoading_ = loading;
    Q_EMIT hasLoadingChanged();
}

std::vector<Check> CheckListModel::placeholderChecks()
{
    std::vector<Check> checks;
    for (CheckName::Kind kind :
         {CheckName::antivirus, CheckName::encryption, CheckName::firewall, CheckName::lockscreen,
          CheckName::passphrase, CheckName::remotesoftware, CheckName::updates})
        checks.push_back(Check{CheckName(kind), CheckStatus::loading, std::nullopt, std::nullopt});
    return checks;
}

QString CheckListModel::displayName(const CheckName &name)
{
    switch (name.kind()) {
    case CheckName::antivirus:
        return QStringLiteral("Anti Malware");
    case CheckName::encryption:
        return QStringLiteral("Encryption");
    case CheckName::firewall:
        return QStringLiteral("Firewall");
    case CheckName::passphrase:
        return QStringLiteral("Passphrase");
    case CheckName::updates:
        return QStringLiteral("OS Updates");
    case CheckName::lockscreen:
        return QStringLiteral("Lockscreen");
    case CheckName::remotesoftware:
        return QStringLiteral("No Remote Access Software");
    case CheckName::osversion:
        return QStringLiteral("OS Version");
    case CheckName::other:
        break;
    }
    const QString text = name.text();
    if (text.isEmpty())
        return text;
    // One character may be a surrogate pair.
    const qsizetype firstLength = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(firstLength).toUpper() + text.mid(firstLength);
}

QString CheckListModel::statusWord(CheckStatus status)
{
    switch (status) {
    case CheckStatus::compliant:
        return QStringLiteral("compliant");
    case CheckStatus::nonCompliant:
        return QStringLiteral("non-compliant");
    case CheckStatus::unknown:
        return QStringLiteral("unknown");
    case CheckStatus::loading:
        return QStringLiteral("loading");
    }
    return {};
}

bool CheckListModel::showsRemediation(const Check &check)
{
    if (check.status != CheckStatus::nonCompliant && check.status != CheckStatus::unknown)
        return false;
    if (!check.remediation || check.remediation->link.isEmpty())
        return false;
    return QUrl(check.remediation->link, QUrl::StrictMode).isValid();
}

std::optional<QUrl> CheckListModel::remediationWebLink(const Check &check)
{
    if (!check.remediation)
        return std::nullopt;
    const QUrl link(check.remediation->link, QUrl::StrictMode);
    return isWebURL(link) ? std::optional(link) : std::nullopt;
}

} // namespace halden::window
