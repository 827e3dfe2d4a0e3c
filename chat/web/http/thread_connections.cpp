#include "chat/web/http/thread_connections.h"

#include <vector>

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

thread_local ThreadConnections this_thread_connections;

}  // namespace

Lease::Lease(const std::shared_ptr<HttpTransport::Connections>& c)
    : c_(*c)
{
    bool first = false;
    multi_ = c_.acquire(&this_thread_connections, kept_, first);
    if (first)
        this_thread_connections.note(c);
}

Lease::~Lease()
{
    c_.release(&this_thread_connections, multi_, kept_);
}

}  // namespace tavrin::web
