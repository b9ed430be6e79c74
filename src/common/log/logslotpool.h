#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace Log::detail {

// Objects of the log hand-off that are made once and reused instead of freed. The allocator keeps
// freed memory in the arena of the thread that allocated it; under a storm each logging thread in turn
// holds most of the pending records, and its arena keeps that much for good, so that resident memory
// grew with the number of calls. A slot made here is reused by whichever thread logs next.
//
// Each thread keeps a few free slots, so that taking and giving back costs no lock; slots move between
// a thread and the shared pool in batches, under a plain mutex. At most MaxSlots are made; acquire()
// then answers null and the caller uses the heap. T links free slots through its member `T *next`.
template <typename T, int MaxSlots> class SlotPool
{
public:
    static T *acquire()
    {
        Local &local = localSlots();
        if (local.returned)
            return shared().takeOne();
        if (!local.free.head) {
            registerReturn(local);
            local.free = shared().take(Batch);
            if (!local.free.head)
                return nullptr;
        }
        return local.free.pop();
    }

    static void release(T *slot)
    {
        Local &local = localSlots();
        if (local.returned) {
            shared().giveOne(slot);
            return;
        }
        registerReturn(local);
        local.free.push(slot);
        if (local.free.count > MaxCached) {
            Chain surplus;
            while (surplus.count < Batch)
                surplus.push(local.free.pop());
            shared().give(surplus);
        }
    }

private:
    static constexpr int Batch = 64;
    static constexpr int MaxCached = 2 * Batch;

    struct Chain
    {
        T *head = nullptr;
        int count = 0;

        void push(T *slot)
        {
            slot->next = head;
            head = slot;
            ++count;
        }
        T *pop()
        {
            T *slot = head;
            head = slot->next;
            --count;
            return slot;
        }
    };

    class Shared
    {
    public:
        // Up to `most` free slots, made when there are none and the pool may still grow.
        Chain take(int most)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Chain taken;
            while (m_free.head && taken.count < most)
                taken.push(m_free.pop());
            if (taken.count == 0 && m_made < MaxSlots) {
                m_chunks.push_back(std::make_unique<T[]>(Batch));
                m_made += Batch;
                for (int i = 0; i < Batch; ++i)
                    taken.push(&m_chunks.back()[i]);
            }
            return taken;
        }
        T *takeOne()
        {
            Chain one = take(1);
            if (one.count > 1) // a new chunk: the rest stays in the pool
                give(one, 1);
            return one.head;
        }
        void give(Chain &chain, int keep = 0)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (chain.count > keep)
                m_free.push(chain.pop());
        }
        void giveOne(T *slot)
        {
            Chain one;
            one.push(slot);
            give(one);
        }

    private:
        std::mutex m_mutex;
        Chain m_free;
        int m_made = 0;
        std::vector<std::unique_ptr<T[]>> m_chunks;
    };

    // Trivially destructible, so that it can still be read while the thread's other exit handlers run.
    struct Local
    {
        Chain free;
        bool registered = false;
        bool returned = false; // the thread is ending: slots go straight to the pool
    };

    struct Return
    {
        ~Return()
        {
            Local &local = localSlots();
            local.returned = true;
            shared().give(local.free);
        }
    };

    static Shared &shared()
    {
        static Shared *const pool = new Shared; // outlives the threads' exit handlers
        return *pool;
    }

    static Local &localSlots()
    {
        static thread_local Local local;
        return local;
    }

    static void registerReturn(Local &local)
    {
        if (local.registered)
            return;
        local.registered = true;
        static thread_local Return giveBackAtExit;
        static_cast<void>(giveBackAtExit);
    }
};

} // namespace Log::detail
