#include "common/schemaconfig/documentwriter.h"

#include "common/schemaconfig/enginecommon.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>

namespace vek::schemaconfig {

namespace {

// Any value as QJsonDocument writes it inside a container.
void appendValue(QByteArray &out, const QVariant &value)
{
    const QByteArray array
        = QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact);
    out.append(array.constData() + 1, array.size() - 2);
}

void appendKey(QByteArray &out, const QString &key)
{
    appendValue(out, key);
    out.append(':');
}

QByteArray itemText(const QVariantMap &item)
{
    return QJsonDocument(QJsonObject::fromVariantMap(item)).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray DocumentWriter::writeDocument(const QVariantMap &document)
{
    QMutexLocker locker(&m_mutex);
    QByteArray out;
    out.append('{');
    for (auto it = document.cbegin(); it != document.cend(); ++it) {
        if (it != document.cbegin())
            out.append(',');
        appendKey(out, it.key());
        if (it.key() == KeyConfig && it.value().typeId() == QMetaType::QVariantMap)
            appendConfig(out, it.value().toMap());
        else
            appendValue(out, it.value());
    }
    out.append('}');
    return out;
}

void DocumentWriter::appendConfig(QByteArray &out, const QVariantMap &config)
{
    out.reserve(out.size() + 1024 * 1024);
    out.append('{');
    for (auto member = config.cbegin(); member != config.cend(); ++member) {
        if (member != config.cbegin())
            out.append(',');
        appendKey(out, member.key());
        if (member.value().typeId() != QMetaType::QVariantMap) {
            appendValue(out, member.value());
            continue;
        }
        const QVariantMap entry = member.value().toMap();
        out.append('{');
        for (auto it = entry.cbegin(); it != entry.cend(); ++it) {
            if (it != entry.cbegin())
                out.append(',');
            appendKey(out, it.key());
            if (it.key() == KeyItems && it.value().typeId() == QMetaType::QVariantList) {
                // Only the items of this document are kept afterwards.
                Texts used;
                appendItems(out, it.value().toList(), m_texts.value(member.key()), used);
                m_texts.insert(member.key(), used);
            } else {
                appendValue(out, it.value());
            }
        }
        out.append('}');
    }
    out.append('}');
}

void DocumentWriter::appendItems(QByteArray &out, const QVariantList &items, const Texts &known, Texts &used)
{
    out.append('[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.append(',');
        const QVariant &value = items.at(i);
        if (value.typeId() != QMetaType::QVariantMap) {
            appendValue(out, value);
            continue;
        }
        const QVariantMap item = value.toMap();
        const quint64 id = item.value(KeyId).toULongLong();
        // Sharing the kept item's data means holding the same content: a changed map is a detached copy.
        const auto found = known.constFind(id);
        if (found != known.constEnd() && found->item.isSharedWith(item)) {
            out.append(found->text);
            used.insert(id, *found);
            continue;
        }
        const QByteArray text = itemText(item);
        out.append(text);
        used.insert(id, { item, text });
    }
    out.append(']');
}

} // namespace vek::schemaconfig
