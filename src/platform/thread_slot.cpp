#include "platform/thread_slot.hpp"

#include <pthread.h>
#include <cstring>
#include <system_error>

namespace skarnveld {

namespace {
pthread_key_t keyOf(ThreadKey key) {
    pthread_key_t native{};
    std::memcpy(&native, &key.handle, sizeof native);
    return native;
}
} // namespace

ThreadKey makeThreadKey(void (*destroy)(void*)) {
    static_assert(sizeof(pthread_key_t) <= sizeof(ThreadKey::handle));
    pthread_key_t native{};
    if (int failure = pthread_key_create(&native, destroy)) {
        throw std::system_error(failure, std::generic_category(), "thread key");
    }
    ThreadKey key{0};
    std::memcpy(&key.handle, &native, sizeof native);
    return key;
}

void* threadKeyValue(ThreadKey key) { return pthread_getspecific(keyOf(key)); }

bool setThreadKeyValue(ThreadKey key, void* value) { return pthread_setspecific(keyOf(key), value) == 0; }

} // namespace skarnveld
