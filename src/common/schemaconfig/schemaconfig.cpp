#include "common/schemaconfig/schemaconfig.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/documentruleevaluator.h"
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/guardedcall.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/workflowjsonvalidator.h"
#include "common/schemaconfig/workflowoptionsvalidator.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutexLocker>
#include <QQueue>
#include <QReadLocker>
#include <QSet>
#include <QThread>
#include <QWriteLocker>

#include <algorithm>
#include <utility>

namespace vek::schemaconfig {

namespace {

using ValidationContext = SchemaFieldsValidator::ValidationContext;

const char *const BaseCategory = "common.base";
const QString KeyActive = QStringLiteral("active");
const QString KeyConfig = QStringLiteral("config");
const QString KeyConfigSerial = QStringLiteral("config-serial");
const QString KeyFields = QStringLiteral("fields");
const QString KeyId = QStringLiteral("id");
const QString KeyItems = QStringLiteral("items");
const QString KeyLastModified = QStringLiteral("last_modified");
const QString KeyName = QStringLiteral("name");
const QString KeyOptionValues = QStringLiteral("option_values");
const QString KeyOrder = QStringLiteral("order");
const QString KeySchemaVersion = QStringLiteral("schema-version");
const QString KeyValues = QStringLiteral("values");

// Removes the engine's "active" from every item handed out; the first read-side step of every type.
class ItemCleaner : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap &item) override
    {
        QVariantMap result = item;
        result.remove(KeyActive);
        return result;
    }
};

bool isString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isList(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantList;
}

bool isObject(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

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
    return entry.value(KeyFields).toList() + entry.value(QStringLiteral("additional_fields")).toList();
}

struct PendingEntry
{
    QVariantMap entry;
    QStringList ancestors;
};

// Lower-case hexadecimal SHA-256.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The content-disarm advanced settings that apply to the item (a rule's over its workflow's), hashed.
QString advancedSettingHash(const QString &type, const QVariantMap &item, const QVariantMap &workflow)
{
    QVariantMap options;
    if (type == QLatin1String("rule")) {
        options = workflow.value(KeyOptionValues).toMap();
        const QVariantMap own = item.value(KeyOptionValues).toMap();
        for (auto it = own.cbegin(); it != own.cend(); ++it)
            options.insert(it.key(), it.value());
    } else {
        options = item.value(KeyOptionValues).toMap();
    }

    QVariantMap selection;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        if (it.key().contains(QLatin1String("ds.filescan.advanced_setting")))
            selection.insert(it.key(), it.value());
    }
    // The UTF-8 rendering itself, so that non-ASCII values count in full.
    return sha256Hex(QJsonDocument(QJsonObject::fromVariantMap(selection)).toJson(QJsonDocument::Indented));
}

