#pragma once

#include "common/schemaconfig/schemaconfig.h"

#include <QString>

namespace vek::rest {
class ConfigDb;
}

namespace vek::core {

class ExternalConfigHandler;

// The choices of the policy's external scanner and action selectors: each configured item's command hash,
// labelled with its name, read from the settings store at every call.
class CoreExternalItemGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    ~CoreExternalItemGenerator() override;

    QVariantMap generate() override;

protected:
    // The handler is kept for the core's wiring; the choices come from the store alone.
    CoreExternalItemGenerator(ExternalConfigHandler *handler, rest::ConfigDb *store, const QString &path);

private:
    ExternalConfigHandler *m_handler;
    rest::ConfigDb *m_store;
    const QString m_path;
    const QString m_listKey;
};

class CoreExternalScannerGenerator : public CoreExternalItemGenerator
{
public:
    CoreExternalScannerGenerator(ExternalConfigHandler *handler, rest::ConfigDb *store);
};

class CoreExternalActionGenerator : public CoreExternalItemGenerator
{
public:
    CoreExternalActionGenerator(ExternalConfigHandler *handler, rest::ConfigDb *store);
};

} // namespace vek::core
