// vesk-fm copy-file, copy-fd, encrypted, base-path, base64-encode,
// base64-decode, split, package: the whole-file copy and the small utilities.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <vesk/base64.h>
#include <vesk/copy_file_impl.h>
#include <vesk/path_elements.h>
#include "tools/subcommand.h"
#include "util/call_limits.h"
#include "util/errno_and_eintr.h"

namespace vesk::tool {
namespace {

// Holds eight small subcommands of the tool and the glue that makes them callable. A constant
// Subcommand record ties each name and its help text to a run function, and a Registration object
// hands that record over during static initialisation. The handlers are declared first because the
// records point at them, while the handlers in turn name their records when they report bad usage.
// A handler works on its own copy of the arguments, takes the options out, checks the operands
// left over, calls the library and turns its result into printed text and an exit status. The two
// Base64 commands share the helpers that read all of standard input and write standard output.
int runCopyFile(const std::vector<std::string>& args);
int runCopyFd(const std::vector<std::string>& args);
int runEncrypted(const std::vector<std::string>& args);
int runBasePath(const std::vector<std::string>& args);
int runBase64Encode(const std::vector<std::string>& args);
int runBase64Decode(const std::vector<std::string>& args);
int runSplit(const std::vector<std::string>& args);
int runPackage(const std::vector<std::string>& args);

const Subcommand kCopyFile = {
    "copy-file", "copy-file SRC DST [--mode OCTAL] [--owner UID:GID]",
    "Copies the regular file SRC to DST, creating DST when it is missing and\n"
    "truncating it when it exists, and synchronises DST once at the end.\n"
    "  --mode OCTAL     creation mode of a new DST (the umask applies);\n"
    "                   default: the permission bits of SRC\n"
    "  --owner UID:GID  also gives DST this owner and the permission bits of SRC\n"
    "An existing DST keeps its mode and owner unless --owner is given.\n"
    "Prints what was copied; exit status 1 when the copy failed.\n",
    runCopyFile};
const Subcommand kCopyFd = {
    "copy-fd", "copy-fd [--measure]",
    "Copies standard input to standard output, from their current offsets,\n"
    "and prints the number of bytes on standard error.\n"
    "  --measure  reads standard input to its end and writes nothing\n",
    runCopyFd};
const Subcommand kEncrypted = {
    "encrypted", "encrypted PATH",
    "Asks the kernel whether the file PATH is encrypted. The file is opened\n"
    "for reading and writing, so folders and files this user may not write\n"
    "cannot be asked. Exit status 1 when it cannot be opened or the kernel\n"
    "gives no answer.\n",
    runEncrypted};
const Subcommand kBasePath = {
    "base-path", "base-path PATH --user N",
    "Maps a path in the owner's storage into user N's storage:\n"
    "/data/data... becomes /data/user/N..., /mnt/sdcard... becomes /mnt/user/N...\n"
    "Exit status 1 for a path outside those two, or one too long to map.\n",
    runBasePath};
const Subcommand kBase64Encode = {
    "base64-encode", "base64-encode",
    "Encodes standard input as Base64 (with \"=\" padding, no line breaks) and\n"
    "prints the text and a newline.\n",
    runBase64Encode};
const Subcommand kBase64Decode = {
    "base64-decode", "base64-decode",
    "Decodes the Base64 text on standard input and writes the bytes to\n"
    "standard output. Blanks and line breaks are dropped first; any other\n"
    "character outside the alphabet decodes as \"/\", as the library does.\n",
    runBase64Decode};
const Subcommand kSplit = {
    "split", "split TEXT [--separator C]",
    "Splits TEXT at the one-character separator C (default \"/\") and prints\n"
    "each element on a line of its own. Runs of separators, and separators at\n"
    "either end, make no empty elements.\n",
    runSplit};
const Subcommand kPackage = {
    "package", "package NAME",
    "Tells whether NAME is installed: whether it is the first field of a line\n"
    "of /data/system/packages.list. Exit status 1 when it is not.\n",
    runPackage};

// Objects in one source file are initialised from top to bottom, so these must stay below the
// records they are given.
Registration registerCopyFile(kCopyFile);
Registration registerCopyFd(kCopyFd);
Registration registerEncrypted(kEncrypted);
Registration registerBasePath(kBasePath);
Registration registerBase64Encode(kBase64Encode);
Registration registerBase64Decode(kBase64Decode);
Registration registerSplit(kSplit);
Registration registerPackage(kPackage);

// The encoder takes an int length and writes 4/3 of it; the decoder reports one.
constexpr size_t kBase64InputMax = 1u << 30;

// The digits are checked first because strtoul alone would accept leading blanks or a sign and
// stop quietly at the first bad character. "644" gives 0644, while "" and "689" are refused. The
// output is written only on success.
bool parseMode(const std::string& text, mode_t* mode) {
    if (text.empty() || text.find_first_not_of("01234567") != std::string::npos) return false;
    unsigned long value = strtoul(text.c_str(), nullptr, 8);
    // This also catches overflow, since strtoul then returns ULONG_MAX. "10000" is 4096, one more
    // than 07777 (4095), and is refused.
    if (value > 07777) return false;
    *mode = static_cast<mode_t>(value);
    return true;
}

// Splits at the first colon, and both halves must parse: "1000:1000" gives two ids, "1000" alone
// fails. Neither output is touched unless both numbers are good.
bool parseOwner(const std::string& text, int* uid, int* gid) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    long long u, g;
    if (!parseInt(text.substr(0, colon), &u) || !parseInt(text.substr(colon + 1), &g)) return false;
    // The range is checked while the values are still long long, because the casts below would
    // change a larger number. Refusing negatives also keeps out -1, which chown takes as "leave
    // unchanged".
    if (u < 0 || g < 0 || u > INT_MAX || g > INT_MAX) return false;
    *uid = static_cast<int>(u);
    *gid = static_cast<int>(g);
    return true;
}

// Appends to the caller's string until end of file, so the whole input is held in memory. It
// prints its own error message, and the caller only has to return a failure status.
bool readStandardInput(const Subcommand& command, std::string* text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = TEMP_FAILURE_RETRY(read(STDIN_FILENO, buffer, sizeof buffer));
        if (n < 0) {
            fprintf(stderr, "vesk-fm %s: reading standard input: %s\n", command.name,
                    strerror(errno));
            return false;
        }
        // A read of 0 bytes is the end of the input; empty input is therefore a success with an
        // empty string.
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
    }
}

