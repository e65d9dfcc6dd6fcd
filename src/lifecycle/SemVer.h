#pragma once
// Semantic Versioning 2.0.0: parsing (optional leading "v"), canonical text and precedence.

#include <QString>
#include <QStringList>

#include <optional>

namespace halden::lifecycle {

struct SemVer {
    quint64 major = 0;
    quint64 minor = 0;
    quint64 patch = 0;
    QStringList preRelease;
    QStringList build;

    static std::optional<SemVer> parse(const QString &text);
    QString canonical() const;
    // Precedence; build identifiers are ignored.
    friend bool operator<(const SemVer &a, const SemVer &b);
};

} // namespace halden::lifecycle
