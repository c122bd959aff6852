// Splitting any text at any separator must give a well-formed array whose
// elements are the non-empty runs between separators.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vesk/path_elements.h>

// The first input byte is the separator and the rest is the text; a second, independent split of
// that text is compared with the returned array.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    char separator = static_cast<char>(data[0]);
    if (separator == '\0') return 0;
    std::string original(reinterpret_cast<const char*>(data + 1), size - 1);
    original = original.substr(0, original.find('\0'));
    // The call takes a mutable pointer, so it gets its own terminated copy and original stays
    // intact as the reference.
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');

    char** elements = get_path_elements(text.data(), separator);
    if (!elements) return 0;
    size_t at = 0, index = 0;
    // With separator '/', "a//b" gives "a" at index 0, skips both slashes, then gives "b" at index
    // 1.
    while (at < original.size()) {
        if (original[at] == separator) {
            ++at;
            continue;
        }
        size_t end = original.find(separator, at);
        if (end == std::string::npos) end = original.size();
        // compare() takes the whole element, so one that runs past its separator fails too.
        if (!elements[index] || original.compare(at, end - at, elements[index]) != 0) abort();
        ++index;
        at = end;
    }
    if (elements[index] != nullptr) abort();
    free_path_elements(elements);
    return 0;
}
