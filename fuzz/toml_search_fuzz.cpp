// The steps of toml++'s searches for the tables of keys, counted on the text by
// find_exceeded_limit, against a plain simulation of toml++'s lists on a document
// whose structure the input's bytes choose: exactly the simulation's steps on the
// statements toml++ reads, and never fewer on a text it stops in.

#include <cstddef>
#include <cstdint>
#include <string>

#include <toml++/toml.h>

#include "toml_limits.hpp"
#include "toml_search_simulation.hpp"

namespace {

bool exceeds(const std::string& text, std::uint64_t steps) {
    return velk::find_exceeded_limit(text, velk::TomlLimits{~std::size_t{0}, steps}).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t next = 1;
    const velk::toml_search::Choose choose = [&](std::size_t n) -> std::size_t {
        return next < size ? data[next++] % n : 0;
    };
    const auto doc = velk::toml_search::random_document(choose, 1 + data[0] % 48);
    const std::string valid = doc.text.substr(0, doc.valid_bytes);
    bool refused = false;
    try {
        (void)toml::parse(doc.text);
    } catch (const toml::parse_error&) {
        refused = true;
    }
    if (refused != doc.refused) __builtin_trap();
    if (doc.steps > 0 && !exceeds(doc.text, doc.steps - 1)) __builtin_trap();
    if (exceeds(valid, doc.valid_steps)) __builtin_trap();
    if (doc.valid_steps > 0) {
        const velk::TomlLimits limits{~std::size_t{0}, doc.valid_steps - 1};
        const auto found = velk::find_exceeded_limit(valid, limits);
        if (!found || found->segment != doc.last_step_segment) __builtin_trap();
    }
    return 0;
}
