//
// SynchronizedTable.h
//
// Locked tables.
//
// SynchronizedTable<Key, Value>: an ordered map whose shape is guarded by a
// reader/writer lock (tableLock) and whose entries each carry a re-entrant
// mutex of their own.  Entries go only all at once (Clear).
//
// ExclusivePtr<Value, Mutex>: a handle that keeps one entry's mutex locked
// from its construction until its destruction, and points to the value.
//
// Typical use (package processing):
//
//     static SynchronizedTable<std::string, PKGDATA> s_pkgstate;
//     {
//         ExclusivePtr<PKGDATA, Poco::Mutex> p = s_pkgstate.LookupValue(name, PKGDATA());
//         p->field = ...;          // under the entry's mutex
//     }                            // unlocked here
//

#ifndef KVT_COMMON_SYNCHRONIZEDTABLE_H
#define KVT_COMMON_SYNCHRONIZEDTABLE_H

#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>

#include "Poco/Mutex.h"
#include "Poco/RWLock.h"
#include "Poco/SharedPtr.h"

template <class Value, class Mutex = Poco::Mutex>
class ExclusivePtr
    /// Holds one entry's mutex locked while a thread uses the entry's value.
    /// Not copyable; movable (the hold passes to the target).
{
public:
    ExclusivePtr():
        mutex(nullptr),
        value(nullptr)
        /// An empty handle: holds nothing, value access gives null.
    {
    }

    ExclusivePtr(Mutex* pMutex, Value* pValue):
        mutex(pMutex),
        value(pValue)
        /// Locks *pMutex (when not null), waiting while another thread holds it.
    {
        if (mutex) mutex->lock();
    }

    ExclusivePtr(Mutex& rMutex, Value& rValue):
        ExclusivePtr(&rMutex, &rValue)
    {
    }

    ExclusivePtr(const ExclusivePtr&) = delete;
    ExclusivePtr& operator = (const ExclusivePtr&) = delete;

    ExclusivePtr(ExclusivePtr&& other) noexcept:
        mutex(other.mutex),
        value(other.value)
    {
        other.mutex = nullptr;
        other.value = nullptr;
    }

    ExclusivePtr& operator = (ExclusivePtr&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            mutex = other.mutex;
            value = other.value;
            other.mutex = nullptr;
            other.value = nullptr;
        }
        return *this;
    }

    ~ExclusivePtr()
        /// Unlocks the held mutex, when there is one.
    {
        reset();
    }

    void reset()
        /// Ends the hold early; the handle becomes empty.
    {
        if (mutex)
        {
            Mutex* m = mutex;
            mutex = nullptr;
            m->unlock();
        }
        value = nullptr;
    }

    Value* get() const { return value; }
        /// The value pointer (null for an empty handle).
    Value* operator -> () const { return value; }
    Value& operator * () const { return *value; }
    explicit operator bool () const { return value != nullptr; }
    bool operator ! () const { return value == nullptr; }
    bool isNull() const { return value == nullptr; }

private:
    // Fields, in this order.
    Mutex* mutex; /// the held entry mutex, or null
    Value* value; /// the entry's value, or null
};


template <class Key, class Value>
class SynchronizedTable
    /// A map from Key (std::less<Key>) to entries, each with its own
    /// re-entrant Poco::Mutex guarding its value.
{
public:
    struct VALUEITEM
    {
        Poco::Mutex mutex; /// re-entrant; guards value
        Value value;       /// the entry's value
    };

    typedef Poco::SharedPtr<VALUEITEM> EntryPtr;
    typedef ExclusivePtr<Value, Poco::Mutex> ValuePtr;

    SynchronizedTable() = default;
    SynchronizedTable(const SynchronizedTable&) = delete;
    SynchronizedTable& operator = (const SynchronizedTable&) = delete;

    ~SynchronizedTable()
        /// Releases every entry, then the lock.
    {
        entries.clear();
    }

    EntryPtr LookupEntry(const Key& key, bool create, const Value& defaultValue = Value())
        /// The entry (shared; null when absent), not locked.  With create, an
        /// absent key gets a new entry whose value is a copy (copy
        /// assignment) of defaultValue; when two threads create the same key
        /// at once, the entry inserted first wins for both.  An empty key is
        /// never found by the read-locked search: without create it yields
        /// null; with create it yields the entry for the empty key.
        /// The result converts to VALUEITEM*; the pointer stays valid as long
        /// as the table lives.
    {
        EntryPtr entry;
        if (!isEmptyKey(key))
        {
            Poco::ScopedReadRWLock readLock(tableLock);
            typename EntryMap::const_iterator it = entries.find(key);
            if (it != entries.end()) entry = it->second;
        }
        if (entry.isNull() && create)
        {
            EntryPtr created(new VALUEITEM);
            created->value = defaultValue;
            Poco::ScopedWriteRWLock writeLock(tableLock);
            std::pair<typename EntryMap::iterator, bool> ins = entries.insert(typename EntryMap::value_type(key, created));
            entry = ins.first->second;
        }
        return entry;
    }

    ExclusivePtr<Value, Poco::Mutex> LookupValue(const Key& key, const Value& defaultValue = Value())
        /// LookupEntry(key, true, defaultValue), then a handle holding the
        /// entry's mutex (waiting while another thread holds it) and pointing
        /// to the entry's value.  tableLock is not held while waiting.  The
        /// mutex is re-entrant: the holding thread may take it again.
    {
        EntryPtr entry = LookupEntry(key, true, defaultValue);
        if (entry.isNull()) return ExclusivePtr<Value, Poco::Mutex>();
        return ExclusivePtr<Value, Poco::Mutex>(&entry->mutex, &entry->value);
    }

    void Clear()
        /// Drops every entry under the write lock; a holder of an entry
        /// keeps its (now detached) entry alive.
    {
        Poco::ScopedWriteRWLock writeLock(tableLock);
        entries.clear();
    }

    std::size_t Count() const
        /// Extra: the number of entries.
    {
        Poco::ScopedReadRWLock readLock(tableLock);
        return entries.size();
    }

private:
    typedef std::map<Key, EntryPtr> EntryMap;

    template <class K>
    static auto isEmptyKeyImpl(const K& k, int) -> decltype(static_cast<bool>(k.empty()))
    {
        return static_cast<bool>(k.empty());
    }

    template <class K>
    static bool isEmptyKeyImpl(const K&, long)
    {
        return false; // key types without empty(): every key is searched
    }

    static bool isEmptyKey(const Key& key)
    {
        return isEmptyKeyImpl(key, 0);
    }

    // Fields, in this order.
    mutable Poco::RWLock tableLock; /// guards the map (not the values)
    EntryMap entries;               /// the entries
};

#endif // KVT_COMMON_SYNCHRONIZEDTABLE_H
