#include "TenantListModel.h"

#include <QTextBoundaryFinder>

namespace halden::window {

using agent::EntraTenant;

TenantListModel::TenantListModel(QObject *parent) : QAbstractListModel(parent) {}

int TenantListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(tenants_.size());
}

QVariant TenantListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const EntraTenant &tenant = tenants_[size_t(index.row())];
    switch (role) {
    case TenantIdRole:
        return tenant.id;
    case Qt::DisplayRole:
    case DisplayNameRole:
        return displayName(tenant);
    case PolicyIdRole:
        return tenant.policyId;
    case IsSelectedRole:
        return selectedId_ && *selectedId_ == tenant.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> TenantListModel::roleNames() const
{
    return {
        {TenantIdRole, "tenantId"},
        {DisplayNameRole, "displayName"},
        {PolicyIdRole, "policyId"},
        {IsSelectedRole, "isSelected"},
    };
}

void TenantListModel::setTenants(std::vector<EntraTenant> tenants)
{
    if (tenants == tenants_)
        return;
    const bool countChanges = tenants.size() != tenants_.size();
    beginResetModel();
    tenants_ = std::move(tenants);
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
}

void TenantListModel::setSelectedId(std::optional<QString> id)
{
    if (id == selectedId_)
        return;
    const std::optional<QString> previous = std::exchange(selectedId_, std::move(id));
    for (int row = 0; row < rowCount(); ++row) {
        const QString &rowId = tenants_[size_t(row)].id;
        if (rowId == previous || rowId == selectedId_) {
            const QModelIndex changed = index(row);
            Q_EMIT dataChanged(changed, changed, {IsSelectedRole});
        }
    }
}

std::optional<EntraTenant> TenantListModel::findById(const QString &id) const
{
    for (const EntraTenant &tenant : tenants_) {
        if (tenant.id == id)
            return tenant;
    }
    return std::nullopt;
}

QString TenantListModel::displayName(const EntraTenant &tenant)
{
    if (!tenant.policyName.isEmpty())
        return tenant.policyName;
    if (!tenant.name.isEmpty())
        return tenant.name;
    // Characters as the user sees them (grapheme clusters), not UTF-16 units.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, tenant.id);
    for (int count = 0; count < 8; ++count) {
        if (graphemes.toNextBoundary() < 0)
            return tenant.id;
    }
    if (graphemes.position() >= tenant.id.size())
        return tenant.id;
    return tenant.id.left(graphemes.position()) + QChar(0x2026);
}

} // namespace halden::window
