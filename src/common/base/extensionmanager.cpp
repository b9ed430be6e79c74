/*
 * Loads extension libraries, resolves their C entry points by symbol name and routes requests to
 * them. addModule() fills the module table, setup() then runs the set-up functions and stores
 * their results, and handle() copies one module's entry points out. The manager's own invoke() and
 * book() build such a handle from the request and call through it, so both routes make the same
 * checks. A result map from a module is copied or moved out and then given back to that module's
 * free function.
 */
#include "common/base/extensionmanager.h"

#include "common/base/exception.h"

#include <QLibrary>

namespace vek::Extension {

namespace {

// Moves the module's result into the caller's map and hands the module's map back to it.
void takeResult(kvs_free_t freeResult, QVariantMap *moduleResult, QVariantMap *result)
{
    // A module that returned no map leaves the caller an empty one, so content from an earlier
    // call cannot pass for a new result.
    if (result) {
        if (moduleResult)
            *result = std::move(*moduleResult);
        else
            result->clear();
    }
    if (moduleResult) {
        // After the move this map may still hold the caller's former content, and with a null
        // `result` it holds the unwanted outcome; it is emptied here before the module frees it.
        moduleResult->clear();
        freeResult(&moduleResult);
    }
}

} // namespace

ExtensionManager::ExtensionManager(QObject *parent)
    : QObject(parent)
{
}

// The libraries stay loaded: notification callbacks may still point into them.
ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::addModule(const QString &name, const QString &fileName, bool setUp)
{
    auto library = QSharedPointer<QLibrary>::create(fileName);
    if (!library->load())
        throw Exception(QStringLiteral("Failed to load extension '%1': %2").arg(name, library->errorString()));

    Module module;
    module.library = library;
    // A symbol the library does not export resolves to null. That is no error yet: setup() or the
    // first call that needs the entry point reports it.
    module.setup = reinterpret_cast<kvs_setup_t>(library->resolve("kvs_setup"));
    module.invoke = reinterpret_cast<kvs_invoke_t>(library->resolve("kvs_invoke"));
    module.book = reinterpret_cast<kvs_book_t>(library->resolve("kvs_book"));
    module.free = reinterpret_cast<kvs_free_t>(library->resolve("kvs_free"));
    m_modules.insert(name, module);
    // Adding a name again replaces its entry points but keeps its first place in the order, so one
    // setup() run never sets a module up twice.
    if (setUp && !m_moduleOrder.contains(name))
        m_moduleOrder.append(name);
}

void ExtensionManager::setup(const QVariantMap &configuration)
{
    for (const QString &name : std::as_const(m_moduleOrder)) {
        const Module module = m_modules.value(name);
        if (!module.setup)
            throw Exception(QStringLiteral("Failed to resolve 'setup' method of extension '%1'").arg(name));
        if (!module.free)
            throw Exception(QStringLiteral("Failed to resolve 'free' method of extension '%1'").arg(name));

        // A module without an entry in the configuration is set up with an empty map.
        const QVariantMap moduleConfiguration = configuration.value(name).toMap();
        QVariantMap *result = nullptr;
        const qint16 rc = module.setup(&moduleConfiguration, &result);
        // Zero and positive codes count as success. The error text is copied out before the map is
        // freed, and modules set up earlier in the loop stay set up.
        if (rc < 0) {
            const QString error = result ? result->value(QStringLiteral("error")).toString() : QString();
            if (result)
                module.free(&result);
            throw Exception(QStringLiteral("Extension setting up failed: extension: '%1', rc: '%2', error: '%3'")
                                .arg(name, QString::number(rc), error));
        }
        if (result) {
            QVariantMap stored;
            takeResult(module.free, result, &stored);
            stored.remove(QStringLiteral("rc"));
            stored.remove(QStringLiteral("module"));
            // A map that held only the two removed keys is stored as an empty map, which
            // setupResult() keeps distinct from no result at all.
            m_setupResults.insert(name, stored);
        }
    }
}

ExtensionManager::Handle ExtensionManager::handle(const QString &module) const
{
    // An unknown name does not throw here; the handle stays marked as not found and fails when it
    // is first called.
    Handle handle;
    handle.m_name = module;
    const auto it = m_modules.constFind(module);
    if (it != m_modules.constEnd()) {
        // The entry points are enough for a call: a library once loaded is never unloaded.
        handle.m_found = true;
        handle.m_invoke = it->invoke;
        handle.m_book = it->book;
        handle.m_free = it->free;
    }
    return handle;
}

ExtensionManager::Handle ExtensionManager::handleFor(const QVariantMap &request) const
{
    static const QString moduleKey = QStringLiteral("module");
    const auto it = request.constFind(moduleKey);
    // A request without the key gives an empty name, which check() turns into its own error text.
    return handle(it == request.constEnd() ? QString() : it->toString());
}

void ExtensionManager::invoke(const QVariantMap &request, QVariantMap *result) const
{
    handleFor(request).invoke(request, result);
}

void ExtensionManager::book(const QVariantMap &request, kvs_notify_t callback, void *context, QVariantMap *result) const
{
    handleFor(request).book(request, callback, context, result);
}

void ExtensionManager::Handle::check(const char *entryPoint, bool resolved) const
{
    // Tested first because an empty name would otherwise be reported as an extension not found. A
    // default-constructed handle ends here too.
    if (m_name.isEmpty())
        throw Exception(QStringLiteral("'module' key missed"));
    if (!m_found)
        throw Exception(QStringLiteral("Extension '%1' not found").arg(m_name));
    if (!resolved)
        throw Exception(
            QStringLiteral("'%1' method is missed from extension '%2'").arg(QLatin1String(entryPoint), m_name));
    // Checked before the module runs, since a result map could not be given back afterwards.
    if (!m_free)
        throw Exception(QStringLiteral("'free' method is missed from extension '%1'").arg(m_name));
}

void ExtensionManager::Handle::invoke(const QVariantMap &request, QVariantMap *result) const
{
    check("invoke", m_invoke != nullptr);
    // Starts as null so that a module that sets no result is recognised by takeResult().
    QVariantMap *moduleResult = nullptr;
    m_invoke(&request, &moduleResult);
    takeResult(m_free, moduleResult, result);
}

void ExtensionManager::Handle::book(
    const QVariantMap &request, kvs_notify_t callback, void *context, QVariantMap *result) const
{
    check("book", m_book != nullptr);
    QVariantMap *moduleResult = nullptr;
    m_book(&request, callback, context, &moduleResult);
    takeResult(m_free, moduleResult, result);
}

QVariant ExtensionManager::setupResult(const QString &module) const
{
    return m_setupResults.value(module);
}

} // namespace vek::Extension
