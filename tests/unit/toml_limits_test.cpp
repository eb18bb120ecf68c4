// The limits toml++ is kept within, measured on the text: how deep its keys lie
// (the measure of every construct equals the depth of the tree toml++ builds from
// it), and the steps of toml++'s searches for their tables (counted exactly for
// what toml++ reads, and never fewer than toml++ takes where it stops at an error).

#include "toml_limits.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "toml_key_depth.hpp"
#include "toml_search_simulation.hpp"

namespace velk {
namespace {

constexpr std::uint64_t kNoStepLimit = std::numeric_limits<std::uint64_t>::max();

// Where a key goes deeper than `depth`, with no limit on the steps.
std::optional<ExceededTomlLimit> too_deep(std::string_view toml, std::size_t depth) {
    auto found = find_exceeded_limit(toml, TomlLimits{depth, kNoStepLimit});
    if (found) {
        EXPECT_EQ(found->limit, ExceededTomlLimit::Limit::kKeyDepth) << toml;
    }
    return found;
}

// Where the searches take more than `steps`, with keys of any depth.
std::optional<ExceededTomlLimit> too_many_steps(std::string_view toml, std::uint64_t steps) {
    const TomlLimits limits{std::numeric_limits<std::size_t>::max(), steps};
    auto found = find_exceeded_limit(toml, limits);
    if (found) {
        EXPECT_EQ(found->limit, ExceededTomlLimit::Limit::kSearchSteps) << toml;
    }
    return found;
}

struct DepthCase {
    const char* name;
    const char* toml;
    std::size_t depth;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class KeyDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(KeyDepth, IsTheDepthOfTheTree) {
    const DepthCase& c = GetParam();
    ASSERT_EQ(toml_key_depth(toml::parse(c.toml)), c.depth);
    EXPECT_FALSE(too_deep(c.toml, c.depth).has_value());
    EXPECT_TRUE(too_deep(c.toml, c.depth - 1).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeyDepth,
    ::testing::Values(
        DepthCase{"one_key", "a = 1", 1},
        DepthCase{"dotted_key", "a.b.c = 1", 3},
        DepthCase{"spaces_around_dots", "a . b\t. c = 1", 3},
        DepthCase{"header", "[a.b.c]", 3},
        DepthCase{"header_then_dotted_key", "[a.b]\nc.d = 1", 4},
        DepthCase{"later_header_starts_again", "[a.b.c]\n[d]\ne = 1", 3},
        DepthCase{"root_keys_before_a_header", "a.b = 1\n[c]\nd = 1", 2},
        DepthCase{"array_of_tables", "[[a.b]]\nc = 1", 3},
        DepthCase{"nested_arrays_of_tables", "[[a]]\n[[a.b]]\n[[a.b.c]]\nd = 1", 4},
        DepthCase{"inline_tables_add_their_keys", "a = { b.c = { d = 1 } }", 4},
        DepthCase{"arrays_add_nothing", "a = [ { b.c = [ [ { d = 1 } ] ] } ]", 4},
        DepthCase{"inline_tables_in_arrays", "a = {b = [{c.d = 1}, {e = {f.g.h = 2}}]}", 6},
        DepthCase{"empty_containers", "a = {}\nb = [[], [[]], {}]", 1},
        DepthCase{"quoted_keys_are_one_segment", "\"a.b.c\" = 1\n'd.e'.\"f.g\" = 2", 2},
        DepthCase{"quoted_header", "[\"a.b\".'c.d']", 2},
        DepthCase{"floats_and_dates", "a = 1.5e3\nb = 1979-05-27 07:32:00.999\nc = -0.0", 1},
        DepthCase{"comments", "# [a.b.c.d]\na = 1 # b.c.d.e = 1\n[f] # [g.h.i]", 1},
        DepthCase{"strings", "a = \"x.y.z [p.q] {r.s = 1}\"\nb = 'c.d.e'", 1},
        DepthCase{"escaped_quote", "a = \"\\\" [p.q.r] = \\\\\"\nb = 1", 1},
        DepthCase{"multi_line_basic", "a = \"\"\"\n[x.y.z.w]\nq.r.s = 1\n\"\"\"", 1},
        DepthCase{"multi_line_literal", "a = '''\n[x.y.z]\n'\\'\n'''\nb.c = 1", 2},
        DepthCase{"quotes_before_the_closing_three", "a = \"\"\"x\"\"\"\"\"\nb.c = 1", 2},
        DepthCase{"escaped_quote_in_multi_line", "a = \"\"\"x\\\"\"\"\"\nb.c.d = 1", 3},
        DepthCase{"array_over_lines", "a = [\n  1, # c.d.e\n  'x',\n]\nb.c = 2", 2},
        DepthCase{"windows_line_ends", "a.b = 1\r\n[c.d.e]\r\nf = 2\r\n", 4},
        DepthCase{"byte_order_mark", "\xEF\xBB\xBF[a.b]\nc = 1", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDepth, NamesTheSegmentAndItsStatement) {
    const struct {
        std::string toml;
        std::size_t limit;
        std::size_t segment, statement;
    } cases[] = {
        {"[a.b.c]", 2, 5, 0},
        {"x = 1\n[a]\nb . c = 1", 2, 14, 10},
        {"x = 1\n[a]\nb = [1, {c.d = 1}]", 2, 19, 10},
        {"x = 1\nb = { \"q.r\" = { s = 1 } }\n", 2, 22, 6},
    };
    for (const auto& c : cases) {
        const auto found = too_deep(c.toml, c.limit);
        ASSERT_TRUE(found.has_value()) << c.toml;
        EXPECT_EQ(found->segment, c.segment) << c.toml;
        EXPECT_EQ(found->statement, c.statement) << c.toml;
    }
}

// A deep key in a text that toml++ would refuse before it: what the measure
// does not follow, toml++ does not either.
TEST(KeyDepth, StopsWhereTheTextIsNotToml) {
    for (const char* toml : {
             "a = \"unterminated\n[b.c.d]",
             "a b\n[b.c.d]",
             "a = [1, 2\n[b.c.d]",
             "= 1\n[b.c.d]",
             "a = \"\"\"never closed [b.c.d]",
         }) {
        EXPECT_THROW((void)toml::parse(toml), toml::parse_error) << toml;
        EXPECT_FALSE(too_deep(toml, 2).has_value()) << toml;
    }
}

TEST(KeyDepth, DeepArraysAreLeftToTheirOwnLimit) {
    // 300 open brackets: toml++ refuses them at its own limit of 256.
    const std::string toml = "a = " + std::string(300, '[') + "{b.c.d = 1}" + std::string(300, ']');
    EXPECT_THROW((void)toml::parse(toml), toml::parse_error);
    EXPECT_FALSE(too_deep(toml, 2).has_value());
}

// Hand-counted steps: each search counts the elements it compares, up to the one
// found or the whole list. With one step fewer allowed, the limit is exceeded at
// the segment of the last search that took a step.
TEST(SearchSteps, AreCountedAsTomlSearches) {
    const struct {
        const char* name;
        const char* toml;
        std::uint64_t steps;
        std::size_t segment, statement;  // of the last step
        bool refused;                    // toml++ stops at the last statement
    } cases[] = {
        // Dotted keys: the list of their tables, p1 p2 p3, searched from the front.
        {"dotted_key_again", "a.x = 1\na.y = 1\n", 1, 8, 8, false},
        {"dotted_keys_in_reverse",
         "p1.x = 1\np2.x = 1\np3.x = 1\np3.y = 1\np2.y = 1\np1.y = 1\n", 3 + 2 + 1, 45, 45, false},
        {"channels_by_dotted_keys",
         "channels.a.sample_rate = 1\nchannels.a.sample_count = 2\n"
         "channels.b.sample_rate = 1\nchannels.b.sample_count = 2\n",
         (1 + 2) + 1 + (1 + 3), 91, 82, false},
        // Arrays of tables: the list t u.
        {"arrays_of_tables", "[[t]]\n[[u]]\n[[t]]\n[t.x]\n[[u]]\n", 1 + 1 + 2, 26, 24, false},
        // Header-made tables a b: a found first, b moves up; then b found first.
        {"header_made_tables_taken", "[a.x]\n[b.x]\n[a]\n[b]\n", (1 + 1) + 1, 17, 16, false},
        {"dotted_key_into_a_header_made_table", "[x.y.z]\n[x]\ny.k = 1\n", (1 + 1) + 1, 12, 12,
         false},
        // Inline tables: the dotted keys inside them use the same list.
        {"inline_table", "a = { b.c = 1, b.d = 2 }\n", 1, 15, 0, false},
        {"array_of_inline_tables", "a = [{b.c = 1, b.d = 2}, {b.c = 1, b.d = 2}]\n", 1 + 2, 35, 0,
         false},
        // The same keys however the text is laid out.
        {"byte_order_mark_windows_line_ends_and_spaces",
         "\xEF\xBB\xBF[[ t ]]\r\n[[ t ]] # c\r\n[ t . x ]\r\n", 1 + 1, 27, 25, false},
        {"array_over_lines", "a = [\n  {b.c = 1, b.d = 2}, # {b.e = 3}\n  {b.c = 1},\n]\n", 1, 18, 0,
         false},
        // Searches that find nothing cost their whole lists, and toml++ stops there.
        {"table_defined_by_dotted_keys", "a.b = 1\n[c.d]\n[a]\n", 1, 15, 14, true},
        {"array_taken_for_an_array_of_tables", "a = [1]\nb.c = 1\n[[x]]\n[[a]]\n", 1, 24, 22,
         true},
        {"closed_inline_table", "[d.e]\nf = {x = 1}\ng.h = 1\nf.y = 2\n", 1 + 1, 26, 26, true},
        // Tables by headers alone search nothing.
        {"channels_by_headers",
         "[channels.a]\nsample_rate = 1\n[channels.b]\nsample_rate = 2\n[x.y]\nz = 3\n", 0, 0, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_THROW((void)toml::parse(c.toml), toml::parse_error);
        } else {
            EXPECT_NO_THROW((void)toml::parse(c.toml));
        }
        EXPECT_FALSE(too_many_steps(c.toml, c.steps).has_value());
        if (c.steps == 0) continue;
        const auto found = too_many_steps(c.toml, c.steps - 1);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->segment, c.segment);
        EXPECT_EQ(found->statement, c.statement);
    }
}

// `pI.x = 1` for I = 1..n, then `pI.y = 1` from n down to 1: n (n + 1) / 2 steps.
TEST(SearchSteps, GrowWithTheSquareOfKeysGoingBack) {
    for (const std::uint64_t n : {10u, 1000u, 20000u}) {
        std::string toml;
        for (std::uint64_t i = 1; i <= n; ++i) toml += "p" + std::to_string(i) + ".x = 1\n";
        for (std::uint64_t i = n; i >= 1; --i) toml += "p" + std::to_string(i) + ".y = 1\n";
        EXPECT_FALSE(too_many_steps(toml, n * (n + 1) / 2).has_value()) << n;
        EXPECT_TRUE(too_many_steps(toml, n * (n + 1) / 2 - 1).has_value()) << n;
    }
}

// Random documents against a plain simulation of toml++'s lists: counted exactly
// on the statements toml++ reads, and never fewer than toml++ takes on a text it
// stops in.
TEST(SearchSteps, AreThoseOfASimulationOfToml) {
    std::size_t searched = 0, refused = 0;
    for (std::uint32_t seed = 0; seed < 4000; ++seed) {
        std::mt19937 random(seed);
        const toml_search::Choose choose = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        const toml_search::Document doc = toml_search::random_document(choose, 2 + seed % 24);
        EXPECT_EQ(toml_search::compare_counts(doc), "") << doc.text;
        searched += doc.valid_steps > 0;
        refused += doc.refused;
    }
    // The documents are varied enough to say something.
    EXPECT_GT(searched, 2000u);
    EXPECT_GT(refused, 1000u);
    EXPECT_LT(refused, 2500u);
}

}  // namespace
}  // namespace velk
