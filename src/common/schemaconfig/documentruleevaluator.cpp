#include "common/schemaconfig/documentruleevaluator.h"

#include <QHash>
#include <QJSEngine>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <cstring>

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

// Copies a kept section for one rule. Kept values hold only primitives, plain objects and arrays, and no
// member named "__proto__"; the copy has the same members in the same order, as a fresh conversion would.
// Its assignments go through the prototypes of plain objects and arrays, which the caller checks first.
const char *const NewCopyScript = R"~((function () {
    var isArray = Array.isArray, keysOf = Object.keys;
    function copy(value) {
        if (isArray(value)) {
            var array = [];
            for (var i = 0; i < value.length; ++i) {
                var element = value[i];
                array[i] = typeof element === 'object' && element !== null ? copy(element) : element;
            }
            return array;
        }
        var object = {}, keys = keysOf(value);
        for (var j = 0; j < keys.length; ++j) {
            var member = value[keys[j]];
            object[keys[j]] = typeof member === 'object' && member !== null ? copy(member) : member;
        }
        return object;
    }
    return copy;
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
    function shapeOf(object) {
        for (var i = 0; i < shapes.length; ++i)
            if (shapes[i].object === object)
                return shapes[i];
    }
    var objectShape = shapeOf(prototypeOf({})), arrayShape = shapeOf(prototypeOf([]));
    function restore() {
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
    }
    // Whether assignments to fresh objects and arrays still only add members: copies rely on it.
    restore.prototypesUntouched = function () {
        return unchanged(objectShape) && unchanged(arrayShape);
    };
    return restore;
}))~";

} // namespace

namespace {

const QVariantMap &mapIn(const QVariant &value)
{
    return *static_cast<const QVariantMap *>(value.constData());
}

const QVariantList &listIn(const QVariant &value)
{
    return *static_cast<const QVariantList *>(value.constData());
}

// Whether a kept script value may stand for `value`: only maps, lists and scalars that convert to
// primitives, and no member that an assignment would take for the prototype.
bool keepable(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
        return true;
    case QMetaType::QVariantMap: {
        const QVariantMap &map = mapIn(value);
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.key() == QLatin1String("__proto__") || !keepable(it.value()))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList &list = listIn(value);
        return std::all_of(list.cbegin(), list.cend(), keepable);
    }
    default:
        return false;
    }
}

// Whether `now` converts to what `before` converted to: the same data of a map or a list (held by the
// keeper, so never changed in place), or an equal scalar of the same type (doubles bit for bit: -0 is
// not 0 to a script).
bool unchanged(const QVariant &before, const QVariant &now)
{
    const int type = now.typeId();
    if (before.typeId() != type)
        return false;
    switch (type) {
    case QMetaType::QVariantMap:
        return mapIn(before).isSharedWith(mapIn(now));
    case QMetaType::QVariantList:
        return listIn(before).isSharedWith(listIn(now));
    case QMetaType::Double:
        return std::memcmp(before.constData(), now.constData(), sizeof(double)) == 0;
    default:
        return before == now;
    }
}

// What tells a map or a list apart from others while the data is held: the address of its content.
const void *identity(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantMap && !mapIn(value).isEmpty())
        return &mapIn(value).cbegin().value();
    if (value.typeId() == QMetaType::QVariantList && !listIn(value).isEmpty())
        return listIn(value).constData();
    return nullptr;
}

} // namespace

// Hands the script side the sections of the call in progress. The sections read are converted once and
// kept between calls, together with the data they came from; a later call converts only what its data
// does not share with the kept data, and each rule reads a copy, so that nothing a rule changes is kept.
class SectionSource : public QObject
{
    Q_OBJECT

public:
    SectionSource(QJSEngine *engine, const QJSValue &copy, const QJSValue &prototypesUntouched)
        : m_engine(engine)
        , m_copy(copy)
        , m_prototypesUntouched(prototypesUntouched)
    {
    }

    void setConfig(const QVariantMap *config) { m_config = config; }

    Q_INVOKABLE QJSValue section(const QString &key)
    {
        // Outside a call (a script kept an accessor) there is nothing to read.
        if (!m_config)
            return QJSValue(QJSValue::UndefinedValue);
        const QVariant value = m_config->value(key);
        const int type = value.typeId();
        if (type != QMetaType::QVariantMap && type != QMetaType::QVariantList)
            return m_engine->toScriptValue(value);
        // A rule of this call changed what copies are made with; the engine is dropped after the call.
        const QJSValue untouched = m_prototypesUntouched.call();
        if (!(untouched.isBool() && untouched.toBool()))
            return m_engine->toScriptValue(value);
        auto kept = m_kept.find(key);
        if (kept == m_kept.end())
            kept = m_kept.insert(key, Kept());
        if (!unchanged(kept->source, value)) {
            if (!update(kept->source, kept->value, value)) {
                m_kept.erase(kept);
                return m_engine->toScriptValue(value);
            }
            kept->source = value;
        }
        const QJSValue copy = m_copy.call({ kept->value });
        // Nesting deeper than the script stack allows: the conversion has no such limit.
        return copy.isError() ? m_engine->toScriptValue(value) : copy;
    }

