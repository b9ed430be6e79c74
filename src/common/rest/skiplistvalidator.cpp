/*
 * Decides whether an object with the sections skip, blacklist and whitelist is acceptable, and
 * answers with an error text that is empty when it is. The sections are checked in that order and
 * the first error ends the check. One list of hashes seen so far is handed through all three,
 * which is how a hash standing in two sections is found.
 */
#include "common/rest/skiplistvalidator.h"

#include "common/base/commonfunctions.h"
#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

// The size test and the loop together rule out unknown keys: a map that holds every listed field
// and is no larger than the list has no room for another.
bool isValidEntry(const QVariant &entry, const QStringList &fields, const QList<QMetaType> &types)
{
    if (entry.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = entry.toMap();
    if (map.size() > fields.size())
        return false;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        const auto field = map.constFind(fields.at(i));
        if (field == map.constEnd() || !field->canConvert(types.at(i)))
            return false;
        // removeDuplicates() works on a copy and returns the number dropped, so "a", "b", "a"
        // gives 1 and fails.
        if (field->typeId() == QMetaType::QStringList) {
            QStringList texts = field->toStringList();
            if (texts.removeDuplicates() > 0)
                return false;
        }
    }
    return true;
}

} // namespace

SkiplistValidator::SkiplistValidator(ConfigDb *store)
    : m_store(store)
{
}

QString SkiplistValidator::validate(const QVariantMap &value)
{
    // All three sections are required below, so a fourth key can only be a foreign one.
    if (value.size() > 3)
        return QStringLiteral("skip");
    const QMetaType text = QMetaType::fromType<QString>();
    QStringList seen;
    QString answer = validateList(value, QStringLiteral("skip"),
        { QStringLiteral("comment"), QStringLiteral("engines") }, { text, QMetaType::fromType<QStringList>() }, &seen);
    if (answer.isEmpty())
        answer = validateList(value, QStringLiteral("blacklist"), { QStringLiteral("comment") }, { text }, &seen);
    if (answer.isEmpty())
        answer = validateList(value, QStringLiteral("whitelist"), { QStringLiteral("comment") }, { text }, &seen);
    return answer;
}

QString SkiplistValidator::validateList(const QVariantMap &value, const QString &key, const QStringList &fields,
    const QList<QMetaType> &types, QStringList *seen)
{
    const auto section = value.constFind(key);
    if (section == value.constEnd())
        return missingKey(key);
    if (section->typeId() != QMetaType::QVariantMap)
        return invalidValue(key);
    const QVariantMap entries = section->toMap();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (!isHashString(it.key()))
            return invalidValue(key);
        // Keys within one map are unique, so a hit comes from an earlier section.
        if (seen->contains(it.key()))
            return QStringLiteral("Duplicated hash value: %1").arg(it.key());
        seen->append(it.key());
        if (!isValidEntry(*it, fields, types))
            return invalidValue(key);
    }
    return QString();
}

} // namespace vek::rest
