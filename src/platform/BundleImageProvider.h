#pragma once
// The bundle's images, kept apart from Bundle.h so that only the programs' windows link Qt Gui.
// Serves a bundle's PNG resources to QML as "image://<provider name>/<resource name>", scaled to
// the requested size. A missing or unreadable resource yields a null image (the Image item then
// reports an error and shows nothing). Both programs use it for their logo.
// Thread-safety: requestImage may run on QML's image loader thread; Bundle is immutable.

#include "platform/Bundle.h"

#include <QImage>
#include <QQuickImageProvider>

#include <optional>

namespace halden {

// A PNG resource of the main bundle by name. Prints "could not find <name> in bundle" when the
// resource is missing and "count not create data provider for <url>" when it cannot be read.
std::optional<QImage> loadImage(const QString &name);
std::optional<QImage> loadImage(const Bundle &bundle, const QString &name);

class BundleImageProvider final : public QQuickImageProvider {
public:
    explicit BundleImageProvider(Bundle bundle);
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    const Bundle bundle_;
};

} // namespace halden
