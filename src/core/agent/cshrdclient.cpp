/*
 * Passes the configuration to ModuleClient and adds no behaviour of its own.
 */
#include "core/agent/cshrdclient.h"

namespace vek::core {

CshrdClient::CshrdClient(const QVariantMap &configuration)
    : ModuleClient(configuration)
{
}

CshrdClient::~CshrdClient() = default;

} // namespace vek::core
