// vesk-fm chunk, cancel and ls: a chunked transfer driven range by range,
// the cancelling of a session, and a listing through the directory iterator.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <vesk/copy_file_impl.h>
#include "tools/subcommand.h"
#include "util/call_limits.h"

namespace vesk::tool {
namespace {

// Declared ahead because the tables below point to these functions, while the functions name the
// tables when they report bad usage.
int runChunk(const std::vector<std::string>& args);
int runCancel(const std::vector<std::string>& args);
int runLs(const std::vector<std::string>& args);

const Subcommand kChunk = {
    "chunk", "chunk SRC DST --user N --session S [--range BYTES] [--from OFFSET] [--move] [--keep]",
    "Copies SRC to DST for the receiving user N one range per call, through the\n"
    "temporary file DST_tmpS, as the daemon does. Ranges are BYTES long (default\n"
    "8388608) and start at OFFSET (default 0; a later offset resumes a session\n"
    "whose temporary file exists). The call that reaches the end of SRC puts the\n"
    "file in place with the mode and owner of its directory and the user's label.\n"
    "  --move  remove SRC once the file is in place\n"
    "  --keep  never replace DST: take a free variant of its name instead\n"
    "Progress goes to standard error: a bar on a terminal, else one line per\n"
    "range. A shutdown or reboot announced meanwhile (sys.shutdown.requested,\n"
    "sys.powerctl) drops the session.\n",
    runChunk};
const Subcommand kCancel = {
    "cancel", "cancel DST --session S",
    "Cancels chunked copy session S to DST: removes its temporary file DST_tmpS.\n", runCancel};
const Subcommand kLs = {
    "ls", "ls DIR [--key K]",
    "Lists the entry names of DIR, one per line, in the file system's order,\n"
    "through the library's one-entry-per-call iterator under key K (default 1).\n",
    runLs};
Registration registerChunk(kChunk);
Registration registerCancel(kCancel);
Registration registerLs(kLs);

// The help text of chunk states this value as 8388608, so the two have to change together.
constexpr long long kDefaultRange = 8 * 1024 * 1024;

// The parsed command line of chunk. User and session have to be given; range and from keep these
// defaults when their options are absent. After a successful parse range is above 0 and from is
// not negative.
struct Transfer {
    std::string src, dst;
    int user = 0;
    long long session = 0, range = kDefaultRange, from = 0;
    int flags = 0;
};

// The monotonic clock does not jump when the wall time is set, so differences between two readings
// hold; a single reading is no time of day.
double secondsNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reports how far the transfer is: a bar redrawn in place on a terminal at
// most ten times a second, else a line for every tenth of the source.
class Progress {
public:
    // Standard error decides between bar and lines, so sending standard output to a file leaves
    // the bar in place.
    explicit Progress(long long total)
        : total_(total), start_(secondsNow()), bar_(isatty(STDERR_FILENO)) {}

