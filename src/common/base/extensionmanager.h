#pragma once

#include "common/base/extensionapi.h"

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QLibrary;

namespace vek::Extension {

// Holds the loaded extension modules by name, sets them up once at start and carries every call to them:
// a request map in ("module", "mid", "input"), a result map out ("rc", "error", "output").
//
// The host adds the modules and calls setup() before any other thread uses the manager; afterwards the
// tables never change, so invoke(), book() and setupResult() take no lock and may run on any thread.
class ExtensionManager : public QObject
{
    Q_OBJECT

public:
    explicit ExtensionManager(QObject *parent = nullptr);
    ~ExtensionManager() override;

    // Loads the module's shared library and resolves its entry points once. With setUp, setup() sets the
    // module up, in the order of the calls. Throws vek::Exception when the library cannot be loaded.
    void addModule(const QString &name, const QString &fileName, bool setUp = true);

    // configuration: module name -> that module's configuration map. Stops at the first failing module.
    void setup(const QVariantMap &configuration);

    // One module's entry points, looked up once for a caller that calls the module often. A call through it
    // is invoke() or book() with a request that names the module, failing with the same texts. Take it once
    // the modules are added: it holds a copy of what the table held then.
    class Handle
    {
    public:
        void invoke(const QVariantMap &request, QVariantMap *result) const;
        void book(const QVariantMap &request, kvs_notify_t callback, void *context, QVariantMap *result) const;

    private:
        friend class ExtensionManager;

        // Throws unless the module is there with `resolved` and kvs_free.
        void check(const char *entryPoint, bool resolved) const;

        QString m_name;
        bool m_found = false;
        kvs_invoke_t m_invoke = nullptr;
        kvs_book_t m_book = nullptr;
        kvs_free_t m_free = nullptr;
    };

    Handle handle(const QString &module) const;

    // The caller's result map is replaced by the module's result.
    void invoke(const QVariantMap &request, QVariantMap *result) const;
    void book(const QVariantMap &request, kvs_notify_t callback, void *context, QVariantMap *result) const;

    // The module's set-up result less "rc" and "module"; an invalid QVariant when it returned none.
    QVariant setupResult(const QString &module) const;

private:
    struct Module
    {
        QSharedPointer<QLibrary> library;
        kvs_setup_t setup = nullptr;
        kvs_invoke_t invoke = nullptr;
        kvs_book_t book = nullptr;
        kvs_free_t free = nullptr;
    };

    // The module the request names.
    Handle handleFor(const QVariantMap &request) const;

    QHash<QString, Module> m_modules;
    QStringList m_moduleOrder;
    QVariantMap m_setupResults;
};

} // namespace vek::Extension
