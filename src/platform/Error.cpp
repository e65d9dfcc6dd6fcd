#include "Error.h"

#include <typeinfo>

namespace halden {

const char *Error::what() const noexcept
{
    whatCache_ = description().toStdString();
    return whatCache_.c_str();
}

QString errorDescription(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Error *>(&e))
        return ours->description();
    return QString::fromUtf8(e.what());
}

QString errorTextualForm(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Error *>(&e))
        return ours->textualForm();
    return errorTypeName(e) + QStringLiteral(": ") + QString::fromUtf8(e.what());
}

QString errorTypeName(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Error *>(&e))
        return ours->typeName();
    return QString::fromLatin1(typeid(e).name());
}

} // namespace halden
