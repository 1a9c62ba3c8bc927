// Test labels: threads
// The C library's seam under signals: a wait that a signal interrupts goes
// on until its first deadline, however often signals arrive.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system_seam.hpp"

namespace Kelvora {
namespace {

void ignoreSignal(int) {}

TEST(LibcSeam, PollKeepsItsTimeOutWhileSignalsArrive) {
    // No SA_RESTART: each signal makes poll(2) fail with EINTR.
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto seam = makeLibcSeam();

    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        // Signals every 20 ms for at most 3 s, far more often than the
        // 300 ms time-out.
        for (int i = 0; i < 150 && !done.load(); ++i) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = seam->poll(fds[0], POLLIN, 300);
    const auto waited = std::chrono::steady_clock::now() - t0;
    done.store(true);
    signaller.join();

    EXPECT_EQ(rc, 0) << "a time-out, not an error";
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace Kelvora
