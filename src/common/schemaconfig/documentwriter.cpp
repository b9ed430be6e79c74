/*
 * Turns configurations into compact JSON and saves work by holding earlier items and testing
 * whether new ones share their data. Two routes run under one mutex. writeText walks a document
 * map and keeps a text for each item id. writeStored starts from a Config: refresh compares each
 * list with what was last seen, resolve picks the positions to write, appendStoredItems copies
 * stretches of m_lastStored, and commonEnds measures what the new text has in common with the old.
 * The written entries hold offsets into m_lastStored, so writeStored replaces both together once
 * the new text is complete.
 */
#include "common/schemaconfig/documentwriter.h"

#include "common/schemaconfig/config.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/textchanges.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace vek::schemaconfig {

namespace {

// Any value as QJsonDocument writes it inside a container.
void appendValue(QString &out, const QVariant &value)
{
    // QJsonDocument takes an array or an object at the top, so the value is wrapped in an array
    // and the two brackets are cut off: the string a becomes ["a"], of which "a" with its quotes
    // remains.
    const QByteArray array
        = QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact);
    out.append(QString::fromUtf8(array.constData() + 1, array.size() - 2));
}

void appendKey(QString &out, const QString &key)
{
    // A key goes the way of a string value, so quotes and control characters in it are escaped
    // alike.
    appendValue(out, key);
    out.append(u':');
}

// Each item's text is decoded once, when it is written; an unchanged item's text is then only copied.
QString itemText(const QVariantMap &item)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(item)).toJson(QJsonDocument::Compact));
}

// Whether b holds the very data a holds: then it holds the same item, unchanged.
bool sameData(const QVariant &a, const QVariant &b)
{
    // Values that are not maps never count as the same; that costs a rewrite but cannot keep a
    // stale text.
    return a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap
        && static_cast<const QVariantMap *>(a.constData())->isSharedWith(*static_cast<const QVariantMap *>(b.constData()));
}

} // namespace

// Takes no lock here: writeText locks m_mutex, and one thread cannot lock a plain QMutex twice.
QByteArray DocumentWriter::writeDocument(const QVariantMap &document)
{
    return writeText(document).toUtf8();
}

// Only a "config" that is a map goes through the kept texts; other members are written whole.
// Members come in the map's ascending key order.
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
            // Each configuration key has its own store of texts, so equal ids in two lists do not
            // meet.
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

