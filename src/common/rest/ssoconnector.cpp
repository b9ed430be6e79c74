/*
 * Ties a single sign-on directory to the "auth" extension module. createSsoConnector() picks the
 * connector kind and runs setUp(), which prepares the role source, sends the provider settings and
 * keeps the connector id from the reply. Later requests and the release name that id, while
 * response() forwards its input as given. These calls meet in invokeExtension(), where an
 * Exception becomes -1. userInfo() makes no module call itself; it works from the role source and
 * name template stored by setUp().
 */
#include "common/rest/ssoconnector.h"

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/rest/oidcconnector.h"
#include "common/rest/samlconnector.h"
#include "common/rest/ssorole.h"
#include "common/rest/userdirectory.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <vector>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.sso";
const QString IdKey = QStringLiteral("id");

} // namespace

// With a = "${b}" and b = "x", the template "${a}-${b}" first splits into "", the value "${b}" and
// "-${b}". The turn of ${b} passes over the value and splits only the rest, so the result is
// "${b}-x".
QString expandPlaceholders(QString text, const QVariantMap &values)
{
    // The lazy quantifier ends a name at the nearest closing brace: "${a} ${b}" gives the names a
    // and b, not the single name "a} ${b".
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{(.+?)\\}"));
    // Each placeholder, in turn, takes the place of every occurrence of it in what is left of the template
    // between the values put in so far; a value is copied as it is and never searched, so a claim that holds
    // "${...}" stays literal and cannot make the name grow.
    struct Piece
    {
        QString text;
        bool isValue;
    };
    std::vector<Piece> pieces { { text, false } };
    QRegularExpressionMatchIterator it = placeholder.globalMatch(text);
    // A placeholder written twice is matched twice, but its first turn has replaced both
    // occurrences, so the second finds nothing and changes nothing.
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString whole = match.captured(0);
        const QString value = values.value(match.captured(1)).toString();
        std::vector<Piece> next;
        for (Piece &piece : pieces) {
            if (piece.isValue) {
                next.push_back(std::move(piece));
                continue;
            }
            qsizetype from = 0;
            for (qsizetype at; (at = piece.text.indexOf(whole, from)) >= 0; from = at + whole.size()) {
                next.push_back({ piece.text.mid(from, at - from), false });
                next.push_back({ value, true });
            }
            next.push_back({ piece.text.mid(from), false });
        }
        pieces.swap(next);
    }
    QString expanded;
    for (const Piece &piece : pieces)
        expanded += piece.text;
    return expanded;
}

SsoConnector::SsoConnector(ServiceRegistry *registry, const MessageIds &messageIds)
    : m_messageIds(messageIds)
    , m_registry(registry)
{
}

SsoConnector::~SsoConnector() = default;

std::shared_ptr<SsoRole> SsoConnector::createRoleSource(const QString &option)
{
    if (option.isEmpty())
        return nullptr;
    if (option == QLatin1String("default role"))
        return std::make_shared<SsoDefaultRole>();
    return std::make_shared<SsoRoleMatcher>();
}

bool SsoConnector::setUp(const UserDirectory &directory)
{
    const QVariantMap role = directory.details.value(QStringLiteral("role")).toMap();
    std::shared_ptr<SsoRole> roleSource = createRoleSource(role.value(QStringLiteral("option")).toString());
    if (!roleSource) {
        VEK_LOG_INFO(3940, Category, "Failed to create role matching");
        return false;
    }
    // Role matching is settled before the module is called, so a directory with unusable role
    // settings leaves no state behind in the module.
    if (!roleSource->configure(role.value(QStringLiteral("details")))) {
        VEK_LOG_INFO(3941, Category, "Failed to setup role matching");
        return false;
    }
    m_roleSource = std::move(roleSource);
    QVariantMap output;
    const QVariantMap input { { QStringLiteral("idp"), directory.details.value(QStringLiteral("idp")).toMap() },
        { QStringLiteral("sp"), directory.details.value(QStringLiteral("sp")).toMap() } };
    // A positive code fails here too, before anything from the reply is taken over.
    if (call(m_messageIds.setUp, input, &output) != 0)
        return false;
    m_connectorId = output.value(IdKey).toString();
    m_displayNameTemplate = directory.details.value(QStringLiteral("user_identified_by")).toString();
    m_directoryId = directory.id;
    return true;
}

