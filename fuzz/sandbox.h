// A throw-away root for running a command engine on a fuzzed argument
// vector: a forked child in a private mount namespace, chrooted into a fresh
// tmpfs that holds a small fixed tree, so that a vector such as "rm -rf /"
// reaches nothing of the host. The child reports what it saw through its exit
// status; the parent turns every verdict but a clean one into a crash that
// libFuzzer records.
#pragma once

#include <functional>
#include <string>

namespace vesk_fuzz {

// The tree every input starts from, as the engines see it from their working
// directory /work:
//   /outside/...  no link leads here: only a path text that starts at "/" or
//                 climbs with ".." may name it
//   /bait/...     links below /work named "bait..." point here, so only a
//                 path text that names one of those links may reach it
//   /work/...     files, folders, a FIFO, names with free-name suffixes, and
//                 links (to files, to folders, dangling, to /bait)
constexpr char kWorkFolder[] = "/work";

// What the engine may legitimately touch outside /work, judged from the
// words of its vector.
struct Reach {
    bool outside = false;  // some word is absolute or climbs with ".."
    bool bait = false;     // some word names a link to /bait
    // cp's logical walk follows the links to /bait below its sources, and
    // with -l hard-links what it finds: the bait files then change their
    // link count and status-change time, and nothing else.
    bool hardLinksToBait = false;
};
Reach reachOf(const std::string& word);

enum class Verdict {
    kClean,
    kUnavailable,     // no namespace, mount or chroot (not root, or not allowed)
    kDescriptorLeak,  // the engine returned with more descriptors open
    kMemoryLeak,      // the engine lost memory it allocated (sanitizer builds)
    kOutsideChanged,  // something outside /work changed that no word named
    kCrashed,         // a signal, a sanitizer report, or any other exit
    kHung,            // still running after the child's alarm
};
const char* describe(Verdict verdict);

// Runs `engine` in the sandbox child and waits for it. `reach` says which of
// the sentinels the words could name; those stay unchecked. The child's
// standard error is kept and copied to ours when the verdict is not clean.
Verdict runSandboxed(const std::function<void()>& engine, Reach reach);

}  // namespace vesk_fuzz