// The id only finds a kept text; sharing the data decides whether it is used. Items with equal
// ids, or without one and so under 0, therefore still come out right and merely replace each
// other's kept text.
void DocumentWriter::appendItems(QString &out, const QVariantList &items, Texts &kept)
{
    // Texts are kept in place while the list keeps its length; once it is shorter than what is kept
    // (items deleted or no longer written), only the texts of this list are kept afterwards.
    const bool prune = kept.size() > items.size();
    // Replacing one of three items leaves four texts kept, since the length is still three. The
    // next call sees four against three and prunes to the texts of its own list.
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

namespace vek::schemaconfig {

// Compares by position, not by id: after the first of three items is removed, both remaining
// places hold other data and lose their texts. The returned reference points into m_lists and
// holds until another path is inserted there.
DocumentWriter::List &DocumentWriter::refresh(const CrudList &list)
{
    List &known = m_lists[list.path];
    const qsizetype size = list.items.size();
    if (known.items.isSharedWith(list.items) && known.places.size() == size_t(size))
        return known;
    if (known.places.size() != size_t(size)) {
        known.places.resize(size_t(size));
        known.indexValid = false;
    }
    for (qsizetype i = 0; i < size; ++i) {
        const QVariant &value = list.items.at(i);
        Slot &slot = known.places[size_t(i)];
        if (sameData(slot.item, value))
            continue;
        QVariantMap converted;
        // The map may refer to converted, so converted has to live as long as map is read.
        const QVariantMap &map = mapOf(value, converted);
        const quint64 id = map.value(KeyId).toULongLong();
        const bool active = map.value(KeyActive, false).toBool();
        // The index depends on id and active alone. An item renamed in place keeps it valid and
        // loses just its text; the test must come before the slot is overwritten.
        if (!slot.item.isValid() || slot.id != id || slot.active != active)
            known.indexValid = false;
        slot = { value, id, active, value.typeId() == QMetaType::QVariantMap && map.contains(KeyLastModified), false };
    }
    known.items = list.items;
    return known;
}

// Works on places that refresh has brought up to date. An unorderable list writes every position
// as it stands, so three items give the sequence 0, 1, 2, and inactive items are included.
void DocumentWriter::resolve(const CrudList &list, List &known)
{
    if (!list.orderable) {
        if (!known.indexValid) {
            known.sequence.resize(known.places.size());
            for (size_t i = 0; i < known.sequence.size(); ++i)
                known.sequence[i] = qsizetype(i);
            known.missing.clear();
            known.indexValid = true;
        }
        return;
    }
    const bool reindex = !known.indexValid;
    if (reindex) {
        known.firstActive.clear();
        known.firstActive.reserve(qsizetype(known.places.size()));
        for (size_t i = 0; i < known.places.size(); ++i) {
            const Slot &slot = known.places[i];
            // The first active item wins for a repeated id. With the ids 5 (inactive), 7, 7 and
            // the order 7, 5, firstActive maps 7 to position 1, sequence becomes 1 and missing
            // becomes 5.
            if (slot.active && !known.firstActive.contains(slot.id))
                known.firstActive.insert(slot.id, qsizetype(i));
        }
    }
    // A changed order alone reuses firstActive; only sequence and missing are found again.
    if (reindex || !known.order.isSharedWith(list.order) || known.order.size() != list.order.size()) {
        known.sequence.clear();
        known.sequence.reserve(size_t(list.order.size()));
        known.missing.clear();
        for (const quint64 wanted : list.order) {
            const auto found = known.firstActive.constFind(wanted);
            if (found != known.firstActive.constEnd())
                known.sequence.push_back(*found);
            else
                known.missing << wanted;
        }
        known.order = list.order;
        known.indexValid = true;
    }
    // Runs on each call, also when nothing was recomputed, so a lasting gap in the order is logged
    // with every stored text.
    for (const quint64 wanted : std::as_const(known.missing))
        list.logInvalidId(wanted, CrudList::ViewUse::Export);
}

// Offsets in previous refer to m_lastStored and those put in next refer to out. With positions 0
// to 3 written before and item 2 changed, entries 0 and 1 are copied as one run, 2 is written anew
// and moves expected to 3, and 3 starts a second run.
void DocumentWriter::appendStoredItems(QString &out, List &known, std::vector<Written> &next)
{
    const std::vector<Written> &previous = known.written;
    // Position to its entry in the previous text, made when an item is not where it was.
    std::vector<qsizetype> entryOf;
    const auto entryAt = [&](qsizetype position) {
        if (entryOf.empty()) {
            entryOf.assign(known.places.size(), -1);
            for (size_t j = 0; j < previous.size(); ++j) {
                // The list may have shrunk since the previous text, so a position past its end is
                // passed over. For a position written twice the first entry is taken.
                const size_t at = size_t(previous[j].position);
                if (at < entryOf.size() && entryOf[at] < 0)
                    entryOf[at] = qsizetype(j);
            }
        }
        return entryOf[size_t(position)];
    };

    // A run of consecutive entries of the previous text, copied at once with the commas between them.
    qsizetype runFirst = -1;
    qsizetype runLast = -1;
    // The sizes are taken before the append, as they give the new offsets. A run from 100 whose
    // last entry starts at 150 with length 20 is 70 long; put at 130 it shifts by 30, and that
    // entry is recorded at 180.
    const auto flush = [&] {
        if (runFirst < 0)
            return;
        const qsizetype start = previous[size_t(runFirst)].start;
        const Written &last = previous[size_t(runLast)];
        const qsizetype shift = out.size() - start;
        m_runs.push_back({ out.size(), last.start + last.length - start, start });
        out.append(QStringView(m_lastStored).mid(start, last.start + last.length - start));
        for (qsizetype j = runFirst; j <= runLast; ++j) {
            const Written &entry = previous[size_t(j)];
            next.push_back({ entry.position, entry.start + shift, entry.length });
        }
        runFirst = -1;
    };

    out.append(u'[');
    qsizetype expected = 0; // the entry that follows in the previous text
    for (size_t k = 0; k < known.sequence.size(); ++k) {
        const qsizetype position = known.sequence[k];
        const Slot &slot = known.places[size_t(position)];
        const bool nextInRun = expected < qsizetype(previous.size()) && previous[size_t(expected)].position == position;
        // Nothing is written while a run grows; the comma before this item is part of the text
        // that flush copies.
        if (runFirst >= 0 && slot.textKept && nextInRun) {
            runLast = expected++;
            continue;
        }
        // The open run precedes this item, so it has to be in out before the comma and before any
        // offset is taken.
        flush();
        if (k > 0)
            out.append(u',');
        // An unchanged item can still lack an entry: if the order left it out last time, textKept
        // stays true but entryAt gives -1, and the item is written anew.
        const qsizetype from = !slot.textKept ? -1 : nextInRun ? expected : entryAt(position);
        if (from >= 0) {
            runFirst = runLast = from;
            expected = from + 1;
            continue;
        }
        // Changed in place or new: the entry after it is expected next.
        if (nextInRun || (expected < qsizetype(previous.size()) && !slot.textKept))
            ++expected;
        QVariantMap converted;
        const qsizetype start = out.size();
        out.append(itemText(mapOf(slot.item, converted)));
        next.push_back({ position, start, out.size() - start });
    }
    // Without this a run that reaches the end of the list would be missing from the text.
    flush();
    out.append(u']');
}

QString DocumentWriter::writeStored(const Config &config)
{
    QMutexLocker locker(&m_mutex);
    try {
        // In the order of the export, whose log records of missing order ids come in this order.
        for (const CrudList &list : config.crudlists)
            resolve(list, refresh(list));

        // The members of "config" by key; a page takes the place of a list of the same key.
        QMap<QString, std::pair<const CrudList *, const CrudPage *>> members;
        for (const CrudList &list : config.crudlists)
            members.insert(list.path, { &list, nullptr });
        for (const CrudPage &page : config.crudpages)
            members.insert(page.path, { nullptr, &page });

        // Room to grow a little, so that a spare text of an earlier, shorter document takes the next one too.
        QString out = takeSpareText();
        // After a text of 32000 units this asks for 32000 + 1000 + 1024 = 34024.
        out.reserve(m_lastStored.size() + m_lastStored.size() / 32 + 1024);
        m_runs.clear();
        out.append(u'{');
        appendKey(out, KeyConfig);
        out.append(u'{');
        // Collected apart, because known.written must describe the previous text until copying is
        // done. Pointers serve as keys here: the resolve loop has already inserted each path, so
        // the lookups below add nothing to m_lists and its entries do not move.
        QHash<List *, std::vector<Written>> written;
        for (auto member = members.cbegin(); member != members.cend(); ++member) {
            if (member != members.cbegin())
                out.append(u',');
            appendKey(out, member.key());
            const auto [list, page] = member.value();
            if (page) {
                appendValue(out, QVariantMap { { KeyValues, page->values } });
                continue;
            }
            List &known = m_lists[list->path];
            out.append(u'{');
            appendKey(out, KeyItems);
            appendStoredItems(out, known, written[&known]);
            if (list->orderable) {
                // The order's text is kept like the items' texts. An empty order is written as [],
                // so an empty orderText can only mean that none was written yet.
                if (!known.orderOfText.isSharedWith(list->order) || known.orderOfText.size() != list->order.size()
                    || known.orderText.isEmpty()) {
                    QVariantList order;
                    order.reserve(list->order.size());
                    for (const quint64 id : list->order)
                        order << QVariant::fromValue<quint64>(id);
                    known.orderText.clear();
                    appendValue(known.orderText, order);
                    known.orderOfText = list->order;
                }
                out.append(u',');
                appendKey(out, KeyOrder);
                out.append(known.orderText);
            }
            out.append(u'}');
        }
        out.append(u'}');
        out.append(u',');
        // These members are placed by hand in ascending key order, as a map would give them;
        // another order would make the bytes differ from writeText.
        appendKey(out, KeyConfigSerial);
        appendValue(out, config.serial);
        out.append(u',');
        appendKey(out, KeySchemaVersion);
        appendValue(out, config.version);
        out.append(u'}');

        // The entries now point into the new text; a list not written has none there.
        for (auto known = m_lists.begin(); known != m_lists.end(); ++known) {
            // A list that left the configuration or gave way to a page gets no entries, so no
            // later run can copy from offsets of an older text.
            const auto entries = written.find(&known.value());
            known->written = entries == written.end() ? std::vector<Written>() : std::move(entries.value());
            for (const Written &entry : known->written)
                known->places[size_t(entry.position)].textKept = true;
        }
        // Must come before m_lastStored is replaced, since it compares out with the previous text.
        const auto [commonStart, commonEnd] = commonEnds(out);
        TextChanges::note(m_lastStored, out, commonStart, commonEnd);
        // Closes the gap left when the first spare was taken, so that the other one is not lost.
        // With last text A and spares none and C, C moves to the front, then A takes its place and
        // C goes second.
        if (m_spareTexts[0].isNull())
            m_spareTexts[0] = std::move(m_spareTexts[1]);
        m_spareTexts[1] = std::exchange(m_spareTexts[0], std::exchange(m_lastStored, out));
        return out;
    } catch (...) {
        // Slots, entries and text may no longer agree after a failure halfway. Dropping them all
        // makes the next call write everything anew.
        m_lists.clear();
        m_lastStored.clear();
        for (QString &spare : m_spareTexts)
            spare.clear();
        throw;
    }
}

QString DocumentWriter::takeSpareText()
{
    for (QString &spare : m_spareTexts) {
        // A text someone else still holds is skipped: writing into it would first copy it and gain
        // nothing.
        if (!spare.isNull() && spare.isDetached()) {
            QString text = std::move(spare);
            text.resize(0); // keeps its room
            return text;
        }
    }
    return QString();
}

// Relies on m_runs being in ascending order of their place in out, which is how flush adds them.
// Once a comparison fails, the runs after it are not looked at.
std::pair<qsizetype, qsizetype> DocumentWriter::commonEnds(const QString &out) const
{
    const QChar *now = out.constData();
    const QChar *before = m_lastStored.constData();
    const qsizetype shorter = std::min(out.size(), m_lastStored.size());

    // From the start: a run copied to where it was is equal; anything else is compared.
    qsizetype start = 0;
    const auto compareUpTo = [&](qsizetype end) {
        end = std::min(end, shorter);
        while (start < end && now[start] == before[start])
            ++start;
        return start == end;
    };
    bool equal = true;
    for (const Run &run : m_runs) {
        if (!compareUpTo(run.at)) {
            equal = false;
            break;
        }
        if (run.from == run.at && run.at + run.length <= shorter)
            start = run.at + run.length;
        else if (!compareUpTo(run.at + run.length)) {
            equal = false;
            break;
        }
    }
    if (equal)
        compareUpTo(shorter);

    // From the end, likewise, up to what the start already covers.
    const qsizetype limit = shorter - start;
    // Seen from the end, a run is in place when it moved by just this difference. If the text grew
    // from 1000 to 1010 units, a run from 500 now at 510 is 500 units from the end in both.
    const qsizetype delta = out.size() - m_lastStored.size();
    qsizetype end = 0; // units from the end
    const auto compareDownTo = [&](qsizetype at) {
        // The limit keeps the two ends from overlapping: for aa followed by aaa the start covers 2
        // units, which leaves 0 for the end.
        const qsizetype target = std::min(out.size() - at, limit);
        while (end < target && now[out.size() - 1 - end] == before[m_lastStored.size() - 1 - end])
            ++end;
        return end == target;
    };
    equal = true;
    for (auto run = m_runs.crbegin(); run != m_runs.crend(); ++run) {
        if (!compareDownTo(run->at + run->length)) {
            equal = false;
            break;
        }
        if (run->at - run->from == delta && out.size() - run->at <= limit)
            end = out.size() - run->at;
        else if (!compareDownTo(run->at)) {
            equal = false;
            break;
        }
    }
    if (equal)
        compareDownTo(0);
    return { start, end };
}

// True for an empty list. It shares the slots with writeStored, so changes found here are marked
// for the next text, and asking again about the same list data skips the walk over its items.
bool DocumentWriter::allStamped(const CrudList &list)
{
    QMutexLocker locker(&m_mutex);
    const List &known = refresh(list);
    return std::all_of(known.places.cbegin(), known.places.cend(), [](const Slot &slot) { return slot.stamped; });
}

} // namespace vek::schemaconfig
