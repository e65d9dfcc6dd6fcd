#pragma once
// The work/school tenants known to the agent, one row per agent::EntraTenant in the agent's
// order, with the row of the selected tenant marked. UI thread only.

#include "agent/Records.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace halden::window {

class TenantListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Tenant rows come from Helper.tenants")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        TenantIdRole = Qt::UserRole + 1, // "tenantId"
        DisplayNameRole,                 // "displayName"
        PolicyIdRole,                    // "policyId" (qint64 as given by the agent)
        IsSelectedRole,                  // "isSelected"
    };
    Q_ENUM(Role)

    explicit TenantListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<agent::EntraTenant> &tenants() const { return tenants_; }
    void setTenants(std::vector<agent::EntraTenant> tenants);
    // The id whose row is drawn as selected; none selects no row.
    void setSelectedId(std::optional<QString> id);
    std::optional<agent::EntraTenant> findById(const QString &id) const;

    // policyName, else name, else the first 8 characters of id + "…" when id is longer, else id.
    static QString displayName(const agent::EntraTenant &tenant);

Q_SIGNALS:
    void countChanged();

private:
    std::vector<agent::EntraTenant> tenants_;
    std::optional<QString> selectedId_;
};

} // namespace halden::window
