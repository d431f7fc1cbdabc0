// Tests for the locked tables.

#include "common/SynchronizedTable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Poco/Mutex.h"
#include "Poco/SharedPtr.h"

namespace {

struct Data
{
    std::string name;
    int counter = 0;
};

typedef SynchronizedTable<std::string, Data> Table;
typedef ExclusivePtr<Data, Poco::Mutex> DataPtr;

// Simple start gate so that threads hit the table at the same moment.
class Gate
{
public:
    explicit Gate(int n): _waiting(n) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(_m);
        if (--_waiting == 0) _cv.notify_all();
        else _cv.wait(lock, [this] { return _waiting == 0; });
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _waiting;
};

// Whether another thread can take the mutex right now (and gives it back).
bool freeForOtherThread(Poco::Mutex& m)
{
    bool got = false;
    std::thread t([&]() {
        got = m.tryLock();
        if (got) m.unlock();
    });
    t.join();
    return got;
}

Data make(const std::string& name, int counter = 0)
{
    Data d;
    d.name = name;
    d.counter = counter;
    return d;
}

} // namespace

TEST(SynchronizedTable, LookupEntryCreatesFromDefault)
{
    Table t;
    EXPECT_TRUE(t.LookupEntry("a", false, make("x")).isNull());
    EXPECT_EQ(0u, t.Count());

    Table::EntryPtr e = t.LookupEntry("a", true, make("first", 1));
    ASSERT_FALSE(e.isNull());
    EXPECT_EQ("first", e->value.name);
    EXPECT_EQ(1, e->value.counter);
    EXPECT_EQ(1u, t.Count());

    // Existing key with create: value unchanged whatever default is passed.
    Table::EntryPtr again = t.LookupEntry("a", true, make("second", 2));
    EXPECT_EQ(e.get(), again.get());
    EXPECT_EQ("first", again->value.name);
    EXPECT_EQ(1, again->value.counter);

    // And without create it is found.
    EXPECT_EQ(e.get(), t.LookupEntry("a", false, Data()).get());
    EXPECT_EQ(1u, t.Count());

    // The result also converts to a plain VALUEITEM pointer.
    Table::VALUEITEM* raw = t.LookupEntry("a", false, Data());
    EXPECT_EQ(e.get(), raw);
}

TEST(SynchronizedTable, KeysAreCaseSensitive)
{
    Table t;
    Table::VALUEITEM* upper = t.LookupEntry("Pkg", true, make("upper"));
    Table::VALUEITEM* lower = t.LookupEntry("pkg", true, make("lower"));
    EXPECT_NE(upper, lower);
    EXPECT_EQ("upper", upper->value.name);
    EXPECT_EQ("lower", lower->value.name);
    EXPECT_EQ(2u, t.Count());
}

TEST(SynchronizedTable, EmptyKey)
{
    Table t;
    EXPECT_TRUE(t.LookupEntry("", false, Data()).isNull());

    Table::EntryPtr e = t.LookupEntry("", true, make("empty"));
    ASSERT_FALSE(e.isNull());
    EXPECT_EQ("empty", e->value.name);

    // Never found by the read-locked search, even though it exists.
    EXPECT_TRUE(t.LookupEntry("", false, Data()).isNull());

    // With create, the same entry each time (the present entry wins).
    Table::EntryPtr e2 = t.LookupEntry("", true, make("other"));
    EXPECT_EQ(e.get(), e2.get());
    EXPECT_EQ("empty", e2->value.name);
    EXPECT_EQ(1u, t.Count());

    DataPtr p = t.LookupValue("", make("ignored"));
    ASSERT_TRUE(p.get() != nullptr);
    EXPECT_EQ(&e->value, p.get());
}

TEST(SynchronizedTable, DefaultHoldingSharedPointerIsShared)
{
    typedef Poco::SharedPtr<int> IntPtr;
    SynchronizedTable<std::string, IntPtr> t;
    IntPtr def(new int(5));
    auto e = t.LookupEntry("k", true, def);
    EXPECT_EQ(def.get(), e->value.get());
    *def = 6;
    EXPECT_EQ(6, *e->value);
}

TEST(SynchronizedTable, LookupValueHoldsEntryMutex)
{
    Table t;
    {
        DataPtr p = t.LookupValue("pkg", make("v", 3));
        ASSERT_FALSE(p.isNull());
        EXPECT_TRUE(static_cast<bool>(p));
        EXPECT_EQ("v", p->name);
        EXPECT_EQ(3, (*p).counter);
        p->counter = 42;
        Table::VALUEITEM* item = t.LookupEntry("pkg", false, Data());
        EXPECT_FALSE(freeForOtherThread(item->mutex));
    }
    Table::VALUEITEM* item = t.LookupEntry("pkg", false, Data());
    EXPECT_TRUE(freeForOtherThread(item->mutex));
    EXPECT_EQ(42, item->value.counter);
}

TEST(SynchronizedTable, EmptyAndMovedHandles)
{
    DataPtr empty;
    EXPECT_EQ(nullptr, empty.get());
    EXPECT_TRUE(empty.isNull());
    EXPECT_FALSE(static_cast<bool>(empty));

    Table t;
    Table::VALUEITEM* item = t.LookupEntry("m", true, Data());
    DataPtr a = t.LookupValue("m", Data());
    DataPtr b(std::move(a));
    EXPECT_EQ(nullptr, a.get());
    EXPECT_EQ(&item->value, b.get());
    EXPECT_FALSE(freeForOtherThread(item->mutex));
    b.reset();
    EXPECT_TRUE(freeForOtherThread(item->mutex));
}

