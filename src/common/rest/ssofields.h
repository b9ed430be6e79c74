#pragma once

#include <QVariantMap>

namespace vek::rest {

// Drops "logout_url", "private_key" and "entity_id" where the matching "support_" member is false; the
// "support_" members stay.
void removeUnsupportedSsoFields(QVariantMap &entity);

} // namespace vek::rest
