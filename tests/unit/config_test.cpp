// Channel configuration: shaping a TOML document into Config, the errors of each
// rule with their key path and byte span, and the printed forms of TomlError.

#include "config.hpp"
#include "temp_dir.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toml_limits.hpp"

namespace velk {
namespace {

using Channels = std::map<std::string, ChannelConfig>;

// Builds the expected ChannelConfig in field order rate, count, iir, so a case naming only a rate
// expects an absent sample_count and enable_iir false, as the table_headers case shows for q1 with
// ch(1000).
ChannelConfig ch(std::uint64_t rate, std::optional<std::uint64_t> count = std::nullopt, bool iir = false) {
    return ChannelConfig{rate, count, iir};
}

// One accepted document: the name becomes the test's suffix, toml is parsed as given, and expected
// lists every channel the result must hold, keyed by name.
struct GoodCase {
    const char* name;
    const char* toml;
    Channels expected;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class ConfigAccepts : public ::testing::TestWithParam<GoodCase> {};

// Compares channel by channel rather than the whole Config, so a failure names the channel and the
// field that differ.
TEST_P(ConfigAccepts, Shapes) {
    const GoodCase& c = GetParam();
    auto config = parse_config(c.toml);
    // The streamed debug() text is only built when the assertion fails, so error() is never read
    // from a successful result.
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    // Copying into a std::map makes lookups and the size check independent of the container
    // config->channels uses; the size check makes any extra channel a failure, not just a missing
    // one.
    Channels got(config->channels.begin(), config->channels.end());
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [name, want] : c.expected) {
        ASSERT_TRUE(got.count(name)) << "missing channel " << name;
        const ChannelConfig& have = got.at(name);
        EXPECT_EQ(have.sample_rate, want.sample_rate) << name;
        EXPECT_EQ(have.sample_count, want.sample_count) << name;
        EXPECT_EQ(have.enable_iir, want.enable_iir) << name;
    }
}

// The array forms read as [rate, count, iir] by position, and anything after the third element is
// ignored whatever its type, as in v. INT64_MAX is the largest rate written here; one more is a
// parser error in ConfigSyntax. Unknown keys, nested tables under a channel, and keys that differ
// only in case, such as Sample_Count, are skipped. Quoted names, the empty one included, are kept
// verbatim. The lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigAccepts,
    ::testing::Values(
        GoodCase{"table_headers",
                 "[channels.q0]\nsample_rate = 48000\nsample_count = 100\nenable_iir = true\n"
                 "[channels.q1]\nsample_rate = 1000\n",
                 {{"q0", ch(48000, 100, true)}, {"q1", ch(1000)}}},
        GoodCase{"dotted_keys", "channels.a.sample_rate = 5\nchannels.a.enable_iir = false\n",
                 {{"a", ch(5)}}},
        GoodCase{"inline_tables", "channels = { a = { sample_rate = 1, sample_count = 0 }, b = [2, 3] }",
                 {{"a", ch(1, 0)}, {"b", ch(2, 3)}}},
        GoodCase{"array_forms",
                 "[channels]\nt = [1, 2]\nu = [1, 2, true]\n"
                 "v = [1, 2, false, \"ignored\", {x = 1}, 1979-05-27, [[]]]\n",
                 {{"t", ch(1, 2)}, {"u", ch(1, 2, true)}, {"v", ch(1, 2)}}},
        GoodCase{"integer_notations",
                 "[channels]\nh = [0xff, 0o17]\nb = [0b101, 1_000]\nm = [9223372036854775807, +0]\n",
                 {{"h", ch(255, 15)}, {"b", ch(5, 1000)}, {"m", ch(INT64_MAX, 0)}}},
        GoodCase{"zero_rate", "[channels.z]\nsample_rate = 0\n", {{"z", ch(0)}}},
        GoodCase{"empty_inline_channels", "channels = {}", {}},
        GoodCase{"empty_channels_header", "# nothing yet\n[channels]\n", {}},
        GoodCase{"quoted_names",
                 "[channels]\n\"a.b c\" = [1, 2]\n\"\" = [3, 4]\n'é' = [5, 6]\n",
                 {{"a.b c", ch(1, 2)}, {"", ch(3, 4)}, {"é", ch(5, 6)}}},
        GoodCase{"ignored_keys",
                 "title = 1979-05-27T07:32:00Z\n[[servers]]\nx = [1, \"a\"]\n"
                 "[channels.a]\nsample_rate = 7\nSample_Count = \"no\"\nextra = { deep = [[1]] }\n"
                 "[channels.a.sub]\nsample_rate = -1\n[[channels.a.list]]\nq = 1\n"
                 "[other]\nchannels = 5\n",
                 {{"a", ch(7)}}},
        GoodCase{"crlf_and_bom", "\xEF\xBB\xBF[channels.a]\r\nsample_rate = 3\r\n", {{"a", ch(3)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One rejected document: message must match exactly, key_path is the path from the root, and an
// absent spanned means the error must carry no span at all.
struct BadCase {
    const char* name;
    const char* toml;
    const char* message;
    std::vector<std::string> key_path;
    std::optional<std::string> spanned;  // the document text the span covers
};

// Shown by its name in test listings and failure messages.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConfigRejects : public ::testing::TestWithParam<BadCase> {};

// Checks the error's message, key path and byte span together, reading the span back out of the
// document so each case states the text it expects to be blamed.
TEST_P(ConfigRejects, WithMessagePathAndSpan) {
    const BadCase& c = GetParam();
    auto config = parse_config(c.toml);
    ASSERT_FALSE(config.has_value());
    const TomlError& e = config.error();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.key_path, c.key_path);
    const std::string document = c.toml;
    if (c.spanned) {
        ASSERT_TRUE(e.span.has_value());
        // Checking the span's order and bounds first turns a malformed span into a plain failure
        // instead of letting substr throw or quietly shorten the text.
        ASSERT_LE(e.span->first, e.span->second);
        ASSERT_LE(e.span->second, document.size());
        EXPECT_EQ(document.substr(e.span->first, e.span->second - e.span->first), *c.spanned);
    } else {
        EXPECT_FALSE(e.span.has_value());
    }
}

// Key paths shared by the cases that break channel a or one of its three fields.
const std::vector<std::string> kA = {"channels", "a"};
const std::vector<std::string> kRate = {"channels", "a", "sample_rate"};
const std::vector<std::string> kCount = {"channels", "a", "sample_count"};
const std::vector<std::string> kIir = {"channels", "a", "enable_iir"};

// A missing channels key has no span and an empty path; Channels differs in case and x.channels is
// nested, so neither counts. A wrong type is blamed on the value's own text, strings keep their
// source escapes in the message (x\ty stays four characters plus quotes), and an array of tables
// is a sequence spanned by its [[channels]] header.
INSTANTIATE_TEST_SUITE_P(
    Root, ConfigRejects,
    ::testing::Values(
        BadCase{"empty_file", "", "missing field `channels`", {}, std::nullopt},
        BadCase{"comments_only", "# a\n# b\n", "missing field `channels`", {}, std::nullopt},
        BadCase{"other_keys_only", "Channels = {}\n[x.channels]\n", "missing field `channels`", {}, std::nullopt},
        BadCase{"channels_integer", "channels = 5", "invalid type: integer `5`, expected a map", {"channels"}, "5"},
        BadCase{"channels_array", "channels = [1]", "invalid type: sequence, expected a map", {"channels"}, "[1]"},
        BadCase{"channels_string", "channels = \"x\\ty\"", "invalid type: string \"x\\ty\", expected a map",
                {"channels"}, "\"x\\ty\""},
        BadCase{"channels_aot", "[[channels]]\na = 1\n", "invalid type: sequence, expected a map",
                {"channels"}, "[[channels]]"},
        BadCase{"channels_date", "channels = 1979-05-27", "invalid type: date-time `1979-05-27`, expected a map",
                {"channels"}, "1979-05-27"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scalar where a channel belongs fails with expected struct ChannelConfig, and a local time is
// reported as a date-time. A missing sample_rate spans the channel's header or inline table.
// [[channels.a]] is read as the array form, so its first element, a map, fails as the rate. Quoted
// names appear unquoted in the key path.
INSTANTIATE_TEST_SUITE_P(
    Channel, ConfigRejects,
    ::testing::Values(
        BadCase{"integer", "[channels]\na = 5", "invalid type: integer `5`, expected struct ChannelConfig", kA, "5"},
        BadCase{"bool", "[channels]\na = false", "invalid type: boolean `false`, expected struct ChannelConfig",
                kA, "false"},
        BadCase{"float", "[channels]\na = 2.5", "invalid type: floating point `2.5`, expected struct ChannelConfig",
                kA, "2.5"},
        BadCase{"date_time", "[channels]\na = 1979-05-27T07:32:00Z",
                "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct ChannelConfig", kA,
                "1979-05-27T07:32:00Z"},
        BadCase{"local_time", "[channels]\na = 07:32:00",
                "invalid type: date-time `07:32:00`, expected struct ChannelConfig", kA, "07:32:00"},
        BadCase{"missing_rate_case_differs", "[channels.a]\nSample_Rate = 1\n", "missing field `sample_rate`", kA,
                "[channels.a]"},
        BadCase{"missing_rate_inline", "channels = { a = { sample_count = 1 } }", "missing field `sample_rate`", kA,
                "{ sample_count = 1 }"},
        BadCase{"aot_channel", "[[channels.a]]\nsample_rate = 1\n", "invalid type: map, expected u64", kA,
                "[[channels.a]]"},
        BadCase{"quoted_name_in_path", "[channels.\"a.b c\"]\nsample_rate = -1\n",
                "invalid value: integer `-1`, expected u64", {"channels", "a.b c", "sample_rate"}, "-1"}),
    [](const auto& info) { return std::string(info.param.name); });

// sample_rate is checked as u64 and sample_count as usize, so both negative cases are value errors
// naming a different target type. Each span is the value's source text, quotes included for
// 'fast', and a field given by a table header is spanned by that header.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigRejects,
    ::testing::Values(
        BadCase{"rate_negative", "[channels.a]\nsample_rate = -5\n", "invalid value: integer `-5`, expected u64",
                kRate, "-5"},
        BadCase{"count_negative", "[channels.a]\nsample_rate = 5\nsample_count = -5\n",
                "invalid value: integer `-5`, expected usize", kCount, "-5"},
        BadCase{"rate_float", "[channels.a]\nsample_rate = 48000.0\n",
                "invalid type: floating point `48000.0`, expected u64", kRate, "48000.0"},
        BadCase{"rate_string", "[channels.a]\nsample_rate = 'fast'\n", "invalid type: string \"fast\", expected u64",
                kRate, "'fast'"},
        BadCase{"rate_array", "[channels.a]\nsample_rate = [1]\n", "invalid type: sequence, expected u64", kRate,
                "[1]"},
        BadCase{"rate_table", "[channels.a]\nsample_rate = { x = 1 }\n", "invalid type: map, expected u64", kRate,
                "{ x = 1 }"},
        BadCase{"rate_subtable", "[channels.a.sample_rate]\n", "invalid type: map, expected u64", kRate,
                "[channels.a.sample_rate]"},
        BadCase{"rate_date", "[channels.a]\nsample_rate = 1979-05-27\n", "invalid type: map, expected u64", kRate,
                "1979-05-27"},
        BadCase{"count_bool", "[channels.a]\nsample_rate = 1\nsample_count = true\n",
                "invalid type: boolean `true`, expected usize", kCount, "true"},
        BadCase{"iir_integer", "[channels.a]\nsample_rate = 1\nenable_iir = 1\n",
                "invalid type: integer `1`, expected a boolean", kIir, "1"},
        BadCase{"iir_string", "[channels.a]\nsample_rate = 1\nenable_iir = \"true\"\n",
                "invalid type: string \"true\", expected a boolean", kIir, "\"true\""},
        BadCase{"iir_array", "[channels.a]\nsample_rate = 1\nenable_iir = []\n",
                "invalid type: sequence, expected a boolean", kIir, "[]"},
        BadCase{"iir_table", "[channels.a]\nsample_rate = 1\nenable_iir = {}\n", "invalid type: map, expected a boolean",
                kIir, "{}"},
        // A field's failure is reported before a missing sample_rate.
        BadCase{"field_before_missing", "[channels.a]\nenable_iir = 3\n",
                "invalid type: integer `3`, expected a boolean", kIir, "3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Elements are checked as they are read, before the length is: [-1] fails on its value, while []
// and [1] fail on length. Element errors keep the channel's path kA with no index, but the span
// points at the element itself.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ConfigRejects,
    ::testing::Values(
        BadCase{"empty", "[channels]\na = []\n", "invalid length 0, expected struct ChannelConfig with 3 elements", kA,
                "[]"},
        BadCase{"one_element", "[channels]\na = [1]\n",
                "invalid length 1, expected struct ChannelConfig with 3 elements", kA, "[1]"},
        BadCase{"one_negative_element", "[channels]\na = [-1]\n", "invalid value: integer `-1`, expected u64", kA,
                "-1"},
        BadCase{"count_float", "[channels]\na = [1, 2.0]\n", "invalid type: floating point `2.0`, expected usize", kA,
                "2.0"},
        BadCase{"count_array", "[channels]\na = [1, [2]]\n", "invalid type: sequence, expected usize", kA, "[2]"},
        BadCase{"iir_integer", "[channels]\na = [1, 2, 1]\n", "invalid type: integer `1`, expected a boolean", kA,
                "1"},
        BadCase{"rate_table", "[channels]\na = [{sample_rate = 1}, 2]\n", "invalid type: map, expected u64", kA,
                "{sample_rate = 1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first failure in document order wins, not the first in key order.
INSTANTIATE_TEST_SUITE_P(
    DocumentOrder, ConfigRejects,
    ::testing::Values(
        BadCase{"channels", "[channels.z]\nsample_rate = -1\n[channels.a]\nsample_rate = -2\n",
                "invalid value: integer `-1`, expected u64", {"channels", "z", "sample_rate"}, "-1"},
        BadCase{"fields", "[channels.a]\nsample_rate = -1\nenable_iir = 2\n",
                "invalid value: integer `-1`, expected u64", kRate, "-1"},
        BadCase{"fields_reversed", "[channels.a]\nenable_iir = 2\nsample_rate = -1\n",
                "invalid type: integer `2`, expected a boolean", kIir, "2"},
        // A channel's position is where its key first appears, even when its own
        // header comes later.
        BadCase{"key_first_seen",
                "[channels.b.sub]\nx = 1\n[channels.a]\nsample_rate = -2\n[channels.b]\nsample_rate = -1\n",
                "invalid value: integer `-1`, expected u64", {"channels", "b", "sample_rate"}, "-1"},
        BadCase{"dotted", "[channels]\nb.x = 1\na.sample_rate = -2\nb.sample_rate = -1\n",
                "invalid value: integer `-1`, expected u64", {"channels", "b", "sample_rate"}, "-1"}),
    [](const auto& info) { return std::string(info.param.name); });

// literal is written as the sample_rate value; shown is how the error message must print it.
struct FloatCase {
    std::string literal;
    std::string shown;
};

// Floats print as the shortest digits that read back to the same value, always positional, never
// with an exponent, and whole numbers gain .0: 2.5e3 gives 2500.0, 1e-7 gives 0.0000001, and the
// largest double gives 17976931348623157 followed by 292 zeros. Both NaN literals print as NaN
// without a sign, while -0.0 keeps its sign.
TEST(ConfigFloatDescription, ShortestPositional) {
    const FloatCase cases[] = {
        {"48000.0", "48000.0"}, {"0.1", "0.1"},           {"-0.0", "-0.0"},      {"1e-7", "0.0000001"},
        {"2.5e3", "2500.0"},    {"inf", "inf"},           {"-inf", "-inf"},      {"nan", "NaN"},
        {"-nan", "NaN"},        {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0') + ".0"},
    };
    for (const FloatCase& c : cases) {
        const std::string doc = "[channels.a]\nsample_rate = " + c.literal + "\n";
        auto config = parse_config(doc);
        ASSERT_FALSE(config.has_value()) << c.literal;
        EXPECT_EQ(config.error().message, "invalid type: floating point `" + c.shown + "`, expected u64")
            << c.literal;
    }
}

// The smallest subnormal is still printed positionally, as 0. then 323 zeros then 5; at the root
// the target is named a map, not u64.
TEST(ConfigFloatDescription, SmallestSubnormal) {
    auto config = parse_config("channels = 5e-324");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message,
              "invalid type: floating point `0." + std::string(323, '0') + "5`, expected a map");
}

// TOML violations are the parser's: a message, no key path, and a position.
TEST(ConfigSyntax, ParserErrorsCarryPosition) {
    // doc is a document the parser refuses; line is the line its display() must name.
    struct Case {
        const char* doc;
        const char* line;
    };
    const Case cases[] = {
        {"[channels.a]\nsample_rate = 1\nsample_rate = 2\n", "line 3"},  // repeated key
        {"[channels.a]\nsample_rate = 9223372036854775808\n", "line 2"},  // beyond signed 64-bit
        {"[channels]\n[channels]\n", "line 2"},                           // table defined twice
        {"channels = { a = [1, 2] }\nchannels.b = [1, 2]\n", "line 2"},   // inline table extended
        {"[channels.a]\nsample_rate = \n", "line 2"},                     // missing value
        {"[channels.a]\nsample_rate = \"unterminated\n", "line 2"},
        {"[channels.a]\nsample_rate = 1 2\n", "line 2"},
    };
    for (const Case& c : cases) {
        auto config = parse_config(c.doc);
        ASSERT_FALSE(config.has_value()) << c.doc;
        const TomlError& e = config.error();
        EXPECT_FALSE(e.message.empty()) << c.doc;
        EXPECT_TRUE(e.key_path.empty()) << c.doc;
        ASSERT_TRUE(e.span.has_value()) << c.doc;
        // Only the span's end is bounded here; its start and the text it covers are not checked
        // for parser errors.
        EXPECT_LE(e.span->second, std::string_view(c.doc).size());
        // Just the line is checked; the column after it varies by case and is not pinned.
        EXPECT_NE(e.display().find(std::string(" at ") + c.line + " column "), std::string::npos) << e.display();
    }
}

// A document refused before it is shaped, with `message` at `line`:`column` and
// no key path; or, with an empty message, accepted with `channels` channels.
struct Refusal {
    // line and column stay 0 and are ignored when the document is expected to be accepted;
    // channels defaults to 1 because most documents end with the single channel A.
    std::string doc;
    std::string message;
    std::size_t line = 0, column = 0;
    std::size_t channels = 1;
};

// Checks the refusal's line and column position rather than its byte span, and requires an empty
// key path, which separates refusals from shaping errors.
void expect_refusal(const Refusal& c) {
    // Only the first 60 characters are shown in failure messages, since some documents here run to
    // many thousands of lines.
    const std::string shown = c.doc.substr(0, 60);
    auto config = parse_config(c.doc);
    if (c.message.empty()) {
        // On this path the display() text is only built if the document was refused after all.
        ASSERT_TRUE(config.has_value()) << shown << ": " << config.error().display();
        EXPECT_EQ(config->channels.size(), c.channels) << shown;
        return;
    }
    ASSERT_FALSE(config.has_value()) << shown;
    const TomlError& e = config.error();
    EXPECT_EQ(e.message, c.message) << shown;
    EXPECT_TRUE(e.key_path.empty()) << shown;
    ASSERT_TRUE(e.position.has_value()) << shown;
    EXPECT_EQ(e.position->line, c.line) << shown;
    EXPECT_EQ(e.position->column, c.column) << shown;
}

// Keys that nest tables deeper than kMaxConfigKeyDepth are refused before toml++
// follows them (it would recurse once per level), at the segment that goes too
// deep; a fault of the text met before the statement holding that key comes first.
TEST(ConfigNesting, KeysDeeperThanTheLimitAreRefusedWhereTheyGoTooDeep) {
    // dotted(n) gives n segments joined by dots, 2n - 1 characters, so segment k starts at index
    // 2(k - 1) of the key.
    const auto dotted = [](std::size_t segments) {
        std::string key = "t";
        for (std::size_t k = 1; k < segments; ++k) key += ".t";
        return key;
    };
    const std::string channel = "[channels.A]\nsample_rate = 1\n";
    const std::string too_deep = "exceeded maximum nested key depth of 256";
    const Refusal cases[] = {
        {"[" + dotted(256) + "]\n" + channel, ""},
        {dotted(256) + " = 1\n" + channel, ""},
        {channel + dotted(254) + " = 1\n", ""},
        {channel + "x = { " + dotted(252) + " = [{y = 1}] }\n", ""},
        {"[" + dotted(257) + "]\n" + channel, too_deep, 1, 514},
        {dotted(40000) + " = 1\n" + channel, too_deep, 1, 513},
        {channel + dotted(255) + " = 1\n", too_deep, 3, 509},
        {channel + "x = [{ " + dotted(254) + " = 1 }]\n", too_deep, 3, 514},
        {"# comment\n[" + dotted(40000) + "]\nbroken = \n", too_deep, 2, 514},
        // Faults met first: a bad value, a key repeated, a string that never ends.
        {"a = 1 2\n" + dotted(300) + " = 1\n",
         "Error while parsing key-value pair: expected a comment or whitespace, saw '2'", 1, 7},
        {"a = 1\na = 2\n[" + dotted(300) + "]\n",
         "Error while parsing key-value pair: cannot redefine existing integer 'a'", 2, 5},
    };
    for (const Refusal& c : cases) expect_refusal(c);
}

// Keys whose tables toml++ would search for more steps than
// max_config_search_steps allows the text are refused before toml++ reads it, at
// the segment whose search goes past the limit; a fault of the text met before
// the statement holding that key comes first.
TEST(ConfigSearch, KeysGoingBackTooOftenAreRefusedWhereTheSearchesGoPastTheLimit) {
    // pI.x = 1 for I = 1..n, then pI.y = 1 for I = n..1: the search for pI on the
    // way back compares I tables.
    const auto there_and_back = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 1; i <= n; ++i) text += "p" + std::to_string(i) + ".x = 1\n";
        for (std::size_t i = n; i >= 1; --i) text += "p" + std::to_string(i) + ".y = 1\n";
        return text;
    };
    // The line of pI.y where the steps go past `limit`.
    const auto line_past = [](std::size_t n, std::uint64_t limit) {
        std::uint64_t steps = 0;
        std::size_t i = n;
        for (; steps + i <= limit; --i) steps += i;
        return n + (n - i) + 1;
    };
    // 3000 channels written as dotted keys, two lines each, form a large ordinary document that
    // must stay within the search limit and shape into 3000 channels.
    std::string channels;
    for (int i = 1; i <= 3000; ++i) {
        const std::string name = "channels.ch" + std::to_string(i);
        channels += name + ".sample_rate = " + std::to_string(1000 + i) + "\n";
        channels += name + ".sample_count = 4\n";
    }
    const std::string channel = "[channels.A]\nsample_rate = 1\n";
    // The limit depends on the text's size, so each document's expected message and line use
    // max_config_search_steps of its own length. 8000 round trips go past it, 5000 do not.
    const std::string refused = there_and_back(8000) + channel;
    const std::string refused_then_fault = refused + "a = 1 2\n";
    const auto past_limit = [](const std::string& doc) {
        return "exceeded maximum key search steps of " +
               std::to_string(max_config_search_steps(doc.size()));
    };
    const Refusal cases[] = {
        {refused, past_limit(refused), line_past(8000, max_config_search_steps(refused.size())), 1},
        {refused_then_fault, past_limit(refused_then_fault),
         line_past(8000, max_config_search_steps(refused_then_fault.size())), 1},
        {"a = 1 2\n" + refused,
         "Error while parsing key-value pair: expected a comment or whitespace, saw '2'", 1, 7},
        {there_and_back(5000) + channel, "", 0, 0, 1},
        {channels, "", 0, 0, 3000},
    };
    for (const Refusal& c : cases) expect_refusal(c);
    // Parsed again so values can be read: ch2999 gets 1000 + 2999 = 3999 as its rate.
    auto config = parse_config(channels);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->channels.at("ch2999").sample_rate, 3999u);
    EXPECT_EQ(config->channels.at("ch2999").sample_count, 4u);
}

// display() joins the message, the dotted key path and a one-based line and column; column 15 is
// where -5 starts, after the 14 characters of "sample_rate = ". debug() adds the line's text.
TEST(TomlErrorForms, FieldError) {
    auto config = parse_config("[channels.a]\nsample_rate = -5\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(),
              "invalid value: integer `-5`, expected u64 for key channels.a.sample_rate at line 2 column 15");
    EXPECT_EQ(config.error().debug(),
              "TomlError { message: \"invalid value: integer `-5`, expected u64\", key: channels.a.sample_rate, "
              "line: 2, column: 15, text: \"sample_rate = -5\" }");
}

// With no key path or position, display() is just the message and debug() drops the key, line,
// column and text fields.
TEST(TomlErrorForms, RootErrorHasNoPosition) {
    auto config = parse_config("title = 'x'\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), "missing field `channels`");
    EXPECT_EQ(config.error().debug(), "TomlError { message: \"missing field `channels`\" }");
}

// Columns count characters, not bytes; a byte order mark is not a column; keys
// that are not bare are quoted in the path.
TEST(TomlErrorForms, ColumnsCountCharacters) {
    // Run with and without a UTF-8 byte order mark; both must give the same line, column and text.
    // The CRLF ending does not shift the line count or appear in text. Column 22 counts é as one
    // character although it takes two bytes. The key é\n is not bare, so the path quotes and
    // escapes it.
    for (std::string bom : {"", "\xEF\xBB\xBF"}) {
        const std::string doc = bom + "# \"é\"\r\nchannels = { \"é\\n\" = \"ü\" }\r\n";
        auto config = parse_config(doc);
        ASSERT_FALSE(config.has_value());
        const TomlError& e = config.error();
        ASSERT_TRUE(e.span.has_value());
        EXPECT_EQ(doc.substr(e.span->first, e.span->second - e.span->first), "\"ü\"");
        EXPECT_EQ(e.debug(),
                  "TomlError { message: \"invalid type: string \\\"ü\\\", expected struct ChannelConfig\", "
                  "key: channels.\"é\\n\", line: 2, column: 22, text: \"channels = { \\\"é\\\\n\\\" = \\\"ü\\\" }\" }");
    }
}

TEST(TomlErrorForms, LongLineIsCutAroundThePosition) {
    // The 26 characters before the padding, 5000 x's, and the 17 after them put -1 at column 5044.
    const std::string doc = "channels = { a = { pad = \"" + std::string(5000, 'x') + "\", sample_rate = -1 } }";
    auto config = parse_config(doc);
    ASSERT_FALSE(config.has_value());
    // The line runs past 5000 characters, so debug() shows a window near the position: it starts
    // with "...", keeps the line's end and stays under 400 characters.
    const std::string debug = config.error().debug();
    EXPECT_LT(debug.size(), 400u);
    EXPECT_NE(debug.find("text: \"...xxx"), std::string::npos) << debug;
    EXPECT_NE(debug.find("sample_rate = -1 } }\""), std::string::npos) << debug;
    EXPECT_NE(debug.find("column: 5044"), std::string::npos) << debug;
}

// write creates a file in the fixture's temporary directory and returns its path, and dir_ is that
// directory.
class LoadConfig : public TempDirTest {};

// load_config reads the file and shapes it the same way parse_config shapes text.
TEST_F(LoadConfig, ReadsAndShapes) {
    auto config = load_config(write("c.toml", "[channels.q]\nsample_rate = 10\n"));
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    ASSERT_EQ(config->channels.size(), 1u);
    EXPECT_EQ(config->channels.at("q").sample_rate, 10u);
}

// Each read failure comes back as an Io RunError carrying a display message and a kind name: a
// missing path, the directory itself, and a file whose bytes are not valid UTF-8.
TEST_F(LoadConfig, IoErrors) {
    struct Case {
        std::filesystem::path path;
        std::string display;
        std::string kind;
    };
    const Case cases[] = {
        {dir_ / "missing.toml", "No such file or directory (os error 2)", "NotFound"},
        {dir_, "Is a directory (os error 21)", "IsADirectory"},
        {write("bad.toml", "channels = \"\xC3\x28\"\n"), "stream did not contain valid UTF-8", "InvalidData"},
    };
    for (const Case& c : cases) {
        auto config = load_config(c.path);
        ASSERT_FALSE(config.has_value()) << c.path;
        ASSERT_EQ(config.error().kind(), RunError::Kind::Io) << c.path;
        EXPECT_EQ(config.error().io()->display(), c.display);
        EXPECT_EQ(config.error().io()->kind, c.kind);
    }
}

// A file that reads cleanly but is shaped wrongly comes back as a Toml RunError carrying the same
// key path that parse_config reports.
TEST_F(LoadConfig, ShapeErrorsAreToml) {
    auto config = load_config(write("c.toml", "[channels]\na = [1]\n"));
    ASSERT_FALSE(config.has_value());
    ASSERT_EQ(config.error().kind(), RunError::Kind::Toml);
    EXPECT_EQ(config.error().toml()->key_path, kA);
    // Located in the file's text, which the error does not keep.
    ASSERT_TRUE(config.error().toml()->position.has_value());
    // The position's text is the line alone, without its newline.
    EXPECT_EQ(config.error().toml()->position->line, 2u);
    EXPECT_EQ(config.error().toml()->position->text, "a = [1]");
}

}  // namespace
}  // namespace velk