template <class T> QString debugText(const T &value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

// The key of a list type in the default document, whose list types each sit in a page of their own id.
QString defaultListKey(const QString &type)
{
    return QStringLiteral("policy.%1.%1").arg(type);
}

// A JSON string literal of the text.
QString jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The refusal of an active stored item: the inside of a JSON object with "err" and "err_details".
Exception itemError(const QString &type, const QString &error, const QString &name)
{
    QString details = QStringLiteral("{") + error;
    if (!name.isEmpty())
        details += QStringLiteral(", %1").arg(QStringLiteral("\"name\": ") + jsonString(name));
    details += QLatin1Char('}');
    return Exception(QStringLiteral("%1, %2").arg(QStringLiteral("\"err\": \"Invalid item for type: %1\"").arg(type),
        QStringLiteral("\"err_details\": ") + details));
}

// A request signal to its slot, run on the owner thread while the emitter waits. Qt orders the two
// threads with a semaphore that ThreadSanitizer cannot see in an uninstrumented Qt; in such builds the
// emitter marks its side just before and just after the hand-over.
template <typename Signal, typename Slot> void connectBlocking(SchemaConfig *engine, Signal signal, Slot slot)
{
#ifdef VEK_TSAN_ANNOTATIONS
    QObject::connect(
        engine, signal, engine, [engine] { sanitizerRelease(engine); }, Qt::DirectConnection);
#endif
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
    parseSchema();
    m_config.reset(processSchema());
    m_configSerial = m_config->serial;
    {
        QWriteLocker locker(&m_preProcessorsLock);
        const SanitizerLockScope ordering(&m_preProcessorsLock);
        for (const QString &type : m_config->crudlists.keys())
            m_preProcessors[type].append(new ItemCleaner);
    }
    connectRequests();
}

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
        ++other.m_ruleCacheGeneration;
    }
    // The validators of the configuration reach their engine through this member.
    if (m_config)
        m_config->engine = this;
    connectRequests();
}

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
    // The owner's side of a request handed over by a blocking signal (see connectBlocking).
    sanitizerAcquire(this);
    const bool handled = QObject::event(event);
    sanitizerRelease(this);
    return handled;
}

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
    qDeleteAll(QSet<SchemaConfigGenerator *>(generators.begin(), generators.end()));
    m_generators.clear();
}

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
        if (entry.contains(KeyFields)) {
            for (const QVariant &child : entry.value(KeyFields).toList())
                queue.enqueue(child.toMap());
        }
    }
}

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
    factory.addValidator(QStringLiteral("GENERATED"), [](const QVariantMap &) {
        return new SchemaFieldsValidator::LambdaFieldValidator(
            [](const QVariant &value, QString &) { return value.isValid(); });
    });
    SchemaConfig *const *engine = &config->engine;
    factory.addValidator(QStringLiteral("tabs"),
        [engine](const QVariantMap &field) { return new WorkflowOptionsValidator(field, engine); });

    QQueue<PendingEntry> queue;
    for (const QVariant &entry : m_schemaDocument.value(QStringLiteral("schema")).toList())
        queue.enqueue({ entry.toMap(), {} });
    while (!queue.isEmpty()) {
        const PendingEntry pending = queue.dequeue();
        const QVariantMap &entry = pending.entry;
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

bool SchemaConfig::validateItem(
    Config *target, const QString &type, const QVariantMap &item, QString *errorMessage, QVariantList *invalid)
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
    context.config = schema(true).value(KeyConfig).toMap();
    context.error = &error;
    context.invalid = invalid;
    context.errors = &errors;
    context.source = target;

    // A type without fields accepts exactly the items that carry no fields.
    OptionValidator noFields;
    OptionValidator *validator = target->crudlists.value(type).validator.data();
    const bool ok = (validator ? validator : &noFields)->validate(context, SchemaFieldsValidator::AllKnownRequired);
    if (!ok && !error.isEmpty())
        *errorMessage = errors.isEmpty() ? error : QStringLiteral("\"errors\": %1").arg(variantListToJson(errors));
    return ok;
}

bool SchemaConfig::validatePage(Config *target, const QString &pageId, const QVariantMap &values, QString *errorMessage)
{
    QString error;
    QVariantList invalid;
    ValidationContext context;
    context.value = values;
    context.item = values;
    context.config = schema(true).value(KeyConfig).toMap();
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
    const QVariantMap section = exportConfiguration(target, 1).value(KeyConfig).toMap();
    DocumentRuleEvaluator evaluator;
    return evaluator.evaluate(target->rules, section, errorMessage);
}

void SchemaConfig::setLastModified(QVariantMap &item)
{
    item.insert(KeyLastModified, qint64(Clock::system()->now().toMSecsSinceEpoch()));
}

QString SchemaConfig::dsAdvancedSettingHash(const QString &type, const QVariantMap &item)
{
    QVariantMap workflow;
    if (type == QLatin1String("rule"))
        workflow = getItem(QStringLiteral("workflow"), item.value(QStringLiteral("workflow_id"), 0).toULongLong());
    return advancedSettingHash(type, item, workflow);
}

QString SchemaConfig::dsAdvancedSettingHash(const QString &type, const QVariantMap &item, const Config *source) const
{
    QVariantMap workflow;
    if (type == QLatin1String("rule")) {
        const QString workflowType = QStringLiteral("workflow");
        workflow = findActiveItem(source, workflowType, item.value(QStringLiteral("workflow_id"), 0).toULongLong());
        if (!workflow.isEmpty())
            workflow = preProcessItem(workflowType, workflow);
    }
    return advancedSettingHash(type, item, workflow);
}

