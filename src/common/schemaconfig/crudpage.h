#pragma once

#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

namespace vek::schemaconfig {

class OptionValidator;

// One settings page of the policy document and its values.
struct CrudPage
{
    QString id;
    QString path; // configuration key
    QVariantMap values;
    QSharedPointer<OptionValidator> validator; // null when the page declares no fields
};

} // namespace vek::schemaconfig
