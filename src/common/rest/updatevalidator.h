#pragma once

#include "common/rest/configdb.h"

#include <QSet>

namespace vek::rest {

// The update sources "source" may name.
inline const QSet<QString> updateSourceValues { QStringLiteral("internet"), QStringLiteral("folder"),
    QStringLiteral("manual") };

// Validator of "/admin/config/update": schedule, source, pick-up folder and the disabled periods. Tests
// the pick-up folder on disk and creates it when missing.
class UpdateValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;

    // True for an empty path, a folder it could create, and an existing folder it can write in.
    static bool checkPickupFolder(const QString &path);
};

} // namespace vek::rest
