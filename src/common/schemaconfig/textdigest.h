#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace vek::schemaconfig {

// The MD5 of a text's UTF-8 form, keeping the hash state at regular points of the text. The digest of a
// later text that starts like this one resumes from the last point inside the common start, so that
// only the rest is read again.
class TextDigest
{
public:
    ~TextDigest();

    // The digest of text. When from is given, the first `common` units of text equal those of
    // from->text(): hashing resumes from from's last point within them.
    static std::shared_ptr<const TextDigest> of(
        const QString &text, const TextDigest *from = nullptr, qsizetype common = 0);

    const QString &text() const { return m_text; }
    // 32 lower-case hexadecimal digits.
    const QString &hex() const { return m_hex; }

private:
    struct State;
    struct Point
    {
        qsizetype at; // units hashed
        std::shared_ptr<const State> state;
    };

    TextDigest() = default;

    QString m_text;
    QString m_hex;
    std::vector<Point> m_points;
};

} // namespace vek::schemaconfig
