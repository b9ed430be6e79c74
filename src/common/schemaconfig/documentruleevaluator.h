#pragma once

#include "common/schemaconfig/documentrule.h"

#include <QJSValue>
#include <QList>
#include <QVariantMap>

#include <memory>

class QJSEngine;

namespace vek::schemaconfig {

class SectionSource;

// Runs the document rules of a validation in a script engine that is made on first use and kept for
// the validations that follow; use it on one thread only. Each validation runs in a scope of its own:
// what its scripts declare or write globally is gone before the next one, and an engine whose
// built-in objects a script changed is dropped and made anew.
class DocumentRuleEvaluator
{
public:
    DocumentRuleEvaluator();
    ~DocumentRuleEvaluator();

    // True when every rule yields the boolean true; otherwise errorMessage is the display of the
    // last failing rule (a default text naming the rule when it has none). Every rule runs, in order;
    // globals one rule creates are seen by the rules after it in the same call.
    // config is the document's "config" section; each rule gets a fresh script object of it, whose
    // members are converted when the rule first reads them.
    bool evaluate(const QList<DocumentRule> &rules, const QVariantMap &config, QString *errorMessage);

    // How many script engines evaluators have made in this process.
    static int enginesCreated();

private:
    void makeEngine();
    void dropEngine();

    std::unique_ptr<SectionSource> m_source;
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_newScope; // starts the scope of one call
    QJSValue m_newConfig; // the lazily converted "config" object of one rule
    QJSValue m_sourceObject; // m_source as the scripts see it
    QJSValue m_restore; // removes a call's globals; false when the engine cannot be made clean again
};

} // namespace vek::schemaconfig