QVariantMap SchemaConfig::findActiveItem(const Config *source, const QString &type, quint64 id) const
{
    const auto list = source->crudlists.constFind(type);
    if (list == source->crudlists.constEnd())
        return {};
    for (const QVariant &stored : list->items) {
        const QVariantMap item = stored.toMap();
        if (item.value(KeyId).toULongLong() == id && item.value(KeyActive, false).toBool())
            return item;
    }
    return {};
}

QVariantMap SchemaConfig::exportConfiguration(const Config *source, int options)
{
    QVariantMap document;
    document.insert(QStringLiteral("schema-version"), source->version);
    document.insert(QStringLiteral("config-serial"), source->serial);
    QVariantMap config;
    for (const CrudList &list : source->crudlists) {
        QVariantList items;
        for (const QVariant &stored : list.items) {
            QVariantMap item = stored.toMap();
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
    for (const CrudPage &page : source->crudpages)
        config.insert(page.path, QVariantMap { { QStringLiteral("values"), page.values } });
    document.insert(KeyConfig, config);
    return document;
}

void SchemaConfig::addPreProcessor(const QString &type, PreProcessor *preProcessor)
{
    QWriteLocker locker(&m_preProcessorsLock);
    const SanitizerLockScope ordering(&m_preProcessorsLock);
    m_preProcessors[type].append(preProcessor);
}

void SchemaConfig::addStorePreProcessor(const QString &type, PreProcessor *preProcessor)
{
    QWriteLocker locker(&m_storePreProcessorsLock);
    const SanitizerLockScope ordering(&m_storePreProcessorsLock);
    m_storePreProcessors[type].append(preProcessor);
}

void SchemaConfig::setGenerator(const QString &key, SchemaConfigGenerator *generator)
{
    QWriteLocker locker(&m_generatorsLock);
    const SanitizerLockScope ordering(&m_generatorsLock);
    m_generators.insert(key, generator);
}

void SchemaConfig::setUpgrader(SchemaConfigUpgrader *upgrader)
{
    // The engine owns the chain: one that is replaced goes with its steps.
    if (m_upgrader.get() != upgrader)
        m_upgrader.reset(upgrader);
}

void SchemaConfig::preProcessForStore(Config *config)
{
    for (auto list = config->crudlists.begin(); list != config->crudlists.end(); ++list) {
        QVariantList items;
        items.reserve(list->items.size());
        for (const QVariant &stored : std::as_const(list->items)) {
            QReadLocker locker(&m_storePreProcessorsLock);
            const SanitizerLockScope ordering(&m_storePreProcessorsLock);
            QVariantMap item = stored.toMap();
            for (PreProcessor *preProcessor : m_storePreProcessors.value(list.key()))
                item = preProcessor->process(item);
            if (!item.contains(KeyLastModified))
                setLastModified(item);
            items << item;
        }
        list->items = items;
    }
}

bool SchemaConfig::saveConfiguration(Config *config, bool isBackupConfig)
{
    preProcessForStore(config);
    const QString text = QString::fromUtf8(m_writer->writeDocument(exportConfiguration(config, 1)));
    bool success = false;
    emit newConfiguration_signal(text, &success, isBackupConfig);
    return success;
}

void SchemaConfig::revertToDefaults(QVariantMap &item, const QString &type, const QVariantMap &defaults,
    const QVariantList &invalidFields, bool *unchanged)
{
    *unchanged = true;
    const QVariantList defaultItems
        = defaults.value(KeyConfig).toMap().value(defaultListKey(type)).toMap().value(KeyItems).toList();
    QVariantMap defaultItem;
    const QVariant id = item.value(KeyId);
    for (const QVariant &candidate : defaultItems) {
        const QVariantMap map = candidate.toMap();
        if (map.value(KeyId) == id) {
            defaultItem = map;
            break;
        }
    }

    for (const QVariant &entry : invalidFields) {
        const QString name = entry.toString();
        if (item.contains(name)) {
            const QVariant value = defaultItem.value(name);
            VEK_LOG_DEBUG(4253, BaseCategory, "Reverted value to default", { "fieldId", name },
                { "reverted value", debugText(value) });
            item.insert(name, value);
            *unchanged = false;
            continue;
        }
        // Not a field of the item: the entry lists refused workflow options.
        const QVariantMap defaultOptions = defaultItem.value(KeyOptionValues).toMap();
        QVariantMap options = item.value(KeyOptionValues).toMap();
        for (const QString &subField : entry.toStringList()) {
            const auto defaultValue = defaultOptions.constFind(subField);
            if (defaultValue == defaultOptions.constEnd()) {
                VEK_LOG_DEBUG(4255, BaseCategory, "Removed field in [option_values]", { "subField", subField });
                options.remove(subField);
                *unchanged = false;
                continue;
            }
            const auto current = options.constFind(subField);
            if (current != options.constEnd() && *current == *defaultValue
                && current->metaType() == defaultValue->metaType()) {
                VEK_LOG_DEBUG(4741, BaseCategory, "The org value is the same as the default value. Skip reverting",
                    { "subField", subField }, { "reverted value", debugText(*defaultValue) });
                continue;
            }
            VEK_LOG_DEBUG(4254, BaseCategory, "Reverted value to default within [option_values]",
                { "subField", subField }, { "reverted value", debugText(*defaultValue) });
            options.insert(subField, *defaultValue);
            *unchanged = false;
        }
        item.insert(KeyOptionValues, options);
    }
}

void SchemaConfig::loadValues(QVariantMap document, Config *target)
{
    loadValues(std::move(document), target, false);
}

void SchemaConfig::loadValues(QVariantMap document, Config *target, bool repair)
{
    const auto version = document.constFind(KeySchemaVersion);
    if (version == document.constEnd() || version->isNull())
        throw Exception(QStringLiteral("Schema version is missing"));
    const double documentVersion = version->toDouble();
    const double schemaVersion = target->version;
    if (!SchemaConfigUpgrader::versionsEqual(documentVersion, schemaVersion)) {
        if (!(documentVersion < schemaVersion))
            throw Exception(QStringLiteral("Configuration version is too new, max supported version: %1")
                                .arg(QString::number(schemaVersion, 'g', QLocale::FloatingPointShortest)));
        if (!m_upgrader)
            throw Exception(QStringLiteral("Can't upgrade configuration"));
        document = m_upgrader->upgrade(schemaVersion, document);
    }

    target->serial = document.value(KeyConfigSerial).toInt();
    QStringList loadedTypes;
    const QVariantMap config = document.value(KeyConfig).toMap();
    QHash<QString, QString> listByPath;
    for (const CrudList &list : std::as_const(target->crudlists))
        listByPath.insert(list.path, list.id);
    // The items as the document has them, before any is checked: an item is validated against the items
    // of this document that it refers to (a rule against its workflow), not those in force.
    for (auto entry = config.cbegin(); entry != config.cend(); ++entry) {
        const auto type = listByPath.constFind(entry.key());
        if (type != listByPath.constEnd())
            target->crudlists[*type].items = entry.value().toMap().value(KeyItems).toList();
    }
    for (auto entry = config.cbegin(); entry != config.cend(); ++entry) {
        const QString &key = entry.key();
        const auto samePath = [&key](const auto &candidate) { return candidate.path == key; };
        const auto list = std::find_if(target->crudlists.begin(), target->crudlists.end(), samePath);
        const auto page = std::find_if(target->crudpages.begin(), target->crudpages.end(), samePath);
        if (list == target->crudlists.end() && page == target->crudpages.end())
            throw Exception(QStringLiteral("Unknown configuration found: %1").arg(key));
        if (list != target->crudlists.end()) {
            loadList(entry.value().toMap(), &*list, target, repair);
            loadedTypes << list.key();
        }
        if (page != target->crudpages.end()) {
            const QVariantMap values = entry.value().toMap().value(KeyValues).toMap();
            QString error;
            if (!validatePage(target, page->id, values, &error))
                throw Exception(QStringLiteral("Invalid item for type: %1, error: %2").arg(page->id, error));
            page->values = values;
        }
    }

    // After the walk, so that a rule's hash reads its workflow from this document.
    for (const QString &type : std::as_const(loadedTypes)) {
        CrudList &list = target->crudlists[type];
        QMap<quint64, QVariantMap> hashes;
        for (const QVariant &stored : std::as_const(list.items)) {
            const QVariantMap item = stored.toMap();
            hashes.insert(item.value(KeyId).toULongLong(),
                { { QStringLiteral("DS_ADVANCED_SETTING_HASH"), dsAdvancedSettingHash(type, item, target) } });
        }
        list.prefHashes = hashes;
    }
}

void SchemaConfig::loadList(const QVariantMap &entry, CrudList *list, Config *target, bool repair)
{
    QVariantList items = entry.value(KeyItems).toList();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QVariantMap item = items.at(i).toMap();
        if (!item.value(KeyActive, true).toBool())
            continue;
        const QString name = item.value(KeyName).toString();
        QString error;
        QVariantList invalid;
        if (validateItem(target, list->id, item, &error, &invalid))
            continue;
        // Only a load of stored text repairs, and only on the owner thread.
        if (!repair || invalid.isEmpty())
            throw itemError(list->id, error, name);

        VEK_LOG_INFO(4252, BaseCategory, "Existing database contains invalid values, reverted item to default value",
            { "item", debugText(item) }, { "invalidFields", debugText(invalid) });
        bool unchanged = true;
        revertToDefaults(item, list->id, m_defaultConfiguration, invalid, &unchanged);
        if (!unchanged) {
            setLastModified(item);
            items[i] = item;
            m_revertCount.fetch_add(1);
        }
        // A repair that leaves the item invalid must not put it in force (and be rewritten at every load).
        QString repairedError;
        if (!validateItem(target, list->id, item, &repairedError, nullptr))
            throw itemError(list->id, repairedError, name);
    }
    list->items = items;

    if (!list->orderable)
        return;
    QList<quint64> order;
    for (const QVariant &id : entry.value(KeyOrder).toList())
        order << id.toULongLong();
    const QSet<quint64> ordered(order.cbegin(), order.cend());
    qsizetype active = 0;
    for (const QVariant &stored : std::as_const(items)) {
        const QVariantMap item = stored.toMap();
        if (!item.value(KeyActive, false).toBool())
            continue;
        ++active;
        if (!ordered.contains(item.value(KeyId).toULongLong()))
            throw Exception(QStringLiteral("Invalid item order for type: %1").arg(list->id));
    }
    if (active != order.size())
        throw Exception(QStringLiteral("Invalid item order for type, non existing item: %1").arg(list->id));
    list->order = order;
}

void SchemaConfig::commit(const Config &working)
{
    *m_config = working;
    m_configSerial = m_config->serial;
    clearRuleCache();
}

void SchemaConfig::clearRuleCache()
{
    QWriteLocker locker(&m_ruleCacheLock);
    const SanitizerLockScope ordering(&m_ruleCacheLock);
    // Let go rather than emptied in place: a caller may still hold and read the cached list.
    m_ruleCache = QVariantList();
    ++m_ruleCacheGeneration;
}

void SchemaConfig::loadFailed(const QString &reason)
{
    if (m_loaded.load() == 1)
        return;
    {
        QMutexLocker locker(&m_loadErrorMutex);
        m_loadError = reason;
    }
    m_loadFailed.store(true);
}

bool SchemaConfig::waitUntilLoaded(QString *error) const
{
    for (;;) {
        if (m_loaded.load() == 1)
            return true;
        if (m_loadFailed.load()) {
            if (error) {
                QMutexLocker locker(&m_loadErrorMutex);
                *error = m_loadError;
            }
            return false;
        }
        QThread::msleep(10);
    }
}

void SchemaConfig::loadDefaultConfig_slot()
{
    try {
        Config working = configInForce();
        loadValues(m_defaultConfiguration, &working, false);
        commit(working);
        m_loaded.store(1);
    } catch (...) {
        const QString reason = currentExceptionText();
        VEK_LOG_ERROR(1702, BaseCategory, "Unable to load default configuration", { "error", reason });
        loadFailed(QStringLiteral("Unable to load default configuration: %1").arg(reason));
        return;
    }
    storeLoaded(1703, "Unable to save default configuration");
}

void SchemaConfig::storeLoaded(quint64 msgid, const char *message)
{
    QString reason;
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        if (saveConfiguration(m_config.get(), false))
            return;
    } catch (...) {
        reason = currentExceptionText();
    }
    if (reason.isEmpty())
        VEK_LOG_ERROR(msgid, BaseCategory, QString::fromLatin1(message));
    else
        VEK_LOG_ERROR(msgid, BaseCategory, QString::fromLatin1(message), { "reason", reason });
}

