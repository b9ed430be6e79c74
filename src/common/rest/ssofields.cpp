/*
 * Names the flags that switch optional "sp" fields on, and removes the fields whose flag is
 * present but false.
 */
#include "common/rest/ssofields.h"

namespace vek::rest {

const QStringList &ssoSupportFlags()
{
    static const QStringList flags { QStringLiteral("support_logout_url"), QStringLiteral("support_private_key"),
        QStringLiteral("support_entity_id") };
    return flags;
}

void removeUnsupportedSsoFields(QVariantMap &entity)
{
    const qsizetype prefix = QStringLiteral("support_").size();
    for (const QString &flag : ssoSupportFlags()) {
        const auto support = entity.constFind(flag);
        // The flag itself stays, and a field whose flag is absent is left alone.
        if (support != entity.constEnd() && !support->toBool())
            entity.remove(flag.mid(prefix));
    }
}

} // namespace vek::rest
