#pragma once
// The application bundle this executable runs from: <X>.app/Contents/MacOS/<exe>, with
// Contents/Info.plist (read with libplist) and Contents/Resources/<name>.<ext>.
// Thread-safety: immutable after construction.

#include <QString>
#include <QVariant>

#include <optional>

namespace halden {

class Bundle {
public:
    // The bundle around the running executable (QCoreApplication::applicationFilePath(), or
    // /proc/self/exe before the application object exists).
    static const Bundle &main();
    // The bundle whose executable is at `executablePath`; invalid when it is not inside one.
    static Bundle fromExecutable(const QString &executablePath);
    static Bundle atPath(const QString &bundlePath);

    bool isValid() const { return !bundlePath_.isEmpty(); }
    QString bundlePath() const { return bundlePath_; }
    // Info.plist values; nothing when the plist, the key or the string type is missing.
    std::optional<QString> infoString(const QString &key) const;
    // The raw value (string, integer, bool, real), for type checks.
    std::optional<QVariant> infoValue(const QString &key) const;
    bool hasInfoDictionary() const { return infoLoaded_; }
    // Contents/Resources/<name>.<ext> when something exists there (it may not be readable).
    std::optional<QString> resourcePath(const QString &name, const QString &extension) const;

private:
    QString bundlePath_;
    QVariantMap info_;
    bool infoLoaded_ = false;
};

} // namespace halden
