// The argument-vector engines (cp, rm, mkdir, chown) on any vector: whatever
// the words, the engine must not crash, must return with no descriptor left
// open and (under ASan) no memory lost, and must change nothing outside its
// working folder that the words do not name. Each input runs in a sandboxed child (see sandbox.h);
// without root nothing runs.
//
// An input is a list of words, one a line (a last line break ends the last
// word, it starts no empty one); a NUL ends a word early. The first
// word picks the engine and the one argument it takes beside the vector:
//   cp[:USER]        cp_tarv with receiving user USER (10 when not given)
//   rm               rm_tarv
//   mkdir[:OWNER]    mkdir_tarv with owner text OWNER ("0:0" when not given)
//   chown[:R]        chown_tarv, recursive unless R is "0"
// A "+" at the end of the first word counts the closing null pointer in the
// argument count, as the library's own callers of the chown engine do. A first
// word naming no engine picks one by its first byte, so no input is wasted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vesk/chown.h>
#include <vesk/cp.h>
#include <vesk/mkdir.h>
#include <vesk/rm.h>
#include "fuzz/sandbox.h"

namespace {

constexpr size_t kMaxWords = 32;

enum class Engine { kCp, kRm, kMkdir, kChown };

struct Call {
    Engine engine = Engine::kRm;
    std::string parameter;
    bool countsNull = false;
    std::vector<std::string> words;  // words[0] is the program name
};

std::vector<std::string> splitWords(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    if (size > 0 && data[size - 1] == '\n') --size;
    for (size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
        if (data[i] == '\n') {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() > kMaxWords) words.resize(kMaxWords);
    for (std::string& word : words)
        word.resize(word.find('\0') == std::string::npos ? word.size() : word.find('\0'));
    return words;
}

Call decode(const uint8_t* data, size_t size) {
    static const struct {
        const char* name;
        Engine engine;
    } kEngines[] = {{"cp", Engine::kCp},
                    {"rm", Engine::kRm},
                    {"mkdir", Engine::kMkdir},
                    {"chown", Engine::kChown}};
    Call call;
    call.words = splitWords(data, size);
    std::string& first = call.words[0];
    if (!first.empty() && first.back() == '+') {
        call.countsNull = true;
        first.pop_back();
    }
    size_t colon = first.find(':');
    std::string name = first.substr(0, colon);
    if (colon != std::string::npos) call.parameter = first.substr(colon + 1);

    bool known = false;
    for (const auto& entry : kEngines) {
        if (name == entry.name) {
            call.engine = entry.engine;
            known = true;
        }
    }
    if (!known) {
        const auto& picked = kEngines[name.empty() ? 0 : static_cast<uint8_t>(name[0]) % 4];
        call.engine = picked.engine;
        name = picked.name;
    }
    first = name;
    return call;
}

// Writable copies: cp cuts the vector and its sources in place.
struct ArgumentVector {
    explicit ArgumentVector(const std::vector<std::string>& words) {
        for (const std::string& word : words) storage.emplace_back(word.begin(), word.end());
        for (std::vector<char>& word : storage) {
            word.push_back('\0');
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
    }
    std::vector<std::vector<char>> storage;
    std::vector<char*> pointers;
};

void runEngine(const Call& call) {
    ArgumentVector vector(call.words);
    int argc = static_cast<int>(call.words.size()) + (call.countsNull ? 1 : 0);
    char** argv = vector.pointers.data();
    switch (call.engine) {
        case Engine::kCp:
            cp_tarv(argc, argv,
                    call.parameter.empty()
                        ? 10
                        : static_cast<int>(strtol(call.parameter.c_str(), nullptr, 10)));
            break;
        case Engine::kRm: rm_tarv(argc, argv); break;
        case Engine::kMkdir:
            mkdir_tarv(argc, argv, call.parameter.empty() ? "0:0" : call.parameter.c_str());
            break;
        case Engine::kChown: chown_tarv(argc, argv, call.parameter != "0"); break;
    }
}

vesk_fuzz::Reach reachOfCall(const Call& call) {
    vesk_fuzz::Reach reach;
    for (size_t i = 1; i < call.words.size(); ++i) {
        const std::string& word = call.words[i];
        vesk_fuzz::Reach wordReach = vesk_fuzz::reachOf(word);
        reach.outside |= wordReach.outside;
        reach.bait |= wordReach.bait;
        // Wider than cp's option scan (which stops at the first operand),
        // never narrower.
        if (call.engine == Engine::kCp && word[0] == '-' && word.find('l') != std::string::npos)
            reach.hardLinksToBait = true;
    }
    return reach;
}

void printVector(const Call& call) {
    fprintf(stderr, "vector:");
    for (const std::string& word : call.words) fprintf(stderr, " [%s]", word.c_str());
    fprintf(stderr, " (argc counts the null: %s)\n", call.countsNull ? "yes" : "no");
}

bool sandboxAvailable = true;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engines log every entry; the fuzzer's output is for its findings.
    setenv("VESK_LOG_LEVEL", "F", 0);
    if (geteuid() != 0) {
        fprintf(stderr, "fuzz_commands: not root, no input is run\n");
        sandboxAvailable = false;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!sandboxAvailable) return 0;
    const Call call = decode(data, size);
    vesk_fuzz::Verdict verdict =
        vesk_fuzz::runSandboxed([&call] { runEngine(call); }, reachOfCall(call));
    if (verdict == vesk_fuzz::Verdict::kClean) return 0;
    if (verdict == vesk_fuzz::Verdict::kUnavailable) {
        fprintf(stderr,
                "fuzz_commands: no private mount namespace and tmpfs here; "
                "no input is run\n");
        sandboxAvailable = false;
        return 0;
    }
    fprintf(stderr, "fuzz_commands: %s\n", vesk_fuzz::describe(verdict));
    printVector(call);
    abort();
}
