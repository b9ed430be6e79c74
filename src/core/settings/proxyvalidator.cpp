/*
 * Turns the proxy manager's field checks into an error text, empty when the setting passes.
 */
#include "core/settings/proxyvalidator.h"

#include "core/settings/proxymanager.h"

namespace vek::rest {

QString ProxyValidator::validate(const QVariantMap &value)
{
    QString error;
    core::ProxyManager::validateProxyField(&error, value, false);
    return error;
}

} // namespace vek::rest
