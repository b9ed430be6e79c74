#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <utility>
#include <vector>

namespace vek::schemaconfig {

struct Config;
struct CrudList;

// Writes policy documents as compact JSON, byte for byte as QJsonDocument writes them. The text of
// each item is kept and used again for as long as the item is not changed: a change of one item
// then costs the text of that item, not that of the whole document.
class DocumentWriter
{
public:
    // A whole document ("config", "config-serial", "schema-version").
    QByteArray writeDocument(const QVariantMap &document);
    // The same as text: what the storage takes, without decoding the whole document again.
    QString writeText(const QVariantMap &document);

    // The stored form of a configuration: the text of writeText over its export with option 1, logs of
    // order ids without an item included. What is known of each list's items is kept from one call to
    // the next: an unchanged item is recognised by holding the same data, and runs of unchanged items
    // are copied from the previous text as a whole. Any thread; one at a time.
    QString writeStored(const Config &config);
    // Whether every item of the list is a map holding "last_modified"; answered from what is kept.
    bool allStamped(const CrudList &list);

private:
    struct Entry
    {
        QVariantMap item; // holds the item's data, so that an unchanged item is recognised by sharing it
        QString text;
    };
    using Texts = QHash<quint64, Entry>; // by item id

    void appendConfig(QString &out, const QVariantMap &config);
    void appendItems(QString &out, const QVariantList &items, Texts &kept);

    // What is known of the item at one position of a list.
    struct Slot
    {
        QVariant item; // held, so that data shared with it are its unchanged data
        quint64 id = 0;
        bool active = false;
        bool stamped = false; // a map holding "last_modified"
        bool textKept = false; // its text in the previous stored text is still its text
    };
    // An item's text in the previous stored text.
    struct Written
    {
        qsizetype position; // in the list's items
        qsizetype start;
        qsizetype length;
    };
    struct List
    {
        QVariantList items; // as last seen
        std::vector<Slot> places;
        bool indexValid = false; // firstActive and sequence follow places
        QHash<quint64, qsizetype> firstActive; // id to the position of its first active item
        QList<quint64> order; // that sequence and missing were found for
        std::vector<qsizetype> sequence; // positions of the items written, in their order
        QList<quint64> missing; // order ids without an active item
        QList<quint64> orderOfText; // the order that orderText was written for
        QString orderText;
        std::vector<Written> written; // the items of the previous stored text
    };

    // Brings the places up to the list's items.
    List &refresh(const CrudList &list);
    // Finds the positions of the items to write, logging order ids without an active item.
    void resolve(const CrudList &list, List &known);
    // The list's items, new entries of the text to `next`.
    void appendStoredItems(QString &out, List &known, std::vector<Written> &next);

    QMutex m_mutex;
    QHash<QString, Texts> m_texts; // by configuration key, the items of the documents written
    qsizetype m_lastSize = 0; // of the last document, to reserve the next one's room at once
    // A stretch of the text being written copied from the previous one.
    struct Run
    {
        qsizetype at;
        qsizetype length;
        qsizetype from;
    };
    // The lengths of the start and the end that the text shares with the previous one, found from the
    // runs: only what was not copied in place is compared.
    std::pair<qsizetype, qsizetype> commonEnds(const QString &out) const;

    QHash<QString, List> m_lists; // by configuration key
    QString m_lastStored; // the text the Written entries point into
    // The texts stored before it, kept for their room: writing megabytes into fresh memory costs about
    // as much again in page faults. Written into again once nobody else holds them.
    QString m_spareTexts[2];
    QString takeSpareText();
    std::vector<Run> m_runs; // of the text being written
};

} // namespace vek::schemaconfig
