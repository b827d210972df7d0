#pragma once
// Typing on the fake keyboard as a person does: scan-code set 1 make codes
// of the keys the tests type, a make and a release per key.
#include <gtest/gtest.h>

#include <string>

#include "fake_arch.h"
#include "keyboard.h"

namespace keys {

inline u8 make_code(char c) {
    static const std::string row1 = "1234567890-=", row2 = "qwertyuiop[]", row3 = "asdfghjkl;'`", row4 = "zxcvbnm,./";
    if (auto i = row1.find(c); i != std::string::npos) return static_cast<u8>(0x02 + i);
    if (auto i = row2.find(c); i != std::string::npos) return static_cast<u8>(0x10 + i);
    if (auto i = row3.find(c); i != std::string::npos) return static_cast<u8>(0x1E + i);
    if (auto i = row4.find(c); i != std::string::npos) return static_cast<u8>(0x2C + i);
    if (c == ' ') return SC_SPACE;
    ADD_FAILURE() << "no key for " << c;
    return 0;
}

inline void press(u8 sc) {
    fake::key(sc);
    fake::key(sc | SC_RELEASE);
}

// Lower-case text, key by key.
inline void type(const std::string& text) {
    for (char c : text) press(make_code(c));
}

inline void chord(u8 modifier, u8 sc) {
    fake::key(modifier);
    press(sc);
    fake::key(modifier | SC_RELEASE);
}

}  // namespace keys
