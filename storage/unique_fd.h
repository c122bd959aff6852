// Owners of a descriptor and of a directory stream, closed on every way out.
// Internal to storage/: nothing here is exported.
#pragma once

#include <dirent.h>
#include <unistd.h>

namespace vesk_storage {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* dir) : dir_(dir) {}
    ~UniqueDir() { close(); }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }
    void close() {
        if (dir_) closedir(dir_);
        dir_ = nullptr;
    }

private:
    DIR* dir_;
};

}  // namespace vesk_storage
