/*
 * Computes the difference between two texts, packs it into hunks with context, writes and reads
 * these as text, and applies them to a text that may have moved. diff() feeds makePatches(), whose
 * hunks go through toText() and fromText() or straight to apply(). Positions and lengths count
 * UTF-16 units throughout, even where the comparison itself works on code points. Differ does the
 * comparison and keeps pointers into its input instead of copies. Malformed patch text raises an
 * Exception, while a hunk that finds no place is only reported as not applied.
 */
#include "common/platform/textpatch.h"

#include "common/base/exception.h"

#include <QRegularExpression>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace vek::platform {

namespace {

using Operation = TextPatch::Operation;
using Diff = TextPatch::Diff;
using SteadyClock = std::chrono::steady_clock;

// A text with surrogates is diffed over code points, so that a surrogate pair never ends up in two
// pieces; a lone surrogate stays a unit of its own, which keeps the round trip lossless. A text without
// any (the usual stored document) is diffed over its own UTF-16 units, with no copy.
std::vector<char32_t> toUnits(QStringView text)
{
    std::vector<char32_t> units;
    units.reserve(size_t(text.size()));
    const QChar *chars = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = chars[i].unicode();
        // The bound check leaves a high surrogate at the very end as a unit of its own. The pair
        // D83D DE00 becomes the single unit 1F600.
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(chars[i + 1].unicode())) {
            units.push_back(QChar::surrogateToUcs4(c, chars[i + 1].unicode()));
            ++i;
        } else {
            units.push_back(c);
        }
    }
    return units;
}

QString fromUnits(const char16_t *begin, qsizetype length)
{
    return QString(reinterpret_cast<const QChar *>(begin), length);
}

QString fromUnits(const char32_t *begin, qsizetype length)
{
    QString text;
    text.reserve(length);
    for (const char32_t *unit = begin; unit != begin + length; ++unit) {
        // A lone surrogate does not require surrogates itself, so it takes the other branch and
        // comes out as the same single unit.
        if (QChar::requiresSurrogates(*unit)) {
            text.append(QChar(QChar::highSurrogate(*unit)));
            text.append(QChar(QChar::lowSurrogate(*unit)));
        } else {
            text.append(QChar(char16_t(*unit)));
        }
    }
    return text;
}

