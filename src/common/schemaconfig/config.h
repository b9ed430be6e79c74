#pragma once

#include "common/schemaconfig/crudlist.h"
#include "common/schemaconfig/crudpage.h"
#include "common/schemaconfig/documentrule.h"

#include <QList>
#include <QMap>
#include <QString>

namespace vek::schemaconfig {

class SchemaConfig;

// The processed schema with the policy document it carries. Copies share their containers and
// validators until one side writes, which is how changes are made on working copies.
struct Config
{
    double version = 0;
    qint32 serial = 0;
    QMap<QString, CrudList> crudlists; // by type id
    QMap<QString, CrudPage> crudpages; // by page id
    QList<DocumentRule> rules;
    QString productDisplayName;
    QString productId;
    SchemaConfig *engine = nullptr; // not owned; the "tabs" validators reach the engine through this member
};

} // namespace vek::schemaconfig
