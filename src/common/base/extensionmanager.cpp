#include "common/base/extensionmanager.h"

#include "common/base/exception.h"

#include <QLibrary>

namespace vek::Extension {

namespace {

// Moves the module's result into the caller's map and hands the module's map back to it.
void takeResult(kvs_free_t freeResult, QVariantMap *moduleResult, QVariantMap *result)
{
    if (result) {
        if (moduleResult)
            *result = std::move(*moduleResult);
        else
            result->clear();
    }
    if (moduleResult) {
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
    module.setup = reinterpret_cast<kvs_setup_t>(library->resolve("kvs_setup"));
    module.invoke = reinterpret_cast<kvs_invoke_t>(library->resolve("kvs_invoke"));
    module.book = reinterpret_cast<kvs_book_t>(library->resolve("kvs_book"));
    module.free = reinterpret_cast<kvs_free_t>(library->resolve("kvs_free"));
    m_modules.insert(name, module);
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

        const QVariantMap moduleConfiguration = configuration.value(name).toMap();
        QVariantMap *result = nullptr;
        const qint16 rc = module.setup(&moduleConfiguration, &result);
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
            m_setupResults.insert(name, stored);
        }
    }
}

ExtensionManager::Module ExtensionManager::moduleFor(
    const QVariantMap &request, const char *entryPoint, bool resolved(const Module &)) const
{
    const QString name = request.value(QStringLiteral("module")).toString();
    if (name.isEmpty())
        throw Exception(QStringLiteral("'module' key missed"));
    const auto it = m_modules.constFind(name);
    if (it == m_modules.constEnd())
        throw Exception(QStringLiteral("Extension '%1' not found").arg(name));
    if (!resolved(it.value()))
        throw Exception(
            QStringLiteral("'%1' method is missed from extension '%2'").arg(QLatin1String(entryPoint), name));
    if (!it->free)
        throw Exception(QStringLiteral("'free' method is missed from extension '%1'").arg(name));
    return it.value(); // the copy keeps the library loaded for the call
}

void ExtensionManager::invoke(const QVariantMap &request, QVariantMap *result) const
{
    const Module module = moduleFor(request, "invoke", [](const Module &m) { return m.invoke != nullptr; });

    QVariantMap *moduleResult = nullptr;
    module.invoke(&request, &moduleResult);
    takeResult(module.free, moduleResult, result);
}

void ExtensionManager::book(const QVariantMap &request, kvs_notify_t callback, void *context, QVariantMap *result) const
{
    const Module module = moduleFor(request, "book", [](const Module &m) { return m.book != nullptr; });

    QVariantMap *moduleResult = nullptr;
    module.book(&request, callback, context, &moduleResult);
    takeResult(module.free, moduleResult, result);
}

QVariant ExtensionManager::setupResult(const QString &module) const
{
    return m_setupResults.value(module);
}

} // namespace vek::Extension
