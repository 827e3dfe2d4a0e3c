#include "chat/web/http/thread_connections.h"

#include <memory>
#include <vector>

#include <pthread.h>

namespace tavrin::web {

CURLM* HttpTransport::Connections::acquire(const void* thread, bool& kept, bool& first)
{
    std::lock_guard lock(mutex);
    auto [it, inserted] = by_thread.try_emplace(thread);
    first = inserted;
    Entry& entry = it->second;
    kept = !entry.busy;
    if (!kept)
        return curl_multi_init();
    if (!entry.multi)
        entry.multi = curl_multi_init();
    entry.busy = entry.multi != nullptr;
    return entry.multi;
}

void HttpTransport::Connections::release(const void* thread, CURLM* multi, bool kept)
{
    if (!kept) {
        curl_multi_cleanup(multi);
        return;
    }
    std::lock_guard lock(mutex);
    auto it = by_thread.find(thread);
    if (it != by_thread.end())
        it->second.busy = false;
}

void HttpTransport::Connections::forget(const void* thread)
{
    std::lock_guard lock(mutex);
    auto it = by_thread.find(thread);
    if (it == by_thread.end())
        return;
    curl_multi_cleanup(it->second.multi);
    by_thread.erase(it);
}

void HttpTransport::Connections::close_all()
{
    std::lock_guard lock(mutex);
    for (auto& [thread, entry] : by_thread)
        curl_multi_cleanup(entry.multi);
    by_thread.clear();
}

namespace {

class ThreadConnections {
public:
    ~ThreadConnections()
    {
        for (const auto& weak : transports_)
            if (auto c = weak.lock())
                c->forget(this);
    }

    void note(const std::shared_ptr<HttpTransport::Connections>& c)
    {
        std::erase_if(transports_, [](const auto& weak) { return weak.expired(); });
        transports_.push_back(c);
    }

private:
    std::vector<std::weak_ptr<HttpTransport::Connections>> transports_;
};

// Each thread's record lives on the heap, found through a key of the threads
// library, whose destructor ends it with the thread. Not a thread_local
// object: MinGW's emulated thread-local storage frees such an object's memory
// before its destructor runs at the thread's end, which then read freed
// memory and took the process down as a thread ended.
ThreadConnections& this_thread_connections()
{
    static const pthread_key_t key = [] {
        pthread_key_t made;
        if (pthread_key_create(&made, [](void* record) { delete static_cast<ThreadConnections*>(record); }) != 0)
            throw TransportError(TransportFailure::other, "cannot keep the thread's connections");
        return made;
    }();
    auto* record = static_cast<ThreadConnections*>(pthread_getspecific(key));
    if (!record) {
        auto made = std::make_unique<ThreadConnections>();
        if (pthread_setspecific(key, made.get()) != 0)
            throw TransportError(TransportFailure::other, "cannot keep the thread's connections");
        record = made.release();
    }
    return *record;
}

}  // namespace

Lease::Lease(const std::shared_ptr<HttpTransport::Connections>& c)
    : c_(*c)
{
    ThreadConnections& mine = this_thread_connections();
    bool first = false;
    multi_ = c_.acquire(&mine, kept_, first);
    if (first)
        mine.note(c);
}

Lease::~Lease()
{
    // The thread's record was made by the constructor and lasts the thread.
    c_.release(&this_thread_connections(), multi_, kept_);
}

}  // namespace tavrin::web
