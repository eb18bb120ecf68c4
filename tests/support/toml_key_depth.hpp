// How deep the keys of a parsed TOML tree lie: every key one level, arrays none;
// the measure that find_too_deep_key takes of the text.
#pragma once

#include <algorithm>
#include <cstddef>

#include <toml++/toml.h>

namespace velk {

inline std::size_t toml_key_depth(const toml::node& node) {
    std::size_t deepest = 0;
    if (const toml::table* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            deepest = std::max(deepest, 1 + toml_key_depth(value));
        }
    } else if (const toml::array* array = node.as_array()) {
        for (const toml::node& element : *array) deepest = std::max(deepest, toml_key_depth(element));
    }
    return deepest;
}

}  // namespace velk
