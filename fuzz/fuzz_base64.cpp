// Decoding any text must stay inside the sized buffers, and encoding then
// decoding any bytes must give them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vesk/base64.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    size_t n = strlen(text.data());
    std::vector<char> decoded(3 * ((n + 3) / 4) + 1);
    int length = 0;
    base64d(text.data(), decoded.data(), &length);

    std::vector<char> encoded(4 * ((size + 2) / 3) + 1, '\0');
    base64e(reinterpret_cast<const char*>(data), encoded.data(), static_cast<int>(size));
    std::vector<char> back(3 * ((encoded.size() + 3) / 4) + 1);
    base64d(encoded.data(), back.data(), &length);
    if (size > 0 && (length != static_cast<int>(size) || memcmp(back.data(), data, size) != 0))
        abort();
    return 0;
}
