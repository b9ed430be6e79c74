#include "common/log/logrecordpool.h"

#include "common/log/logslotpool.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace Log {

namespace {

// Longer texts are shared with the caller instead of copied, so that one large field does not make a
// slot keep a large buffer.
constexpr qsizetype MaxKeptText = 1024;
constexpr std::size_t ControlBytes = 64; // room for the record's shared-pointer control block

struct Slot
{
    LogInfo info; // kept with its text buffers while the slot is free
    Slot *next = nullptr; // while free
    alignas(std::max_align_t) unsigned char control[ControlBytes];
};

// Enough for full hand-offs of the default bound from many logging threads; beyond it records come
// from the heap.
using RecordSlots = detail::SlotPool<Slot, 4 * 65536>;

bool isShared(const QString &text)
{
    return text.size() > MaxKeptText; // copyText() shares exactly these
}

// A free slot may wait long for its next record: it must not keep a long text of the caller alive. Only
// drops references, so that nothing is allocated here.
void letGoOfLongTexts(LogInfo &info)
{
    if (isShared(info.category))
        info.category = QString();
    if (isShared(info.message))
        info.message = QString();
    const LogParams &params = info.params;
    if (std::any_of(params.cbegin(), params.cend(),
            [](const auto &param) { return isShared(param.first) || isShared(param.second); }))
        info.params = LogParams();
}

// The record stays in its slot; the slot is free again once the control block is gone (below).
struct KeepInSlot
{
    void operator()(const LogInfo *) const noexcept { }
};

// Places the record's control block in its slot, so that handing out a record allocates nothing.
template <typename T> class SlotAllocator
{
public:
    using value_type = T;

    explicit SlotAllocator(Slot *slot) noexcept
        : m_slot(slot)
    {
    }
    template <typename U>
    SlotAllocator(const SlotAllocator<U> &other) noexcept
        : m_slot(other.slot())
    {
    }

    T *allocate(std::size_t count)
    {
        static_assert(sizeof(T) <= ControlBytes && alignof(T) <= alignof(std::max_align_t));
        Q_ASSERT(count == 1);
        Q_UNUSED(count);
        return reinterpret_cast<T *>(m_slot->control);
    }
    // Called after the control block is destroyed: nothing touches the slot any more.
    void deallocate(T *, std::size_t) noexcept
    {
        letGoOfLongTexts(m_slot->info);
        RecordSlots::release(m_slot);
    }

    Slot *slot() const noexcept { return m_slot; }

    template <typename U> bool operator==(const SlotAllocator<U> &other) const noexcept
    {
        return m_slot == other.slot();
    }
    template <typename U> bool operator!=(const SlotAllocator<U> &other) const noexcept
    {
        return m_slot != other.slot();
    }

private:
    Slot *m_slot;
};

// Copies into the slot's own buffer, which is kept when it is not shared and large enough. A reader
// that kept a copy of the old text keeps it: the buffer is then shared and resize() makes a new one.
void copyText(QString &to, const QString &from)
{
    if (from.isNull() || from.size() > MaxKeptText) {
        to = from;
        return;
    }
    if (to.capacity() > MaxKeptText)
        to = QString();
    to.resize(from.size());
    if (!from.isEmpty())
        std::copy_n(from.constData(), from.size(), to.data());
}

void copyParams(LogParams &to, const LogParams &from)
{
    to.resize(from.size());
    auto out = to.begin();
    for (const auto &param : from) {
        copyText(out->first, param.first);
        copyText(out->second, param.second);
        ++out;
    }
}

} // namespace

log_info_ptr makeLogRecord(
    qint32 level, quint64 msgid, QString &&category, QString &&message, LogParams &&params, qint64 msecsSinceEpoch)
{
    Slot *const slot = RecordSlots::acquire();
    if (!slot) {
        return std::make_shared<const LogInfo>(
            LogInfo { level, msgid, std::move(params), std::move(category), std::move(message), msecsSinceEpoch });
    }
    LogInfo &info = slot->info;
    try {
        info.level = level;
        info.msgid = msgid;
        copyParams(info.params, params);
        copyText(info.category, category);
        copyText(info.message, message);
        info.msecsSinceEpoch = msecsSinceEpoch;
    } catch (...) {
        RecordSlots::release(slot);
        throw;
    }
    return log_info_ptr(&info, KeepInSlot(), SlotAllocator<LogInfo>(slot));
}

} // namespace Log
