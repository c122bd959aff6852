#include "tools/copy_progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "util/signal_block.h"
#include "util/walk_entry.h"

namespace vesk::tool {

namespace {

using vesk::walk::UniqueDir;

// How often the terminal's line is redrawn, and how long a stopping
// display may take to notice.
constexpr auto kTick = std::chrono::milliseconds(100);
// Off a terminal a line every 2 s at most: a log, not an animation.
constexpr double kPlainInterval = 2.0;
// The rate is that of the last seconds, so that it follows the copy's pace.
constexpr double kRateWindow = 5.0;
constexpr int kBarMin = 5, kBarMax = 40;

void addEntry(const struct stat& st, TreeSize* size);

// Through the descriptor of each directory, links never followed: the
// source belongs to an app, which may swap a directory for a link while
// the tool looks.
void addDirectory(int fd, TreeSize* size) {
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    vesk::walk::forEachEntry(dir.get(), [&](const dirent* entry) {
        struct stat st;
        if (fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        if (!S_ISDIR(st.st_mode)) {
            addEntry(st, size);
            return 0;
        }
        int child =
            openat(dir.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) addDirectory(child, size);
        return 0;
    });
}

// Only regular files count: the copy passes over the links and FIFOs an
// app left below the source.
void addEntry(const struct stat& st, TreeSize* size) {
    if (!S_ISREG(st.st_mode)) return;
    ++size->files;
    size->bytes += st.st_size;
}

long long sizeAt(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// "copy_file SRC TARGET dne=N qflag=N\n": the target is the part that
// starts with the destination after a blank, since either path may hold
// blanks.
bool splitCopyRecord(const char* text, const std::string& destination, std::string* source,
                     std::string* target) {
    static const char kHead[] = "copy_file ";
    if (strncmp(text, kHead, sizeof kHead - 1) != 0) return false;
    std::string paths(text + sizeof kHead - 1);
    size_t tail = paths.rfind(" dne=");
    if (tail == std::string::npos) return false;
    paths.resize(tail);
    for (size_t at = paths.find(" " + destination); at != std::string::npos;
         at = paths.find(" " + destination, at + 1)) {
        if (at == 0) continue;
        *source = paths.substr(0, at);
        *target = paths.substr(at + 1);
        return true;
    }
    return false;
}

std::string clock(double seconds) {
    long long s = static_cast<long long>(seconds);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// Both numbers in the unit the total needs, so that they read side by side.
std::string amountOf(long long done, long long total) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    double scale = 1;
    while (unit < 4 && static_cast<double>(total) >= 1024 * scale) {
        scale *= 1024;
        ++unit;
    }
    // The done part as wide as the total, so that the line keeps its shape.
    char totalText[32], text[64];
    if (unit == 0) {
        int width = snprintf(totalText, sizeof totalText, "%lld", total);
        snprintf(text, sizeof text, "%*lld/%s B", width, done, totalText);
    } else {
        int width =
            snprintf(totalText, sizeof totalText, "%.1f", static_cast<double>(total) / scale);
        snprintf(text, sizeof text, "%*.1f/%s %s", width, static_cast<double>(done) / scale,
                 totalText, kUnits[unit]);
    }
    return text;
}

std::string rateOf(double bytesPerSecond) {
    static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int unit = 0;
    while (unit < 3 && bytesPerSecond >= 1024) {
        bytesPerSecond /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", bytesPerSecond, kUnits[unit]);
    return text;
}

int percentOf(const ProgressState& state) {
    double share = state.total.bytes > 0 ? static_cast<double>(state.done.bytes) / state.total.bytes
                   : state.total.files > 0
                       ? static_cast<double>(state.done.files) / state.total.files
                       : 1.0;
    return static_cast<int>(std::min(1.0, std::max(0.0, share)) * 100);
}

std::string percentText(const ProgressState& state) {
    char text[8];
    snprintf(text, sizeof text, "%3d%%", percentOf(state));
    return text;
}

std::string etaOf(const ProgressState& state) {
    long long left = state.total.bytes - state.done.bytes;
    if (state.rate <= 0 || left < 0) return "ETA --:--";
    return "ETA " + clock(static_cast<double>(left) / state.rate);
}

std::string filesOf(const ProgressState& state, bool padded) {
    std::string total = std::to_string(state.total.files);
    char text[64];
    snprintf(text, sizeof text, "%*lld/%s files", padded ? static_cast<int>(total.size()) : 0,
             state.done.files, total.c_str());
    return text;
}

}  // namespace

TreeSize sizeOfTree(const char* path) {
    TreeSize size;
    struct stat st;
    // A destination that does not exist yet gives zeros, and so a baseline of zero.
    if (stat(path, &st) != 0) return size;
    if (!S_ISDIR(st.st_mode)) {
        addEntry(st, &size);
        return size;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) addDirectory(fd, &size);
    return size;
}

void CopyTally::take(int prio, const char* tag, const char* text) {
    if (prio != VESK_LOG_DEBUG || !tag || strcmp(tag, "tarv") != 0) return;
    std::thread::id thread = std::this_thread::get_id();
    std::string source, target;
    if (splitCopyRecord(text, destination_, &source, &target)) {
        long long size = std::max(0LL, sizeAt(source));
        std::lock_guard<std::mutex> hold(mutex_);
        complete(thread);
        running_[thread] = Running{std::move(target), size, 0};
    } else if (strncmp(text, "copy_file open fail", 19) == 0) {
        // Handled, but nothing of it arrives.
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = running_.find(thread);
        if (found == running_.end()) return;
        running_.erase(found);
        ++done_.files;
    }
}

void CopyTally::complete(std::thread::id thread) {
    auto found = running_.find(thread);
    if (found == running_.end()) return;
    ++done_.files;
    done_.bytes += found->second.size;
    running_.erase(found);
}

TreeSize CopyTally::handled() {
    std::lock_guard<std::mutex> hold(mutex_);
    TreeSize now = done_;
    for (auto& [thread, file] : running_) {
        long long arrived = sizeAt(file.target);
        file.seen = std::max(file.seen, std::min(std::max(arrived, 0LL), file.size));
        now.bytes += file.seen;
        // A worker that has nothing left to start still holds its last file.
        if (arrived >= file.size) ++now.files;
    }
    return now;
}

TreeSize CopyTally::finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    while (!running_.empty()) complete(running_.begin()->first);
    return done_;
}

std::string terminalLine(const ProgressState& state, int width) {
    // In the order shown; `need` ranks what is kept when space is short.
    struct Field {
        std::string text;
        int need;
    };
    std::vector<Field> fields = {
        {percentText(state), 0},
        {amountOf(state.done.bytes, state.total.bytes), 1},
        {filesOf(state, true), 2},
        {state.rate > 0 ? rateOf(state.rate) : "--/s", 4},
        {state.final ? "" : etaOf(state), 3},
        {(state.final ? "in " : "elapsed ") + clock(state.elapsed), 5},
    };
    // Two columns stay free for the "^C" a terminal echoes, which the next
    // draw then covers; the last column would wrap on some terminals.
    const int room = std::max(1, width - 3);
    std::vector<bool> kept(fields.size(), false);
    int used = 0;
    for (int need = 0; need <= 5; ++need) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].need != need || fields[i].text.empty()) continue;
            int cost = static_cast<int>(fields[i].text.size()) + (used > 0 ? 1 : 0);
            if (used + cost > room) continue;
            kept[i] = true;
            used += cost;
        }
    }
    std::string line;
    int bar = std::min(kBarMax, room - used - 3);  // "[", "] " around it
    if (bar >= kBarMin) {
        int filled = percentOf(state) * bar / 100;
        line = "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(bar - filled), '.') + "] ";
    }
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!kept[i]) continue;
        if (!first) line += " ";
        line += fields[i].text;
        first = false;
    }
    return line;
}

