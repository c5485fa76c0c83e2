// SPDX-License-Identifier: BSD-2-Clause
// Pieces of a string_view, clamped to its ends, for the plain text readers.
// string_view::substr checks its start by throwing, which would link the
// C++ runtime into a program that needs only the C library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// The text from pos on (empty past the end).
constexpr std::string_view view_from(std::string_view s, std::size_t pos)
{
    pos = std::min(pos, s.size());
    return {s.data() + pos, s.size() - pos};
}

// The first n characters (the whole text when it is shorter).
constexpr std::string_view view_first(std::string_view s, std::size_t n)
{
    return {s.data(), std::min(n, s.size())};
}

static_assert(view_from("abc", 1) == "bc" && view_from("abc", 9).empty());
static_assert(view_first("abc", 2) == "ab" && view_first("abc", std::string_view::npos) == "abc");