// Myers' O(ND) difference algorithm with the linear-space middle snake: each step finds a point on
// a shortest edit path and solves the two halves on either side of it.
template <typename Unit> class Differ
{
public:
    // A timeout of zero or less means no limit. The deadline is fixed here and shared by the whole
    // recursion, so construct the object right before run().
    explicit Differ(double timeoutSeconds)
        : m_bounded(timeoutSeconds > 0)
        , m_deadline(SteadyClock::now()
              + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeoutSeconds)))
    {
    }

    // Appends the pieces for both spans in text order: common start, changes, common end. For
    // "abXcd" and "abYcd" it keeps "ab", finds no split for X against Y, replaces one with the
    // other and keeps "cd". The pieces point into a and b, so both arrays must outlive the call to
    // result().
    void run(const Unit *a, qsizetype n, const Unit *b, qsizetype m)
    {
        qsizetype prefix = 0;
        while (prefix < n && prefix < m && a[prefix] == b[prefix])
            ++prefix;
        add(Operation::Equal, a, prefix);
        a += prefix;
        b += prefix;
        n -= prefix;
        m -= prefix;

        qsizetype suffix = 0;
        // The sizes were already reduced by the prefix, so no unit is counted twice: for "aa" and
        // "aaa" the prefix takes two, nothing is left of a, and one "a" is inserted.
        while (suffix < n && suffix < m && a[n - 1 - suffix] == b[m - 1 - suffix])
            ++suffix;
        n -= suffix;
        m -= suffix;

        Match common;
        qsizetype x = 0;
        qsizetype y = 0;
        if (n > 0 && m > 0 && m_bounded && halfMatch(a, n, b, m, &common)) {
            // Two changes far apart: solved on either side of the long stretch between them.
            run(a, common.startA, b, common.startB);
            add(Operation::Equal, a + common.startA, common.length);
            const qsizetype endA = common.startA + common.length;
            const qsizetype endB = common.startB + common.length;
            run(a + endA, n - endA, b + endB, m - endB);
        } else if (n == 0 || m == 0 || !middle(a, n, b, m, &x, &y)) {
            // Reached when one side is empty or no split was found; add() drops zero lengths, so
            // an empty side leaves no piece.
            add(Operation::Delete, a, n);
            add(Operation::Insert, b, m);
        } else {
            // middle() refuses both corners, so each half is smaller than the whole and the
            // recursion ends.
            run(a, x, b, y);
            run(a + x, n - x, b + y, m - y);
        }
        add(Operation::Equal, a + n, suffix);
    }

    // Between two equal pieces, all deleted text comes first, then all inserted text.
    QList<Diff> result() const
    {
        QList<Diff> diffs;
        QString deleted;
        QString inserted;
        // Collecting both kinds until the next equal piece gives at most one deletion and one
        // insertion between them: delete "a", insert "x", delete "b" becomes delete "ab", insert
        // "x".
        const auto flushChanges = [&] {
            if (!deleted.isEmpty())
                diffs.append({ Operation::Delete, deleted });
            if (!inserted.isEmpty())
                diffs.append({ Operation::Insert, inserted });
            deleted.clear();
            inserted.clear();
        };
        for (const Piece &piece : m_pieces) {
            const QString text = fromUnits(piece.begin, piece.length);
            if (piece.operation == Operation::Delete) {
                deleted += text;
            } else if (piece.operation == Operation::Insert) {
                inserted += text;
            } else {
                flushChanges();
                // Recursion can cut one equal stretch into several neighbouring pieces, which are
                // joined again here.
                if (!diffs.isEmpty() && diffs.last().operation == Operation::Equal)
                    diffs.last().text += text;
                else
                    diffs.append({ Operation::Equal, text });
            }
        }
        flushChanges();
        return diffs;
    }

