#include "common/communication/framebudget.h"

namespace vek::communication {

FrameBudget::FrameBudget(qint64 total, QObject *parent)
    : QObject(parent)
    , m_total(total)
{
}

bool FrameBudget::take(qint64 bytes)
{
    if (bytes > m_total - m_used)
        return false;
    m_used += bytes;
    return true;
}

void FrameBudget::giveBack(qint64 bytes)
{
    if (bytes <= 0)
        return;
    m_used -= bytes;
    emit givenBack_signal();
}

} // namespace vek::communication
