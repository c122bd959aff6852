// An app that races root: a child process with an app's uid that keeps
// exchanging two entries of a tree it owns, as fast as it can, so that a
// folder or file of the tree and a symbolic link to root's data trade places
// over and over while the code under test runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/harness.h"

namespace vesk_test {

constexpr uid_t kAttackerUid = 1010055;

class SwapAttacker {
public:
    // Starts exchanging `a` and `b` (renameat2 with RENAME_EXCHANGE) as
    // `uid`. Both must be in folders that uid may write.
    SwapAttacker(const std::string& a, const std::string& b, uid_t uid = kAttackerUid);
    ~SwapAttacker() { stop(); }
    SwapAttacker(const SwapAttacker&) = delete;
    SwapAttacker& operator=(const SwapAttacker&) = delete;

    bool running() const { return pid_ > 0; }
    // Ends the child and waits for it. Afterwards `a` and `b` hold one or
    // the other: callers put the tree back with settle().
    void stop();
    // Stops and puts the entries back in their first places.
    void settle();

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

// How many runs an attack test makes: `fallback` for the suite, more when
// VESK_ATTACK_RUNS asks for a longer stress run.
int attackRuns(int fallback);

// Stages an attack that needs a fresh tree each time attackRuns(1) times,
// for at most VESK_ATTACK_SECONDS (600 unless set), and gives the first
// outcome that differs from `expected`, or `expected`. *runsDone tells how
// many runs were made; VESK_ATTACK_TALLY=1 prints it with their time.
std::string repeatAttack(const std::string& expected, const std::function<std::string()>& once,
                         int* runsDone);

// A child that repeated an attack prints printRepeated()'s "OUTCOME runs=N";
// the test reads it back with repeatedFrom().
struct Repeated {
    std::string outcome;
    int runs = 0;
};
void printRepeated(const std::string& outcome, int runs);
Repeated repeatedFrom(const std::string& out);

// How many of the child's log records have exactly this text.
int linesWith(const ChildResult& child, const std::string& text);

// Gives a tree to uid, entries and links alike (lchown), without following
// any link in it.
void giveTree(const std::string& path, uid_t uid);

}  // namespace vesk_test
