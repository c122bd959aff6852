// The cp engine's entry for the copy between users, which resolves both
// operands itself and must keep the engine from following what an app
// planted below the source. Internal: not exported.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <mutex>

#include "util/call_record.h"
#include "util/path_rule.h"

namespace vesk::cp {

// How a run treats what an app may have planted in the source trees.
enum class SourceWalk {
    // As the command line asks: the logical walk follows every link.
    kAsAsked,
    // The source operands are followed when they are links, nothing below
    // them is: a link in an app's tree must not make root copy, and hand to
    // the app, a file from outside it. FIFOs below the operands are passed
    // over too, since one whose writer stays open would hold the copy, and
    // the copy lock, for ever. So is anything on another mount than the
    // source's top: storage mounted into an app's tree is not the app's.
    kStayInTree,
};

// Operands a caller resolved already under the path rule: the first source
// and the target. The copy then acts from their descriptors only. With a
// record, the run adds to it the target folders it makes or merges into and
// every source entry it sees, for what the caller does after the copy.
struct Resolved {
    const vesk::ResolvedPath* source = nullptr;
    const vesk::ResolvedPath* target = nullptr;
    vesk::CallRecord* record = nullptr;
};

// The receiving user's owner for a copy between users. Every entry the
// run makes gets it as it is made, through the descriptor it was made as,
// before any data; every folder the run merges into gets it, with all it
// holds, through the descriptor the walk entered it by. No name is looked up
// again to give it. Its first failure is the owner change's failure.
class ReceivingOwner {
public:
    ReceivingOwner(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}
    ReceivingOwner(const ReceivingOwner&) = delete;
    ReceivingOwner& operator=(const ReceivingOwner&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Records errno as a failure of the owner change; workers may call it.
    void fail() {
        const int error = errno;
        std::lock_guard<std::mutex> hold(mutex_);
        if (error_ == 0) error_ = error != 0 ? error : EIO;
    }
    // 0, or -1 with errno of the first failure.
    int result() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (error_ == 0) return 0;
        errno = error_;
        return -1;
    }

private:
    const uid_t uid_;
    const gid_t gid_;
    std::mutex mutex_;
    int error_ = 0;
};

// cp_tarv with the choice of source walk, copying for the receiving user
// containerId; cp_tarv itself walks as asked. With `owner`, what the run
// makes or merges into gets that owner instead of the source's.
int runCp(int argc, char** argv, int containerId, SourceWalk sourceWalk,
          const Resolved* resolved = nullptr, ReceivingOwner* owner = nullptr);

}  // namespace vesk::cp
