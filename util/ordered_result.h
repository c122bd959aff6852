// A result that workers report out of walk order, kept as a walk on one
// thread would have met it: each report carries the place in walk order of
// the entry it is about. A walk that stops at its first failure keeps the
// earliest report, wherever a worker found it after the walk met a later
// one; a run whose result is its last problem keeps the latest, so that one
// a worker reports late does not outrank a later one.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vesk {

class OrderedResult {
public:
    enum class Keep {
        kEarliest,  // of two reports at one place, the first
        kLatest,    // of two reports at one place, the second
    };

    explicit OrderedResult(Keep keep) : keep_(keep) {}
    OrderedResult(const OrderedResult&) = delete;
    OrderedResult& operator=(const OrderedResult&) = delete;

    // Any thread.
    void record(uint64_t order, int value) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (recorded_.load(std::memory_order_relaxed) && !replaces(order)) return;
        order_ = order;
        value_ = value;
        recorded_.store(true, std::memory_order_release);
    }
    // Whether anything was recorded; a walk's thread asks it without a lock.
    bool recorded() const { return recorded_.load(std::memory_order_acquire); }
    // The value kept, 0 when nothing was recorded.
    int value() {
        std::lock_guard<std::mutex> hold(mutex_);
        return value_;
    }

private:
    bool replaces(uint64_t order) const {
        return keep_ == Keep::kEarliest ? order < order_ : order >= order_;
    }

    const Keep keep_;
    std::mutex mutex_;
    std::atomic<bool> recorded_{false};
    uint64_t order_ = 0;
    int value_ = 0;
};

}  // namespace vesk
