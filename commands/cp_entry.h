// The cp engine's entry for the copy between users, which resolves both
// operands itself and must keep the engine from following what an app
// planted below the source. Internal: not exported.
#pragma once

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

// cp_tarv with the choice of source walk, copying for the receiving user
// containerId; cp_tarv itself walks as asked.
int runCp(int argc, char** argv, int containerId, SourceWalk sourceWalk,
          const Resolved* resolved = nullptr);

}  // namespace vesk::cp