private:
    struct Piece
    {
        Operation operation;
        const Unit *begin;
        qsizetype length;
    };

    void add(Operation operation, const Unit *begin, qsizetype length)
    {
        if (length > 0)
            m_pieces.push_back({ operation, begin, length });
    }

    bool expired() const { return m_bounded && SteadyClock::now() >= m_deadline; }

    // A stretch common to both spans.
    struct Match
    {
        qsizetype startA = 0;
        qsizetype startB = 0;
        qsizetype length = 0;
    };

    // A common stretch at least half as long as the longer span, if there is one. The search costs a
    // pass over the texts, where the shortest-path search would cost their length times the edits; the
    // result may be longer than the shortest diff, so it is used only when the diff is bounded anyway.
    bool halfMatch(const Unit *a, qsizetype n, const Unit *b, qsizetype m, Match *match) const
    {
        const bool aLonger = n >= m;
        const Unit *longer = aLonger ? a : b;
        const Unit *shorter = aLonger ? b : a;
        const qsizetype longSize = aLonger ? n : m;
        const qsizetype shortSize = aLonger ? m : n;
        // Below four units the seed of a quarter length would be empty. With a shorter span under
        // half the longer one, no common stretch could be long enough.
        if (longSize < 4 || shortSize * 2 < longSize)
            return false;
        // Seeds at the second and the third quarter: a stretch of half the length covers one of them.
        Match second;
        Match third;
        // With 100 units the seeds are [25, 50) and [50, 75). A common stretch of 50 starting at
        // 10 covers the first, one starting at 40 covers the second.
        const bool found2 = seedMatch(longer, longSize, shorter, shortSize, (longSize + 3) / 4, &second);
        const bool found3 = seedMatch(longer, longSize, shorter, shortSize, (longSize + 1) / 2, &third);
        if (!found2 && !found3)
            return false;
        // The longer find wins, and a tie goes to the second quarter. seedMatch() counts startA in
        // the longer span, so the two starts are swapped when that span is b.
        const Match best = !found3 || (found2 && second.length >= third.length) ? second : third;
        *match = aLonger ? best : Match { best.startB, best.startA, best.length };
        return true;
    }

    // The longest stretch common to both that contains longer[seed, seed + longSize / 4); startA refers
    // to longer, startB to shorter.
    bool seedMatch(const Unit *longer, qsizetype longSize, const Unit *shorter, qsizetype shortSize, qsizetype seed,
        Match *match) const
    {
        const Unit *seedBegin = longer + seed;
        const Unit *seedEnd = seedBegin + longSize / 4;
        const std::boyer_moore_horspool_searcher searcher(seedBegin, seedEnd);
        const Unit *const shortEnd = shorter + shortSize;
        Match best;
        // Each occurrence of the seed in the shorter span is tried, and running out of time ends
        // the search with the best one so far.
        for (const Unit *from = shorter; from < shortEnd && !expired();) {
            const Unit *hit = searcher(from, shortEnd).first;
            if (hit == shortEnd)
                break;
            const qsizetype j = hit - shorter;
            qsizetype after = 0;
            // Starts at the seed's first unit, so the count includes the seed itself; the next
            // loop adds what matches in front of it.
            while (seed + after < longSize && j + after < shortSize && longer[seed + after] == shorter[j + after])
                ++after;
            qsizetype before = 0;
            while (before < seed && before < j && longer[seed - 1 - before] == shorter[j - 1 - before])
                ++before;
            if (before + after > best.length)
                best = { seed - before, j - before, before + after };
            // Moving on by one unit also finds occurrences that overlap this one.
            from = hit + 1;
        }
        // For a longer span of 100 units, 49 common units are rejected and 50 accepted.
        if (best.length * 2 < longSize)
            return false;
        *match = best;
        return true;
    }

    // A point (x, y) strictly inside the edit graph that lies on a shortest path; false when the time is
    // up or no such point was found (the caller then replaces the span as a whole).
    bool middle(const Unit *a, qsizetype n, const Unit *b, qsizetype m, qsizetype *splitX, qsizetype *splitY) const
    {
        // The searches from both ends share the edits, so each needs about half of the at most n +
        // m steps, rounded up.
        const qsizetype maxD = (n + m + 1) / 2;
        const qsizetype offset = maxD + 1; // index of diagonal 0
        // Leaves room for the neighbours k - 1 and k + 1 of the outermost diagonals. With n = 3
        // and m = 2, maxD is 3, diagonal 0 has index 4, and indexes 0 to 8 stand for diagonals -4
        // to 4.
        const qsizetype width = 2 * maxD + 3;
        // Furthest x reached on each diagonal k = x - y; the backward run counts from the ends.
        std::vector<qsizetype> forward(size_t(width), -1);
        std::vector<qsizetype> backward(size_t(width), -1);
        // Lets round 0 read x = 0 on diagonal 0 from its upper neighbour. The other entries hold
        // -1, which means not reached yet.
        forward[size_t(offset + 1)] = 0;
        backward[size_t(offset + 1)] = 0;
        const qsizetype delta = n - m;
        // The number of edits has the same parity as n - m. When it is odd the two runs meet
        // during a forward step, otherwise during a backward step, so each loop tests for a
        // meeting in only one case.
        const bool odd = (delta % 2) != 0;
        // Diagonals that left the graph are not followed further.
        qsizetype forwardLow = 0, forwardHigh = 0, backwardLow = 0, backwardHigh = 0;

        // Stores the split if it lies in the graph and is not a corner. A corner would give run()
        // the same span again without end.
        const auto accept = [&](qsizetype x, qsizetype y) {
            if (x < 0 || y < 0 || x > n || y > m || (x == 0 && y == 0) || (x == n && y == m))
                return false;
            *splitX = x;
            *splitY = y;
            return true;
        };

        for (qsizetype d = 0; d < maxD; ++d) {
            // The clock is read once per round, not for each diagonal.
            if (expired())
                return false;

            // Only every second diagonal can be reached with d edits. The low and high offsets
            // narrow the range once a run has left the graph on that side.
            for (qsizetype k = -d + forwardLow; k <= d - forwardHigh; k += 2) {
                const size_t i = size_t(offset + k);
                // Continues from the neighbour that got further. Coming from k + 1 keeps x and
                // inserts a unit of b; coming from k - 1 adds one to x and deletes a unit of a.
                // The outermost diagonals have only one usable neighbour.
                qsizetype x
                    = (k == -d || (k != d && forward[i - 1] < forward[i + 1])) ? forward[i + 1] : forward[i - 1] + 1;
                qsizetype y = x - k;
                while (x < n && y < m && a[x] == b[y]) {
                    ++x;
                    ++y;
                }
                forward[i] = x;
                if (x > n) {
                    forwardHigh += 2;
                } else if (y > m) {
                    forwardLow += 2;
                } else if (odd) {
                    // Backward coordinates count from the ends, so forward diagonal k is backward
                    // diagonal delta - k. With n = 5 and m = 4, forward diagonal 1 meets backward
                    // diagonal 0. The runs have met once x reaches n minus the backward distance.
                    const qsizetype j = offset + delta - k;
                    if (j >= 0 && j < width && backward[size_t(j)] != -1 && x >= n - backward[size_t(j)])
                        return accept(x, y);
                }
            }

            // The same step on the reversed spans: x and y say how many units at the ends of a and
            // b are already covered.
            for (qsizetype k = -d + backwardLow; k <= d - backwardHigh; k += 2) {
                const size_t i = size_t(offset + k);
                qsizetype x = (k == -d || (k != d && backward[i - 1] < backward[i + 1])) ? backward[i + 1]
                                                                                         : backward[i - 1] + 1;
                qsizetype y = x - k;
                while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) {
                    ++x;
                    ++y;
                }
                backward[i] = x;
                if (x > n) {
                    backwardHigh += 2;
                } else if (y > m) {
                    backwardLow += 2;
                } else if (!odd) {
                    const qsizetype forwardK = delta - k;
                    const qsizetype j = offset + forwardK;
                    // The split is the forward run's point on the shared diagonal, with y worked
                    // out as x minus that diagonal.
                    if (j >= 0 && j < width && forward[size_t(j)] != -1 && forward[size_t(j)] >= n - x)
                        return accept(forward[size_t(j)], forward[size_t(j)] - forwardK);
                }
            }
        }
        return false;
    }

    const bool m_bounded;
    const SteadyClock::time_point m_deadline;
    std::vector<Piece> m_pieces;
};

