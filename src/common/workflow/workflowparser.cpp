/*
 * Turns a definition's JSON into a WorkflowConfiguration and shares one object among definitions
 * with the same content. The compact JSON text is the cache key: a hit returns at once, while a
 * miss fills a new object from the triggers and then the blocks, checks the option definitions and
 * only then stores it. Parsing runs without the cache lock, so the key is looked up again before
 * storing. Reading a file is a separate step that yields the JSON object to parse.
 */
#include "common/workflow/workflowparser.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/rest/workflowoptions/workflowoptionsdefinition.h"
#include "common/workflow/workflowconfiguration.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QReadLocker>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QWriteLocker>

#include <memory>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");

struct ContentCache
{
    // Guards byContent. Entries are not removed, which keeps the plain pointers handed out valid.
    QReadWriteLock lock;
    QMap<QString, QSharedPointer<WorkflowConfiguration>> byContent;
};

// Never destroyed: loaders, workflows and validators keep plain pointers into it until the process ends.
ContentCache &contentCache()
{
    // Initialisation of a local static is thread-safe, so the first callers may arrive together.
    static ContentCache *const cache = new ContentCache;
    return *cache;
}

QString stringOrEmpty(const QJsonValue &value)
{
    // A value of the wrong type is treated like a missing one: the number 5 gives an empty string,
    // not "5".
    return value.isString() ? value.toString() : QString();
}

} // namespace

void readTriggers(const QJsonObject &definition, WorkflowConfiguration *configuration)
{
    const QJsonObject triggers = json::getObject(definition, QStringLiteral("triggers"));
    // Only the REST part is forgiven. An Exception from the "triggers" lookup above still reaches
    // the caller.
    try {
        const QJsonObject rest = json::getObject(triggers, QStringLiteral("rest"));
        configuration->m_method = stringOrEmpty(rest.value(QLatin1String("method")));
        configuration->m_url = stringOrEmpty(rest.value(QLatin1String("url")));
        // Anything but a real boolean counts as true, so a missing member and the string "false"
        // both leave the workflow restricted.
        configuration->m_restricted = rest.value(QLatin1String("restricted")).toBool(true);
    } catch (const Exception &) {
        // No usable REST trigger is not an error: the workflow simply has none.
        configuration->m_method.clear();
        configuration->m_url.clear();
        configuration->m_restricted = true;
    }
    // The URL text is itself a pattern; an invalid one never matches and is reported by the validator.
    configuration->prepareUrlPattern();
    configuration->m_internalTrigger = stringOrEmpty(triggers.value(QLatin1String("internal")));
}

void readBlocks(const QJsonObject &definition, WorkflowConfiguration *configuration)
{
    const QJsonObject blocks = json::getObject(definition, QStringLiteral("blocks"));
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        const QJsonObject blockObject = json::toObject(it.key(), it.value());
        // Held by unique_ptr until it is complete, so a throw from the lookups below frees the
        // partly filled block.
        auto block = std::make_unique<BlockConfig>();
        block->type = json::getString(blockObject, QStringLiteral("type"));
        // A local copy, because the two reserved names are taken out of it. From {"default": "a",
        // "error": "b", "x": "c"} the loop below sees just "x", which becomes an expression
        // leading to "c".
        QJsonObject transition = json::getObject(blockObject, QStringLiteral("transition"));
        block->defaultTarget = stringOrEmpty(transition.take(QLatin1String("default")));
        block->errorTarget = stringOrEmpty(transition.take(QLatin1String("error")));
        for (auto t = transition.begin(); t != transition.end(); ++t)
            block->transitions.insert(t.key(), stringOrEmpty(t.value()));
        const QJsonValue options = blockObject.value(QLatin1String("options"));
        // Options that are missing or not an object leave the block with none instead of failing
        // the parse.
        if (options.isObject()) {
            const QJsonObject optionObject = options.toObject();
            for (auto o = optionObject.begin(); o != optionObject.end(); ++o)
                block->options.insert(o.key(), o.value().toVariant());
        }
        configuration->m_blocks.insert(it.key(), block.release());
    }
}

WorkflowConfiguration *parseWorkflowConfiguration(const QJsonObject &definition)
{
    VEK_LOG_DUMP(108, Category, QStringLiteral("Parse workflow configuration"), { "content", Log::debugText(definition) });

    // The text comes from the parsed object, so two files that differ only in whitespace share a
    // key.
    const QString key = QString::fromUtf8(QJsonDocument(definition).toJson(QJsonDocument::Compact));
    ContentCache &cache = contentCache();
    {
        QReadLocker locker(&cache.lock);
        // Declared after the locker, so it ends while the lock is still held.
        const SanitizerLockScope order(&cache.lock);
        const auto found = cache.byContent.constFind(key);
        if (found != cache.byContent.constEnd())
            return found.value().data();
    }

    QSharedPointer<WorkflowConfiguration> configuration(new WorkflowConfiguration);
    readTriggers(definition, configuration.data());
    readBlocks(definition, configuration.data());
    // A definition with unusable option definitions is refused before anything is cached for it.
    rest::checkWorkflowOptionsDefinition(definition);

    QWriteLocker locker(&cache.lock);
    const SanitizerLockScope order(&cache.lock);
    // Another thread may have stored the same content meanwhile. Its object is returned, and the
    // one built here is freed by its shared pointer, so no caller ever sees two objects for one
    // key.
    const auto found = cache.byContent.constFind(key);
    if (found != cache.byContent.constEnd())
        return found.value().data();
    cache.byContent.insert(key, configuration);
    return configuration.data();
}

QJsonObject readDefinitionFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Can't open workflow configuration file; path='%1'").arg(path));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("Can't parse workflow configuration file; error='%1', path='%2'")
                            .arg(error.errorString(), path));
    // Valid JSON can still have an array as its root, such as [], and that is refused here.
    if (!document.isObject())
        throw Exception(QStringLiteral("Json root is not an object"));
    return document.object();
}

} // namespace vek::workflow
