#pragma once

#include "common/rest/user.h"

#include <QSet>
#include <QString>

namespace vek::rest {

// "read", "write", "selfonly", "anyone": the levels a role may grant in a category.
const QSet<QString> &restRightsVocabulary();

// The stored JSON text of a rights column; anything but a JSON object gives no rights.
Rights rightsFromJson(const QString &text);

} // namespace vek::rest