bool SchemaConfig::loadNewConfigurationVariant_slot(QVariantMap newConfiguration)
{
    return loadIntoForce(newConfiguration, false);
}

bool SchemaConfig::loadIntoForce(const QVariantMap &newConfiguration, bool repair)
{
    QString reason;
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        Config working = *m_config;
        loadValues(newConfiguration, &working, repair);
        commit(working);
        m_loaded.store(1);
        return true;
    } catch (...) {
        reason = currentExceptionText();
    }
    VEK_LOG_ERROR(1706, BaseCategory, "Unable to load configuration, revert to previous one", { "reason", reason });
    loadFailed(QStringLiteral("Unable to load configuration: %1").arg(reason));
    return false;
}

void SchemaConfig::loadNewConfiguration_slot(QString newConfiguration)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(newConfiguration.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        VEK_LOG_ERROR(
            1704, BaseCategory, "Unable to parse default value as JSON", { "error", parseError.errorString() });
        loadFailed(QStringLiteral("Unable to parse the stored configuration: %1").arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        VEK_LOG_ERROR(1705, BaseCategory, "Invalid JSON provided for default value");
        loadFailed(QStringLiteral("The stored configuration is not a JSON object"));
        return;
    }

    m_revertCount.store(1);
    const QVariantMap map = document.object().toVariantMap();
    if (loadIntoForce(map, true)) {
        // Written back once when the load upgraded or repaired the stored document.
        const bool upgraded
            = !SchemaConfigUpgrader::versionsEqual(map.value(KeySchemaVersion).toDouble(), m_config->version);
        if (upgraded || m_revertCount.load() > 1)
            storeLoaded(2555, "Unable to save updated configuration");
    }
    m_revertCount.store(0);
}

