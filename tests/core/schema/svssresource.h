#pragma once

#include <QtGlobal>

// The built-in secure-storage rule as a program without it, or with a broken one in its place, would see it.
// Resources are registered by name from the global namespace.

inline void unregisterSecureStorageRules()
{
    Q_CLEANUP_RESOURCE(core_schema_resources);
#ifdef VEK_BROKEN_SVSS_RESOURCES
    Q_CLEANUP_RESOURCE(svss_not_json);
    Q_CLEANUP_RESOURCE(svss_not_object);
#endif
}

inline void registerBuiltInSecureStorageRule()
{
    unregisterSecureStorageRules();
    Q_INIT_RESOURCE(core_schema_resources);
}

#ifdef VEK_BROKEN_SVSS_RESOURCES
inline void registerSecureStorageRuleNotJson()
{
    unregisterSecureStorageRules();
    Q_INIT_RESOURCE(svss_not_json);
}

inline void registerSecureStorageRuleNotObject()
{
    unregisterSecureStorageRules();
    Q_INIT_RESOURCE(svss_not_object);
}
#endif
