/*
 * Checks that a new certificate list is refused when it drops a certificate that a rule still
 * names, and that the ordinary checks on the list keep working. The validator gets a real rule
 * feature, fed from JSON rules through a policy engine, and the fixture's database. It returns an
 * empty text for an accepted value and a message for a refused one, while an unreadable file ends
 * in an exception.
 */
#include "../../common/rest/rulepolicy.h"
#include "../../common/rest/settingsfixture.h"
#include "common/base/exception.h"
#include "common/rest/rulefeature.h"
#include "core/settings/corecertsvalidator.h"
#include "tempdir.h"
#include "testcertificates.h"

namespace {

using vek::test::TempDir;
using vek::test::TestCertificates;

const QString SslPath = QStringLiteral("/admin/config/ssl");

// Made once for the program: the openssl tool is slow under the sanitizers.
const TestCertificates &files()
{
    // Declared before the certificates that are made in it. Both are static, so the paths stay
    // usable for the whole run.
    static const TempDir dir;
    static const TestCertificates made = TestCertificates::make(dir.path());
    return made;
}

// Gives every name the same readable certificate and key, so rows differ in names alone. No names
// gives an empty "certs" list, not a missing key.
QVariantMap certs(const QStringList &names)
{
    QVariantList list;
    for (const QString &name : names)
        list << QVariantMap { { "name", name }, { "cert", files().certPath }, { "key", files().keyPath } };
    return { { "certs", list } };
}

// Rules naming "web", "None", the empty text and null (no name) as their certificate.
const char *const AllKinds = R"([
  {"id": 1, "active": true, "name": "Uses web", "zone_id": 1, "workflow_id": 1, "allow_cert": true, "allow_cert.cert": "web"},
  {"id": 2, "active": true, "name": "None", "zone_id": 1, "workflow_id": 1, "allow_cert": true, "allow_cert.cert": "None"},
  {"id": 3, "active": true, "name": "Empty", "zone_id": 1, "workflow_id": 1, "allow_cert": true, "allow_cert.cert": ""},
  {"id": 4, "active": true, "name": "No name", "zone_id": 1, "workflow_id": 1, "allow_cert": false, "allow_cert.cert": null}])";
// The same rules without the first, so none of them names a real certificate.
const char *const WithoutNames = R"([
  {"id": 2, "active": true, "name": "None", "zone_id": 1, "workflow_id": 1, "allow_cert": true, "allow_cert.cert": "None"},
  {"id": 3, "active": true, "name": "Empty", "zone_id": 1, "workflow_id": 1, "allow_cert": true, "allow_cert.cert": ""},
  {"id": 4, "active": true, "name": "No name", "zone_id": 1, "workflow_id": 1, "allow_cert": false, "allow_cert.cert": null}])";

struct Row
{
    const char *name;
    const char *rules;
    QVariantMap value;
    QString answer;
};

class CoreCertsValidatorTest : public vek::test::SettingsFixture
{
};

TEST_F(CoreCertsValidatorTest, CertificatesNamedByRulesStay)
{
    // In the last row "web" is kept, so the rule is satisfied; the doubled name is what gets
    // refused, and the different message shows which check answered.
    const Row rows[] = {
        { "the named certificate kept", AllKinds, certs({ "web" }), "" },
        { "the named certificate kept among others", AllKinds, certs({ "other", "web" }), "" },
        { "the named certificate removed", AllKinds, certs({ "other" }),
            "Error while modifying cert information. Cert is used by rule" },
        { "every certificate removed", AllKinds, certs({}),
            "Error while modifying cert information. Cert is used by rule" },
        { "None, empty and missing names never block", WithoutNames, certs({}), "" },
        { "nor does a list without the empty name", WithoutNames, certs({ "other" }), "" },
        { "no rules", "[]", certs({}), "" },
        { "a refusal of the common checks", AllKinds, certs({ "web", "web" }),
            "Error while modifying cert information. Invalid value: certs" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshTable(SslPath);
        // The rule feature gets a raw pointer to the engine, so the engine is declared first and
        // destroyed last.
        const auto engine = vek::test::rulePolicyEngine(row.rules);
        vek::rest::RuleFeature rules(nullptr, engine.get());
        vek::core::CoreCertsValidator validator(&rules, database.get());
        EXPECT_EQ(validator.validate(row.value), row.answer);
    }
}

TEST_F(CoreCertsValidatorTest, UnreadableFilesStillThrow)
{
    freshTable(SslPath);
    // With these rules no certificate is in use, so the refusal for rules cannot come in the way
    // of the file error.
    const auto engine = vek::test::rulePolicyEngine(WithoutNames);
    vek::rest::RuleFeature rules(nullptr, engine.get());
    vek::core::CoreCertsValidator validator(&rules, database.get());
    // The key path is good; the certificate path alone cannot be read.
    const QVariantMap value { { "certs",
        QVariantList {
            QVariantMap { { "name", "web" }, { "cert", "/nonexistent/cert.pem" }, { "key", files().keyPath } } } } };
    // A plain try block is used because the status code is checked too. An exception of another
    // type is not caught here and fails the test.
    try {
        validator.validate(value);
        ADD_FAILURE() << "no exception";
    } catch (const vek::RestException &e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
}

} // namespace