void SsoConnector::release() const
{
    QVariantMap ignored;
    call(m_messageIds.release, { { IdKey, m_connectorId } }, &ignored);
}

int SsoConnector::request(QVariantMap *output) const
{
    return call(m_messageIds.request, { { IdKey, m_connectorId } }, output);
}

int SsoConnector::response(const QVariantMap &input, QVariantMap *output) const
{
    return call(m_messageIds.response, input, output);
}

// Needs a successful setUp() first, because m_roleSource is null until then. The identity serves
// twice: the role source derives roles from it, and its entries are the values for the display
// name's placeholders. The name is expanded before the roles are inserted, so the template cannot
// pick up the values added here.
void SsoConnector::userInfo(QVariantMap &identity) const
{
    const QVariantList roles = m_roleSource->roleIds(identity);
    if (roles.isEmpty())
        return;
    identity.insert(QStringLiteral("sso_display_name"), expandPlaceholders(m_displayNameTemplate, identity));
    identity.insert(QStringLiteral("roles"), roles);
    identity.insert(QStringLiteral("role_modifiable"), m_roleSource->isModifiable());
}

int SsoConnector::call(int mid, const QVariantMap &input, QVariantMap *output) const
{
    // Looked up anew for each call; without a registry the pointer is null and the call ends as
    // -1.
    Extension::ExtensionManager *manager = m_registry ? m_registry->get<Extension::ExtensionManager>() : nullptr;
    return invokeExtension(manager,
        { { QStringLiteral("module"), QStringLiteral("auth") }, { QStringLiteral("mid"), mid },
            { QStringLiteral("input"), input } },
        output);
}

int SsoConnector::invokeExtension(Extension::ExtensionManager *manager, const QVariantMap &request, QVariantMap *output)
{
    QVariantMap reply;
    try {
        // Thrown inside the try block so that a missing manager takes the same way out as a failed
        // call: one log entry and -1.
        if (!manager)
            throw Exception(QStringLiteral("No extension manager"));
        manager->invoke(request, &reply);
    } catch (const Exception &exception) {
        // Only the message id: the request carries the provider settings with their secrets in clear, and
        // requests and replies of a sign-in carry the provider's answer.
        VEK_LOG_INFO(3942, Category, "Failed to invoke extension", { "reason", exception.message() },
            { "mid", request.value(QStringLiteral("mid")).toString() });
        return -1;
    }
    // The whole integer: a narrowing read turns a failure such as -4294967296 into 0, acceptance. Codes
    // beyond an int keep their sign.
    const qint64 rc = reply.value(QStringLiteral("rc"), 0).toLongLong();
    // The caller's map is replaced, not merged, so a reply without "output" leaves it empty.
    if (rc >= 0 && output)
        *output = reply.value(QStringLiteral("output")).toMap();
    // Clamping has to come before the cast: 3000000000 ends as 2147483647, where a bare cast would
    // give -1294967296 and turn a success into a failure.
    return int(std::clamp<qint64>(rc, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::shared_ptr<SsoConnector> createSsoConnector(const UserDirectory &directory, ServiceRegistry *registry)
{
    std::shared_ptr<SsoConnector> connector;
    switch (directory.directory_type) {
    case UserDirectory::Oidc:
        connector = std::make_shared<OidcConnector>(registry);
        break;
    case UserDirectory::Saml:
        connector = std::make_shared<SamlConnector>(registry);
        break;
    default:
        return nullptr;
    }
    // setUp() is virtual and runs on the finished object, so an override in the chosen kind takes
    // effect. A connector that fails it is dropped here, and no caller gets one without its id and
    // role source.
    return connector->setUp(directory) ? connector : nullptr;
}

} // namespace vek::rest
