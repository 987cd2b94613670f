#pragma once
// One object for each thread that asks for it, made at that thread's first
// use and destroyed when the thread ends.
//
// In place of a thread_local object with a destructor: under MinGW the
// storage of thread_local objects is freed before their destructors run at
// thread end, so such a destructor reads and writes freed memory. Here the
// object lives on the heap and only a thread key (POSIX threads, which
// MinGW's threads are built on too) holds it; the key's destructor is given
// the object itself and touches no thread-local storage.

#include <new>

namespace skarnveld {

// A thread key whose value, when set, is passed to `destroy` as its thread
// ends. Never freed: a slot lives as long as the process.
struct ThreadKey {
    unsigned long long handle;
};
ThreadKey makeThreadKey(void (*destroy)(void*));
void* threadKeyValue(ThreadKey key);
// False when the system has no room for the value.
bool setThreadKeyValue(ThreadKey key, void* value);

template <typename T>
class ThreadSlot {
public:
    ThreadSlot() : key_(makeThreadKey([](void* object) { delete static_cast<T*>(object); })) {}
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    // The calling thread's object.
    T& get() const {
        if (void* object = threadKeyValue(key_)) return *static_cast<T*>(object);
        T* made = new T();
        if (!setThreadKeyValue(key_, made)) {
            delete made;
            throw std::bad_alloc();
        }
        return *made;
    }

private:
    ThreadKey key_;
};

} // namespace skarnveld