void SchemaConfig::loadNewConfigurationVariant(const QVariantMap &newConfiguration)
{
    if (QThread::currentThread() == thread())
        loadNewConfigurationVariant_slot(newConfiguration);
    else
        emit loadNewConfigurationVariant_signal(newConfiguration);
}

void SchemaConfig::upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage)
{
    // Runs behind a blocking queued connection: every failure is reported through errorMessage.
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        Config working = *m_config;
        if (!m_upgrader)
            throw Exception(QStringLiteral("Can't upgrade configuration"));
        const QVariantMap upgraded = m_upgrader->upgrade(working.version, oldConfig);
        loadValues(upgraded, &working);
        validateConfiguration(&working, errorMessage);
        *newConfig = exportConfiguration(&working, ActiveOnly | PreProcessed);
    } catch (...) {
        *errorMessage = currentExceptionText();
    }
}

QVariantMap SchemaConfig::preProcessItem(const QString &type, const QVariantMap &item) const
{
    QReadLocker locker(&m_preProcessorsLock);
    const SanitizerLockScope ordering(&m_preProcessorsLock);
    QVariantMap result = item;
    if (!result.contains(KeyLastModified))
        result.insert(KeyLastModified, 0);
    for (PreProcessor *preProcessor : m_preProcessors.value(type))
        result = preProcessor->process(result);
    return result;
}

