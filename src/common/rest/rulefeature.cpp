#include "common/rest/rulefeature.h"

#include "common/base/sanitizerannotations.h"
#include "common/rest/workflowoptions/workflowoptionsdefinition.h"
#include "common/schemaconfig/schemaconfig.h"

#include <QQueue>

#include <memory>
#include <mutex>

namespace vek::rest {

namespace {

constexpr QLatin1String KeyWfOptions("wf_options");
constexpr QLatin1String KeyFields("fields");
constexpr QLatin1String KeyType("type");
constexpr QLatin1String KeyId("id");
constexpr QLatin1String KeyDisplayName("display_name");
constexpr QLatin1String KeyValues("values");
constexpr QLatin1String KeyKey("key");
constexpr QLatin1String KeyEmptyMessage("empty_message");
constexpr QLatin1String TypeRepeater("repeater");
constexpr QLatin1String TypeStaticText("statictext");
constexpr QChar PlaceholderMark(u'%');

#ifdef VEK_TSAN_ANNOTATIONS
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Drops a replaced value of the engine data. Forms built meanwhile may still share parts of it; whichever
// side lets go last frees them, and when that is the publisher it happens inside Qt, whose reference
// counting ThreadSanitizer cannot see, so it would take the builder's earlier release for a race. Its
// builds leave this drop out of the record.
void dropReplaced(QVariant *value)
{
#ifdef VEK_TSAN_ANNOTATIONS
    __tsan_ignore_thread_begin();
#endif
    *value = QVariant();
#ifdef VEK_TSAN_ANNOTATIONS
    __tsan_ignore_thread_end();
#endif
}

// One option of the form while it is built: its map without "fields", the values its placeholders are
// resolved against, and its nested options.
struct OptionNode
{
    QVariantMap definition;
    QVariantMap context;
    QList<std::shared_ptr<OptionNode>> children;
};
using OptionPtr = std::shared_ptr<OptionNode>;

OptionPtr makeNode(const QVariantMap &definition)
{
    auto node = std::make_shared<OptionNode>();
    node->definition = definition;
    return node;
}

OptionPtr deepCopy(const OptionNode &node)
{
    auto copy = std::make_shared<OptionNode>();
    copy->definition = node.definition;
    copy->context = node.context;
    copy->children.reserve(node.children.size());
    for (const OptionPtr &child : node.children)
        copy->children.append(deepCopy(*child));
    return copy;
}

// The root holds the top-level options; every "fields" list becomes the children of its option,
// breadth-first.
OptionPtr buildTree(const QVariantList &options)
{
    OptionPtr root = makeNode(QVariantMap());
    QQueue<OptionNode *> pending;
    for (const QVariant &option : options) {
        root->children.append(makeNode(option.toMap()));
        pending.enqueue(root->children.last().get());
    }
    while (!pending.isEmpty()) {
        OptionNode *node = pending.dequeue();
        if (!node->definition.contains(KeyFields))
            continue;
        const QVariantList fields = node->definition.take(KeyFields).toList();
        node->children.reserve(fields.size());
        for (const QVariant &field : fields) {
            node->children.append(makeNode(field.toMap()));
            pending.enqueue(node->children.last().get());
        }
    }
    return root;
}

bool isPlaceholder(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return false;
    const QString &text = *static_cast<const QString *>(value.constData());
    return text.startsWith(PlaceholderMark) && text.endsWith(PlaceholderMark);
}

// Only text values directly in the definition are placeholders; nested ones stay as they are.
void resolvePlaceholders(OptionNode *node)
{
    QList<QString> keys;
    for (auto it = node->definition.constBegin(); it != node->definition.constEnd(); ++it) {
        if (isPlaceholder(it.value()))
            keys.append(it.key());
    }
    for (const QString &key : std::as_const(keys)) {
        const QString name = node->definition.value(key).toString().remove(PlaceholderMark);
        node->definition.insert(key, node->context.value(name));
    }
}

// Puts copies of the repeater's templates, entry by entry, at position among its former siblings, or the
// node of its empty message when it has no entries.
void expandRepeater(const OptionNode &repeater, QList<OptionPtr> *siblings, qsizetype position)
{
    for (const OptionPtr &templateNode : repeater.children)
        templateNode->context = repeater.context;
    const QVariantList entries = repeater.definition.value(KeyValues).toList();
    const QString key = repeater.definition.value(KeyKey).toString();
    for (const QVariant &entryValue : entries) {
        const QVariantMap entry = entryValue.toMap();
        const QString prefix = entry.value(key).toString();
        for (const OptionPtr &templateNode : repeater.children) {
            // A copy without an id could not be told apart from its siblings.
            const auto templateId = templateNode->definition.constFind(KeyId);
            if (templateId == templateNode->definition.constEnd())
                continue;
            OptionPtr copy = deepCopy(*templateNode);
            for (auto field = entry.constBegin(); field != entry.constEnd(); ++field)
                copy->context.insert(field.key(), field.value());
            copy->definition.insert(KeyId, QStringLiteral("%1.%2").arg(prefix, templateId->toString()));
            siblings->insert(position++, std::move(copy));
        }
    }
    const QVariant message = repeater.definition.value(KeyEmptyMessage);
    if (entries.isEmpty() && message.typeId() == QMetaType::QString && !message.toString().isEmpty()) {
        siblings->insert(position,
            makeNode(QVariantMap {
                { KeyType, TypeStaticText }, { KeyId, QStringLiteral("empty") }, { KeyDisplayName, message } }));
    }
}

// Breadth-first: each parent's children get their contexts and placeholders, and its repeaters are
// replaced by their copies, which are then handled like any other child.
void expand(const OptionPtr &root)
{
    QQueue<OptionNode *> queue;
    queue.enqueue(root.get());
    while (!queue.isEmpty()) {
        OptionNode *parent = queue.dequeue();
        QList<OptionPtr> &children = parent->children;
        qsizetype position = 0;
        while (position < children.size()) {
            OptionNode *child = children.at(position).get();
            if (child->context.isEmpty())
                child->context = parent->context;
            resolvePlaceholders(child);
            if (child->definition.value(KeyType).toString() != TypeRepeater) {
                ++position;
                continue;
            }
            const OptionPtr repeater = children.takeAt(position);
            expandRepeater(*repeater, &children, position);
        }
        for (const OptionPtr &child : std::as_const(children))
            queue.enqueue(child.get());
    }
}

QVariantMap toMap(const OptionNode &node)
{
    QVariantMap map = node.definition;
    if (!node.children.isEmpty() || isContainerOptionType(map.value(KeyType).toString())) {
        QVariantList fields;
        fields.reserve(node.children.size());
        for (const OptionPtr &child : node.children)
            fields.append(toMap(*child));
        map.insert(KeyFields, fields);
    }
    return map;
}

} // namespace

RuleFeature::RuleFeature(ServiceRegistry *, schemaconfig::SchemaConfig *schemaConfig, QObject *parent)
    : ConfigFeature(parent)
    , schemaConfig(schemaConfig)
{
}

RuleFeature::~RuleFeature() = default;

void RuleFeature::setEngineConfigData(const QString &key, const QVariant &value)
{
    QVariant replaced;
    {
        const std::unique_lock locker(engineDataLock);
        QVariant &slot = engineData[key];
        replaced.swap(slot);
        slot = value;
    }
    dropReplaced(&replaced);
}

QList<Rule> RuleFeature::rules()
{
    const QVariantList items = schemaConfig->listItems(QStringLiteral("rule"));
    QList<Rule> result;
    result.reserve(items.size());
    for (const QVariant &item : items)
        result.append(ruleFromItem(item.toMap()));
    return result;
}

Rule RuleFeature::ruleFromItem(const QVariantMap &item)
{
    Rule rule;
    rule.fromMap(item);
    rule.zone.fromMap(
        schemaConfig->getItem(QStringLiteral("zone"), item.value(QStringLiteral("zone_id")).toULongLong()));
    rule.workflow.fromMap(
        schemaConfig->getItem(QStringLiteral("workflow"), item.value(QStringLiteral("workflow_id")).toULongLong()));
    return rule;
}

void RuleFeature::buildWorkflowUi(const QVariantMap &workflow, QVariantList *fields)
{
    const OptionPtr root = buildTree(workflow.value(KeyWfOptions).toList());
    {
        const std::shared_lock locker(engineDataLock);
        root->context = engineData;
    }
    expand(root);
    fields->clear();
    fields->reserve(root->children.size());
    for (const OptionPtr &page : std::as_const(root->children))
        fields->append(toMap(*page));
}

QVariantMap RuleFeature::getEntity(EntityType, quint64)
{
    return QVariantMap();
}

bool RuleFeature::removeEntity(EntityType, quint64, QString *)
{
    return true;
}

QVariantList RuleFeature::listEntities(EntityType)
{
    return QVariantList();
}

quint64 RuleFeature::addEntity(EntityType, const QVariantMap &, QString *)
{
    return 0;
}

bool RuleFeature::updateEntity(EntityType, quint64, const QVariantMap &, QString *)
{
    return true;
}

} // namespace vek::rest
