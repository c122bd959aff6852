// vesk_bench: runs one library operation per invocation, so that the runner
// can time it in a fresh process and read its peak memory from wait4().
//
//   vesk_bench copy SRC DST CONTAINER FLAGS     CopyCommand
//   vesk_bench copy-file SRC DST                CopyFile, three arguments
//   vesk_bench chunk SRC DST CONTAINER BYTES    copyChunk over the whole file
//   vesk_bench reset ROOT OPTIONS               resetStorage
//   vesk_bench holders PATH ACTION              killProcessesWithOpenFiles
//
// Exit status 0 when the operation reported success, 1 when it failed (its
// result goes to standard error), 2 for bad usage.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vesk/copy_file_impl.h>
#include <vesk/process_killer.h>
#include <vesk/reset.h>

namespace {

constexpr int kBadUsage = 2;

bool parseNumber(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtoll(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

int reportResult(const char* operation, long long result, bool ok) {
    if (ok) return 0;
    fprintf(stderr, "vesk_bench: %s returned %lld\n", operation, result);
    return 1;
}

int runCopyCommand(char** args) {
    long long container = 0, flags = 0;
    if (!parseNumber(args[2], &container) || !parseNumber(args[3], &flags)) return kBadUsage;
    CopyFileImpl impl;
    int rc = impl.CopyCommand(args[0], 0, args[1], static_cast<int>(container),
                              static_cast<unsigned int>(flags));
    return reportResult("CopyCommand", rc, rc == 0);
}

int runCopyFile(char** args) {
    struct stat st;
    if (stat(args[0], &st) != 0) {
        perror(args[0]);
        return 1;
    }
    CopyFileImpl impl;
    int rc = impl.CopyFile(args[0], args[1], &st);
    return reportResult("CopyFile", rc, rc == 0);
}

// Sends the file in ranges of BYTES, as a daemon relaying a transfer would:
// every range but the last must answer 0, the last one 1.
int runChunks(char** args) {
    long long container = 0, rangeBytes = 0;
    if (!parseNumber(args[2], &container) || !parseNumber(args[3], &rangeBytes) ||
        rangeBytes <= 0) {
        return kBadUsage;
    }
    struct stat st;
    if (stat(args[0], &st) != 0) {
        perror(args[0]);
        return 1;
    }
    CopyFileImpl impl;
    const long long session = 4242;
    long long offset = 0;
    do {
        bool last = offset + rangeBytes >= st.st_size;
        int rc = impl.copyChunk(args[0], 0, args[1], static_cast<int>(container), offset,
                                static_cast<long>(rangeBytes), session, 0);
        if (rc != (last ? 1 : 0)) return reportResult("copyChunk", rc, false);
        offset += rangeBytes;
    } while (offset < st.st_size);
    return 0;
}

int runReset(char** args) {
    long long options = 0;
    if (!parseNumber(args[1], &options)) return kBadUsage;
    int rc = resetStorage(args[0], static_cast<int>(options));
    return reportResult("resetStorage", rc, rc == 0);
}

int runHolderScan(char** args) {
    long long action = 0;
    if (!parseNumber(args[1], &action)) return kBadUsage;
    ProcessKiller::killProcessesWithOpenFiles(args[0], static_cast<int>(action));
    return 0;
}

struct Operation {
    const char* name;
    int argumentCount;
    int (*run)(char** args);
};

const Operation kOperations[] = {
    {"copy", 4, runCopyCommand}, {"copy-file", 2, runCopyFile}, {"chunk", 4, runChunks},
    {"reset", 2, runReset},      {"holders", 2, runHolderScan},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        for (const Operation& operation : kOperations) {
            if (strcmp(argv[1], operation.name) == 0 && argc - 2 == operation.argumentCount) {
                int rc = operation.run(argv + 2);
                if (rc != kBadUsage) return rc;
                break;
            }
        }
    }
    fprintf(stderr,
            "usage: vesk_bench copy SRC DST CONTAINER FLAGS\n"
            "       vesk_bench copy-file SRC DST\n"
            "       vesk_bench chunk SRC DST CONTAINER BYTES\n"
            "       vesk_bench reset ROOT OPTIONS\n"
            "       vesk_bench holders PATH ACTION\n");
    return kBadUsage;
}
