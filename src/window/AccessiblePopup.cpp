#include "AccessiblePopup.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace halden::window {
namespace {

// The item Qt Quick Controls show a popup in (QQuickPopupItem); its QObject parent is the popup.
class AccessiblePopup : public QAccessibleObject {
public:
    explicit AccessiblePopup(QQuickItem *item) : QAccessibleObject(item), item_(item) {}

    QWindow *window() const override { return item_ ? item_->window() : nullptr; }

    QAccessibleInterface *parent() const override
    {
        return item_ && item_->window() ? QAccessible::queryAccessibleInterface(item_->window()) : nullptr;
    }

    int childCount() const override { return content() ? 1 : 0; }

    QAccessibleInterface *child(int index) const override
    {
        QQuickItem *item = content();
        return index == 0 && item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && content() && child->object() == content() ? 0 : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        QAccessibleInterface *only = child(0);
        return only && only->rect().contains(x, y) ? only : nullptr;
    }

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name && popup() ? popup()->property("accessibleName").toString()
                                                    : QString();
    }

    QAccessible::Role role() const override { return QAccessible::Dialog; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!item_ || !item_->isVisible() || !item_->window() || !item_->window()->isVisible())
            state.invisible = true;
        state.modal = popup() && popup()->property("modal").toBool();
        return state;
    }

    QRect rect() const override
    {
        if (!item_ || !item_->window())
            return {};
        const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
        return QRect(item_->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

private:
    QObject *popup() const { return item_ ? item_->parent() : nullptr; }
    QQuickItem *content() const
    {
        return popup() ? qobject_cast<QQuickItem *>(popup()->property("contentItem").value<QObject *>())
                       : nullptr;
    }

    QPointer<QQuickItem> item_;
};

QAccessibleInterface *popupFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QQuickPopupItem"))
        return nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    const QObject *popup = item ? item->parent() : nullptr;
    if (!popup || popup->property("accessibleName").toString().isEmpty())
        return nullptr;
    return new AccessiblePopup(item);
}

} // namespace

void installAccessiblePopups()
{
    static const bool installed = [] {
        QAccessible::installFactory(popupFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace halden::window
