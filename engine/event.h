// A task's pause or stop request: once set it stays set until it is reset. Every reader polls IsSet() without a
// lock (segment loops, transfer progress callbacks, the limiter's waits), so a flag is all it takes;
// Set and Reset may be called under the table lock. A task holds two, so it stays small.
#pragma once

#include "engine/internal.h"

#include <atomic>

namespace engine
{

class Event
{
public:
    explicit Event(bool initially_set = false) : set_(initially_set) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() { set_.store(true); }
    void Reset() { set_.store(false); }
    [[nodiscard]] bool IsSet() const { return set_.load(); }

private:
    std::atomic<bool> set_;
};

} // namespace engine