// The last `margin` characters, one more when the cut would fall inside a surrogate pair.
QString tailOf(const QString &text, qsizetype margin)
{
    qsizetype start = text.size() - qMin(margin, text.size());
    if (start > 0 && start < text.size() && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        --start;
    return text.mid(start);
}

// The mirror of tailOf(): a cut after a high surrogate moves one unit further, so the context may
// be one unit longer than the margin.
QString headOf(const QString &text, qsizetype margin)
{
    qsizetype count = qMin(margin, text.size());
    if (count > 0 && count < text.size() && text.at(count - 1).isHighSurrogate() && text.at(count).isLowSurrogate())
        ++count;
    return text.left(count);
}

// Characters written as they are; everything else, and every byte of a non-ASCII character, becomes %XX.
bool keptAsIs(char c)
{
    // The percent sign is missing on purpose of the format: decode() takes each one as the start
    // of an escape. Line breaks are missing too, so a piece stays on one line.
    static const QByteArray kept = QByteArrayLiteral(" !#$&'()*+,-./:;=?@_~");
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kept.contains(c);
}

// UTF-8, except that a lone surrogate is written as the three bytes of its code point instead of being
// replaced: a patch must give back exactly the text it was made from.
QByteArray utf8Lossless(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < size && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text.at(++i).unicode());
        if (c < 0x80) {
            bytes.append(char(c));
        } else if (c < 0x800) {
            bytes.append(char(0xC0 | (c >> 6)));
            bytes.append(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            bytes.append(char(0xE0 | (c >> 12)));
            bytes.append(char(0x80 | ((c >> 6) & 0x3F)));
            bytes.append(char(0x80 | (c & 0x3F)));
        } else {
            bytes.append(char(0xF0 | (c >> 18)));
            bytes.append(char(0x80 | ((c >> 12) & 0x3F)));
            bytes.append(char(0x80 | ((c >> 6) & 0x3F)));
            bytes.append(char(0x80 | (c & 0x3F)));
        }
    }
    return bytes;
}

