#pragma once

#include <QString>

namespace vek::schemaconfig {

// A rule over the whole document: a script expression that must yield the boolean true.
struct DocumentRule
{
    QString id;
    QString display; // shown when the rule fails
    QString validator; // the script, run with the global "config" bound to the document's "config"
};

} // namespace vek::schemaconfig
