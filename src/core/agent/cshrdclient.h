#pragma once

#include "core/agent/moduleclient.h"

namespace vek::core {

// The client of the shared-cache module "cshrd": the start-up takes its configuration for the host's
// set-up request and hands it the host afterwards.
class CshrdClient : public ModuleClient
{
    Q_OBJECT

public:
    explicit CshrdClient(const QVariantMap &configuration);
    ~CshrdClient() override;
};

} // namespace vek::core
