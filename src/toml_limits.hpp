// What toml++ would be given beyond its means, found on the text before it reads
// it. toml++ bounds the nesting of arrays and inline tables itself, but
// - follows table headers and dotted keys ("[a.b.c]", "a.b.c = 1") to any depth,
//   recursively, so a deep enough key would exhaust the stack;
// - searches lists of the tables it has made from the front each time a key goes
//   back to one of them, so some texts cost it time that grows with their square
//   (see toml_lookups.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk {

// The deepest a key of the configuration may lie below the root table, in
// segments: those of the table header it stands under, of the keys of the inline
// tables it stands in, and its own. toml++'s own bound on nested arrays and
// inline tables is the same number.
inline constexpr std::size_t kMaxConfigKeyDepth = 256;

// The steps toml++'s searches for the tables of keys may take on a configuration:
// a fixed allowance and so many per byte of the text. A step is one element of
// one of its lists compared (or moved, when an entry is removed).
inline constexpr std::uint64_t kConfigSearchStepsBase = 16777216;  // 2^24
inline constexpr std::uint64_t kConfigSearchStepsPerByte = 64;

constexpr std::uint64_t max_config_search_steps(std::size_t text_bytes) {
    return kConfigSearchStepsBase + kConfigSearchStepsPerByte * std::uint64_t{text_bytes};
}

struct TomlLimits {
    std::size_t max_key_depth = kMaxConfigKeyDepth;
    std::uint64_t max_search_steps = 0;
};

// The first place where reading a text would go past a limit, as toml++ reads the
// text: the byte offset of the key segment that goes too deep, or whose search
// takes the steps past their limit, and of the statement (the table header, or
// the key and value at the root of the text or below a header) that holds it.
struct ExceededTomlLimit {
    enum class Limit { kKeyDepth, kSearchSteps };
    Limit limit = Limit::kKeyDepth;
    std::size_t segment = 0;
    std::size_t statement = 0;
};

// Nothing when the whole text stays within the limits. Comments and strings of
// every kind are read as toml++ reads them, and quoted keys unquoted as it does; a
// text that is not TOML is read as far as it makes sense and then left to toml++,
// which stops at its first error: up to there, what is counted is at least what
// toml++ does. One pass over the text, without recursion, in memory that grows
// with the text's tables, not with its keys.
std::optional<ExceededTomlLimit> find_exceeded_limit(std::string_view text,
                                                     const TomlLimits& limits);

}  // namespace velk
