/*
 * Checks an external command entry against the rules for its fields and against the entries
 * already in the configuration. validate returns an error text, or an empty one when the entry is
 * acceptable. The two derived classes only choose the configuration path, the list within it and
 * the text used when an entry is not found.
 */
#include "common/rest/externalcommandvalidators.h"

#include "common/base/exception.h"
#include "common/rest/validatorterms.h"

#include <algorithm>

namespace vek::rest {

using namespace terms;

ExternalCommandValidator::ExternalCommandValidator(
    ConfigDb *store, const QString &path, const QString &listKey, const QString &notFound)
    : m_store(store)
    , m_path(path)
    , m_listKey(listKey)
    , m_notFound(notFound)
{
}

QString ExternalCommandValidator::validate(const QVariantMap &value)
{
    const QVariantList stored = m_store->getConfiguration(m_path).value(m_listKey).toList();

    for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
        if (it.key() != QLatin1String("name") && it.key() != QLatin1String("command")
            && it.key() != QLatin1String("id"))
            return QStringLiteral("Invalid key: %1").arg(it.key());
    }
    for (const QString &key : { QStringLiteral("name"), QStringLiteral("command") }) {
        if (!isConvertible<QString>(value, key))
            return invalidValue(key);
    }
    const QString name = value.value(QStringLiteral("name")).toString();
    const QString command = value.value(QStringLiteral("command")).toString();
    // A name of 15 UTF-16 units still passes; one of 16 is refused.
    if (name.size() > 15)
        return QStringLiteral("name's lenght must be less than 16 letters");
    if (std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() > 127; }))
        return QStringLiteral("name cannot contains non-unicode charater");

    // The presence of "id" turns the check from a new entry into a change of an existing one.
    const bool change = value.contains(QStringLiteral("id"));
    const QString id = value.value(QStringLiteral("id")).toString();
    bool found = false;
    bool duplicateName = false;
    bool duplicateCommand = false;
    for (const QVariant &element : stored) {
        const QVariantMap entry = element.toMap();
        // The entry being changed is left out of the duplicate search, or sending it with its name
        // unchanged would report a clash with itself.
        if (change && entry.value(QStringLiteral("id")).toString() == id) {
            found = true;
            continue;
        }
        duplicateName = duplicateName || entry.value(QStringLiteral("name")).toString() == name;
        duplicateCommand = duplicateCommand || entry.value(QStringLiteral("command")).toString() == command;
    }
    // An unknown id leaves by exception, unlike the failures that return a text, and takes
    // precedence over a duplicate.
    if (change && !found)
        throw RestException(400, m_notFound);
    if (duplicateName)
        return QStringLiteral("name is duplicated: %1").arg(name);
    if (duplicateCommand)
        return QStringLiteral("command is duplicated: %1").arg(command);
    return QString();
}

// Each derived validator reads its own list, so an action and a scanner may share a name.
ExternalActionsValidator::ExternalActionsValidator(ConfigDb *store)
    : ExternalCommandValidator(store, QStringLiteral("/admin/config/external/actions"),
        QStringLiteral("external_actions"), QStringLiteral("External action is not found"))
{
}

ExternalScannersValidator::ExternalScannersValidator(ConfigDb *store)
    : ExternalCommandValidator(store, QStringLiteral("/admin/config/external/scanners"),
        QStringLiteral("external_scanners"), QStringLiteral("External scanner is not found"))
{
}

} // namespace vek::rest
