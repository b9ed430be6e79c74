#include "common/rest/ssofields.h"

namespace vek::rest {

void removeUnsupportedSsoFields(QVariantMap &entity)
{
    for (const char *field : { "logout_url", "private_key", "entity_id" }) {
        const auto support = entity.constFind(QLatin1String("support_") + QLatin1String(field));
        if (support != entity.constEnd() && !support->toBool())
            entity.remove(QLatin1String(field));
    }
}

} // namespace vek::rest
