// What the receiving thread has fetched and the handling thread has yet to
// hand over, in the order the service gave it. Bounded, and small: the
// receiving thread fetches again only once there is room, so that memory
// stays flat however fast messages come and however long a reply waits for
// the limit, and an exit or a crash loses little; the service keeps what
// was not fetched for the next webwxsync.
//
// The waits are on the client's stop lock and signal, so that its stop ends
// them with everything else that waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chat/web/incoming_messages.h"

namespace tavrin::web {

struct Session;

class IncomingQueue {
public:
    struct Item {
        std::shared_ptr<const Session> session;  // the login it came with
        RawMessage raw;
        MessageKind kind = MessageKind::TEXT;
        Audience audience = Audience::NOBODY;
        std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();  // made as it arrives
    };

    IncomingQueue(std::size_t capacity, std::mutex& mutex, std::condition_variable& changed,
                  const std::atomic<bool>& stopped);

    using Clock = std::chrono::steady_clock;

    // The receiving side. Waits until fewer than `capacity` wait, for at
    // most `longest`: whether there is room (false too once the client stops).
    bool wait_for_room(std::chrono::milliseconds longest);
    // One answer's messages, in order. They may take the queue past its
    // capacity: an answer is taken whole.
    void push(std::vector<Item> items);
    // Receiving has ended; what it raised (nothing for a stop) is told once
    // the items before it have been handed over.
    void close(std::exception_ptr end);

    // The handling side: the next item, or none once the queue is closed and
    // empty, or the client stops (then what waits is left), or `until` has
    // come (then finished() tells the one from the other).
    std::optional<Item> pop(std::optional<Clock::time_point> until = std::nullopt);
    // Closed, and nothing left to hand over.
    bool finished() const;
    std::exception_ptr end() const;
    // How many wait to be handed over.
    std::size_t size() const;

private:
    const std::size_t capacity_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    const std::atomic<bool>& stopped_;
    // Guarded by mutex_.
    std::deque<Item> items_;
    bool closed_ = false;
    std::exception_ptr end_;
};

}  // namespace tavrin::web
