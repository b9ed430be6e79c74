/*
 * Maps integer tokens to client pointers in one process-wide table, whose single mutex covers
 * adding, forgetting and the running of callbacks.
 */
#include "core/agent/bookingtokens.h"

#include <QHash>

#include <mutex>

namespace vek::core::bookingtokens {

namespace {

struct Tokens
{
    std::mutex mutex;
    quintptr last = 0;
    QHash<quintptr, void *> clients;
};

Tokens &tokens()
{
    static Tokens instance;
    return instance;
}

} // namespace

quintptr add(void *client)
{
    Tokens &t = tokens();
    const std::lock_guard<std::mutex> lock(t.mutex);
    // Incremented before use, so the first token is 1 and a null context finds no client.
    const quintptr token = ++t.last;
    t.clients.insert(token, client);
    return token;
}

void forget(quintptr token)
{
    Tokens &t = tokens();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.clients.remove(token);
}

bool withClient(void *context, const std::function<void(void *client)> &use)
{
    Tokens &t = tokens();
    const std::lock_guard<std::mutex> lock(t.mutex);
    void *const client = t.clients.value(reinterpret_cast<quintptr>(context));
    if (!client)
        return false;
    // The mutex is still held here, so a forget() on another thread blocks until use returns.
    use(client);
    return true;
}

} // namespace vek::core::bookingtokens
