// The steps of toml++'s searches for the tables of keys, counted on the text by
// find_exceeded_limit, against a plain simulation of toml++'s lists on a document
// whose structure the input's bytes choose: exactly the simulation's steps on the
// statements toml++ reads, and never fewer on a text it stops in.

#include <cstddef>
#include <cstdint>

#include "toml_search_simulation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t next = 1;
    const velk::toml_search::Choose choose = [&](std::size_t n) -> std::size_t {
        return next < size ? data[next++] % n : 0;
    };
    const auto doc = velk::toml_search::random_document(choose, 1 + data[0] % 48);
    if (!velk::toml_search::compare_counts(doc).empty()) __builtin_trap();
    return 0;
}
