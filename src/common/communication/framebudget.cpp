/*
 * Counts the bytes of several holders against one total: take() may refuse, charge() cannot, and
 * giveBack() and endOverdraft() signal that a refused holder may try again.
 */
#include "common/communication/framebudget.h"

#include <algorithm>

namespace vek::communication {

FrameBudget::FrameBudget(qint64 total, QObject *parent)
    : QObject(parent)
    , m_total(total)
{
}

bool FrameBudget::take(qint64 bytes, const void *holder)
{
    // With total 100 and used 90, 10 bytes fit for any holder; 20 from A go past, to 110, and then
    // even 1 from B is refused until A ends its overdraft.
    if (bytes > m_total - m_used) {
        m_short = true;
        if (m_overdraft && m_overdraft != holder)
            return false;
        m_overdraft = holder;
    }
    m_used += bytes;
    return true;
}

void FrameBudget::endOverdraft(const void *holder)
{
    if (m_overdraft != holder)
        return;
    m_overdraft = nullptr;
    emit givenBack_signal();
}

void FrameBudget::charge(qint64 bytes)
{
    if (bytes > 0)
        m_used += bytes;
}

void FrameBudget::giveBack(qint64 bytes)
{
    if (bytes <= 0 && !m_short)
        return;
    m_used -= std::max<qint64>(bytes, 0);
    // Cleared before the signal: a receiver that is refused again while handling it sets the flag
    // anew, and that must last.
    m_short = false;
    emit givenBack_signal();
}

} // namespace vek::communication
