#pragma once
// Base of every typed error in the project. Thread-safety: immutable values, safe to share.

#include <QString>
#include <exception>
#include <string>

namespace halden {

// An error value thrown through coroutines. `description()` is the user-facing text
// (the localized description); `textualForm()` is the diagnostic rendering used in console
// lines ("Kind(payload)"); `typeName()` names the concrete type for the "exception.type"
// span attribute.
class Error : public std::exception {
public:
    ~Error() override = default;
    virtual QString description() const = 0;
    virtual QString textualForm() const { return typeName() + QStringLiteral(": ") + description(); }
    virtual QString typeName() const = 0;
    const char *what() const noexcept override;

private:
    mutable std::string whatCache_;
};

// Thrown out of a wait whose cancellation token was cancelled.
class CancelledError final : public Error {
public:
    QString description() const override { return QStringLiteral("The operation was cancelled"); }
    QString typeName() const override { return QStringLiteral("CancellationError"); }
};

// Description, textual form and type name of any exception, ours or foreign.
QString errorDescription(const std::exception &e);
QString errorTextualForm(const std::exception &e);
QString errorTypeName(const std::exception &e);

} // namespace halden
