#pragma once
// Strict typed reading of nlohmann/json values for the agent's records (internal to the agent
// library). Every reader throws DecodingError naming the member path it was given.

#include "Records.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace halden::agent::json {

using Json = nlohmann::json;

// One object being read, with the path that names it in errors ("" for the document).
class ObjectReader {
public:
    // Throws when `value` is not an object.
    ObjectReader(const Json &value, QString path);

    QString path(const char *key) const;
    // The member, or null when it is missing or JSON null.
    const Json *member(const char *key) const;
    // Required members: missing ("missing"), null or of the wrong type ("expected ...") throw.
    const Json &required(const char *key) const;
    QString string(const char *key) const;
    qint64 integer(const char *key) const;
    bool boolean(const char *key) const;
    const Json &array(const char *key) const;
    // Optional members: missing or null give nothing; the wrong type throws.
    std::optional<QString> optionalString(const char *key) const;

private:
    const Json &object_;
    QString path_;
};

QString toString(const Json &value, const QString &path);
qint64 toInteger(const Json &value, const QString &path);
bool toBoolean(const Json &value, const QString &path);

// Arrays and objects nested in one another, the document's own included; our records need four.
inline constexpr int maxNestingDepth = 64;

// Parses a whole document; text that is not JSON, or nested deeper than maxNestingDepth, throws
// DecodingError with an empty path.
Json parseDocument(const QByteArray &text);

} // namespace halden::agent::json