// The reverse of utf8Lossless; false on bytes that are not UTF-8 (a surrogate code point allowed).
bool fromUtf8Lossless(const QByteArray &bytes, QString *text)
{
    const auto byteAt = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes.at(i)); };
    text->reserve(bytes.size());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            text->append(QChar(char16_t(lead)));
            ++i;
            continue;
        }
        qsizetype count = 0;
        char32_t c = 0;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        char32_t lowest = 0;
        if ((lead & 0xE0) == 0xC0) {
            count = 1;
            c = lead & 0x1F;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 2;
            c = lead & 0x0F;
            lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 3;
            c = lead & 0x07;
            lowest = 0x10000;
        } else {
            // A continuation byte without a lead, or a lead of five or more bytes, ends here.
            return false;
        }
        // The sequence would run past the end of the input.
        if (i + count >= size)
            return false;
        for (qsizetype k = 1; k <= count; ++k) {
            const unsigned char next = byteAt(i + k);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < lowest || c > 0x10FFFF)
            return false;
        // A surrogate code point from three bytes is appended as one unit, which restores a lone
        // surrogate.
        if (QChar::requiresSurrogates(c)) {
            text->append(QChar(QChar::highSurrogate(c)));
            text->append(QChar(QChar::lowSurrogate(c)));
        } else {
            text->append(QChar(char16_t(c)));
        }
        i += count + 1;
    }
    return true;
}

// Gives pure ASCII, which toText() relies on when it turns its bytes into a string. "5%" becomes
// "5%25" and U+00E9 becomes "%C3%A9".
QByteArray encode(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = utf8Lossless(text);
    QByteArray encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        if (keptAsIs(c)) {
            encoded.append(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded.append('%');
            encoded.append(hex[byte >> 4]);
            encoded.append(hex[byte & 0x0f]);
        }
    }
    return encoded;
}

// Gives -1 for anything but a hex digit. Lower case is accepted, although encode() writes upper
// case.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes encode(); the line serves only for the error message. The bytes are collected first and
// decoded together, because one character can span several escapes. A plus sign stays a plus sign,
// unlike in form data.
QString decode(QStringView field, const QString &line)
{
    const QByteArray in = field.toUtf8();
    QByteArray bytes;
    bytes.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) != '%') {
            bytes.append(in.at(i));
            continue;
        }
        // An escape cut off at the end, such as "%4", yields -1 here and is rejected instead of
        // being read past the end.
        const int high = i + 2 < in.size() ? hexValue(in.at(i + 1)) : -1;
        const int low = i + 2 < in.size() ? hexValue(in.at(i + 2)) : -1;
        if (high < 0 || low < 0)
            throw Exception(QStringLiteral("Illegal escape in patch text: %1").arg(line));
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    // A leading U+FEFF is text like any other here.
    QString text;
    if (!fromUtf8Lossless(bytes, &text))
        throw Exception(QStringLiteral("Illegal escape in patch text: %1").arg(line));
    return text;
}

// Starts count from 0 in memory and from 1 in the patch text. Start 4 gives "4,0" for length 0,
// "5" for length 1 and "5,3" for length 3.
QString coordinates(qsizetype start, qsizetype length)
{
    // An empty range names the position before it; a range of one is written without its length.
    if (length == 0)
        return QStringLiteral("%1,0").arg(start);
    if (length == 1)
        return QString::number(start + 1);
    return QStringLiteral("%1,%2").arg(start + 1).arg(length);
}

// The reverse of coordinates(): "5" gives start 4 and length 1, "5,3" start 4 and length 3, "4,0"
// start 4 and length 0.
void parseCoordinates(
    const QString &startText, const QString &lengthText, const QString &line, qsizetype *start, qsizetype *length)
{
    bool ok = true;
    *start = startText.toLongLong(&ok);
    bool lengthOk = true;
    if (lengthText.isEmpty()) {
        --*start;
        *length = 1;
    } else if (lengthText == QLatin1String("0")) {
        *length = 0;
    } else {
        --*start;
        *length = lengthText.toLongLong(&lengthOk);
    }
    // Catches numbers too large for 64 bits, and a start of 0 with a non-empty range, which has
    // become -1.
    if (!ok || !lengthOk || *start < 0 || *length < 0)
        throw Exception(QStringLiteral("Invalid patch string: %1").arg(line));
}

} // namespace

