#include "Bundle.h"

#include "Console.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace halden {
namespace {

struct PlistFree {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

QString takeCString(char *text)
{
    const QString result = QString::fromUtf8(text);
    std::free(text);
    return result;
}

// Converts a plist node to the matching Qt value; dates and UIDs become an invalid QVariant.
QVariant toVariant(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        return takeCString(text);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return QVariant::fromValue(quint64(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        QByteArray data(bytes, qsizetype(length));
        std::free(bytes);
        return data;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i)
            list.append(toVariant(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            map.insert(takeCString(key), toVariant(value));
        }
        std::free(iter);
        return map;
    }
    default:
        return {};
    }
}

// The dictionary at the root of an XML or binary property list; nothing when the file is
// missing, unreadable or not a dictionary.
std::optional<QVariantMap> readInfoDictionary(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    PlistHandle owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    return toVariant(root).toMap();
}

QString currentExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

const Bundle &Bundle::main()
{
    static const Bundle bundle = fromExecutable(currentExecutablePath());
    return bundle;
}

Bundle Bundle::fromExecutable(const QString &executablePath)
{
    QFileInfo executable(executablePath);
    const QString resolved = executable.canonicalFilePath();
    if (!resolved.isEmpty())
        executable.setFile(resolved);
    QDir dir = executable.absoluteDir(); // .../X.app/Contents/MacOS
    if (dir.dirName() != QLatin1String("MacOS") || !dir.cdUp() ||
        dir.dirName() != QLatin1String("Contents") || !dir.cdUp() ||
        !dir.dirName().endsWith(QLatin1String(".app")))
        return Bundle{};
    return atPath(dir.absolutePath());
}

Bundle Bundle::atPath(const QString &bundlePath)
{
    Bundle bundle;
    bundle.bundlePath_ = QDir(bundlePath).absolutePath();
    if (auto info = readInfoDictionary(bundle.bundlePath_ + QStringLiteral("/Contents/Info.plist"))) {
        bundle.info_ = std::move(*info);
        bundle.infoLoaded_ = true;
    }
    return bundle;
}

std::optional<QString> Bundle::infoString(const QString &key) const
{
    const auto value = infoValue(key);
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

std::optional<QVariant> Bundle::infoValue(const QString &key) const
{
    const auto it = info_.constFind(key);
    if (it == info_.constEnd() || !it->isValid())
        return std::nullopt;
    return *it;
}

std::optional<QString> Bundle::resourcePath(const QString &name, const QString &extension) const
{
    if (!isValid() || name.isEmpty())
        return std::nullopt;
    QString fileName = name;
    if (!extension.isEmpty())
        fileName += QLatin1Char('.') + extension;
    const QString path = bundlePath_ + QStringLiteral("/Contents/Resources/") + fileName;
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return path;
}

} // namespace halden
