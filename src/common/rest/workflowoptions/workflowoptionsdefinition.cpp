/*
 * Checks the option tree of a workflow definition and throws at the first fault. The top-level
 * options are queued and must be groups; then each queued option is checked in turn and appends
 * its nested fields to the same queue, so the walk is breadth-first without recursion. The type
 * sets decide which types are accepted and which of them are descended into.
 */
#include "common/rest/workflowoptions/workflowoptionsdefinition.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"

#include <QJsonArray>
#include <QQueue>
#include <QRegularExpression>

namespace vek::rest {

namespace {

constexpr QLatin1String KeyWfOptions("wf_options");
constexpr QLatin1String KeyType("type");
constexpr QLatin1String KeyId("id");
constexpr QLatin1String KeyDisplayName("display_name");
constexpr QLatin1String KeyValidator("validator");
constexpr QLatin1String KeyFields("fields");
constexpr QLatin1String KeyValues("values");

constexpr QLatin1String TypeGroup("group");
constexpr QLatin1String TypeRepeater("repeater");
constexpr QLatin1String TypeSelect("select");

// An option waiting for its check. The flag is carried along because the option itself does not
// show what encloses it.
struct PendingOption
{
    QJsonObject option;
    bool insideRepeater;
};

void checkOption(const PendingOption &pending, QQueue<PendingOption> *queue)
{
    const QJsonObject &option = pending.option;
    const QString type = json::getString(option, KeyType);
    if (!workflowOptionTypes().contains(type))
        throw Exception(QStringLiteral("Invalid workflow option type '%1'").arg(type));
    if (json::getString(option, KeyId).isEmpty())
        throw Exception(QStringLiteral("Empty workflow option id"));
    // Once set, the flag holds for the whole subtree: in group, repeater, row, select, the row and
    // the select get true, the repeater itself false.
    const bool childrenInsideRepeater = pending.insideRepeater || type == TypeRepeater;
    // The text is dropped: unlike the id, it is not tested for emptiness here.
    if (type != TypeRepeater)
        json::getString(option, KeyDisplayName);
    // Only the syntax of the pattern is tested. A validator that is not a string becomes the empty
    // pattern, which is valid.
    if ((type == QLatin1String("string") || type == QLatin1String("stringlist")) && option.contains(KeyValidator)) {
        const QJsonValue validator = option.value(KeyValidator);
        const QString pattern = validator.isString() ? validator.toString() : QString();
        if (!QRegularExpression(pattern).isValid())
            throw Exception(QStringLiteral("Invalid regexp provided for workflow option, regexp: '%1'").arg(pattern));
    }
    // A field that is not an object is queued as an empty one and refused at its own type check.
    if (isContainerOptionType(type)) {
        const QJsonArray fields = json::getArray(option, KeyFields);
        for (const QJsonValue &field : fields)
            queue->enqueue({ field.toObject(), childrenInsideRepeater });
    }
    // Inside a repeater, at any depth, the values are not even read.
    if (type == TypeSelect && !pending.insideRepeater && json::getArray(option, KeyValues).isEmpty())
        throw Exception(QStringLiteral("Empty values provided for select workflow option"));
}

} // namespace

const QSet<QString> &workflowOptionTypes()
{
    static const QSet<QString> types { QStringLiteral("group"), QStringLiteral("feature"), QStringLiteral("objectlist"),
        QStringLiteral("select"), QStringLiteral("selectlist"), QStringLiteral("string"), QStringLiteral("stringlist"),
        QStringLiteral("bool"), QStringLiteral("number"), QStringLiteral("regex"), QStringLiteral("repeater"),
        QStringLiteral("statictext"), QStringLiteral("row"), QStringLiteral("advanced_setting") };
    return types;
}

// A type listed here must also be in workflowOptionTypes, or checkOption refuses it before
// reaching its fields.
const QSet<QString> &workflowOptionContainerTypes()
{
    static const QSet<QString> types { QStringLiteral("group"), QStringLiteral("feature"), QStringLiteral("objectlist"),
        QStringLiteral("repeater"), QStringLiteral("row"), QStringLiteral("advanced_setting") };
    return types;
}

bool isContainerOptionType(const QString &type)
{
    return workflowOptionContainerTypes().contains(type);
}

void checkWorkflowOptionsDefinition(const QJsonObject &definition)
{
    if (!definition.contains(KeyWfOptions))
        return;
    const QJsonArray options = json::getArray(definition, KeyWfOptions);

    // Every top-level type is examined before any nested option.
    QQueue<PendingOption> queue;
    // With a faulty child in the first group and a select as second entry, the select is reported.
    for (const QJsonValue &entry : options) {
        const QJsonObject option = entry.toObject();
        queue.enqueue({ option, false });
        const QString type = json::getString(option, KeyType);
        if (type != TypeGroup)
            throw Exception(QStringLiteral("Top level workflow options must be 'group', type given is '%1'").arg(type));
    }
    // dequeue returns by value, so the option stays valid while checkOption appends to the queue.
    while (!queue.isEmpty())
        checkOption(queue.dequeue(), &queue);
}

} // namespace vek::rest