std::string plainLine(const ProgressState& state) {
    char text[256];
    snprintf(text, sizeof text, "progress: %d%% %s %lld/%lld bytes", percentOf(state),
             filesOf(state, false).c_str(), state.done.bytes, state.total.bytes);
    std::string line = text;
    if (state.rate > 0) line += " " + rateOf(state.rate);
    if (!state.final) line += " " + etaOf(state);
    line += (state.final ? " in " : " elapsed ") + clock(state.elapsed);
    if (state.final) line += " done";
    return line;
}

CopyProgress::CopyProgress(Request request, TreeSize total)
    : request_(std::move(request)),
      total_(total),
      onTerminal_(isatty(STDERR_FILENO) == 1),
      tally_(request_.destination),
      line_{&CopyProgress::hide, &CopyProgress::show, this},
      logTap_(&CopyProgress::tap, this) {
    // The painter takes these signals synchronously, so neither the copy's
    // system calls nor its locks are ever interrupted by a handler; every
    // thread the copy starts inherits the block.
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    sigaddset(&watched_, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &watched_, &savedMask_);
    readWidth();
    if (onTerminal_) setStatusLine(&line_);
    vesk::AllSignalsBlocked blocked;
    // The tool is built without exceptions: a thread the system refuses is a
    // result. Without the painter only the final line is shown, and the
    // signals go back to their default actions.
    painting_ = pthread_create(&painter_, nullptr, &CopyProgress::runPainter, this) == 0;
    if (!painting_) {
        if (onTerminal_) setStatusLine(nullptr);
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    }
}

