#include "platform/file.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The launcher's periodic save and a worker's save write the same record at the same moment; the
// file must always be one writer's whole text, never a mixture of two.
TEST(WriteFileAtomicTest, ConcurrentWritersNeverMixTheirTexts)
{
    test_support::Sandbox sandbox;
    const std::string path = sandbox.Join("a.bin.bnw");
    std::vector<std::string> texts;
    texts.reserve(6);
    for (int i = 0; i < 6; ++i)
        texts.push_back(std::string(20000 + i * 3001, static_cast<char>('a' + i)));
    const std::set<std::string> allowed(texts.begin(), texts.end());

    for (int round = 0; round < 20; ++round)
    {
        std::vector<std::thread> writers;
        writers.reserve(texts.size());
        for (const auto& text : texts)
            writers.emplace_back(
                [&path, &text]
                {
                    for (int k = 0; k < 10; ++k)
                        (void)platform::WriteFileAtomic(path, text);
                });
        for (auto& w : writers)
            w.join();
        ASSERT_TRUE(allowed.count(test_support::Sandbox::ReadFile(path)) == 1) << "round " << round;
    }
}

} // namespace
