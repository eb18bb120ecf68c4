// How deep the keys of a TOML text nest tables, measured on the text before
// toml++ reads it. toml++ bounds the nesting of arrays and inline tables itself,
// but follows table headers and dotted keys ("[a.b.c]", "a.b.c = 1") to any
// depth, recursively, so a deep enough key would exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velk {

// The deepest a key of the configuration may lie below the root table, in
// segments: those of the table header it stands under, of the keys of the inline
// tables it stands in, and its own. toml++'s own bound on nested arrays and
// inline tables is the same number.
inline constexpr std::size_t kMaxConfigKeyDepth = 256;

// Where a key first goes deeper than `limit` segments, read as toml++ reads the
// text: the byte offset of the segment that goes too deep, and of the statement
// (the table header, or the key and value at the root of the text or below a
// header) that holds it. Nothing when no key does. Comments and strings of every
// kind are skipped; a text that is not TOML is read as far as it makes sense and
// then left to toml++, which stops at its first error.
struct TooDeepKey {
    std::size_t segment = 0;
    std::size_t statement = 0;
};
std::optional<TooDeepKey> find_too_deep_key(std::string_view text, std::size_t limit);

}  // namespace velk