void* CopyProgress::runPainter(void* progress) {
    static_cast<CopyProgress*>(progress)->run();
    return nullptr;
}

CopyProgress::~CopyProgress() {
    stopping_ = true;
    if (painting_) pthread_join(painter_, nullptr);
    ProgressState state = now(true);
    std::string last =
        onTerminal_ ? "\r" + terminalLine(state, width_) + "\033[K\n" : plainLine(state) + "\n";
    if (onTerminal_ && painting_) setStatusLine(nullptr);
    writeAboveStatusLine(last.data(), last.size());
    if (painting_) pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

void CopyProgress::tap(int, int prio, const char* tag, const char* text, void* context) {
    static_cast<CopyProgress*>(context)->tally_.take(prio, tag, text);
}

void CopyProgress::hide(void*) {
    static const char kClear[] = "\r\033[K";
    (void)!write(STDERR_FILENO, kClear, sizeof kClear - 1);
}

void CopyProgress::show(void* context) {
    auto* self = static_cast<CopyProgress*>(context);
    std::string line = "\r" + terminalLine(self->now(false), self->width_) + "\033[K";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

ProgressState CopyProgress::now(bool final) {
    ProgressState state;
    state.total = total_;
    state.final = final;
    state.done = final ? tally_.finish() : tally_.handled();
    state.elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::lock_guard<std::mutex> hold(samplesMutex_);
    samples_.emplace_back(state.elapsed, state.done.bytes);
    while (samples_.size() > 2 && samples_.front().first < state.elapsed - kRateWindow)
        samples_.pop_front();
    // The whole run's average for the final line and until a window exists.
    double since = final ? 0 : samples_.front().first;
    long long from = final ? 0 : samples_.front().second;
    if (state.elapsed - since >= (final ? 1e-3 : 0.5))
        state.rate = static_cast<double>(state.done.bytes - from) / (state.elapsed - since);
    return state;
}

void CopyProgress::readWidth() {
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width_ = size.ws_col;
}

void CopyProgress::run() {
    double lastPlain = 0;
    const timespec tick = {0, std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count()};
    while (!stopping_) {
        int signal = sigtimedwait(&watched_, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) interrupted(signal);
        if (signal == SIGWINCH) readWidth();
        if (stopping_) break;
        if (onTerminal_) {
            redrawStatusLine();
        } else {
            double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
            if (elapsed - lastPlain < kPlainInterval) continue;
            lastPlain = elapsed;
            std::string line = plainLine(now(false)) + "\n";
            writeAboveStatusLine(line.data(), line.size());
        }
    }
}

void CopyProgress::interrupted(int signal) {
    ProgressState state = now(false);
    std::string text =
        onTerminal_ ? "\r" + terminalLine(state, width_) + "\033[K\n" : plainLine(state) + "\n";
    char words[2048];
    snprintf(words, sizeof words,
             "vesk-fm copy: %s after %lld of %lld files\n"
             "  (%lld of %lld bytes).\n"
             "  %s is a partial copy: what arrived stays, already owned by user %d\n"
             "  (each entry gets its owner as it is made), and the file being written\n"
             "  may be cut short. %s is untouched%s.\n"
             "  To finish, run the same command again: it copies over what is there%s.\n",
             signal == SIGINT ? "interrupted" : "terminated", state.done.files, state.total.files,
             state.done.bytes, state.total.bytes, request_.destination.c_str(), request_.user,
             request_.source.c_str(),
             request_.move ? " (a move removes it only after a complete copy)" : "",
             request_.keep ? " (with --keep, remove the partial copy first, or its files come "
                             "back as \"name (1)\")"
                           : "");
    text += words;
    if (onTerminal_) setStatusLine(nullptr);
    writeAboveStatusLine(text.data(), text.size());
    // The copy cannot be stopped half-way and holds its lock: end at once,
    // with the status a shell gives a process its signal ended.
    _exit(128 + signal);
}

}  // namespace vesk::tool