bool writeStandardOutput(const char* data, size_t size) {
    // The flush makes a write error that stdio's buffer would hide show up in the exit status.
    // With size 0, fwrite returns 0, which equals size, so empty output succeeds.
    return fwrite(data, 1, size, stdout) == size && fflush(stdout) == 0;
}

int runCopyFile(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string modeText, ownerText;
    // Options are removed before the operands are counted, so they may not be left in args when
    // exactly two operands are demanded.
    bool hasMode = takeOption(&args, "--mode", &modeText);
    bool hasOwner = takeOption(&args, "--owner", &ownerText);
    if (int status = checkOperands(kCopyFile, &args, 2, 2, "needs SRC and DST")) return status;
    // These refer to elements of args, so args must not be changed from here on.
    const std::string& src = args[0];
    const std::string& dst = args[1];

    struct stat st;
    // The copier gets a struct stat that describes the wanted file rather than a real one: only
    // st_mode is filled in, and the rest stays zero.
    memset(&st, 0, sizeof st);
    mode_t mode = 0;
    if (hasMode) {
        if (!parseMode(modeText, &mode)) return badUsage(kCopyFile, "--mode takes octal bits");
    } else {
        struct stat source;
        // The mask drops the file type but keeps the set-id and sticky bits: 0100644 becomes 0644.
        // A SRC that cannot be examined does not end the command here; the copy is still tried
        // with 0644.
        mode = stat(src.c_str(), &source) == 0 ? (source.st_mode & 07777) : 0644;
    }
    st.st_mode = S_IFREG | mode;
    int uid = 0, gid = 0;
    if (hasOwner && !parseOwner(ownerText, &uid, &gid))
        return badUsage(kCopyFile, "--owner takes UID:GID in numbers");

    CopyFileImpl copier;
    int result = hasOwner ? copier.CopyFile(src.c_str(), dst.c_str(), &st, uid, gid)
                          : copier.CopyFile(src.c_str(), dst.c_str(), &st);
    if (result != 0) {
        fprintf(stderr, "vesk-fm copy-file: copying %s to %s failed: %s\n", src.c_str(),
                dst.c_str(), strerror(errno));
        return kFailed;
    }
    // DST is examined again only to report its size. If that fails, the copy still counts as done
    // and the message leaves the size out.
    struct stat copied;
    if (stat(dst.c_str(), &copied) == 0)
        printf("copied %s to %s (%lld bytes)\n", src.c_str(), dst.c_str(),
               static_cast<long long>(copied.st_size));
    else
        printf("copied %s to %s\n", src.c_str(), dst.c_str());
    return kSuccess;
}

int runCopyFd(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    bool measure = takeFlag(&args, "--measure");
    if (int status = checkOperands(kCopyFd, &args, 0, 0, "")) return status;
    // With --measure, -1 stands in for the output descriptor.
    long long copied = CopyFileImpl().CopyFile(STDIN_FILENO, measure ? -1 : STDOUT_FILENO, 0);
    if (copied < 0) {
        fprintf(stderr, "vesk-fm copy-fd: the copy failed: %s\n", strerror(errno));
        return kFailed;
    }
    // The count goes to standard error because standard output may be carrying the copied data.
    fprintf(stderr, "%lld bytes %s\n", copied, measure ? "read" : "copied");
    return kSuccess;
}

