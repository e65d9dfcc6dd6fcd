#include "SemVer.h"

#include <limits>

namespace halden::lifecycle {
namespace {

bool isDigits(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

// [0-9A-Za-z-]+
bool isIdentifier(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        const bool alnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (!alnum && c != u'-')
            return false;
    }
    return true;
}

bool hasLeadingZero(QStringView digits)
{
    return digits.size() > 1 && digits.front() == u'0';
}

// A MAJOR, MINOR or PATCH number: digits without a leading zero that fit in 64 bits.
std::optional<quint64> parseNumber(QStringView text)
{
    if (!isDigits(text) || hasLeadingZero(text))
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : text) {
        const quint64 digit = quint64(c.unicode() - u'0');
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated identifiers; numeric ones must not have leading zeros when `strictNumbers`.
std::optional<QStringList> parseIdentifiers(QStringView text, bool strictNumbers)
{
    QStringList identifiers;
    for (QStringView piece : text.split(u'.')) {
        if (!isIdentifier(piece) || (strictNumbers && isDigits(piece) && hasLeadingZero(piece)))
            return std::nullopt;
        identifiers << piece.toString();
    }
    return identifiers;
}

// Pre-release identifier order: numeric ones numerically (any length; no leading zeros, so
// the longer is larger) and below alphanumeric ones, which compare in ASCII order.
int compareIdentifiers(const QString &a, const QString &b)
{
    const bool aNumeric = isDigits(a);
    const bool bNumeric = isDigits(b);
    if (aNumeric && bNumeric) {
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b);
    }
    if (aNumeric != bNumeric)
        return aNumeric ? -1 : 1;
    return a.compare(b);
}

} // namespace

std::optional<SemVer> SemVer::parse(const QString &text)
{
    QStringView rest(text);
    if (rest.startsWith(u'v'))
        rest = rest.mid(1);

    QStringView build;
    bool hasBuild = false;
    if (const qsizetype plus = rest.indexOf(u'+'); plus >= 0) {
        build = rest.mid(plus + 1);
        rest = rest.left(plus);
        hasBuild = true;
    }
    QStringView preRelease;
    bool hasPreRelease = false;
    if (const qsizetype hyphen = rest.indexOf(u'-'); hyphen >= 0) {
        preRelease = rest.mid(hyphen + 1);
        rest = rest.left(hyphen);
        hasPreRelease = true;
    }

    const auto core = rest.split(u'.');
    if (core.size() != 3)
        return std::nullopt;
    SemVer version;
    const auto major = parseNumber(core[0]);
    const auto minor = parseNumber(core[1]);
    const auto patch = parseNumber(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    if (hasPreRelease) {
        auto identifiers = parseIdentifiers(preRelease, true);
        if (!identifiers)
            return std::nullopt;
        version.preRelease = std::move(*identifiers);
    }
    if (hasBuild) {
        auto identifiers = parseIdentifiers(build, false);
        if (!identifiers)
            return std::nullopt;
        version.build = std::move(*identifiers);
    }
    return version;
}

QString SemVer::canonical() const
{
    QString text = QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
    if (!preRelease.isEmpty())
        text += QLatin1Char('-') + preRelease.join(QLatin1Char('.'));
    if (!build.isEmpty())
        text += QLatin1Char('+') + build.join(QLatin1Char('.'));
    return text;
}

bool operator<(const SemVer &a, const SemVer &b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    if (a.patch != b.patch)
        return a.patch < b.patch;
    // A release follows its pre-releases.
    if (a.preRelease.isEmpty() || b.preRelease.isEmpty())
        return !a.preRelease.isEmpty() && b.preRelease.isEmpty();
    const qsizetype common = std::min(a.preRelease.size(), b.preRelease.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (const int order = compareIdentifiers(a.preRelease[i], b.preRelease[i]); order != 0)
            return order < 0;
    }
    return a.preRelease.size() < b.preRelease.size();
}

} // namespace halden::lifecycle