bool TextPatch::Patch::operator==(const Patch &other) const
{
    return diffs == other.diffs && start1 == other.start1 && start2 == other.start2 && length1 == other.length1
        && length2 == other.length2;
}

// Gives the pieces in text order without two equal pieces in a row, which makePatches() needs
// because it takes context only from the direct neighbour of a change. Two empty texts give an
// empty list.
QList<TextPatch::Diff> TextPatch::diff(const QString &text1, const QString &text2) const
{
    if (text1 == text2)
        return text1.isEmpty() ? QList<Diff>() : QList<Diff> { { Operation::Equal, text1 } };

    // Stored documents differ in a few places: only what lies between the common start and end is
    // converted and compared. Both cuts fall between whole code points.
    const qsizetype size1 = text1.size();
    const qsizetype size2 = text2.size();
    const qsizetype shorter = qMin(size1, size2);
    qsizetype prefix = 0;
    while (prefix < shorter && text1[prefix] == text2[prefix])
        ++prefix;
    // The texts part inside a pair that shares its high surrogate; stepping back puts the whole
    // pair into the compared span.
    if (prefix > 0 && text1[prefix - 1].isHighSurrogate())
        --prefix;
    qsizetype suffix = 0;
    // The limit excludes the prefix, so start and end cannot overlap: "aa" and "aaa" give prefix 2
    // and suffix 0.
    while (suffix < shorter - prefix && text1[size1 - 1 - suffix] == text2[size2 - 1 - suffix])
        ++suffix;
    // The common end would begin with the second half of a pair, so that half goes back into the
    // span.
    if (suffix > 0 && text1[size1 - suffix].isLowSurrogate())
        --suffix;

    const QStringView span1 = QStringView(text1).mid(prefix, size1 - prefix - suffix);
    const QStringView span2 = QStringView(text2).mid(prefix, size2 - prefix - suffix);
    const auto hasSurrogates = [](QStringView span) {
        return std::any_of(span.begin(), span.end(), [](QChar c) { return c.isSurrogate(); });
    };
    QList<Diff> pieces;
    // One span with surrogates is enough to convert both, since the units compared must be of the
    // same kind.
    if (hasSurrogates(span1) || hasSurrogates(span2)) {
        const std::vector<char32_t> a = toUnits(span1);
        const std::vector<char32_t> b = toUnits(span2);
        Differ<char32_t> differ(m_diffTimeout);
        differ.run(a.data(), qsizetype(a.size()), b.data(), qsizetype(b.size()));
        pieces = differ.result();
    } else {
        Differ<char16_t> differ(m_diffTimeout);
        differ.run(span1.utf16(), span1.size(), span2.utf16(), span2.size());
        pieces = differ.result();
    }

    QList<Diff> diffs;
    // Joins the common start and end with equal pieces from the Differ, which occur when a
    // surrogate was handed back above.
    const auto appendEqual = [&diffs](const QString &text) {
        if (text.isEmpty())
            return;
        if (!diffs.isEmpty() && diffs.last().operation == Operation::Equal)
            diffs.last().text += text;
        else
            diffs.append({ Operation::Equal, text });
    };
    appendEqual(text1.left(prefix));
    for (const Diff &piece : std::as_const(pieces)) {
        if (piece.operation == Operation::Equal)
            appendEqual(piece.text);
        else
            diffs.append(piece);
    }
    appendEqual(text1.right(suffix));
    return diffs;
}