TEST(SynchronizedTable, RecursiveHoldFreeOnlyAfterEveryHoldEnds)
{
    Table t;
    Table::VALUEITEM* item = t.LookupEntry("lib", true, make("root"));
    {
        DataPtr outer = t.LookupValue("lib", Data());
        {
            // The same thread takes it again, nested, without waiting.
            DataPtr inner = t.LookupValue("lib", Data());
            EXPECT_EQ(outer.get(), inner.get());
            DataPtr third = t.LookupValue("lib", Data());
            EXPECT_EQ(outer.get(), third.get());
            EXPECT_FALSE(freeForOtherThread(item->mutex));
        }
        // Inner holds ended, outer still holds.
        EXPECT_FALSE(freeForOtherThread(item->mutex));
    }
    EXPECT_TRUE(freeForOtherThread(item->mutex));
}

TEST(SynchronizedTable, LookupValueWaitsForOtherThreadsHandle)
{
    Table t;
    std::atomic<bool> holderHasIt{false};
    std::atomic<bool> release{false};
    std::atomic<bool> waiterGotIt{false};
    std::atomic<bool> releasedBeforeWaiterGotIt{false};

    std::thread holder([&]() {
        DataPtr p = t.LookupValue("pkg", make("held"));
        p->counter = 1;
        holderHasIt = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p->counter = 2;
        releasedBeforeWaiterGotIt = !waiterGotIt;
    });
    while (!holderHasIt) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::thread waiter([&]() {
        DataPtr p = t.LookupValue("pkg", Data());
        waiterGotIt = true;
        EXPECT_EQ(2, p->counter); // sees the holder's last change
        p->counter = 3;
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(waiterGotIt.load()); // still waiting

    // Meanwhile other entries and lookups are not blocked.
    {
        auto start = std::chrono::steady_clock::now();
        DataPtr other = t.LookupValue("other", Data());
        EXPECT_TRUE(t.LookupEntry("pkg", false, Data()) != nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    }

    release = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiterGotIt.load());
    EXPECT_TRUE(releasedBeforeWaiterGotIt.load());
    EXPECT_EQ(3, t.LookupEntry("pkg", false, Data())->value.counter);
}

TEST(SynchronizedTable, ConcurrentCreateOfSameKeyYieldsOneEntry)
{
    for (int round = 0; round < 50; ++round)
    {
        Table t;
        const int n = 8;
        Gate gate(n);
        std::vector<Table::VALUEITEM*> got(n, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
        {
            threads.emplace_back([&, i]() {
                Data d = make("thread" + std::to_string(i), i);
                gate.arriveAndWait();
                got[i] = t.LookupEntry("same", true, d);
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(1u, t.Count());
        Table::VALUEITEM* first = t.LookupEntry("same", false, Data());
        for (int i = 0; i < n; ++i) EXPECT_EQ(first, got[i]) << "round " << round << " thread " << i;
        // The value is one thread's default, intact.
        EXPECT_EQ("thread" + std::to_string(first->value.counter), first->value.name);
    }
}

TEST(SynchronizedTable, ConcurrentLookupsOfManyKeys)
{
    Table t;
    const int n = 8;
    const int keys = 200;
    Gate gate(n);
    std::vector<std::vector<Table::VALUEITEM*>> got(n, std::vector<Table::VALUEITEM*>(keys));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
    {
        threads.emplace_back([&, i]() {
            gate.arriveAndWait();
            for (int k = 0; k < keys; ++k)
            {
                int key = (k * 7 + i * 13) % keys; // different orders per thread
                got[i][key] = t.LookupEntry("key" + std::to_string(key), true, make("key" + std::to_string(key)));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(static_cast<std::size_t>(keys), t.Count());
    for (int k = 0; k < keys; ++k)
    {
        Table::VALUEITEM* e = t.LookupEntry("key" + std::to_string(k), false, Data());
        ASSERT_TRUE(e != nullptr);
        EXPECT_EQ("key" + std::to_string(k), e->value.name);
        for (int i = 0; i < n; ++i) EXPECT_EQ(e, got[i][k]);
    }
}

TEST(SynchronizedTable, ValueChangesAreExclusive)
{
    Table t;
    const int n = 8;
    const int iterations = 5000;
    Gate gate(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
    {
        threads.emplace_back([&]() {
            gate.arriveAndWait();
            for (int k = 0; k < iterations; ++k)
            {
                DataPtr p = t.LookupValue(k % 2 ? "odd" : "even", Data());
                // Non-atomic read-modify-write; correct only under the entry mutex.
                int v = p->counter;
                if (k % 500 == 0) std::this_thread::yield();
                p->counter = v + 1;
                // Recursive re-entry from the same thread while held.
                if (k % 100 == 0)
                {
                    DataPtr again = t.LookupValue(k % 2 ? "odd" : "even", Data());
                    again->counter += 1;
                    again->counter -= 1;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(n * iterations / 2, t.LookupEntry("odd", false, Data())->value.counter);
    EXPECT_EQ(n * iterations / 2, t.LookupEntry("even", false, Data())->value.counter);
    EXPECT_EQ(2u, t.Count());
}

TEST(SynchronizedTable, HandlesOnDifferentEntriesDoNotBlock)
{
    Table t;
    DataPtr a = t.LookupValue("a", Data());
    bool done = false;
    std::thread other([&]() {
        DataPtr b = t.LookupValue("b", Data());
        b->counter = 1;
        done = true;
    });
    other.join(); // would hang if "b" waited for "a"
    EXPECT_TRUE(done);
}

TEST(SynchronizedTable, ExclusivePtrOverOtherMutexType)
{
    Poco::FastMutex m;
    int value = 1;
    {
        ExclusivePtr<int, Poco::FastMutex> p(&m, &value);
        EXPECT_EQ(1, *p);
        EXPECT_FALSE(m.tryLock());
    }
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}
