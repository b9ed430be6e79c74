// Schema parsing and processing of the schema configuration engine: the processed schema, the checks
// of items, pages and whole documents, and the export of a configuration.
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/documentruleevaluator.h"
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/workflowjsonvalidator.h"
#include "common/schemaconfig/workflowoptionsvalidator.h"

#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQueue>
#include <QSet>
#include <QThread>
#include <QWriteLocker>

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace vek::schemaconfig {

namespace {

using ValidationContext = SchemaFieldsValidator::ValidationContext;

// Removes the engine's "active" from every item handed out; the first read-side step of every type.
class ItemCleaner : public SchemaConfig::PreProcessor
{
public:
    // Works on a copy, so the item passed in keeps its "active" entry. Removing an absent key does
    // nothing, so an item without the entry comes back unchanged.
    QVariantMap process(const QVariantMap &item) override
    {
        QVariantMap result = item;
        result.remove(KeyActive);
        return result;
    }
};

// Tests the stored type, not whether the value converts: the number 5 is refused although
// toString() would turn it into text. A missing key yields an invalid QVariant, so the one test
// covers both "absent" and "wrong type".
bool isString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

// A QStringList has a type id of its own and does not pass; a list must be a QVariantList, the
// form a JSON array takes as a QVariant.
bool isList(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantList;
}

bool isObject(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// The exception passes through parseSchema and leaves the SchemaConfig constructor, so the first
// failed check ends the construction.
void require(bool condition, const char *message)
{
    if (!condition)
        throw Exception(QString::fromLatin1(message));
}

void checkPageGroup(const QVariantMap &entry)
{
    require(isString(entry.value(QStringLiteral("display_name"))), "Invalid schema, schema's display name is not set!");
    require(isList(entry.value(KeyFields)), "Invalid schema, field is not list!");
}

void checkPage(const QVariantMap &entry)
{
    require(isString(entry.value(QStringLiteral("display_name"))), "Invalid schema, field's display name is not set!");
    require(isString(entry.value(QStringLiteral("page_title"))), "Invalid schema, field's page title is not set!");
    require(isList(entry.value(KeyFields)), "Invalid schema, field is not list!");
}

// Collects the ids of the list's "fields" first, then holds the "from" of each column against
// them. With fields "a" and "b", a column from "b" passes and one from "c" throws. Ids under
// "additional_fields" are not collected, so a column cannot refer to one.
void checkCrudList(const QVariantMap &entry)
{
    require(
        isString(entry.value(QStringLiteral("display_name"))), "Invalid schema, crud list's display name is not set!");
    require(isString(entry.value(QStringLiteral("rest"))), "Invalid schema, crud list's rest is not set!");
    require(isObject(entry.value(QStringLiteral("configuration"))),
        "Invalid schema, crud list's configuration is not set!");
    require(isList(entry.value(QStringLiteral("columns"))), "Invalid schema, crud list's columns is not list!");
    require(isList(entry.value(KeyFields)), "Invalid schema, crud list's fields is not list!");
    QSet<QString> fieldIds;
    for (const QVariant &field : entry.value(KeyFields).toList())
        fieldIds.insert(field.toMap().value(KeyId).toString());
    for (const QVariant &column : entry.value(QStringLiteral("columns")).toList())
        require(fieldIds.contains(column.toMap().value(QStringLiteral("from")).toString()),
            "Invalid schema, unknown mapping in crudlist");
}

// A list type's or page's fields followed by its additional fields.
QVariantList declaredFields(const QVariantMap &entry)
{
    // A missing list converts to an empty one, so an entry may leave out either part and still get
    // a validator.
    return entry.value(KeyFields).toList() + entry.value(QStringLiteral("additional_fields")).toList();
}

// One step of the breadth-first walk in processSchema. The ancestors are the ids from the
// outermost entry down to the parent, without the entry's own id.
struct PendingEntry
{
    QVariantMap entry;
    QStringList ancestors;
};

// Lower-case hexadecimal SHA-256, with OpenSSL's implementation, several times faster than Qt's own: a
// load hashes the settings of thousands of items.
QString sha256Hex(const QByteArray &bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()), digest);
    // fromRawData wraps the local digest without copying it. That holds because toHex builds its
    // own buffer before the statement ends. The 32 digest bytes become 64 characters.
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

// The content-disarm advanced settings among option values.
QVariantMap advancedSettings(const QVariantMap &item)
{
    const QVariantMap options = item.value(KeyOptionValues).toMap();
    QVariantMap selection;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // The text may stand anywhere in the key, so keys with a prefix before it are selected
        // too.
        if (it.key().contains(QLatin1String("ds.filescan.advanced_setting")))
            selection.insert(it.key(), it.value());
    }
    return selection;
}

// The UTF-8 rendering itself, so that non-ASCII values count in full.
QString selectionHash(const QVariantMap &selection)
{
    // QJsonObject keeps its keys sorted, so equal selections give equal text and equal hashes. The
    // indented layout is part of what is hashed: another format would change every hash, even for
    // unchanged settings. An empty selection hashes as well, to the value of an empty object.
    return sha256Hex(QJsonDocument(QJsonObject::fromVariantMap(selection)).toJson(QJsonDocument::Indented));
}

// The advanced settings of a rule: its workflow's, with the rule's own in their place.
QVariantMap ruleSettings(const QVariantMap &own, const QVariantMap &workflow)
{
    // The rule's entries go in last so that they win. A workflow with x=1 and y=2 and a rule with
    // y=3 give x=1 and y=3.
    QVariantMap selection = advancedSettings(workflow);
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        selection.insert(it.key(), it.value());
    return selection;
}

// A request signal to its slot, run on the owner thread while the emitter waits. Qt orders the two
// threads with a semaphore that ThreadSanitizer cannot see in an uninstrumented Qt; in such builds the
// emitter marks its side just before and just after the hand-over.
template <typename Signal, typename Slot> void connectBlocking(SchemaConfig *engine, Signal signal, Slot slot)
{
#ifdef VEK_TSAN_ANNOTATIONS
    // A direct connection runs in the emitting thread, and Qt calls the slots of a signal in the
    // order they were connected. This mark must therefore be connected before the blocking
    // connection, and the acquire mark after it.
    QObject::connect(
        engine, signal, engine, [engine] { sanitizerRelease(engine); }, Qt::DirectConnection);
#endif
    // The emitter sleeps until the slot has returned, which is why requests can pass pointers to
    // the caller's local variables for their results. Emitting such a signal on the owner thread
    // itself would deadlock.
    QObject::connect(engine, signal, engine, slot, Qt::BlockingQueuedConnection);
#ifdef VEK_TSAN_ANNOTATIONS
    QObject::connect(
        engine, signal, engine, [engine] { sanitizerAcquire(engine); }, Qt::DirectConnection);
#endif
}

} // namespace
SchemaConfig::PreProcessor::~PreProcessor() = default;