// Groups changes with up to a margin of unchanged text on either side. With margin 4, replacing X
// by Y in "abcdefXghijkl" gives one hunk from "cdef" to "ghij", with both starts 2 and both
// lengths 9, written as "@@ -3,9 +3,9 @@".
QList<TextPatch::Patch> TextPatch::makePatches(const QList<Diff> &diffs) const
{
    const qsizetype margin = qMax(0, m_patchMargin);
    QList<Patch> patches;
    Patch current;
    bool open = false;
    // The start of the current piece in the old and in the new text.
    qsizetype position1 = 0;
    qsizetype position2 = 0;
    for (qsizetype i = 0; i < diffs.size(); ++i) {
        const Diff &piece = diffs.at(i);
        const qsizetype length = piece.text.size();
        if (piece.operation != Operation::Equal) {
            if (!open) {
                open = true;
                current = Patch();
                // A change at the very start of the list has no text before it, so its hunk begins
                // without context.
                const QString lead = i > 0 && diffs.at(i - 1).operation == Operation::Equal
                    ? tailOf(diffs.at(i - 1).text, margin)
                    : QString();
                current.start1 = position1 - lead.size();
                current.start2 = position2 - lead.size();
                if (!lead.isEmpty()) {
                    current.diffs.append({ Operation::Equal, lead });
                    current.length1 = current.length2 = lead.size();
                }
            }
            current.diffs.append(piece);
            (piece.operation == Operation::Delete ? current.length1 : current.length2) += length;
        } else if (open) {
            // A short stretch between two changes stays inside the hunk; a longer one closes it.
            if (i + 1 < diffs.size() && length <= 2 * margin) {
                current.diffs.append(piece);
                current.length1 += length;
                current.length2 += length;
            } else {
                // With margin 4, a stretch of 8 units stays in the hunk and one of 9 closes it, so
                // trailing context and the next hunk's lead do not overlap. The last equal piece
                // closes the hunk whatever its length.
                const QString trail = headOf(piece.text, margin);
                if (!trail.isEmpty()) {
                    current.diffs.append({ Operation::Equal, trail });
                    current.length1 += trail.size();
                    current.length2 += trail.size();
                }
                patches.append(current);
                open = false;
            }
        }
        // Moved only after the piece is handled, because start1 and start2 need its beginning.
        // Deleted text exists only in the old text, inserted text only in the new.
        if (piece.operation != Operation::Insert)
            position1 += length;
        if (piece.operation != Operation::Delete)
            position2 += length;
    }
    // The list ended with a change, so no equal piece has closed the hunk.
    if (open)
        patches.append(current);
    return patches;
}

// Writes a header line for each hunk, then one line per piece: a plus, a minus or a blank,
// followed by the escaped text.
QString TextPatch::toText(const QList<Patch> &patches)
{
    QByteArray text;
    for (const Patch &patch : patches) {
        text += "@@ -" + coordinates(patch.start1, patch.length1).toLatin1() + " +"
            + coordinates(patch.start2, patch.length2).toLatin1() + " @@\n";
        for (const Diff &piece : patch.diffs) {
            text += piece.operation == Operation::Insert ? '+' : piece.operation == Operation::Delete ? '-' : ' ';
            text += encode(piece.text);
            text += '\n';
        }
    }
    return QString::fromLatin1(text);
}

