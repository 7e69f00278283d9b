// Random passwords for the database users the agent makes. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace bm::password {

// The 64 characters a password is made of: a-z, A-Z, 0-9, "_" and "-".
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// n characters, each picked by the low 6 bits of one byte from the
// cryptographic random generator (256 being a multiple of 64, every character
// is equally likely). Fails only when the random source does.
[[nodiscard]] kit::Result<std::string> Generate(size_t n);

}  // namespace bm::password
