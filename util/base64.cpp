#include <vesk/base64.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

struct DecodeTable {
    uint32_t value[256];
    constexpr DecodeTable() : value() {
        for (uint32_t& v : value) v = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
};
constexpr DecodeTable kDecode;

// Outside the alphabet the table holds all ones, and the low six bits of that
// are 63: such a character decodes as "/". Nothing is validated.
unsigned sextet(char c) {
    return kDecode.value[static_cast<unsigned char>(c)] & 63u;
}

}  // namespace

extern "C" {

void base64e(const char* input, char* output, int length) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    for (int i = 0; i < length; i += 3) {
        int left = length - i;
        unsigned b0 = in[i];
        unsigned b1 = left > 1 ? in[i + 1] : 0;
        unsigned b2 = left > 2 ? in[i + 2] : 0;
        *output++ = kAlphabet[b0 >> 2];
        *output++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *output++ = left > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : kPad;
        *output++ = left > 2 ? kAlphabet[b2 & 63] : kPad;
    }
}

void base64d(const char* input, char* output, int* outLength) {
    size_t n = strlen(input);
    if (n < 1) {
        *outLength = 0;
        return;
    }
    int groups = 0;
    int padding = 0;
    for (size_t at = 0; at < n; at += 4) {
        // A cut last group stops at the NUL; its missing characters count as "A" (0).
        char c[4];
        for (size_t k = 0; k < 4; ++k) c[k] = at + k < n ? input[at + k] : 'A';
        unsigned d0 = sextet(c[0]);
        unsigned d1 = sextet(c[1]);
        unsigned d2 = c[2] == kPad ? 0 : sextet(c[2]);
        unsigned d3 = c[3] == kPad ? 0 : sextet(c[3]);
        padding += (c[2] == kPad) + (c[3] == kPad);
        *output++ = static_cast<char>(((d0 << 2) | (d1 >> 4)) & 0xFF);
        *output++ = static_cast<char>((((d1 & 15) << 4) | (d2 >> 2)) & 0xFF);
        *output++ = static_cast<char>((((d2 & 3) << 6) | d3) & 0xFF);
        ++groups;
    }
    *outLength = 3 * groups - padding;
}

}  // extern "C"