SchemaConfig::SchemaConfigGenerator::~SchemaConfigGenerator() = default;

SchemaConfig::SchemaConfig(
    const QVariantMap &schema, const QVariantMap &defaultConfiguration, audit::AuditLog *auditLog)
    : m_defaultConfiguration(defaultConfiguration)
    , m_schemaDocument(schema)
    , m_auditLog(auditLog)
    , m_writer(std::make_unique<DocumentWriter>())
{
    // Must come before processSchema, which reads the entries without checking their shape. Both
    // can throw, and the destructor does not run for a half-built object, so the raw pointers in
    // the plug-in tables are created only after both have succeeded.
    parseSchema();
    m_config.reset(processSchema());
    m_configSerial = m_config->serial;
    {
        QWriteLocker locker(&m_preProcessorsLock);
        const SanitizerLockScope ordering(&m_preProcessorsLock);
        // The types here are the ids of the crud lists. Crud pages get no cleaner, and
        // validatePage checks their values without any pre-processing.
        for (const QString &type : m_config->crudlists.keys())
            m_preProcessors[type].append(new ItemCleaner);
    }
    connectRequests();
}

// A QObject cannot be moved, so the base is built afresh without a parent. The two schema
// documents are copied and stay with the other engine, while the configuration and the plug-ins
// change hands. The load state is not taken over, and the writer is a new one.
SchemaConfig::SchemaConfig(SchemaConfig &&other)
    : QObject(nullptr)
    , m_defaultConfiguration(other.m_defaultConfiguration)
    , m_schemaDocument(other.m_schemaDocument)
    , m_config(std::move(other.m_config))
    , m_auditLog(std::exchange(other.m_auditLog, nullptr))
    , m_upgrader(std::move(other.m_upgrader))
    , m_writer(std::make_unique<DocumentWriter>())
{
    {
        // The lock is the other engine's, since threads may still be reading its table; nobody can
        // reach the new engine's members yet. The exchange leaves an empty table behind, so the
        // other destructor does not delete the same pre-processors.
        QWriteLocker locker(&other.m_preProcessorsLock);
        const SanitizerLockScope ordering(&other.m_preProcessorsLock);
        m_preProcessors = std::exchange(other.m_preProcessors, {});
    }
    {
        QWriteLocker locker(&other.m_storePreProcessorsLock);
        const SanitizerLockScope ordering(&other.m_storePreProcessorsLock);
        m_storePreProcessors = std::exchange(other.m_storePreProcessors, {});
    }
    {
        QWriteLocker locker(&other.m_generatorsLock);
        const SanitizerLockScope ordering(&other.m_generatorsLock);
        m_generators = std::exchange(other.m_generators, {});
    }
    {
        QWriteLocker locker(&other.m_ruleCacheLock);
        const SanitizerLockScope ordering(&other.m_ruleCacheLock);
        other.m_ruleCache = QVariantList();
        // Goes together with emptying the cache: a listing the other engine began earlier sees a
        // changed generation and does not put its old items back.
        ++other.m_ruleCacheGeneration;
    }
    // The validators of the configuration reach their engine through this member.
    if (m_config)
        m_config->engine = this;
    // Connections belong to the QObject they were made on and do not follow a move, so the new
    // engine makes its own.
    connectRequests();
}

