// Test labels: threads
// Messages written from several threads while the sink is replaced: each one
// reaches exactly one sink, none is lost or doubled, and no lock is held
// while a sink runs (a sink may block on a lock of the thread that swaps).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.hpp"

namespace {

using namespace Kelvora;

TEST(DiagnosticsThreads, EveryMessageReachesOneSinkWhileSinksChange) {
    constexpr int kWriters = 4;
    constexpr int kEach = 2000;
    std::atomic<int> received{0};
    auto counting = [&received](const std::string&) { received.fetch_add(1); };
    setDiagnosticSink(counting);

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            // Distinct texts: nothing is collapsed as a repeat.
            for (int i = 0; i < kEach; ++i) writeDiagnostic("writer %d message %d\n", w, i);
        });
    std::atomic<bool> done{false};
    std::mutex held_by_swapper;
    std::thread swapper([&] {
        while (!done.load()) {
            std::lock_guard<std::mutex> lock(held_by_swapper);
            setDiagnosticSink([&received, &held_by_swapper](const std::string&) {
                // Would deadlock if the library called sinks under its lock
                // while the swapper holds this one and waits for the library.
                std::lock_guard<std::mutex> inner(held_by_swapper);
                received.fetch_add(1);
            });
            setDiagnosticSink(counting);
        }
    });
    for (std::thread& t : writers) t.join();
    done.store(true);
    swapper.join();
    setDiagnosticSink(nullptr);
    EXPECT_EQ(received.load(), kWriters * kEach);
}

}  // namespace