int runEncrypted(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kEncrypted, &args, 1, 1, "needs PATH")) return status;
    const char* path = args[0].c_str();
    // Both definite answers exit with success, so a script must read the text to tell them apart.
    // Results other than 1, 0 and -1 are reported as a failure to open.
    switch (CopyFileImpl().isFileEncrypted(path)) {
        case 1: printf("%s is encrypted\n", path); return kSuccess;
        case 0: printf("%s is not encrypted\n", path); return kSuccess;
        case -1:
            printf("%s: the kernel does not say whether it is encrypted\n", path);
            return kFailed;
        default: printf("%s cannot be opened for reading and writing\n", path); return kFailed;
    }
}

int runBasePath(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string userText;
    int user = 0;
    bool hasUser = takeOption(&args, "--user", &userText);
    if (int status = checkOperands(kBasePath, &args, 1, 1, "needs PATH")) return status;
    // A missing --user and a malformed one get the same message, and there is no default user.
    if (!hasUser || !parseUserId(userText, &user)) return badUsage(kBasePath, kUserIdRule);
    char out[vesk::kPathBufferSize];
    int result = CopyFileImpl().getBasePath(args[0].c_str(), out, user);
    // This must be tested before the general check below, which would otherwise blame the path's
    // location for its length. The buffer is read only after a result of 0.
    if (result == -ENAMETOOLONG) {
        printf("%s is too long to map\n", args[0].c_str());
        return kFailed;
    }
    if (result != 0) {
        printf("%s is neither under /data/data nor under /mnt/sdcard\n", args[0].c_str());
        return kFailed;
    }
    printf("%s\n", out);
    return kSuccess;
}

int runBase64Encode(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kBase64Encode, &args, 0, 0, "")) return status;
    std::string input;
    if (!readStandardInput(kBase64Encode, &input)) return kFailed;
    // At the 1 GiB limit the encoded text is 1431655768 characters, which still fits an int.
    if (input.size() > kBase64InputMax) {
        fprintf(stderr, "vesk-fm base64-encode: more than 1 GiB of input\n");
        return kFailed;
    }
    // Four characters for every three bytes begun: 5 bytes give (5 + 2) / 3 = 2 groups, so 8
    // characters.
    std::string text(4 * ((input.size() + 2) / 3), '\0');
    base64e(input.data(), &text[0], static_cast<int>(input.size()));
    text += '\n';
    return writeStandardOutput(text.data(), text.size()) ? kSuccess : kFailed;
}

int runBase64Decode(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kBase64Decode, &args, 0, 0, "")) return status;
    std::string input;
    if (!readStandardInput(kBase64Decode, &input)) return kFailed;
    std::string text;
    // isspace is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 127.
    for (char c : input)
        if (!isspace(static_cast<unsigned char>(c))) text += c;
    // The decoder is passed a C string without a length, so a NUL inside it would pass for the end
    // of the text.
    if (text.find('\0') != std::string::npos) {
        fprintf(stderr, "vesk-fm base64-decode: the text holds a NUL byte\n");
        return kFailed;
    }
    // The decoder counts its output in an int, three bytes for every four
    // characters: past about 2.8 GB of text that count wraps.
    if (text.size() > kBase64InputMax) {
        fprintf(stderr, "vesk-fm base64-decode: more than 1 GiB of text\n");
        return kFailed;
    }
    // Room for three bytes per group of four characters, rounded up: 6 characters reserve 6 bytes.
    // Padding makes the real result shorter, so only the length the decoder reports is written. No
    // newline is added, as the output may be binary.
    std::string bytes(3 * ((text.size() + 3) / 4), '\0');
    int length = 0;
    base64d(text.c_str(), &bytes[0], &length);
    return writeStandardOutput(bytes.data(), static_cast<size_t>(length)) ? kSuccess : kFailed;
}

int runSplit(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    std::string separator = "/";
    // The size counts bytes, so an empty separator or a multi-byte UTF-8 character is refused.
    if (takeOption(&args, "--separator", &separator) && separator.size() != 1)
        return badUsage(kSplit, "--separator takes one character");
    if (int status = checkOperands(kSplit, &args, 1, 1, "needs TEXT")) return status;
    // The splitter takes a pointer to writable characters, so it is given a copy of its own.
    std::string text = args[0];
    char** elements = get_path_elements(&text[0], separator[0]);
    if (elements == nullptr) {
        fprintf(stderr, "vesk-fm split: out of memory\n");
        return kFailed;
    }
    if (elements[0] == nullptr) printf("(no elements)\n");
    // The array ends with a null pointer, so a null first entry means there were no elements.
    for (char** element = elements; *element; ++element) printf("%s\n", *element);
    free_path_elements(elements);
    return kSuccess;
}

int runPackage(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (int status = checkOperands(kPackage, &args, 1, 1, "needs NAME")) return status;
    if (is_valid_package(args[0].c_str())) {
        printf("%s is installed\n", args[0].c_str());
        return kSuccess;
    }
    // Absence is an answer, not an error: it goes to standard output, and only the status marks it
    // as a failure.
    printf("%s is not installed\n", args[0].c_str());
    return kFailed;
}

}  // namespace
}  // namespace vesk::tool