// Called once by each constructor. A second call on the same engine would connect every slot
// twice, and each request would then run twice.
void SchemaConfig::connectRequests()
{
    connectBlocking(this, &SchemaConfig::createItem_signal, &SchemaConfig::createItem_slot);
    connectBlocking(this, &SchemaConfig::listItems_signal, &SchemaConfig::listItems_slot);
    connectBlocking(this, &SchemaConfig::getItem_signal, &SchemaConfig::getItem_slot);
    connectBlocking(this, &SchemaConfig::deleteItem_signal, &SchemaConfig::deleteItem_slot);
    connectBlocking(this, &SchemaConfig::modifyItem_signal, &SchemaConfig::modifyItem_slot);
    connectBlocking(this, &SchemaConfig::reorderItem_signal, &SchemaConfig::reorderItem_slot);
    connectBlocking(this, &SchemaConfig::getPage_signal, &SchemaConfig::getPage_slot);
    connectBlocking(this, &SchemaConfig::modifyPage_signal, &SchemaConfig::modifyPage_slot);
    connectBlocking(this, &SchemaConfig::exportConfig_signal, &SchemaConfig::exportConfig_slot);
    connectBlocking(this, &SchemaConfig::importConfig_signal, &SchemaConfig::importConfig_slot);
    connectBlocking(this, &SchemaConfig::upgradeConfiguration_signal, &SchemaConfig::upgradeConfiguration_slot);
    connectBlocking(
        this, &SchemaConfig::loadNewConfigurationVariant_signal, &SchemaConfig::loadNewConfigurationVariant_slot);
}