// Reads what toText() writes and throws on the first line it cannot accept, so a caller gets the
// complete list or none.
QList<TextPatch::Patch> TextPatch::fromText(const QString &text)
{
    // The length after the comma may be missing, as in "@@ -5 +5,2 @@"; parseCoordinates() then
    // takes it as 1.
    static const QRegularExpression header(QStringLiteral("^@@ -(\\d+),?(\\d*) \\+(\\d+),?(\\d*) @@$"));
    QList<Patch> patches;
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype i = 0;
    while (i < lines.size()) {
        const QString &line = lines.at(i);
        if (line.isEmpty()) {
            ++i;
            continue;
        }
        const QRegularExpressionMatch match = header.match(line);
        if (!match.hasMatch())
            throw Exception(QStringLiteral("Invalid patch string: %1").arg(line));
        Patch patch;
        parseCoordinates(match.captured(1), match.captured(2), line, &patch.start1, &patch.length1);
        parseCoordinates(match.captured(3), match.captured(4), line, &patch.start2, &patch.length2);

        qsizetype sourceLength = 0;
        qsizetype resultLength = 0;
        for (++i; i < lines.size(); ++i) {
            const QString &body = lines.at(i);
            // The final line break leaves an empty last entry. A real piece has at least its sign,
            // so nothing is lost.
            if (body.isEmpty())
                continue;
            const QChar sign = body.at(0);
            // The next hunk's header: i stays on it for the outer loop. Text that starts with this
            // character is not mistaken for one, since its sign comes first.
            if (sign == QLatin1Char('@'))
                break;
            Operation operation;
            if (sign == QLatin1Char('+'))
                operation = Operation::Insert;
            else if (sign == QLatin1Char('-'))
                operation = Operation::Delete;
            else if (sign == QLatin1Char(' '))
                operation = Operation::Equal;
            else
                throw Exception(QStringLiteral("Invalid patch mode '%1' in: %2").arg(QString(sign), body));
            const QString piece = decode(QStringView(body).mid(1), body);
            if (piece.isEmpty())
                continue;
            // Deleted and equal text adds up to the old length, inserted and equal text to the new
            // one, both in UTF-16 units as in makePatches().
            if (operation != Operation::Insert)
                sourceLength += piece.size();
            if (operation != Operation::Delete)
                resultLength += piece.size();
            patch.diffs.append({ operation, piece });
        }
        // A hunk whose text disagrees with its header was damaged; applying it would corrupt the text.
        if (sourceLength != patch.length1 || resultLength != patch.length2)
            throw Exception(QStringLiteral("Patch text does not match its header: %1").arg(line));
        patches.append(patch);
    }
    return patches;
}

// Applies the hunks in order and reports for each whether it found its place. The old text of a
// hunk must match exactly, context included; only its position may differ.
std::pair<QString, QList<bool>> TextPatch::apply(const QList<Patch> &patches, const QString &text) const
{
    QString result = text;
    QList<bool> applied;
    applied.reserve(patches.size());
    // How far the text found so far lies from where the hunks expect it.
    qsizetype shift = 0;
    for (const Patch &patch : patches) {
        const QString source = sourceText(patch.diffs);
        const QString target = resultText(patch.diffs);
        // start2 is used rather than start1 because the earlier hunks have already changed the
        // result. The bounds keep a hunk made for a longer text inside this one.
        const qsizetype expected = qBound(qsizetype(0), patch.start2 + shift, result.size());
        qsizetype found = -1;
        // A hunk with no old text has nothing to search for and inserts at the expected place. The
        // size check has to come before sliced(), which needs a range inside the text.
        if (source.isEmpty()
            || (expected + source.size() <= result.size()
                && QStringView(result).sliced(expected, source.size()) == source)) {
            found = expected;
        } else {
            // The nearest match on either side wins, and a tie goes to the earlier one: expected
            // at 20 with matches at 17 and 24, the hunk goes to 17.
            const qsizetype after = result.indexOf(source, expected);
            const qsizetype before = result.lastIndexOf(source, expected);
            if (after < 0)
                found = before;
            else if (before < 0)
                found = after;
            else
                found = (expected - before) <= (after - expected) ? before : after;
        }
        if (found < 0) {
            applied.append(false);
            // Later starts assume this hunk was applied. If it would have grown the text from 9 to
            // 12 units, the following ones now lie 3 units earlier.
            shift -= patch.length2 - patch.length1;
            continue;
        }
        result.replace(found, source.size(), target);
        applied.append(true);
        // A hunk expected at 2 but found at 7 sets the shift to 5, so one with start2 40 is looked
        // for at 45.
        shift = found - patch.start2;
    }
    return { result, applied };
}

// The text a hunk expects to find, with its context; its size is length1 for hunks from
// makePatches() and fromText().
QString TextPatch::sourceText(const QList<Diff> &diffs)
{
    QString text;
    for (const Diff &piece : diffs) {
        if (piece.operation != Operation::Insert)
            text += piece.text;
    }
    return text;
}

// The text that takes its place, with the same context; its size is length2 for those hunks.
QString TextPatch::resultText(const QList<Diff> &diffs)
{
    QString text;
    for (const Diff &piece : diffs) {
        if (piece.operation != Operation::Delete)
            text += piece.text;
    }
    return text;
}

} // namespace vek::platform
