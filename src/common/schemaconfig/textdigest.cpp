#include "common/schemaconfig/textdigest.h"

#include <QByteArray>
#include <QStringView>

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace vek::schemaconfig {

namespace {

// The text is encoded piece by piece rather than as one copy of the whole document. A piece never ends
// between the two halves of a surrogate pair, so the pieces encode to exactly the bytes of the whole.
constexpr qsizetype Piece = 16 * 1024;
// A state is kept after every this many pieces.
constexpr int PiecesPerPoint = 4;

struct ContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context newContext()
{
    Context context(EVP_MD_CTX_new());
    if (!context)
        throw std::bad_alloc();
    return context;
}

} // namespace

struct TextDigest::State
{
    Context context = newContext();
};

TextDigest::~TextDigest() = default;

std::shared_ptr<const TextDigest> TextDigest::of(const QString &text, const TextDigest *from, qsizetype common)
{
    std::shared_ptr<TextDigest> digest(new TextDigest);
    digest->m_text = text;

    Context context = newContext();
    qsizetype at = 0;
    // The last kept point strictly inside the common start: the units on both sides of it are then the
    // same in both texts, which never put a surrogate pair across it.
    if (from) {
        const auto usable = std::lower_bound(from->m_points.cbegin(), from->m_points.cend(),
            std::min(common, text.size()), [](const Point &point, qsizetype limit) { return point.at < limit; });
        for (auto point = from->m_points.cbegin(); point != usable; ++point)
            digest->m_points.push_back(*point);
    }
    if (!digest->m_points.empty()) {
        at = digest->m_points.back().at;
        EVP_MD_CTX_copy_ex(context.get(), digest->m_points.back().state->context.get());
    } else {
        EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
    }

    const QStringView whole(text);
    int pieces = 0;
    while (at < whole.size()) {
        qsizetype length = std::min(Piece, whole.size() - at);
        if (at + length < whole.size() && whole.at(at + length - 1).isHighSurrogate())
            --length;
        const QByteArray bytes = whole.mid(at, length).toUtf8();
        EVP_DigestUpdate(context.get(), bytes.constData(), size_t(bytes.size()));
        at += length;
        if (++pieces % PiecesPerPoint == 0 && at < whole.size()) {
            auto state = std::make_shared<State>();
            EVP_MD_CTX_copy_ex(state->context.get(), context.get());
            digest->m_points.push_back({ at, std::move(state) });
        }
    }
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), result, &size);
    digest->m_hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(result), int(size)).toHex());
    return digest;
}

} // namespace vek::schemaconfig