    void update(long long done) {
        const double now = secondsNow();
        const bool last = done >= total_;
        // The last update passes in both modes, so the end is shown however soon it follows. In
        // line mode, 1000 MiB in ranges of 8 MiB first prints at 104 MiB, the first multiple of 8
        // to reach a tenth, and next at 208.
        if (bar_ ? (!last && now - drawnAt_ < 0.1) : (!last && done - printed_ < total_ / 10))
            return;
        drawnAt_ = now;
        printed_ = done;
        // An empty source counts as complete, which also keeps the division away from zero.
        const double percent =
            total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
        const double elapsed = now - start_;
        const double rate =
            elapsed > 0 ? static_cast<double>(done) / elapsed / (1024.0 * 1024.0) : 0.0;
        if (!bar_) {
            fprintf(stderr, "chunk: %lld of %lld bytes (%.1f%%), %.1f MiB/s\n", done, total_,
                    percent, rate);
            return;
        }
        constexpr int kWidth = 30;
        // Half done gives 15 of the 30 cells. The loop below is bounded by kWidth, not by this
        // number, so a source that has grown past total_ cannot push writes beyond the array.
        const int filled = static_cast<int>(percent / 100.0 * kWidth);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        // The carriage return puts each bar over the one before. No newline follows, so drawn_
        // records that the cursor still stands on the bar's line.
        fprintf(stderr, "\r[%s] %5.1f%%  %lld/%lld bytes  %.1f MiB/s", bar, percent, done, total_,
                rate);
        drawn_ = true;
    }
    // Has to run before any other message, or that text would continue the bar's line. Clearing
    // drawn_ makes a second call do nothing.
    void end() {
        if (drawn_) fputc('\n', stderr);
        drawn_ = false;
    }

private:
    long long total_;
    double start_;
    bool bar_;
    bool drawn_ = false;
    double drawnAt_ = 0;
    long long printed_ = 0;
};

// kSuccess, or the usage error that names what is wrong.
int parseTransfer(std::vector<std::string> args, Transfer* transfer) {
    std::string user, session, range, from;
    bool hasUser = takeOption(&args, "--user", &user);
    bool hasSession = takeOption(&args, "--session", &session);
    bool hasRange = takeOption(&args, "--range", &range);
    bool hasFrom = takeOption(&args, "--from", &from);
    if (takeFlag(&args, "--move")) transfer->flags |= vesk::kMoveFlag;
    if (takeFlag(&args, "--keep")) transfer->flags |= vesk::kKeepExistingFlag;
    if (int status = checkOperands(kChunk, &args, 2, 2, "needs SRC and DST")) return status;
    if (!hasUser || !parseUserId(user, &transfer->user)) return badUsage(kChunk, kUserIdRule);
    if (!hasSession || !parseInt(session, &transfer->session))
        return badUsage(kChunk, "needs --session S, a number");
    if (hasRange && (!parseInt(range, &transfer->range) || transfer->range <= 0))
        return badUsage(kChunk, "--range takes a number of bytes above 0");
    if (hasFrom && (!parseInt(from, &transfer->from) || transfer->from < 0))
        return badUsage(kChunk, "--from takes an offset from 0");
    transfer->src = absolutePath(args[0]);
    transfer->dst = absolutePath(args[1]);
    return kSuccess;
}

// Asks the library for the name, so messages show the file its sessions use. The returned string
// copies the text out of the local buffer.
std::string tempPathOf(const std::string& dst, long long session) {
    CopyFileImpl impl;
    char temp[vesk::kPathBufferSize];
    impl.getTempPath(temp, dst.c_str(), static_cast<long>(session));
    return temp;
}

// Takes a negative errno as result, hence the sign change for strerror. The lstat below comes
// after the failure, so it tells whether the library left a temporary file from which a later call
// could resume.
void explainFailure(const Transfer& transfer, long long offset, int result) {
    fprintf(stderr, "vesk-fm chunk: the range at offset %lld failed: %s (result %d)\n", offset,
            strerror(-result), result);
    struct stat st;
    const std::string temp = tempPathOf(transfer.dst, transfer.session);
    if (lstat(temp.c_str(), &st) == 0) {
        fprintf(stderr, "vesk-fm chunk: the session's temporary file %s is kept\n", temp.c_str());
    } else {
        fprintf(stderr, "vesk-fm chunk: session %lld has no temporary file: it cannot be resumed\n",
                transfer.session);
    }
}

int runChunk(const std::vector<std::string>& args) {
    Transfer transfer;
    if (int status = parseTransfer(args, &transfer)) return status;
    struct stat before;
    const bool dstExisted = lstat(transfer.dst.c_str(), &before) == 0;
    struct stat source;
    long long total = lstat(transfer.src.c_str(), &source) == 0 ? source.st_size : 0;

    CopyFileImpl impl;
    Progress progress(total);
    long long offset = transfer.from;
    for (;;) {
        const int result =
            impl.copyChunk(transfer.src.c_str(), 0, transfer.dst.c_str(), transfer.user, offset,
                           static_cast<long>(transfer.range), transfer.session, transfer.flags);
        if (result < 0) {
            progress.end();
            explainFailure(transfer, offset, result);
            return kFailed;
        }
        // A range that reaches past any file size must not overflow the offset.
        offset = transfer.range > LLONG_MAX - offset ? LLONG_MAX : offset + transfer.range;
        progress.update(result == 1 || offset > total ? total : offset);
        if (result == 1) break;
        // The source may change between calls; the library reads its size afresh.
        total = lstat(transfer.src.c_str(), &source) == 0 ? source.st_size : total;
        if (offset >= total) {
            progress.end();
            fprintf(stderr,
                    "vesk-fm chunk: the ranges passed the end of %s (%lld bytes) without "
                    "finishing the session\n",
                    transfer.src.c_str(), total);
            return kFailed;
        }
    }
    progress.end();
    printf("finished: %lld bytes copied from %s to %s", total, transfer.src.c_str(),
           transfer.dst.c_str());
    if ((transfer.flags & vesk::kKeepExistingFlag) && dstExisted)
        printf(" (it existed: the copy took a free variant of the name)");
    if (transfer.flags & vesk::kMoveFlag) printf("; the source is removed");
    printf("\n");
    return kSuccess;
}

int runCancel(const std::vector<std::string>& args) {
    std::vector<std::string> rest = args;
    std::string session;
    long long id = 0;
    bool hasSession = takeOption(&rest, "--session", &session);
    if (int status = checkOperands(kCancel, &rest, 1, 1, "needs DST")) return status;
    if (!hasSession || !parseInt(session, &id)) return badUsage(kCancel, "needs --session S");
    CopyFileImpl impl;
    const std::string temp = tempPathOf(rest[0], id);
    if (impl.copyCancel(rest[0].c_str(), id) != 0) {
        fprintf(stderr, "vesk-fm cancel: %s: %s\n", temp.c_str(), strerror(errno));
        return kFailed;
    }
    printf("cancelled: removed %s\n", temp.c_str());
    return kSuccess;
}

int runLs(const std::vector<std::string>& args) {
    std::vector<std::string> rest = args;
    std::string keyText;
    long long key = 1;
    if (takeOption(&rest, "--key", &keyText) && !parseInt(keyText, &key))
        return badUsage(kLs, "the key is a number");
    if (int status = checkOperands(kLs, &rest, 1, 1, "needs a directory")) return status;
    if (rest[0].empty()) return badUsage(kLs, "the directory's name is empty");
    CopyFileImpl impl;
    char name[256];
    int result;
    while ((result = impl.getDirNextFile(rest[0].c_str(), name, static_cast<long>(key))) == 0)
        printf("%s\n", name);
    if (result < 0) {
        fprintf(stderr, "vesk-fm ls: %s: %s\n", rest[0].c_str(), strerror(errno));
        return kFailed;
    }
    return kSuccess;
}

}  // namespace
}  // namespace vesk::tool
