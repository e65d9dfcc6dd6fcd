#include "BundleImageProvider.h"

#include "Console.h"

#include <QFile>
#include <QUrl>

namespace halden {

std::optional<QImage> loadImage(const QString &name)
{
    return loadImage(Bundle::main(), name);
}

std::optional<QImage> loadImage(const Bundle &bundle, const QString &name)
{
    const auto path = bundle.resourcePath(name, QStringLiteral("png"));
    if (!path) {
        printLine(QStringLiteral("could not find ") + name + QStringLiteral(" in bundle"));
        return std::nullopt;
    }
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        printLine(QStringLiteral("count not create data provider for ") +
                  QUrl::fromLocalFile(*path).toString());
        return std::nullopt;
    }
    QImage image = QImage::fromData(file.readAll(), "PNG");
    if (image.isNull())
        return std::nullopt;
    return image;
}

BundleImageProvider::BundleImageProvider(Bundle bundle)
    : QQuickImageProvider(QQuickImageProvider::Image), bundle_(std::move(bundle))
{
}

QImage BundleImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image = loadImage(bundle_, id).value_or(QImage());
    if (size)
        *size = image.size();
    if (!image.isNull() && requestedSize.isValid() && requestedSize != image.size())
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace halden