bool SchemaConfig::event(QEvent *event)
{
    // The owner's side of a request handed over by a blocking signal (see connectBlocking): marked before
    // anything of the event, which the requesting thread wrote, is read.
    sanitizerAcquire(this);
    // The script engine stays on the thread being left; the new owner makes its own.
    if (event->type() == QEvent::ThreadChange)
        m_ruleEvaluator.reset();
    // For a request handed over by connectBlocking, this call runs the slot. The release mark has
    // to follow it, so that the results written by the slot are covered before Qt wakes the
    // waiting emitter.
    const bool handled = QObject::event(event);
    sanitizerRelease(this);
    return handled;
}

// Takes none of the table locks, so no other thread may still be using the engine. The
// configuration goes first, because its validators refer back to this object. Pre-processors are
// deleted list by list without looking for duplicates, so each object may be registered only once.
SchemaConfig::~SchemaConfig()
{
    m_config.reset();
    m_upgrader.reset();
    for (const QList<PreProcessor *> &list : std::as_const(m_preProcessors))
        qDeleteAll(list);
    m_preProcessors.clear();
    for (const QList<PreProcessor *> &list : std::as_const(m_storePreProcessors))
        qDeleteAll(list);
    m_storePreProcessors.clear();
    // A generator registered under several keys is deleted once.
    const QList<SchemaConfigGenerator *> generators = m_generators.values();
    // values() repeats a generator for each of its keys: one stored under two keys appears twice
    // in the list but once in the set.
    qDeleteAll(QSet<SchemaConfigGenerator *>(generators.begin(), generators.end()));
    m_generators.clear();
}

// Checks the shape of the schema and builds nothing. A "product" that is not a map converts to an
// empty one and then fails the test for its id and display name.
void SchemaConfig::parseSchema()
{
    const QVariantMap &schema = m_schemaDocument;
    require(schema.contains(QStringLiteral("version")) && isNumber(schema.value(QStringLiteral("version"))),
        "Invalid schema, no version set!");
    require(schema.contains(QStringLiteral("product")), "Can not find product item!");
    const QVariantMap product = schema.value(QStringLiteral("product")).toMap();
    require(isString(product.value(KeyId)) && isString(product.value(QStringLiteral("display_name"))),
        "Invalid schema, no id or display name set!");

    QQueue<QVariantMap> queue;
    for (const QVariant &entry : schema.value(QStringLiteral("schema")).toList())
        queue.enqueue(entry.toMap());
    while (!queue.isEmpty()) {
        const QVariantMap entry = queue.dequeue();
        const QString type = entry.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("pagegroup"))
            checkPageGroup(entry);
        else if (type == QLatin1String("page"))
            checkPage(entry);
        else if (type == QLatin1String("crudlist"))
            checkCrudList(entry);
        // Children are followed whatever the type of the entry, so an entry of a type without a
        // check of its own still has its nested fields checked.
        if (entry.contains(KeyFields)) {
            for (const QVariant &child : entry.value(KeyFields).toList())
                queue.enqueue(child.toMap());
        }
    }
}

