// The copy between users as the daemon calls it, for the tests that drive
// it: texts the call may write into, and the request flags by name.
#pragma once

#include <string>
#include <vector>

#include <vesk/copy_file_impl.h>

namespace vesk_test {

constexpr unsigned kMove = 0x4;
constexpr unsigned kKeepExisting = 0x20;

// CopyFileImpl::CopyCommand of src to dst for the receiving user
// containerId (the tests' container user, 10, unless a test says).
inline int copyCommand(const std::string& src, const std::string& dst, unsigned flags = 0,
                       int containerId = 10) {
    std::vector<char> srcText(src.begin(), src.end()), dstText(dst.begin(), dst.end());
    srcText.push_back('\0');
    dstText.push_back('\0');
    return CopyFileImpl().CopyCommand(srcText.data(), 0, dstText.data(), containerId, flags);
}

}  // namespace vesk_test
