// Variable bindings: what each JSON member kind binds, what is skipped, and the
// read and parse failures, which leave the table unchanged.

#include "bindings.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exhausted_heap.hpp"
#include "json.hpp"
#include "temp_dir.hpp"

namespace velk {
namespace {

// Renders an optional value for failure messages as its kind and value, chosen by variant index: 0
// U32, 1 I32, 2 F32, 3 F64, 4 String through its text, and otherwise Json through dump() on the
// held tree; an empty optional prints "unset".
std::string show(const std::optional<VarValue>& v) {
    if (!v) return "unset";
    std::ostringstream os;
    switch (v->index()) {
        case 0: os << "U32 " << std::get<0>(*v); break;
        case 1: os << "I32 " << std::get<1>(*v); break;
        case 2: os << "F32 " << std::get<2>(*v); break;
        case 3:
            // Seventeen significant digits tell any two doubles apart, so a wanted
            // 18446744073709551616 and a result one step away from it print differently.
            os.precision(17);
            os << "F64 " << std::get<3>(*v);
            break;
        case 4: os << "String " << std::get<4>(*v).text; break;
        default: os << "Json " << std::get<5>(*v)->dump(); break;
    }
    return os.str();
}

// Equal kinds and values; for floats also the same sign of zero.
bool same(const std::optional<VarValue>& a, const std::optional<VarValue>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->index() != b->index()) return false;
    // Only the F64 kind gets the sign test, because == holds for -0.0 and 0.0; without it the
    // minus_zero case would also pass on a plain 0.0.
    if (a->index() == 3) {
        const double x = std::get<3>(*a), y = std::get<3>(*b);
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return *a == *b;
}

// Builds a table directly: each entry goes to the end of variables, and its name maps to that
// position. A repeated name overwrites its map entry, so with "dup" at positions 2 and 3 the index
// points to 3, and only that entry is reachable by name.
VariableTable table_of(std::vector<std::pair<std::string, std::optional<VarValue>>> vars) {
    VariableTable table;
    for (auto& [name, value] : vars) {
        table.variable_index[name] = table.variables.size();
        table.variables.push_back(VarDef{name, std::move(value)});
    }
    return table;
}

// One binding case: json_value becomes the value of member "v", before is v's starting value, and
// after is what v must hold once binding succeeds; nullopt means unset.
struct MemberCase {
    const char* name;
    const char* json_value;
    std::optional<VarValue> before;
    std::optional<VarValue> after;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class BindMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(BindMember, Binds) {
    const MemberCase& c = GetParam();
    // "other" holds 7 and is never named in the document, so the last check proves that binding
    // leaves unnamed variables alone.
    VariableTable table = table_of({{"v", c.before}, {"other", VarValue(std::int32_t{7})}});
    const std::string doc = std::string("{\"v\": ") + c.json_value + "}";
    auto result = bind_variables_text(doc, table);
    // Google Test builds the streamed debug text only when the assertion fails, so error() is
    // never called on a success.
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_TRUE(same(table.variables[0].value, c.after))
        << c.json_value << ": got " << show(table.variables[0].value) << ", want " << show(c.after);
    EXPECT_TRUE(same(table.variables[1].value, VarValue(std::int32_t{7})));
}

// A string start value, so each numeric case must change the kind as well as the value.
const VarValue kOld = VarString{"old"};

// Integers within the signed 64-bit range bind as I32 by keeping their low 32 bits: 4294967301 is
// 2^32+5 and gives 5, 2147483648 gives INT32_MIN, and -9223372036854775808 gives 0. Integers
// beyond that range, even ones that fit in 64 unsigned bits, become F64 rounded to a double, so
// 18446744073709551615 becomes 2^64. Any fraction or exponent gives F64, as does "-0", while "0"
// stays I32.
INSTANTIATE_TEST_SUITE_P(
    Numbers, BindMember,
    ::testing::Values(
        MemberCase{"u32_max_wraps", "4294967295", kOld, VarValue(std::int32_t{-1})},
        MemberCase{"two_pow_32_wraps", "4294967296", kOld, VarValue(std::int32_t{0})},
        MemberCase{"two_pow_32_plus_5", "4294967301", kOld, VarValue(std::int32_t{5})},
        MemberCase{"i32_max_plus_1", "2147483648", kOld, VarValue(std::int32_t{INT32_MIN})},
        MemberCase{"minus_one", "-1", kOld, VarValue(std::int32_t{-1})},
        MemberCase{"i64_max", "9223372036854775807", kOld, VarValue(std::int32_t{-1})},
        MemberCase{"i64_min", "-9223372036854775808", kOld, VarValue(std::int32_t{0})},
        MemberCase{"i64_min_plus_5", "-9223372036854775803", kOld, VarValue(std::int32_t{5})},
        MemberCase{"i64_max_plus_1", "9223372036854775808", kOld, VarValue(9223372036854775808.0)},
        MemberCase{"u64_max", "18446744073709551615", kOld, VarValue(18446744073709551616.0)},
        MemberCase{"beyond_u64", "18446744073709551616", kOld, VarValue(18446744073709551616.0)},
        MemberCase{"below_i64", "-9223372036854775809", kOld, VarValue(-9223372036854775808.0)},
        MemberCase{"one_point_zero", "1.0", kOld, VarValue(1.0)},
        MemberCase{"exponent", "1e3", kOld, VarValue(1000.0)},
        MemberCase{"minus_zero", "-0", kOld, VarValue(-0.0)},
        MemberCase{"zero", "0", kOld, VarValue(std::int32_t{0})},
        MemberCase{"number_replaces_string", "2.5", VarValue(VarString{"s"}), VarValue(2.5)},
        MemberCase{"unset_gets_value", "3", std::nullopt, VarValue(std::int32_t{3})}),
    [](const auto& info) { return std::string(info.param.name); });

// A string replaces any kind, with its escapes decoded. Null, booleans, arrays and objects leave
// the variable as it was, unset included, and a "v" nested inside an object is not bound.
INSTANTIATE_TEST_SUITE_P(
    Others, BindMember,
    ::testing::Values(
        MemberCase{"string_replaces_number", "\"abc\"", VarValue(1.5), VarValue(VarString{"abc"})},
        MemberCase{"string_escapes", "\"\\u00e9\\n\\\"\"", VarValue(std::uint32_t{1}),
                   VarValue(VarString{"é\n\""})},
        MemberCase{"string_replaces_json", "\"x\"", VarValue(JsonTree(Json::array({1, 2}))),
                   VarValue(VarString{"x"})},
        MemberCase{"null_keeps", "null", VarValue(1.5), VarValue(1.5)},
        MemberCase{"true_keeps", "true", VarValue(std::int32_t{4}), VarValue(std::int32_t{4})},
        MemberCase{"false_keeps_unset", "false", std::nullopt, std::nullopt},
        MemberCase{"array_keeps", "[1, 2]", kOld, kOld},
        MemberCase{"object_keeps", "{\"v\": 1}", kOld, kOld}),
    [](const auto& info) { return std::string(info.param.name); });

// Anything other than an object with members succeeds and changes nothing: an empty object, an
// object inside an array, scalars, and an empty object padded with whitespace.
TEST(BindVariables, DocumentsThatAreNotObjectsBindNothing) {
    for (const char* doc :
         {"{}", "[]", "[{\"v\": 1}]", "1", "\"v\"", "true", "false", "null", " \r\n\t{} \n"}) {
        VariableTable table = table_of({{"v", VarValue(2.0)}});
        auto result = bind_variables_text(doc, table);
        ASSERT_TRUE(result.has_value()) << doc << ": " << result.error().debug();
        EXPECT_TRUE(same(table.variables[0].value, VarValue(2.0))) << doc;
    }
}

// Case and a trailing space matter, so "AMP" and "amp " miss while "Amp" binds entry 1. "unknown"
// is skipped, and of the two "twice" members the later value, 15, wins. "dup" reaches only entry
// 3, the one table_of's index points to, so entry 2 keeps 3.0.
TEST(BindVariables, NamesMatchExactlyAndTheLastEntryOfANameBinds) {
    VariableTable table = table_of({{"amp", VarValue(1.0)},
                                    {"Amp", VarValue(2.0)},
                                    {"dup", VarValue(3.0)},
                                    {"dup", VarValue(4.0)},
                                    {"twice", VarValue(5.0)}});
    auto result = bind_variables_text(
        R"({"AMP": 10, "amp ": 11, "Amp": 12, "dup": 13, "unknown": 14, "twice": 1, "twice": 15})",
        table);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    const std::optional<VarValue> want[] = {VarValue(1.0), VarValue(std::int32_t{12}),
                                            VarValue(3.0), VarValue(std::int32_t{13}),
                                            VarValue(std::int32_t{15})};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_TRUE(same(table.variables[i].value, want[i]))
            << table.variables[i].name << " #" << i << ": " << show(table.variables[i].value);
    }
}

// One failing input: text is the whole document, and exact chooses between comparing the whole
// message and comparing only its start, for messages whose tail is not pinned down.
struct FailCase {
    const char* name;
    std::string text;
    std::string message_prefix;  // the whole message when `exact`
    bool exact;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class BindFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(BindFails, WithMessageAndNoChange) {
    const FailCase& c = GetParam();
    VariableTable table = table_of({{"v", VarValue(2.0)}});
    auto result = bind_variables_text(c.text, table);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), RunError::Kind::Message);
    const std::string& message = *result.error().text();
    if (c.exact) {
        EXPECT_EQ(message, c.message_prefix);
    } else {
        EXPECT_EQ(message.substr(0, c.message_prefix.size()), c.message_prefix) << message;
    }
    // Every failure, in reading as well as in parsing, must leave the table's 2.0 in place.
    EXPECT_TRUE(same(table.variables[0].value, VarValue(2.0))) << show(table.variables[0].value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindFails,
    ::testing::Values(
        FailCase{"empty", "",
                 "Failed to parse vars JSON: EOF while parsing a value at line 1 column 0", true},
        FailCase{"trailing", "{\"v\": 1} x",
                 "Failed to parse vars JSON: trailing characters at line 1 column 10", true},
        FailCase{"unterminated", "{\"v\": 1", "Failed to parse vars JSON: ", false},
        FailCase{"too_deep", std::string(128, '[') + std::string(128, ']'),
                 "Failed to parse vars JSON: recursion limit exceeded", false},
        FailCase{"out_of_range", "{\"v\": 1e400}", "Failed to parse vars JSON: number out of range",
                 false},
        FailCase{"invalid_utf8", "{\"v\": \"\xFF\"}",
                 "Failed to read vars file: stream did not contain valid UTF-8", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BindVariables, NestingOf127LevelsParses) {
    VariableTable table = table_of({{"v", VarValue(2.0)}});
    // The outer object plus 126 arrays makes 127 levels, one fewer than the 128 that fail in
    // too_deep, and v still binds beside the deep member.
    const std::string doc =
        "{\"v\": 1, \"w\": " + std::string(126, '[') + std::string(126, ']') + "}";
    auto result = bind_variables_text(doc, table);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_TRUE(same(table.variables[0].value, VarValue(std::int32_t{1})));
}

// Memory running out at any one allocation of a binding: either everything is
// bound or the run gets "out of memory" with every variable as it was; the
// parsed tree and a replaced JSON value are dropped without ending the process.
TEST(BindVariables, RunningOutOfMemoryAnywhereLeavesTheTableOrBindsAll) {
    // Both strings are longer than the small-string buffer, so they need heap memory. "v" appears
    // twice, so the later text replaces the earlier one, and "x" nests arrays and objects to add
    // allocations to the tree.
    const std::string doc =
        "{\"v\": \"a text longer than the small-string buffer\", \"w\": 3,"
        " \"x\": [[1, 2, {\"y\": [3, 4]}], {\"z\": {}}], \"v\": \"replaced text, also long "
        "enough\"}";
    const Json old_tree =
        Json::array({Json::object({{"k", Json::array({1, 2, 3})}}), "a long string value...."});
    auto fresh = [&] {
        return table_of({{"v", VarValue(JsonTree(old_tree))}, {"w", VarValue(2.0)}});
    };

    std::size_t needed = 0;
    {
        VariableTable table = fresh();
        {
            // SIZE_MAX lets every allocation through, and the count read inside the scope is how
            // many allocations one full binding makes.
            const exhausted_heap::Armed heap(SIZE_MAX);
            ASSERT_TRUE(bind_variables_text(doc, table).has_value());
            needed = exhausted_heap::allocations;
        }
        // Checked after the scope closes, so the assertion's own allocations are neither counted
        // nor limited.
        EXPECT_TRUE(
            same(table.variables[0].value, VarValue(VarString{"replaced text, also long enough"})));
    }
    ASSERT_GT(needed, 10u);
    // Each n from 0 to needed-1 is armed with once set, so every allocation point counted above
    // gets its turn to fail, each time on a fresh table.
    for (std::size_t n = 0; n < needed; ++n) {
        VariableTable table = fresh();
        Expected<void, RunError> result;
        {
            const exhausted_heap::Armed heap(n, /*once=*/true);
            result = bind_variables_text(doc, table);
        }
        // A run may still succeed; w must then hold 3, as in the unlimited run.
        if (result) {
            EXPECT_TRUE(same(table.variables[1].value, VarValue(std::int32_t{3}))) << n;
        } else {
            EXPECT_EQ(*result.error().text(), "Failed to parse vars JSON: out of memory") << n;
            EXPECT_TRUE(same(table.variables[0].value, VarValue(JsonTree(old_tree)))) << n;
            EXPECT_TRUE(same(table.variables[1].value, VarValue(2.0))) << n;
        }
    }
}

// Tests that use real files under the temporary directory dir_, whose write helper creates a file
// and returns its path.
class BindFile : public TempDirTest {};

TEST_F(BindFile, ReadsTheFile) {
    VariableTable table = table_of({{"v", VarValue(2.0)}});
    auto result = bind_variables(write("vars.json", "{\"v\": \"s\"}"), table);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_TRUE(same(table.variables[0].value, VarValue(VarString{"s"})));
}

// Read errors give the path followed by the system's error text and number. Invalid UTF-8 in the
// file is also a read error, reported without a path.
TEST_F(BindFile, ReadFailures) {
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    const Case cases[] = {
        {dir_ / "missing.json", "Failed to read vars file: " + (dir_ / "missing.json").string() +
                                    ": No such file or directory (os error 2)"},
        {dir_, "Failed to read vars file: " + dir_.string() + ": Is a directory (os error 21)"},
        {write("bad.json", "{\"v\": \"\xC3\"}"),
         "Failed to read vars file: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        VariableTable table = table_of({{"v", VarValue(2.0)}});
        auto result = bind_variables(c.path, table);
        ASSERT_FALSE(result.has_value()) << c.path;
        ASSERT_EQ(result.error().kind(), RunError::Kind::Message);
        EXPECT_EQ(*result.error().text(), c.message);
        EXPECT_TRUE(same(table.variables[0].value, VarValue(2.0)));
    }
}

}  // namespace
}  // namespace velk