// The configuration stays in a unique_ptr until the end, so an exception from building a validator
// frees it. Expects a schema that parseSchema has accepted.
Config *SchemaConfig::processSchema()
{
    auto config = std::make_unique<Config>();
    const QVariantMap product = m_schemaDocument.value(QStringLiteral("product")).toMap();
    config->serial = 1;
    config->engine = this;
    config->productDisplayName = product.value(QStringLiteral("display_name")).toString();
    config->productId = product.value(KeyId).toString();
    config->version = m_schemaDocument.value(QStringLiteral("version")).toDouble();

    SchemaFieldsValidator::ValidatorFactory factory;
    factory.addValidator(QStringLiteral("workflowjson"), [](const QVariantMap &) { return new WorkflowJsonValidator; });
    // Accepts a value of whatever type as long as it is present; an absent one arrives as an
    // invalid QVariant and is refused.
    factory.addValidator(QStringLiteral("GENERATED"), [](const QVariantMap &) {
        return new SchemaFieldsValidator::LambdaFieldValidator(
            [](const QVariant &value, QString &) { return value.isValid(); });
    });
    // The address of the member is passed on, not the engine itself, so validators built here
    // follow when the move constructor sets the member to the new engine. The Config lives on the
    // heap, so its address stays the same when the unique_ptr holding it moves.
    SchemaConfig *const *engine = &config->engine;
    factory.addValidator(QStringLiteral("tabs"),
        [engine](const QVariantMap &field) { return new WorkflowOptionsValidator(field, engine); });

    QQueue<PendingEntry> queue;
    for (const QVariant &entry : m_schemaDocument.value(QStringLiteral("schema")).toList())
        queue.enqueue({ entry.toMap(), {} });
    while (!queue.isEmpty()) {
        const PendingEntry pending = queue.dequeue();
        const QVariantMap &entry = pending.entry;
        // An entry "b" inside an entry "a" has the ancestors "a" and gets the path "a.b", the key
        // under which exportConfiguration writes it. Every nested entry adds a part, whatever its
        // type.
        const QStringList path = QStringList(pending.ancestors) << entry.value(KeyId).toString();
        if (entry.contains(KeyFields)) {
            for (const QVariant &child : entry.value(KeyFields).toList())
                queue.enqueue({ child.toMap(), path });
        }
        const QString type = entry.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("crudlist")) {
            CrudList list;
            list.id = entry.value(KeyId).toString();
            list.path = path.join(QLatin1Char('.'));
            list.orderable = entry.value(QStringLiteral("configuration"))
                                 .toMap()
                                 .value(QStringLiteral("orderable"), false)
                                 .toBool();
            list.validator.reset(SchemaFieldsValidator::createValidator(declaredFields(entry), factory));
            // Lists are keyed by their own id and not by their path, so ids must be unique across
            // the whole schema: a later list with the same id would replace the earlier one.
            config->crudlists.insert(list.id, list);
        } else if (type == QLatin1String("crudpage")) {
            CrudPage page;
            page.id = entry.value(KeyId).toString();
            page.path = path.join(QLatin1Char('.'));
            page.validator.reset(SchemaFieldsValidator::createValidator(declaredFields(entry), factory));
            config->crudpages.insert(page.id, page);
        }
    }

    for (const QVariant &rule : m_schemaDocument.value(QStringLiteral("validators")).toList()) {
        const QVariantMap map = rule.toMap();
        config->rules.append({ map.value(KeyId).toString(), map.value(QStringLiteral("display")).toString(),
            map.value(QStringLiteral("validator")).toString() });
    }
    return config.release();
}

// Each call runs every generator on the calling thread, so a generator has to cope with calls from
// several threads. Its output replaces an entry of the same key in the section, and the stored
// schema document is left as it was.
QVariantMap SchemaConfig::schema(bool configOnly) const
{
    QVariantMap copy = m_schemaDocument;
    QVariantMap section = copy.value(KeyConfig).toMap();
    // Registration is finished before the engine serves anyone, so the table is read without its lock.
    for (auto it = m_generators.cbegin(); it != m_generators.cend(); ++it)
        section.insert(it.key(), it.value()->generate());
    if (configOnly)
        return QVariantMap { { KeyConfig, section } };
    copy.insert(KeyConfig, section);
    return copy;
}

QVariantMap SchemaConfig::schemaSection() const
{
    return schema(true).value(KeyConfig).toMap();
}

bool SchemaConfig::validateItem(
    Config *target, const QString &type, const QVariantMap &item, QString *errorMessage, QVariantList *invalid)
{
    return validateItem(target, type, item, errorMessage, invalid, schemaSection());
}

