#pragma once
// Serves PNG resources of the main application bundle to QML as "image://bundle/<name>".
// A missing or unreadable resource yields a null image (the Image item then reports an error).
// Thread-safety: requestImage may run on QML's image loader thread; Bundle is immutable.

#include "platform/Bundle.h"

#include <QQuickImageProvider>

namespace halden::window {

class BundleImageProvider : public QQuickImageProvider {
public:
    // Serves from the bundle the program runs from, or from `bundle` (tests, screenshots).
    explicit BundleImageProvider(Bundle bundle = Bundle::main());
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    const Bundle bundle_;
};

} // namespace halden::window
