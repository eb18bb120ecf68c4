// How deep the keys of a TOML text lie, measured on the text: the measure of
// every construct equals the depth of the tree toml++ builds from it.

#include "toml_nesting.hpp"

#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "toml_key_depth.hpp"

namespace velk {
namespace {

// One TOML text and the depth of the tree toml++ builds from it; the name labels the generated
// test instance.
struct DepthCase {
    const char* name;
    const char* toml;
    std::size_t depth;
};

// gtest prints a parameter through this PrintTo, so a failing case shows its short name instead of
// the raw TOML bytes, some of which are control characters or a byte order mark.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class KeyDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(KeyDepth, IsTheDepthOfTheTree) {
    const DepthCase& c = GetParam();
    // Checking the expected depth against the parsed tree first means a wrong expectation fails
    // here, not as a disagreement with the text measure.
    ASSERT_EQ(toml_key_depth(toml::parse(c.toml)), c.depth);
    // The limit is inclusive: for "a.b.c = 1" (depth 3) a limit of 3 reports nothing and a limit
    // of 2 reports the key. Every case has depth of at least 1, so depth - 1 never wraps.
    EXPECT_FALSE(find_too_deep_key(c.toml, c.depth).has_value());
    EXPECT_TRUE(find_too_deep_key(c.toml, c.depth - 1).has_value());
}

// The last argument names each instance after its case, so every name must be unique and made only
// of letters, digits and underscores.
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

// Segment and statement are byte offsets into the text. In "x = 1\n[a]\nb . c = 1" the statement
// starts at 10 with b, and c, the third segment under [a], sits at 14. Inside an inline table the
// statement is still the key line it belongs to (offset 10), and a quoted "q.r" counts as one
// segment, so s at 22 is the third.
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
    // The streamed text names the failing case; ASSERT_TRUE ends the test there, since the offsets
    // below would read an empty optional.
    for (const auto& c : cases) {
        const auto found = find_too_deep_key(c.toml, c.limit);
        ASSERT_TRUE(found.has_value()) << c.toml;
        EXPECT_EQ(found->segment, c.segment) << c.toml;
        EXPECT_EQ(found->statement, c.statement) << c.toml;
    }
}

// A deep key in a text that toml++ would refuse before it: what the measure
// does not follow, toml++ does not either.
TEST(KeyDepth, StopsWhereTheTextIsNotToml) {
    // Each text breaks the syntax before the three-segment header [b.c.d].
    for (const char* toml : {
             "a = \"unterminated\n[b.c.d]",
             "a b\n[b.c.d]",
             "a = [1, 2\n[b.c.d]",
             "= 1\n[b.c.d]",
             "a = \"\"\"never closed [b.c.d]",
         }) {
        EXPECT_THROW((void)toml::parse(toml), toml::parse_error) << toml;
        // Limit 2 would be exceeded by [b.c.d] if the measure read past the error; reporting
        // nothing shows it stops where the parser does.
        EXPECT_FALSE(find_too_deep_key(toml, 2).has_value()) << toml;
    }
}

TEST(KeyDepth, DeepArraysAreLeftToTheirOwnLimit) {
    // 300 open brackets: toml++ refuses them at its own limit of 256.
    const std::string toml = "a = " + std::string(300, '[') + "{b.c.d = 1}" + std::string(300, ']');
    EXPECT_THROW((void)toml::parse(toml), toml::parse_error);
    // b.c.d would lie at depth 4, above the limit of 2, yet nothing is reported: the measure
    // leaves this text to toml++'s own bracket limit, which throws above.
    EXPECT_FALSE(find_too_deep_key(toml, 2).has_value());
}

}  // namespace
}  // namespace velk
