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
void appendValue(QString &out, const QVariant &value)
{
    const QByteArray array
        = QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact);
    out.append(QString::fromUtf8(array.constData() + 1, array.size() - 2));
}

void appendKey(QString &out, const QString &key)
{
    appendValue(out, key);
    out.append(u':');
}

// Each item's text is decoded once, when it is written; an unchanged item's text is then only copied.
QString itemText(const QVariantMap &item)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(item)).toJson(QJsonDocument::Compact));
}

} // namespace

QByteArray DocumentWriter::writeDocument(const QVariantMap &document)
{
    return writeText(document).toUtf8();
}

QString DocumentWriter::writeText(const QVariantMap &document)
{
    QMutexLocker locker(&m_mutex);
    QString out;
    out.append(u'{');
    for (auto it = document.cbegin(); it != document.cend(); ++it) {
        if (it != document.cbegin())
            out.append(u',');
        appendKey(out, it.key());
        if (it.key() == KeyConfig && it.value().typeId() == QMetaType::QVariantMap)
            appendConfig(out, it.value().toMap());
        else
            appendValue(out, it.value());
    }
    out.append(u'}');
    return out;
}

void DocumentWriter::appendConfig(QString &out, const QVariantMap &config)
{
    out.reserve(out.size() + m_lastSize);
    out.append(u'{');
    for (auto member = config.cbegin(); member != config.cend(); ++member) {
        if (member != config.cbegin())
            out.append(u',');
        appendKey(out, member.key());
        if (member.value().typeId() != QMetaType::QVariantMap) {
            appendValue(out, member.value());
            continue;
        }
        const QVariantMap entry = member.value().toMap();
        out.append(u'{');
        for (auto it = entry.cbegin(); it != entry.cend(); ++it) {
            if (it != entry.cbegin())
                out.append(u',');
            appendKey(out, it.key());
            if (it.key() == KeyItems && it.value().typeId() == QMetaType::QVariantList)
                appendItems(out, it.value().toList(), m_texts[member.key()]);
            else
                appendValue(out, it.value());
        }
        out.append(u'}');
    }
    out.append(u'}');
    m_lastSize = out.size();
}

void DocumentWriter::appendItems(QString &out, const QVariantList &items, Texts &kept)
{
    // Texts are kept in place while the list keeps its length; once it is shorter than what is kept
    // (items deleted or no longer written), only the texts of this list are kept afterwards.
    const bool prune = kept.size() > items.size();
    Texts used;
    out.append(u'[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.append(u',');
        const QVariant &value = items.at(i);
        if (value.typeId() != QMetaType::QVariantMap) {
            appendValue(out, value);
            continue;
        }
        const QVariantMap item = value.toMap();
        const quint64 id = item.value(KeyId).toULongLong();
        // Sharing the kept item's data means holding the same content: a changed map is a detached copy.
        const auto found = kept.constFind(id);
        if (found != kept.constEnd() && found->item.isSharedWith(item)) {
            out.append(found->text);
            if (prune)
                used.insert(id, *found);
            continue;
        }
        const QString text = itemText(item);
        out.append(text);
        (prune ? used : kept).insert(id, { item, text });
    }
    out.append(u']');
    if (prune)
        kept = std::move(used);
}

} // namespace vek::schemaconfig
