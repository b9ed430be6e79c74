/*
 * Feeds tables of parameter maps to the validators of the health check, lockout, certificate,
 * cookie, first-start and session settings. A row gives a name, the map and the error text
 * expected for it, where an empty text means that the map is accepted. A test builds its validator
 * and passes it with the rows to checkRows. Validators that take a pointer get null here, so the
 * rows show what is decided from the map alone.
 */
#include "common/rest/healthcheckvalidator.h"
#include "common/rest/securityvalidators.h"
#include "common/rest/sessionvalidators.h"
#include "validatortable.h"

namespace {

using vek::test::checkRows;

TEST(SessionValidatorsTest, HealthCheck)
{
    // With a null pointer the engine names in required_engines are not compared with anything: a
    // list of "av" and the number 3 passes, while a list holding a map is refused.
    vek::rest::HealthCheckValidator validator(nullptr);
    // A wrong type and a wrong range are told apart. 101 is an integer and gets this text, but
    // 50.0 is refused as a value although it is whole and within the range.
    const QString queueRange = "The value must be between 0 and 100";
    // The two 64-bit engine rows follow from the low 32 bits. 2^40 leaves 0, which lies within 0
    // to 1000, while 2^40 + 2000 leaves 2000 and gets the range text.
    checkRows(validator,
        {
            { "empty", {}, "" },
            { "feature true", { { "enable_feature", "true" } }, "" },
            { "feature boolean", { { "enable_feature", false } }, "" },
            { "feature 1", { { "enable_feature", 1 } }, "" },
            { "feature yes", { { "enable_feature", "yes" } }, "Invalid value: enable_feature" },
            { "feature a map passes over", { { "enable_feature", QVariantMap() } }, "" },
            { "queue 100", { { "scan_queue", 100 } }, "" },
            { "queue 0 unsigned", { { "scan_queue", 0u } }, "" },
            { "queue 64-bit", { { "scan_queue", qlonglong(50) } }, "" },
            { "queue 101", { { "scan_queue", 101 } }, queueRange },
            { "queue -1", { { "scan_queue", -1 } }, queueRange },
            { "queue 50.5", { { "scan_queue", 50.5 } }, "Invalid value: scan_queue" },
            { "queue 50.0", { { "scan_queue", 50.0 } }, "Invalid value: scan_queue" },
            { "queue text", { { "scan_queue", "50" } }, "Invalid value: scan_queue" },
            { "engines 1000", { { "number_active_av_engines", 1000 } }, "" },
            { "engines -1", { { "number_active_av_engines", -1 } }, "The value must be between 0 and 1000" },
            // QVariant::toInt reports success for a 64-bit number and keeps its low bits.
            { "engines above int", { { "number_active_av_engines", qulonglong(1) << 40 } }, "" },
            { "engines above int, low bits high", { { "number_active_av_engines", (qulonglong(1) << 40) + 2000 } },
                "The value must be between 0 and 1000" },
            { "required empty", { { "required_engines", QVariantList() } }, "" },
            { "required names", { { "required_engines", QVariantList { "av", 3 } } }, "" },
            { "required element a map", { { "required_engines", QVariantList { "av", QVariantMap() } } },
                "Invalid value: required_engines" },
            { "required a map", { { "required_engines", QVariantMap() } }, "Invalid value: required_engines" },
        });
}

TEST(SessionValidatorsTest, Lockout)
{
    // Both keys are required. A map of one key fails as a whole, but a map of two keys is looked
    // at key by key, so the answer names the offending one: "extra" is reported although
    // lockout_timeout is absent too.
    vek::rest::LockoutParametersValidator validator;
    checkRows(validator,
        {
            { "empty", {}, "INVALID_PARAMETERS" },
            { "timeout only", { { "lockout_timeout", 5 } }, "INVALID_PARAMETERS" },
            { "both", { { "lockout_timeout", 5 }, { "lockout_attempts", 3 } }, "" },
            { "both texts of digits", { { "lockout_timeout", "5" }, { "lockout_attempts", "3" } }, "" },
            // Only the type is tested.
            { "both words", { { "lockout_timeout", "abc" }, { "lockout_attempts", "3" } }, "" },
            { "further key", { { "lockout_attempts", 3 }, { "extra", 1 } }, "extra" },
            { "attempts a map", { { "lockout_attempts", QVariantMap() }, { "lockout_timeout", 5 } },
                "lockout_attempts" },
        });
}

TEST(SessionValidatorsTest, Ssl)
{
    // Without a manager a certificate name has nothing to be looked up in, so "anything" passes
    // and the remaining rows test presence and type.
    vek::rest::SslValidator withoutManager(nullptr);
    checkRows(withoutManager,
        {
            { "any name", { { "enabled", true }, { "cert", "anything" } }, "" },
            { "no cert", { { "enabled", false } }, "INVALID_PARAMETERS" },
            { "no enabled", { { "cert", "web" } }, "INVALID_PARAMETERS" },
            { "enabled a map", { { "enabled", QVariantMap() }, { "cert", "web" } }, "INVALID_PARAMETERS" },
            { "cert a list", { { "enabled", true }, { "cert", QVariantList() } }, "INVALID_PARAMETERS" },
        });
}

TEST(SessionValidatorsTest, SessionCookie)
{
    // The three names are compared with case: "lax" is refused like an absent key.
    vek::rest::SessionCookieValidator validator;
    checkRows(validator,
        {
            { "Lax", { { "samesite", "Lax" } }, "" },
            { "Strict", { { "samesite", "Strict" } }, "" },
            { "None", { { "samesite", "None" } }, "" },
            { "lower case", { { "samesite", "lax" } }, "INVALID_PARAMETERS" },
            { "absent", {}, "INVALID_PARAMETERS" },
        });
}

TEST(SessionValidatorsTest, FirstStartPages)
{
    // Only a value that cannot be read as a boolean is refused. The text "no" can be, so it
    // passes, whereas a map cannot.
    vek::rest::WelcomeWizardValidator wizard;
    checkRows(wizard,
        {
            { "finished", { { "finished", true } }, "" },
            { "finished as text", { { "finished", "no" } }, "" },
            { "absent", {}, "INVALID_PARAMETERS" },
            { "a map", { { "finished", QVariantMap() } }, "INVALID_PARAMETERS" },
        });
    // The two keys fail with different texts: a bad version is named in the answer, a missing
    // finished is not.
    vek::rest::IntroPageValidator intro;
    checkRows(intro,
        {
            { "complete", { { "finished", false }, { "version", 2 } }, "" },
            { "no finished", { { "version", 2 } }, "INVALID_PARAMETERS" },
            { "no version", { { "finished", false } }, "INVALID_PARAMETERS: version" },
            { "version a list", { { "finished", false }, { "version", QVariantList() } },
                "INVALID_PARAMETERS: version" },
        });
}

TEST(SessionValidatorsTest, Session)
{
    // A complete map that passes. Each failing row below changes one key of it, so the expected
    // text can only come from that key.
    const QVariantMap valid { { "allowCrossIpSessions", false }, { "allowDuplicateSession", true },
        { "sessionTimeout", 900 }, { "absoluteSessionTimeout", 0 } };
    // An empty QVariant as the value stands for an absent key: the rows that pass {} expect
    // "Missing key".
    const auto with
        = [&](const QString &key, const QVariant &value) { return vek::test::withValue(valid, key, value); };
    // The booleans are strict about type, so the text "true" and the number 1 are refused. The
    // timeouts differ in sign: sessionTimeout takes -1, absoluteSessionTimeout does not.
    vek::rest::SessionValidator validator;
    checkRows(validator,
        {
            { "valid", valid, "" },
            { "cross ip as text", with("allowCrossIpSessions", "true"), "Invalid value: allowCrossIpSessions" },
            { "no cross ip", with("allowCrossIpSessions", {}), "Missing key: allowCrossIpSessions" },
            { "duplicate as number", with("allowDuplicateSession", 1), "Invalid value: allowDuplicateSession" },
            { "no duplicate", with("allowDuplicateSession", {}), "Missing key: allowDuplicateSession" },
            { "timeout -1", with("sessionTimeout", -1), "" },
            { "timeout a word", with("sessionTimeout", "abc"), "Invalid value: sessionTimeout" },
            { "no timeout", with("sessionTimeout", {}), "Missing key: sessionTimeout" },
            { "absolute -1", with("absoluteSessionTimeout", -1), "Invalid value: absoluteSessionTimeout" },
            { "no absolute", with("absoluteSessionTimeout", {}), "Missing key: absoluteSessionTimeout" },
        });
}

} // namespace