QVariantMap SchemaConfig::getItem(const QString &type, qulonglong id)
{
    QVariantMap result;
    if (QThread::currentThread() == thread())
        getItem_slot(type, id, &result);
    else
        emit getItem_signal(type, id, &result);
    return result.isEmpty() ? result : preProcessItem(type, result);
}

QVariantMap SchemaConfig::getItemOrDefault(const QString &type, quint64 id)
{
    const QVariantMap item = getItem(type, id);
    return item.isEmpty() ? defaultItem(type, id) : item;
}

QVariantMap SchemaConfig::getItemOrDefault(const Config *source, const QString &type, quint64 id) const
{
    const QVariantMap item = findActiveItem(source, type, id);
    return item.isEmpty() ? defaultItem(type, id) : preProcessItem(type, item);
}

QVariantMap SchemaConfig::defaultItem(const QString &type, quint64 id) const
{
    const QVariantList defaults
        = m_defaultConfiguration.value(KeyConfig).toMap().value(defaultListKey(type)).toMap().value(KeyItems).toList();
    for (const QVariant &candidate : defaults) {
        const QVariantMap map = candidate.toMap();
        if (map.value(KeyId).toULongLong() == id)
            return preProcessItem(type, map);
    }
    return {};
}

} // namespace vek::schemaconfig
