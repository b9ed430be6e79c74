#pragma once

#include <QStringList>
#include <QVariantMap>

namespace vek::rest {

// "support_logout_url", "support_private_key", "support_entity_id": each "support_" and the name of an
// optional field of a single sign-on directory's "sp".
const QStringList &ssoSupportFlags();

// Drops each optional field whose support flag is present and false; the flags stay.
void removeUnsupportedSsoFields(QVariantMap &entity);

} // namespace vek::rest
