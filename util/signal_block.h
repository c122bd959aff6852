// Thread start-up shared by the library's worker pools and the tool.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace vesk {

// Blocks every signal in the calling thread for its lifetime. Threads take
// their signal mask from the thread that makes them: one made meanwhile is
// born with all of them blocked, so the daemon's handlers and the cp
// engine's progress signal (SIGUSR1) keep reaching the threads they reach now.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace vesk
