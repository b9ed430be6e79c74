#pragma once

#include <QList>
#include <QString>

#include <utility>

namespace vek::platform {

// Character diffs between two texts and the patches made from them, in the text format of the
// configuration history: per hunk a header "@@ -a,b +c,d @@" and one line per piece, prefixed " ",
// "-" or "+", its text UTF-8 percent-encoded (a lone surrogate as the three bytes of its code point,
// so that every text survives the round trip). Positions and lengths count UTF-16 code units, and a
// surrogate pair is never split between pieces.
class TextPatch
{
public:
    enum class Operation { Delete, Insert, Equal };

    struct Diff
    {
        Operation operation;
        QString text;

        bool operator==(const Diff &other) const { return operation == other.operation && text == other.text; }
    };

    // One hunk. start1 is its 0-based position in the source text, start2 in the text that results
    // once the hunks before it have been applied.
    struct Patch
    {
        QList<Diff> diffs;
        qsizetype start1 = 0;
        qsizetype start2 = 0;
        qsizetype length1 = 0;
        qsizetype length2 = 0;

        bool operator==(const Patch &other) const;
    };

    // Seconds a diff may take; past it the remaining span is replaced as a whole. A bounded diff splits
    // at long common stretches first, so that its time follows the changes rather than the text; 0 or
    // less: no bound, and always a shortest diff.
    void setDiffTimeout(double seconds) { m_diffTimeout = seconds; }
    // Unchanged characters kept around each hunk.
    void setPatchMargin(int margin) { m_patchMargin = margin; }

    // The pieces that turn text1 into text2: Equal and Delete pieces spell text1, Equal and Insert text2.
    QList<Diff> diff(const QString &text1, const QString &text2) const;
    // The hunks of a diff; unchanged text is kept only as context around the changes.
    QList<Patch> makePatches(const QList<Diff> &diffs) const;

    static QString toText(const QList<Patch> &patches);
    // Throws vek::Exception on a malformed header, line, escape or hunk length.
    static QList<Patch> fromText(const QString &text);

    // Applies the hunks in order; the flags tell which hunks found their source text (near the
    // expected position, else anywhere). A hunk that did not is skipped.
    std::pair<QString, QList<bool>> apply(const QList<Patch> &patches, const QString &text) const;

    static QString sourceText(const QList<Diff> &diffs);
    static QString resultText(const QList<Diff> &diffs);

private:
    double m_diffTimeout = 1.0;
    int m_patchMargin = 4;
};

} // namespace vek::platform
