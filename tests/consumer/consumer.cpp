// Links the installed library through its public headers alone and runs two
// of its operations: a whole-file copy and a Base64 round trip.
//   vesk_consumer DIR   (a directory to copy a file in)
#include <vesk/filemanager.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool copiesAFile(const std::string& dir) {
    const std::string source = dir + "/source", copy = dir + "/copy";
    const std::string content = "a file copied by a program built against the installed tree\n";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the copier opens it.
    std::ofstream(source, std::ios::binary) << content;
    struct stat st {};
    // Only the mode is filled in; the other fields, st_size among them, stay zero.
    st.st_mode = S_IFREG | 0640;
    CopyFileImpl copier;
    int result = copier.CopyFile(source.c_str(), copy.c_str(), &st);
    if (result != 0 || readAll(copy) != content) {
        fprintf(stderr, "whole-file copy: result %d, copy %s\n", result,
                readAll(copy) == content ? "equal" : "differs");
        return false;
    }
    return true;
}

bool roundTripsBase64() {
    const char input[] = "any bytes\x01\xff";
    // The subtraction drops the terminating NUL that sizeof counts: 9 letters and spaces plus two
    // escaped bytes make 11. Base64 turns 11 bytes into 16 characters with one '=' of padding.
    const int length = sizeof input - 1;
    char text[64] = {};
    base64e(input, text, length);
    char decoded[64] = {};
    int decodedLength = 0;
    base64d(text, decoded, &decodedLength);
    // The decoded bytes are compared by length and memcmp, since decoded data need not be text.
    if (strcmp(text, "YW55IGJ5dGVzAf8=") != 0 || decodedLength != length ||
        memcmp(decoded, input, length) != 0) {
        fprintf(stderr, "base64: \"%s\", %d bytes back\n", text, decodedLength);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vesk_consumer DIR\n");
        return 2;
    }
    // The second check is skipped when the first fails, so one failure prints one message.
    bool ok = copiesAFile(argv[1]) && roundTripsBase64();
    printf("%s\n", ok ? "consumer: copy and base64 work" : "consumer: FAILED");
    return ok ? 0 : 1;
}
