#pragma once

#include "common/base/regularfile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <yaml-cpp/node/impl.h>
#include <yaml-cpp/node/node.h>

namespace vek::update {

// Reads a descriptor file: its bytes, its first YAML document and, unless the caller skips it, the check
// of the publisher's signature over that document. Derived readers take their fields in parse().
class DescriptorParser
{
public:
    // Reads and loads the file; throws vek::Exception when it cannot be read, is larger than
    // UpdateDownloader::MaxDescriptorBytes, is not YAML or, with the check on, its signature does not verify.
    // The exception quotes only the start of a refused file's bytes. With links Refuse, a link at the file's
    // name is refused as a file that cannot be opened.
    DescriptorParser(const QString &path, bool skipSignature, Links links = Links::Follow);
    DescriptorParser(const DescriptorParser &other) = default;
    DescriptorParser &operator=(const DescriptorParser &other) = default;
    virtual ~DescriptorParser();

    virtual void parse();

    const QString &path() const { return m_path; }
    bool skipSignature() const { return m_skipSignature; }
    // The file's bytes as read and, with the check on, verified.
    const QByteArray &content() const { return m_content; }

    // The signing certificate built into the program (PEM); throws "Error opening cert key" without it.
    static QByteArray loadCertificate();
    // Returns when signature is the certificate key's SHA-256 signature over the signed document of
    // content(); throws "Descriptor signature invalid: …" otherwise. A descriptor read without the check
    // then holds the signed document as a checked read would, and parse() reads its fields again from it;
    // an exception of that parse leaves the descriptor unusable.
    void verifySignature(const QByteArray &signature, const QByteArray &certificate);

protected:
    // An empty reader, so that derived descriptors can be meta-type values.
    DescriptorParser() = default;

    // Loads the YAML documents into root and returns the decoded signature (empty with the check off).
    QByteArray loadDocuments();

    // Document 1: with the check on, parsed from exactly the signed text; null when that text is empty.
    YAML::Node root;

private:
    // Sets root from exactly the signed text and returns the bytes that follow that text.
    QByteArray loadSignedDocument();
    // The signed document's bytes within content().
    QByteArrayView signedPart() const;

    QString m_path;
    QByteArray m_content;
    bool m_skipSignature = false;
    // Found by loadSignedDocument, on a checked read or a later check; -1 until then.
    qsizetype m_signedFrom = 0;
    qsizetype m_signedSize = -1;
};

} // namespace vek::update
