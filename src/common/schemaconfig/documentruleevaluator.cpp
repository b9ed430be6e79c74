#include "common/schemaconfig/documentruleevaluator.h"

#include <QJSEngine>
#include <QObject>

#include <atomic>

namespace vek::schemaconfig {

namespace {

std::atomic<int> g_enginesCreated { 0 };

// One call's scope. Direct eval in this sloppy generator puts a rule's top-level var and function
// declarations into the generator's own scope, where the following rules of the call see them and
// the next call does not; let, const and class stay with their rule. "config" is assigned before each
// rule, so that a rule that declared a var of that name does not hide the next rule's fresh object.
// The generator names nothing of its own that a rule could see or overwrite.
const char *const NewScopeScript = R"~((function* () {
    for (;;) {
        try {
            config = yield;
            yield eval(yield);
        } catch (e) {
            yield e;
        }
    }
}))~";

// The "config" object of one rule: each key converts its value when first read (or takes the value
// first written to it) and is a plain data property from then on.
const char *const NewConfigScript = R"~((function () {
    var define = Object.defineProperty;
    function settle(config, key, value) {
        try {
            define(config, key, { value: value, writable: true, enumerable: true, configurable: true });
        } catch (e) {
            // A frozen object keeps its accessors; each read converts again.
        }
        return value;
    }
    function lazy(config, key, source) {
        define(config, key, {
            get: function () { return settle(config, key, source.section(key)); },
            set: function (value) { settle(config, key, value); },
            enumerable: true,
            configurable: true
        });
    }
    return function (keys, source) {
        var config = {};
        for (var i = 0; i < keys.length; ++i)
            lazy(config, keys[i], source);
        return config;
    };
})())~";

// Takes the shape of the global object, the built-ins it holds, their prototypes and the given
// objects while the engine is fresh. The returned function deletes what a call added to the global
// object and answers whether everything else is as it was; if not, the engine must be dropped.
const char *const MakeRestoreScript = R"~((function (extra) {
    var ownKeys = Reflect.ownKeys, describe = Reflect.getOwnPropertyDescriptor, remove = Reflect.deleteProperty,
        isExtensible = Reflect.isExtensible, prototypeOf = Reflect.getPrototypeOf, same = Object.is;
    var global = (function () { return this; })(), shapes = [], seen = [];
    function watched(object) {
        for (var i = 0; i < seen.length; ++i)
            if (seen[i] === object)
                return true;
        return false;
    }
    function watch(object) {
        if ((typeof object !== 'object' && typeof object !== 'function') || object === null || watched(object))
            return;
        seen.push(object);
        var keys = ownKeys(object), described = [];
        for (var i = 0; i < keys.length; ++i)
            described.push(describe(object, keys[i]));
        shapes.push({ object: object, keys: keys, described: described, extensible: isExtensible(object),
                      prototype: prototypeOf(object) });
    }
    function watchWithPrototypes(object) {
        if ((typeof object !== 'object' && typeof object !== 'function') || object === null)
            return;
        watch(object);
        watch(prototypeOf(object));
        var prototype = describe(object, 'prototype');
        if (prototype && 'value' in prototype) {
            watch(prototype.value);
            watch(prototypeOf(prototype.value));
        }
    }
    watch(global);
    var globalKeys = shapes[0].keys, globalShapes = shapes[0].described;
    for (var i = 0; i < globalKeys.length; ++i)
        watchWithPrototypes(globalShapes[i].value);
    for (var j = 0; j < extra.length; ++j)
        watchWithPrototypes(extra[j]);

    function equal(a, b) {
        return same(a.value, b.value) && a.get === b.get && a.set === b.set && a.writable === b.writable
            && a.enumerable === b.enumerable && a.configurable === b.configurable;
    }
    function unchanged(shape) {
        var keys = ownKeys(shape.object);
        if (keys.length !== shape.keys.length || isExtensible(shape.object) !== shape.extensible
            || prototypeOf(shape.object) !== shape.prototype)
            return false;
        for (var i = 0; i < keys.length; ++i) {
            if (keys[i] !== shape.keys[i] || !equal(describe(shape.object, keys[i]), shape.described[i]))
                return false;
        }
        return true;
    }
    function known(key) {
        for (var i = 0; i < globalKeys.length; ++i)
            if (globalKeys[i] === key)
                return true;
        return false;
    }
    return function () {
        var keys = ownKeys(global);
        for (var i = 0; i < keys.length; ++i) {
            if (!known(keys[i]) && !remove(global, keys[i]))
                return false;
        }
        for (var j = 0; j < shapes.length; ++j) {
            if (!unchanged(shapes[j]))
                return false;
        }
        return true;
    };
}))~";

} // namespace