// The item is checked in the form clients see. Pre-processing takes out "active", and the engine's
// other bookkeeping entries are removed here, so that only schema fields reach the validator. The
// message is written only for a refusal that has one, so callers must go by the return value.
bool SchemaConfig::validateItem(Config *target, const QString &type, const QVariantMap &item, QString *errorMessage,
    QVariantList *invalid, const QVariantMap &section)
{
    QVariantMap handedOut = preProcessItem(type, item);
    handedOut.remove(KeyId);
    handedOut.remove(QStringLiteral("mutable"));
    handedOut.remove(KeyLastModified);

    QString error;
    QVariantList errors;
    ValidationContext context;
    context.value = handedOut;
    context.item = handedOut;
    context.config = section;
    context.error = &error;
    context.invalid = invalid;
    context.errors = &errors;
    context.source = target;

    // A type without fields accepts exactly the items that carry no fields.
    OptionValidator noFields;
    // The pointer is borrowed from the validator that the target's own entry holds, so the target
    // must not change during the check. An unknown type yields a default CrudList without a
    // validator and falls back to the empty one.
    OptionValidator *validator = target->crudlists.value(type).validator.data();
    const bool ok = (validator ? validator : &noFields)->validate(context, SchemaFieldsValidator::AllKnownRequired);
    // The collected list of errors is preferred, as JSON text; the single error text is used only
    // when that list is empty.
    if (!ok && !error.isEmpty())
        *errorMessage = errors.isEmpty() ? error : QStringLiteral("\"errors\": %1").arg(variantListToJson(errors));
    return ok;
}

bool SchemaConfig::validatePage(Config *target, const QString &pageId, const QVariantMap &values, QString *errorMessage)
{
    return validatePage(target, pageId, values, errorMessage, schemaSection());
}

// Unlike an item, a page is checked exactly as given: nothing is pre-processed or removed. The
// invalid fields are gathered in a local list and dropped, so the caller learns of them only
// through the message.
bool SchemaConfig::validatePage(
    Config *target, const QString &pageId, const QVariantMap &values, QString *errorMessage, const QVariantMap &section)
{
    QString error;
    QVariantList invalid;
    ValidationContext context;
    context.value = values;
    context.item = values;
    context.config = section;
    context.error = &error;
    context.invalid = &invalid;
    context.source = target;

    OptionValidator noFields;
    OptionValidator *validator = target->crudpages.value(pageId).validator.data();
    const bool ok = (validator ? validator : &noFields)->validate(context, SchemaFieldsValidator::AllKnownRequired);
    if (!ok && !error.isEmpty())
        *errorMessage = QStringLiteral("Failed to validate field: %1").arg(error);
    return ok;
}

bool SchemaConfig::validateConfiguration(Config *target, QString *errorMessage)
{
    if (target->rules.isEmpty())
        return true;
    // The option value 1 contains neither ActiveOnly (2) nor PreProcessed (4), so the rules see
    // every item, inactive ones included, in its stored form.
    const QVariantMap section = exportConfiguration(target, 1).value(KeyConfig).toMap();
    // The script engine is bound to its thread: only the owner's validations keep theirs.
    if (QThread::currentThread() != thread()) {
        // Made for this one call, so validations on other threads never touch the owner's
        // evaluator and need no lock for it.
        DocumentRuleEvaluator once;
        return once.evaluate(target->rules, section, errorMessage);
    }
    // event() drops the evaluator when the engine changes threads, so one found here was made on
    // the present owner thread.
    if (!m_ruleEvaluator)
        m_ruleEvaluator = std::make_unique<DocumentRuleEvaluator>();
    return m_ruleEvaluator->evaluate(target->rules, section, errorMessage);
}

// Stamps the item with milliseconds since the epoch. validateItem removes this entry before
// checking, so the schema need not declare it.
void SchemaConfig::setLastModified(QVariantMap &item)
{
    item.insert(KeyLastModified, qint64(Clock::system()->now().toMSecsSinceEpoch()));
}

// Looks the workflow up among the active items in force. If there is none, getItem returns an
// empty map and the hash covers the rule's own settings alone.
QString SchemaConfig::dsAdvancedSettingHash(const QString &type, const QVariantMap &item)
{
    if (type != RuleType)
        return selectionHash(advancedSettings(item));
    const QVariantMap workflow = getItem(WorkflowType, item.value(QStringLiteral("workflow_id"), 0).toULongLong());
    return selectionHash(ruleSettings(advancedSettings(item), workflow));
}

