/*
 * Checks the base64 functions against fixed examples, text cut short in a group, and a round trip
 * over growing lengths. The two helpers fill their output with '#' and leave one byte spare, so
 * the comparisons also show how far each call wrote.
 */
#include <vesk/base64.h>

#include <cstring>
#include <string>

#include "support/harness.h"

namespace {

std::string encode(const std::string& bytes) {
    // Every started group of three bytes takes four characters: 4 bytes need 8, plus the spare
    // one.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '#');
    base64e(bytes.data(), &out[0], static_cast<int>(bytes.size()));
    return out;  // the trailing '#' shows that no NUL was written
}

std::string decode(const std::string& text, int* length) {
    std::string out(3 * ((text.size() + 3) / 4) + 1, '#');
    base64d(text.c_str(), &out[0], length);
    return out;
}

}  // namespace

TEST(Base64, EncodesWithPaddingAndNoTerminator) {
    EXPECT_EQ(encode("abc"), "YWJj#");
    EXPECT_EQ(encode("ab"), "YWI=#");
    EXPECT_EQ(encode("a"), "YQ==#");
    EXPECT_EQ(encode(""), "#");
    EXPECT_EQ(encode(std::string("\xff\x00\xfe", 3)), "/wD+#");
}

TEST(Base64, DecodesFullGroupsAndReportsTheLength) {
    struct Case {
        const char* text;
        std::string written;
        // Padding still writes zero bytes, but the length leaves them out: "YQ==" writes three
        // bytes and reports 1.
        int length;
    } cases[] = {
        {"YWJj", std::string("abc#"), 3},
        {"YWI=", std::string("ab\0#", 4), 2},
        {"YQ==", std::string("a\0\0#", 4), 1},
        {"YW#j", std::string("\x61\x6f\xe3#"), 3},  // '#' decodes as 63
        {"", std::string("#"), 0},
    };
    for (const Case& c : cases) {
        int length = -1;
        EXPECT_EQ(decode(c.text, &length), c.written) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

TEST(Base64, CutTextStopsAtTheTerminator) {
    // Under AddressSanitizer a read past the NUL of this exact-size heap copy fails.
    for (const char* text : {"YWJjZA", "YWJjZ", "YWJjZGU"}) {
        std::string copy(text);
        char* exact = new char[copy.size() + 1];
        memcpy(exact, copy.c_str(), copy.size() + 1);
        char out[16];
        int length = -1;
        base64d(exact, out, &length);
        // A cut group counts as three full bytes, so 5, 6 and 7 characters all report 6.
        EXPECT_EQ(length, 6) << text;
        EXPECT_EQ(std::string(out, 3), "abc") << text;
        delete[] exact;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        int length = -1;
        std::string text = encode(bytes);
        // The filler has to go, since the decoder would read '#' as data.
        text.pop_back();
        std::string back = decode(text, &length);
        ASSERT_EQ(length, static_cast<int>(bytes.size()));
        ASSERT_EQ(back.substr(0, bytes.size()), bytes);
        // Growing after the checks covers lengths 0 to 299.
        bytes += static_cast<char>(i * 37 + 11);
    }
}