// Hands the script side the sections of the call in progress.
class SectionSource : public QObject
{
    Q_OBJECT

public:
    explicit SectionSource(QJSEngine *engine)
        : m_engine(engine)
    {
    }

    void setConfig(const QVariantMap *config) { m_config = config; }

    Q_INVOKABLE QJSValue section(const QString &key) const
    {
        // Outside a call (a script kept an accessor) there is nothing to read.
        if (!m_config)
            return QJSValue(QJSValue::UndefinedValue);
        return m_engine->toScriptValue(m_config->value(key));
    }

private:
    QJSEngine *m_engine;
    const QVariantMap *m_config = nullptr;
};

DocumentRuleEvaluator::DocumentRuleEvaluator() = default;

DocumentRuleEvaluator::~DocumentRuleEvaluator()
{
    dropEngine();
}

void DocumentRuleEvaluator::makeEngine()
{
    m_engine = std::make_unique<QJSEngine>();
    ++g_enginesCreated;
    m_source = std::make_unique<SectionSource>(m_engine.get());
    m_newScope = m_engine->evaluate(QString::fromLatin1(NewScopeScript));
    m_newConfig = m_engine->evaluate(QString::fromLatin1(NewConfigScript));
    const QJSValue makeRestore = m_engine->evaluate(QString::fromLatin1(MakeRestoreScript));
    // The scope's function and its prototypes are watched too: a rule can reach them.
    QJSValue extra = m_engine->newArray(1);
    extra.setProperty(0, m_newScope);
    m_restore = makeRestore.call({ extra });
    m_sourceObject = m_engine->newQObject(m_source.get());
    QJSEngine::setObjectOwnership(m_source.get(), QJSEngine::CppOwnership);
}

void DocumentRuleEvaluator::dropEngine()
{
    m_restore = QJSValue();
    m_sourceObject = QJSValue();
    m_newConfig = QJSValue();
    m_newScope = QJSValue();
    m_engine.reset();
    m_source.reset();
}

bool DocumentRuleEvaluator::evaluate(const QList<DocumentRule> &rules, const QVariantMap &config, QString *errorMessage)
{
    if (rules.isEmpty())
        return true;
    if (!m_engine)
        makeEngine();
    m_source->setConfig(&config);
    const QJSValue keyList = m_engine->toScriptValue(config.keys());

    QJSValue scope = m_newScope.call();
    const QJSValue next = scope.property(QStringLiteral("next"));
    next.callWithInstance(scope);
    bool clean = !scope.isError();
    bool result = true;
    for (const DocumentRule &rule : rules) {
        // A fresh object for every rule, so that a rule changing it cannot mislead the next one.
        next.callWithInstance(scope, { m_newConfig.call({ keyList, m_sourceObject }) });
        const QJSValue step = next.callWithInstance(scope, { rule.validator });
        const QJSValue value = step.property(QStringLiteral("value"));
        next.callWithInstance(scope);
        if (step.isError())
            clean = false;
        if (!(value.isBool() && value.toBool())) {
            // A failed rule is a refusal even without a text of its own.
            *errorMessage
                = rule.display.isEmpty() ? QStringLiteral("Configuration rule failed: %1").arg(rule.id) : rule.display;
            result = false;
        }
    }
    m_source->setConfig(nullptr);
    const QJSValue restored = m_restore.call();
    if (!clean || !(restored.isBool() && restored.toBool()))
        dropEngine();
    return result;
}

int DocumentRuleEvaluator::enginesCreated()
{
    return g_enginesCreated.load();
}

} // namespace vek::schemaconfig

#include "documentruleevaluator.moc"