// Finds the workflow in the given source instead of the configuration in force, so it also suits a
// configuration still being checked. If two rules without settings of their own name workflow 7,
// the first stores its hash under 7 and the second returns it. The table is valid only while the
// workflows of the source stay unchanged.
QString SchemaConfig::dsAdvancedSettingHash(
    const QString &type, const QVariantMap &item, const Config *source, QHash<quint64, QString> *ofWorkflow) const
{
    const QVariantMap own = advancedSettings(item);
    if (type != RuleType)
        return selectionHash(own);
    const quint64 workflowId = item.value(QStringLiteral("workflow_id"), 0).toULongLong();
    // A rule without settings of its own has its workflow's.
    const bool asWorkflow = own.isEmpty() && ofWorkflow;
    if (asWorkflow) {
        const auto known = ofWorkflow->constFind(workflowId);
        if (known != ofWorkflow->constEnd())
            return *known;
    }
    QVariantMap workflow = findActiveItem(source, WorkflowType, workflowId);
    // A missing workflow stays an empty map and is not shown to the pre-processors, which could
    // otherwise add entries to it.
    if (!workflow.isEmpty())
        workflow = preProcessItem(WorkflowType, workflow);
    const QString hash = selectionHash(ruleSettings(own, workflow));
    if (asWorkflow)
        ofWorkflow->insert(workflowId, hash);
    return hash;
}

QVariantMap SchemaConfig::findActiveItem(const Config *source, const QString &type, quint64 id) const
{
    const auto list = source->crudlists.constFind(type);
    return list == source->crudlists.constEnd() ? QVariantMap() : list->findActive(id);
}

// Writes a flat section: the dotted path of a list or page is a single key, not a chain of nested
// maps.
QVariantMap SchemaConfig::exportConfiguration(const Config *source, int options)
{
    QVariantMap document;
    document.insert(QStringLiteral("schema-version"), source->version);
    document.insert(QStringLiteral("config-serial"), source->serial);
    QVariantMap config;
    for (const CrudList &list : source->crudlists) {
        // The stored form of a list of maps is the list itself: shared, not copied item by item.
        const bool asStored = !(options & (ActiveOnly | PreProcessed))
            && std::all_of(list.items.cbegin(), list.items.cend(),
                [](const QVariant &stored) { return stored.typeId() == QMetaType::QVariantMap; });
        QVariantList items = asStored ? list.items : QVariantList();
        for (qsizetype i = 0; !asStored && i < list.items.size(); ++i) {
            QVariantMap item = list.items.at(i).toMap();
            // Read before pre-processing, which removes the entry, and put back afterwards. An
            // item without the entry counts as inactive, so ActiveOnly leaves it out.
            const bool active = item.value(KeyActive, false).toBool();
            if ((options & ActiveOnly) && !active)
                continue;
            if (options & PreProcessed) {
                item = preProcessItem(list.id, item);
                item.insert(KeyActive, active);
            }
            items << item;
        }
        QVariantMap member;
        if (list.orderable) {
            // The order is written in full under every option, so with ActiveOnly it can name ids
            // whose items are not in the export.
            QVariantList order;
            for (const quint64 id : list.order)
                order << QVariant::fromValue<quint64>(id);
            member.insert(QStringLiteral("order"), order);
            member.insert(KeyItems, list.orderedView(items, CrudList::ViewUse::Export));
        } else {
            member.insert(KeyItems, items);
        }
        config.insert(list.path, member);
    }
    // The export options concern items only; page values are written as they are held.
    for (const CrudPage &page : source->crudpages)
        config.insert(page.path, QVariantMap { { QStringLiteral("values"), page.values } });
    document.insert(KeyConfig, config);
    return document;
}

} // namespace vek::schemaconfig
