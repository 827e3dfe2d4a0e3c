// The queue between the receiving thread and the handling thread.
#include "chat/web/incoming_queue.h"

#include <algorithm>

namespace tavrin::web {

// A capacity of zero is raised to one, so a wait for room can succeed at all.
IncomingQueue::IncomingQueue(std::size_t capacity, std::mutex& mutex, std::condition_variable& changed,
                             const std::atomic<bool>& stopped)
    : capacity_(std::max<std::size_t>(capacity, 1)), mutex_(mutex), changed_(changed), stopped_(stopped)
{
}

bool IncomingQueue::wait_for_room(std::chrono::milliseconds longest)
{
    std::unique_lock lock(mutex_);
    // True only when room appeared before the timeout and the client has not stopped; a stop gives
    // false even when there is room.
    return changed_.wait_for(lock, longest, [&] { return stopped_ || items_.size() < capacity_; }) && !stopped_;
}

void IncomingQueue::push(std::vector<Item> items)
{
    // An empty batch neither takes the lock nor wakes any waiter.
    if (items.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        for (Item& item : items)
            items_.push_back(std::move(item));
    }
    changed_.notify_all();
}

void IncomingQueue::close(std::exception_ptr end)
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        end_ = std::move(end);
    }
    // Waking every waiter lets a pop blocked on an empty queue see closed_ and return none.
    changed_.notify_all();
}

std::optional<IncomingQueue::Item> IncomingQueue::pop(std::optional<Clock::time_point> until)
{
    std::optional<Item> item;
    {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stopped_ || !items_.empty() || closed_; };
        if (until)
            changed_.wait_until(lock, *until, ready);
        else
            changed_.wait(lock, ready);
        // Reached on a stop, a timeout, or a closed and empty queue; a stop leaves the queued
        // items in place.
        if (stopped_ || items_.empty())
            return std::nullopt;
        item = std::move(items_.front());
        items_.pop_front();
    }
    // There may be room for the receiving thread again.
    changed_.notify_all();
    return item;
}

bool IncomingQueue::finished() const
{
    std::lock_guard lock(mutex_);
    // A queue that is closed but still holds items is not finished, so pop keeps handing them over
    // first.
    return closed_ && items_.empty();
}

std::size_t IncomingQueue::size() const
{
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::exception_ptr IncomingQueue::end() const
{
    std::lock_guard lock(mutex_);
    return end_;
}

}  // namespace tavrin::web
