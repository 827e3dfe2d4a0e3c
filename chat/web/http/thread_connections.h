// Each thread's connections, per transport.
//
// A thread's connections for one transport live in a multi handle that only
// that thread's transfers use; the easy handle of each transfer borrows its
// connection from there and gives it back when done. The transport holds the
// handles of every thread (so it can close them when it goes first); each
// thread remembers the transports it has handles in, weakly (so it can close
// its own when it ends first).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>

#include "chat/web/http/http_transport.h"

namespace tavrin::web {

struct HttpTransport::Connections {
    struct Entry {
        CURLM* multi = nullptr;
        bool busy = false;
    };

    // This thread's handle for one transfer, or a handle of its own for a
    // transfer started from within another of the thread's transfers.
    CURLM* acquire(const void* thread, bool& kept, bool& first);
    void release(const void* thread, CURLM* multi, bool kept);
    // The thread ends.
    void forget(const void* thread);
    // The transport goes: no transfer runs, so no handle is in use.
    void close_all();

    std::mutex mutex;
    std::unordered_map<const void*, Entry> by_thread;
};

// This thread's multi handle for one transfer, held while the transfer runs.
class Lease {
public:
    explicit Lease(const std::shared_ptr<HttpTransport::Connections>& c);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURLM* get() const { return multi_; }

private:
    HttpTransport::Connections& c_;
    CURLM* multi_ = nullptr;
    bool kept_ = false;
};

}  // namespace tavrin::web
