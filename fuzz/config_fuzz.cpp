// Arbitrary bytes through the configuration reader: whatever the input, it must
// end in a Config or a TomlError whose printed forms can be built. The depth of
// keys measured on the text is the depth of the tree toml++ builds from it.
// (toml_search_fuzz checks the steps of toml++'s searches counted on the text.)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "config.hpp"
#include "text.hpp"
#include "toml_key_depth.hpp"
#include "toml_limits.hpp"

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
    const auto too_deep = [&](std::size_t depth) {
        const velk::TomlLimits limits{depth, ~std::uint64_t{0}};
        return velk::find_exceeded_limit(text, limits).has_value();
    };
    if (too_deep(velk::kMaxConfigKeyDepth)) return 0;
    try {
        const std::size_t depth = velk::toml_key_depth(toml::parse(text));
        if (too_deep(depth)) __builtin_trap();
        if (depth > 0 && !too_deep(depth - 1)) __builtin_trap();
    } catch (const toml::parse_error&) {
    }
    return 0;
}
