// Arbitrary bytes through the configuration reader: whatever the input, it must
// end in a Config or a TomlError whose printed forms can be built. The depth of
// keys measured on the text is the depth of the tree toml++ builds from it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "config.hpp"
#include "text.hpp"
#include "toml_key_depth.hpp"
#include "toml_nesting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // load_config rejects text that is not UTF-8 before parsing it.
    if (!velk::is_valid_utf8(text)) return 0;
    auto config = velk::parse_config(text);
    if (!config) {
        const velk::TomlError& e = config.error();
        if (e.span && (e.span->first > e.span->second || e.span->second > text.size()))
            __builtin_trap();
        if (e.span.has_value() != e.position.has_value()) __builtin_trap();
        (void)e.display();
        (void)e.debug();
    }
    if (velk::find_too_deep_key(text, velk::kMaxConfigKeyDepth)) return 0;
    try {
        const std::size_t depth = velk::toml_key_depth(toml::parse(text));
        if (velk::find_too_deep_key(text, depth)) __builtin_trap();
        if (depth > 0 && !velk::find_too_deep_key(text, depth - 1)) __builtin_trap();
    } catch (const toml::parse_error&) {
    }
    return 0;
}