    // Before the engine goes: kept values belong to it.
    void forget()
    {
        m_kept.clear();
        m_copy = QJSValue();
        m_prototypesUntouched = QJSValue();
    }

private:
    struct Kept
    {
        QVariant source; // held, so that data shared with it is unchanged
        QJSValue value; // its conversion; never handed to a rule
    };

    // Makes `value`, the conversion of `before`, that of `now`, changing in place what `now` changed;
    // false when `now` holds something that is not kept.
    bool update(const QVariant &before, QJSValue &value, const QVariant &now)
    {
        const int type = now.typeId();
        if (type == QMetaType::QVariantMap && before.typeId() == type)
            return updateMap(mapIn(before), value, mapIn(now));
        if (type == QMetaType::QVariantList && before.typeId() == type)
            return updateList(listIn(before), value, listIn(now));
        if (!keepable(now))
            return false;
        value = m_engine->toScriptValue(now);
        return true;
    }

    bool updateMap(const QVariantMap &before, QJSValue &value, const QVariantMap &now)
    {
        const bool sameKeys = before.size() == now.size()
            && std::equal(before.keyBegin(), before.keyEnd(), now.keyBegin(), now.keyEnd());
        if (!sameKeys) {
            if (!keepable(now))
                return false;
            value = m_engine->toScriptValue(now);
            return true;
        }
        auto old = before.cbegin();
        for (auto it = now.cbegin(); it != now.cend(); ++it, ++old) {
            if (unchanged(old.value(), it.value()))
                continue;
            QJSValue member = value.property(it.key());
            if (!update(old.value(), member, it.value()))
                return false;
            value.setProperty(it.key(), member);
        }
        return true;
    }

    bool updateList(const QVariantList &before, QJSValue &value, const QVariantList &now)
    {
        if (before.size() == now.size()) {
            for (qsizetype i = 0; i < now.size(); ++i) {
                if (unchanged(before.at(i), now.at(i)))
                    continue;
                QJSValue element = value.property(quint32(i));
                if (!update(before.at(i), element, now.at(i)))
                    return false;
                value.setProperty(quint32(i), element);
            }
            return true;
        }
        // Items added or removed: the others keep their conversions, each used at one place only, so
        // that a later change in place reaches one position.
        QHash<const void *, qsizetype> at;
        at.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i) {
            if (const void *id = identity(before.at(i)))
                at.insert(id, i);
        }
        QJSValue array = m_engine->newArray(quint32(now.size()));
        for (qsizetype i = 0; i < now.size(); ++i) {
            const QVariant &element = now.at(i);
            const auto found = at.find(identity(element));
            if (found != at.end() && identity(element)) {
                array.setProperty(quint32(i), value.property(quint32(*found)));
                at.erase(found);
            } else if (keepable(element)) {
                array.setProperty(quint32(i), m_engine->toScriptValue(element));
            } else {
                return false;
            }
        }
        value = array;
        return true;
    }

    QJSEngine *m_engine;
    QJSValue m_copy;
    QJSValue m_prototypesUntouched;
    const QVariantMap *m_config = nullptr;
    QHash<QString, Kept> m_kept;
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
    m_newScope = m_engine->evaluate(QString::fromLatin1(NewScopeScript));
    m_newConfig = m_engine->evaluate(QString::fromLatin1(NewConfigScript));
    const QJSValue makeRestore = m_engine->evaluate(QString::fromLatin1(MakeRestoreScript));
    // The scope's function and its prototypes are watched too: a rule can reach them.
    QJSValue extra = m_engine->newArray(1);
    extra.setProperty(0, m_newScope);
    m_restore = makeRestore.call({ extra });
    m_source = std::make_unique<SectionSource>(m_engine.get(), m_engine->evaluate(QString::fromLatin1(NewCopyScript)),
        m_restore.property(QStringLiteral("prototypesUntouched")));
    m_sourceObject = m_engine->newQObject(m_source.get());
    QJSEngine::setObjectOwnership(m_source.get(), QJSEngine::CppOwnership);
}

void DocumentRuleEvaluator::dropEngine()
{
    if (m_source)
        m_source->forget();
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
