#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>

namespace vek {
class ServiceRegistry;
namespace Extension {
class ExtensionManager;
}
} // namespace vek

namespace vek::rest {

class SsoRole;
class UserDirectory;

// The text with every ${name} replaced by the value's text, an empty text for an absent value. A value is
// taken as it is: a "${name}" inside it stays.
QString expandPlaceholders(QString text, const QVariantMap &values);

// One single sign-on directory towards the "auth" module, which does the protocol work: sets the module up
// with the directory's provider settings, passes the sign-in traffic through under the module's connector
// id, and gives signed-in identities a display name and roles. Fields change only in setUp(), before
// createSsoConnector() hands the connector out, so any number of threads may use one afterwards.
class SsoConnector
{
public:
    // The module's message ids of a connector's kind.
    struct MessageIds
    {
        int request;
        int response;
        int release;
        int setUp;
    };

    virtual ~SsoConnector();

    // True when the module accepted the settings (rc exactly 0) and the role section fits its option.
    virtual bool setUp(const UserDirectory &directory);
    // Ends the module's state for this connector; its answer is not looked at.
    virtual void release() const;
    // Starts a sign-in: the module's rc, and its "output" when rc is not negative.
    virtual int request(QVariantMap *output) const;
    // Hands the provider's answer, as the sign-in put it together, to the module unchanged.
    virtual int response(const QVariantMap &input, QVariantMap *output) const;
    // Adds "sso_display_name", "roles" and "role_modifiable"; nothing when the identity gets no role.
    virtual void userInfo(QVariantMap &identity) const;

    quint64 directoryId() const { return m_directoryId; }
    const QString &connectorId() const { return m_connectorId; }

    // A default role for "default role", a role mapping for any other option, none for an empty one.
    static std::shared_ptr<SsoRole> createRoleSource(const QString &option);

protected:
    SsoConnector(ServiceRegistry *registry, const MessageIds &messageIds);

    // One call of the module; -1 when the call raised, the caller's output untouched when rc < 0.
    static int invokeExtension(Extension::ExtensionManager *manager, const QVariantMap &request, QVariantMap *output);

private:
    Q_DISABLE_COPY(SsoConnector)

    int call(int mid, const QVariantMap &input, QVariantMap *output) const;

    quint64 m_directoryId = 0;
    QString m_connectorId;
    QString m_displayNameTemplate;
    MessageIds m_messageIds;
    ServiceRegistry *m_registry;
    std::shared_ptr<SsoRole> m_roleSource;
};

// The set-up connector of an OpenID Connect or SAML directory; empty for another type or a failed set-up.
std::shared_ptr<SsoConnector> createSsoConnector(const UserDirectory &directory, ServiceRegistry *registry);

} // namespace vek::rest
