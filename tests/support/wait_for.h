// Polls a predicate until it holds or the budget runs out; every wait in the tests has a budget.
#pragma once

#include <chrono>
#include <thread>

namespace test_support
{

template <typename Predicate>
[[nodiscard]] bool WaitFor(Predicate&& predicate, std::chrono::milliseconds budget = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace test_support
