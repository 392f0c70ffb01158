// An engine without a launcher over a sandbox folder, a fault server, and direct calls of the probe
// and the transfer on one task, for the probe and transfer tests.
#pragma once

#include "engine/engine_state.h"
#include "engine/worker.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace engine_test
{

class NetTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine::EngineOptions options;
        options.start_launcher = false;
        engine_ = engine::EngineFactory::Create(sandbox_.Path(), options);
        ASSERT_TRUE(engine_);
    }

    engine::DownloadEngine::State& State() { return engine_->state(); }

    // The task stays in the table (and so at the same address) for the whole test.
    engine::DownloadTask& Task(std::int32_t id)
    {
        std::scoped_lock lock(State().table_lock);
        if (engine::DownloadTask* task = State().table.FindLocked(id))
            return *task;
        throw std::logic_error("no such task");
    }

    template <typename Fn> auto Locked(std::int32_t id, Fn&& fn)
    {
        engine::DownloadTask& task = Task(id);
        std::scoped_lock lock(State().table_lock);
        return fn(task);
    }

    std::int32_t Add(const std::string& url)
    {
        const std::int32_t id = engine_->AddTask(url);
        EXPECT_NE(id, 0) << url;
        return id;
    }

    bool ProbeTask(std::int32_t id) { return engine::Probe(State(), Task(id)); }
    engine::TransferOutcome TransferTask(std::int32_t id) { return engine::Transfer(State(), Task(id)); }
    std::string Error(std::int32_t id)
    {
        return Locked(id, [](engine::DownloadTask& t) { return t.error.str(); });
    }

    test_support::Sandbox sandbox_;
    test_support::FaultServer server_;
    std::unique_ptr<engine::DownloadEngine> engine_;
};

} // namespace engine_test
