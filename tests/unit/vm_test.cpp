// Channel runs: field resolution, the block interpreter, the scheduler and its
// deadlock stop, capture ordering and the run as a whole.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vm.hpp"
#include "record_fields.hpp"
#include "reference_render.hpp"

namespace velk {
namespace {

// NaN stands for a value that cannot be resolved; since NaN never equals itself, the tests check
// it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The bounds that resolve_i32 saturates to.
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Variables by index: 0 U32 4294967295, 1 I32 -7, 2 F32 0.1, 3 F64 1.25,
// 4 String "q7", 5 JSON 3, 6 JSON "q7", 7 unset.
VariableTable sample_variables() {
    VariableTable t;
    // Each variable is named "v" plus its index, the same name var() builds for that index.
    auto add = [&](std::optional<VarValue> v) {
        t.variables.push_back(VarDef{"v" + std::to_string(t.variables.size()), std::move(v)});
    };
    add(VarValue(std::uint32_t{4294967295u}));
    add(VarValue(std::int32_t{-7}));
    add(VarValue(0.1f));
    add(VarValue(1.25));
    add(VarValue(VarString{"q7"}));
    add(VarValue(JsonTree(Json(3))));
    add(VarValue(JsonTree(Json("q7"))));
    // Index 7 is defined but holds no value; indexes from 8 up lie beyond the table.
    add(std::nullopt);
    return t;
}

// Waveform samples of the given values: a DATA array of f64 or complex128.
template <class T>
WaveformSamples<T> samples(std::initializer_list<T> values) {
    // T is double or Complex here; the samples are copied into a DataArray of that element type.
    return WaveformSamples<T>(DataArray(std::vector<T>(values)));
}

// The tests refer to variables by index: var(8) and var(4294967295u) fall outside the eight-entry
// sample table.
VarRefParam var(std::uint32_t index) { return VarRefParam{"v" + std::to_string(index), index}; }

// A table holding one variable.
VariableTable one_variable(VarValue v) {
    // The one entry sits at index 0 under the name "x", while var(0) carries the name "v0";
    // ResolveI32 still expects the converted value, so these lookups go by index.
    VariableTable t;
    t.variables.push_back(VarDef{"x", std::move(v)});
    return t;
}

// ---------------------------------------------------------------------------
// Resolvers

struct F64Case {
    // Either a constant or a variable reference; both kinds of initialiser in the cases below
    // convert to it.
    ParamValue<double> param;
    double want;  // NaN means NaN
};

TEST(ResolveF64, ByValueKind) {
    const VariableTable vars = sample_variables();
    // A U32 of 4294967295 reads as 4294967295.0 here, not -1 as in resolve_i32; the F32 0.1 is
    // widened, so it is compared with 0.1f cast to double, not with 0.1. Strings, JSON numbers,
    // unset variables and out-of-range indexes all give NaN.
    const F64Case cases[] = {
        {2.5, 2.5},
        {var(0), 4294967295.0},
        {var(1), -7.0},
        {var(2), static_cast<double>(0.1f)},
        {var(3), 1.25},
        {var(4), kNaN},
        {var(5), kNaN},  // a JSON number is not used
        {var(7), kNaN},
        {var(8), kNaN},  // beyond the table
        {var(4294967295u), kNaN},
    };
    // NaN expectations need their own branch, because EXPECT_EQ with NaN never passes.
    for (const F64Case& c : cases) {
        const double got = resolve_f64(c.param, vars);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.param.index();
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

// The value stored as variable 0 and the int32 that resolve_i32 should make of it.
struct I32Case {
    const char* what;
    VarValue value;
    std::int32_t want;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const I32Case& c, std::ostream* os) { *os << c.what; }

class ResolveI32 : public ::testing::TestWithParam<I32Case> {};

TEST_P(ResolveI32, ConvertsTheVariable) {
    // Each case gets a fresh one-entry table, so every case reads var(0).
    const VariableTable vars = one_variable(GetParam().value);
    EXPECT_EQ(resolve_i32(var(0), vars), GetParam().want);
}

// A U32 keeps its bits as two's complement (4294967295 gives -1, 12 gives 12). Floats truncate
// toward zero (2.9 gives 2, -2.9 gives -2) and saturate at the bounds (3e9 and +inf give kI32Max,
// -3e9 and -inf give kI32Min), and NaN gives 0. 2147483648.0f is 2^31, one past the maximum, so it
// saturates, while 2147483520.0f, the largest float below it, converts exactly. Strings and JSON
// give 0 even when they hold a number.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ResolveI32,
    ::testing::Values(
        I32Case{"u32_max", std::uint32_t{4294967295u}, -1},
        I32Case{"u32_small", std::uint32_t{12}, 12}, I32Case{"i32", std::int32_t{-7}, -7},
        I32Case{"f32_nan", std::numeric_limits<float>::quiet_NaN(), 0},
        I32Case{"f32_two_pow_31", 2147483648.0f, kI32Max},
        I32Case{"f32_largest_below", 2147483520.0f, 2147483520},
        I32Case{"f32_min", -2147483648.0f, kI32Min}, I32Case{"f32_below_min", -3e9f, kI32Min},
        I32Case{"f32_inf", std::numeric_limits<float>::infinity(), kI32Max},
        I32Case{"f32_trunc_pos", 2.9f, 2}, I32Case{"f32_trunc_neg", -2.9f, -2},
        I32Case{"f64_big", 3e9, kI32Max}, I32Case{"f64_small", -3e9, kI32Min},
        I32Case{"f64_trunc_pos", 2.9, 2}, I32Case{"f64_trunc_neg", -2.9, -2},
        I32Case{"f64_nan", kNaN, 0}, I32Case{"f64_neg_inf", -kInf, kI32Min},
        I32Case{"f64_max_exact", 2147483647.0, kI32Max},
        I32Case{"string", VarString{"5"}, 0}, I32Case{"json", JsonTree(Json(5)), 0}),
    [](const auto& info) { return std::string(info.param.what); });

// Constants follow the same U32 rule as variables. Unset and out-of-range variables give 0, not an
// error.
TEST(ResolveI32, ConstantsAndMissingVariables) {
    const VariableTable vars = sample_variables();
    EXPECT_EQ(resolve_i32(std::uint32_t{4294967295u}, vars), -1);
    EXPECT_EQ(resolve_i32(std::uint32_t{3}, vars), 3);
    EXPECT_EQ(resolve_i32(var(7), vars), 0);   // unset
    EXPECT_EQ(resolve_i32(var(99), vars), 0);  // beyond the table
}

// A constant passes through unchanged; a JSON string, a U32, an unset variable and an out-of-range
// index all give an empty string.
TEST(ResolveString, OnlyStringVariablesGiveText) {
    const VariableTable vars = sample_variables();
    struct Case {
        ParamValue<std::string> param;
        std::string want;
    };
    const Case cases[] = {{std::string("c0"), "c0"}, {var(4), "q7"}, {var(6), ""},
                          {var(0), ""},              {var(7), ""},   {var(50), ""}};
    for (const Case& c : cases) EXPECT_EQ(resolve_string(c.param, vars), c.want);
}

// ---------------------------------------------------------------------------
// Block interpreter

// An instruction of a test block: a record as it is, or one made with the
// block's tables from its field values in file order (record_of).
struct Item {
    // Built from the block's FieldTables when block() assembles the block, so records whose fields
    // are stored in those tables are made against the right tables.
    std::function<Instruction(FieldTables&)> make;
    // Records already convertible to an Instruction are taken as they are, ignoring the tables.
    // The constructor is implicit so such records can be written straight into brace lists; the
    // requires clause keeps it from matching a std::function.
    template <class Record>
        requires std::is_constructible_v<Instruction, Record>
    Item(Record record) : make([record](FieldTables&) { return Instruction(record); }) {}
    explicit Item(std::function<Instruction(FieldTables&)> f) : make(std::move(f)) {}
};

template <class Record, class... Given>
Item made(Given... values) {
    // Values are captured by copy and handed to record_of only when the block is built, in the
    // field order of the file.
    return Item([=](FieldTables& tables) { return Instruction(record_of<Record>(tables, values...)); });
}

Item capture(std::string creg) {
    // The creg is the only field that varies; the tests read it back to tell captures apart.
    return made<Capture>(std::string("q0"), std::move(creg), 0u, 1e-6, 0.0, 0.0, 0.0);
}

// A shaped pulse of constants, its fields in file order.
ShapedPulse pulse(double delta, double amp, double width, std::uint8_t shape, double plateau,
                  double block1, double block2) {
    // Designated initialisers must follow the declaration order, which puts shape last, while the
    // parameters follow the file order with shape fourth.
    return ShapedPulse{.delta = delta, .amp = amp, .width = width, .plateau = plateau,
                       .block1 = block1, .block2 = block2, .shape = shape};
}

Block block(std::vector<Item> items, std::string name = "b") {
    Block out;
    out.name = std::move(name);
    // Items are made in order against out.tables, so each one sees the tables as the items before
    // it left them.
    for (const Item& item : items) out.instructions.push_back(item.make(out.tables));
    return out;
}

// A block thread together with the block it runs and the variables it runs with.
struct OwnedThread {
    // code is declared before thread and so built first; the thread then points into it.
    Block code;
    BlockThread thread;
    // Held by reference: the table must outlive this object.
    const VariableTable& vars;
    OwnedThread(std::vector<Item> items, const VariableTable& variables)
        : code(block(std::move(items))), vars(variables) {
        thread.instructions = code.instructions;
        thread.tables = &code.tables;
    }
    // Copying is deleted because thread.tables points at this object's own code.tables, so a copy
    // would still point back at the original.
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
};

void run(OwnedThread& owned, double rate = 1e9) {
    // A failed ASSERT in this helper returns only from the helper, and the calling test carries on
    // with its own checks.
    auto r = run_block_thread(owned.thread, owned.vars, rate);
    ASSERT_TRUE(r.has_value()) << *r.error().text();
}

TEST(RunBlockThread, AtTheEndReturnsAtOnce) {
    const VariableTable vars;
    OwnedThread owned({Delay{1.0}}, vars);
    BlockThread& t = owned.thread;
    // pc 1 is already past the single instruction.
    t.pc = 1;
    t.waiting = true;
    run(owned);
    // At the end the call clears the waiting flag and leaves pc and time as they were.
    EXPECT_FALSE(t.waiting);
    EXPECT_EQ(t.pc, 1u);
    EXPECT_EQ(t.time, 0.0);
}

TEST(RunBlockThread, BarrierWaitsWithoutAdvancing) {
    const VariableTable vars;
    OwnedThread owned({Barrier{9}, Delay{1.0}}, vars);
    BlockThread& t = owned.thread;
    // A barrier sets waiting and barrier_id but leaves pc on itself, so a second call stops at the
    // same place; only a release moves the thread past it.
    for (int call = 0; call < 2; ++call) {  // unreleased: waits again, nothing else
        run(owned);
        EXPECT_TRUE(t.waiting);
        EXPECT_EQ(t.barrier_id, 9u);
        EXPECT_EQ(t.pc, 0u);
        EXPECT_EQ(t.time, 0.0);
    }
}

TEST(RunBlockThread, CapturesTakeTheTimeAndDoNotAdvanceIt) {
    const VariableTable vars;
    OwnedThread owned({Delay{1e-6}, capture("a"), capture("b")}, vars);
    BlockThread& t = owned.thread;
    // Delay 1e-6 moves the clock, and both captures record that same time because a capture takes
    // no time.
    run(owned);
    ASSERT_EQ(t.captures.size(), 2u);
    EXPECT_EQ(t.captures[0].time, 1e-6);
    EXPECT_EQ(t.captures[1].time, 1e-6);
    EXPECT_EQ(t.captures[0].value->at("creg"), "a");
    EXPECT_EQ(t.captures[1].value->at("creg"), "b");
    EXPECT_EQ(t.captures[0].name, "capture");
    EXPECT_EQ(t.time, 1e-6);
    EXPECT_EQ(t.pc, 3u);
    EXPECT_FALSE(t.waiting);
    EXPECT_TRUE(t.pulses.empty());
}

TEST(RunBlockThread, PhaseFrequencyAndPulseState) {
    const VariableTable vars;
    OwnedThread owned({SetFrequency{5e6}, ShiftPhase{0.5}, ShiftPhase{0.25}, ResetPhase{},
                               ShiftPhase{0.1}, Delay{2e-9},
                               pulse(0.75, 1.0, 4e-9, 3, 0.0, kNaN, kNaN)},
                              vars);
    BlockThread& t = owned.thread;
    // Shifts add up (0.5 + 0.25), ResetPhase sets the phase back to 0 and the last shift leaves
    // 0.1. The pulse takes the phase, frequency and time current when it runs. A width of 4e-9 at
    // the default rate of 1e9 gives 4 envelope samples.
    run(owned);
    ASSERT_EQ(t.pulses.size(), 1u);
    const Pulse& p = t.pulses[0];
    EXPECT_EQ(p.phase, 0.1);
    EXPECT_EQ(p.frequency, 5e6);
    EXPECT_EQ(p.t0, 2e-9);
    EXPECT_EQ(p.delta, 0.75);
    EXPECT_EQ(envelope_length(p.envelope), 4u);
    EXPECT_EQ(t.time, 2e-9);  // a pulse does not advance the time
}

TEST(RunBlockThread, UnresolvableDelayMakesTheTimeNan) {
    const VariableTable vars = sample_variables();
    // String, both JSON kinds, unset and out of range: none resolves to a number.
    for (std::uint32_t index : {4u, 5u, 6u, 7u, 30u}) {
        OwnedThread owned({made<Delay>(var(index)), capture("c")}, vars);
        BlockThread& t = owned.thread;
        run(owned);
        // The NaN stays in the clock, so the capture after the delay records NaN too.
        EXPECT_TRUE(std::isnan(t.time)) << index;
        ASSERT_EQ(t.captures.size(), 1u);
        EXPECT_TRUE(std::isnan(t.captures[0].time));
    }
}

TEST(RunBlockThread, OneU32VariableAsFrequencyAndIdx) {
    const VariableTable vars = sample_variables();
    // Fields in file order: qubit v4, creg v6, idx v0, duration v7, frequency v3.
    OwnedThread owned(
        {made<SetFrequency>(var(0)), made<CaptureIq>(var(4), var(6), var(0), var(7), var(3))},
        vars);
    BlockThread& t = owned.thread;
    run(owned);
    EXPECT_EQ(t.frequency, 4294967295.0);
    ASSERT_EQ(t.captures.size(), 1u);
    EXPECT_EQ(t.captures[0].name, "capture_iq");
    // The same U32 gives 4294967295.0 as a frequency and -1 as idx. A JSON string creg gives "",
    // an unset duration appears as null, and the String v4 gives the qubit "q7".
    EXPECT_EQ(t.captures[0].value->dump(),
              R"({"creg":"","duration":null,"frequency":1.25,"idx":-1,"qubit":"q7"})");
}

TEST(RunBlockThread, SampledWaveforms) {
    const VariableTable vars;
    OwnedThread owned({RealWaveform{samples({1.0, -2.0}), 0.0}, RealWaveform{{}, 1.0},
                               ComplexWaveform{samples({Complex{1.0, 2.0}}), 0.5},
                               ComplexWaveform{{}, 1.0}, RealWaveform{samples({4.0}), kNaN}},
                              vars);
    BlockThread& t = owned.thread;
    // Five instructions run but the two with empty sample arrays add no pulse. Amplitude 0 scales
    // 1.0 and -2.0 to 0.0 and -0.0, 0.5 scales {1, 2} to {0.5, 1}, and a NaN amplitude still makes
    // a pulse, just with NaN samples.
    run(owned);
    EXPECT_EQ(t.pc, 5u);
    ASSERT_EQ(t.pulses.size(), 3u);
    EXPECT_EQ(envelope_samples(t.pulses[0].envelope), (std::vector<Complex>{{0.0, 0.0}, {-0.0, 0.0}}));
    EXPECT_EQ(envelope_samples(t.pulses[1].envelope), (std::vector<Complex>{{0.5, 1.0}}));
    EXPECT_TRUE(std::isnan(envelope_samples(t.pulses[2].envelope)[0].re));
    t.pulses.for_each([](const Pulse& p) { EXPECT_EQ(p.delta, 0.0); });
}

// The bits of an envelope's values, so that a zero's sign and NaN are compared too.
std::vector<std::uint64_t> envelope_bits(const Envelope& envelope) {
    // Each sample contributes two entries, its real part and then its imaginary part.
    std::vector<std::uint64_t> bits;
    for (const Complex& c : envelope_samples(envelope)) {
        bits.push_back(std::bit_cast<std::uint64_t>(c.re));
        bits.push_back(std::bit_cast<std::uint64_t>(c.im));
    }
    return bits;
}

std::vector<std::uint64_t> bits_of(std::vector<double> values) {
    std::vector<std::uint64_t> bits;
    for (double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
}

// Each waveform plays an array of any DATA kind through its own samples: a real
// one the (widened) real parts, a complex one (widened) pairs, real elements with
// an imaginary part of 0.0 that the amplitude scales like the rest.
TEST(RunBlockThread, WaveformsPlayEveryDataKind) {
    // 0.1f widened is not 0.1, so the f32 and complex64 expectations are built from f.
    const double f = static_cast<double>(0.1f);
    const struct {
        const char* kind;
        DataArray array;
        std::vector<double> real;     // re, im of each sample at amplitude -2
        std::vector<double> complex;
    } cases[] = {
        {"f32", DataArray(std::vector<float>{0.1f, -3.0f}), {-2 * f, 0.0, 6.0, 0.0},
         {-2 * f, -0.0, 6.0, -0.0}},
        {"f64", DataArray(std::vector<double>{0.1, -3.0}), {-0.2, 0.0, 6.0, 0.0},
         {-0.2, -0.0, 6.0, -0.0}},
        {"complex64", DataArray(std::vector<ComplexF32>{{0.1f, -3.0f}}), {-2 * f, 0.0},
         {-2 * f, 6.0}},
        {"complex128", DataArray(std::vector<Complex>{{0.1, -3.0}}), {-0.2, 0.0}, {-0.2, 6.0}},
    };
    const VariableTable vars;
    for (const auto& c : cases) {
        // The same array is played three times: as a real waveform at amplitude -2, as a complex
        // one at -2, and as a complex one at +infinity.
        OwnedThread owned({RealWaveform{WaveformSamples<double>(c.array), -2.0},
                           ComplexWaveform{WaveformSamples<Complex>(c.array), -2.0},
                           ComplexWaveform{WaveformSamples<Complex>(c.array), kInf}},
                          vars);
        run(owned);
        const PulseList& pulses = owned.thread.pulses;
        ASSERT_EQ(pulses.size(), 3u) << c.kind;
        // A real waveform keeps only the real parts and gives each sample a positive 0.0 imaginary
        // part, so complex64 {0.1, -3} plays as {-0.2, 0.0}.
        EXPECT_EQ(envelope_bits(pulses[0].envelope), bits_of(c.real)) << c.kind;
        // A complex waveform scales the imaginary part as well: a real element's 0.0 times -2
        // becomes -0.0, and -3.0 becomes 6.0.
        EXPECT_EQ(envelope_bits(pulses[1].envelope), bits_of(c.complex)) << c.kind;
        // 0.0 times infinity: a real element's imaginary part is NaN.
        const std::vector<Complex> infinite = envelope_samples(pulses[2].envelope);
        // kind[0] == 'f' selects the real kinds f32 and f64, whose 0.0 imaginary part times
        // infinity is NaN; a complex element's -3.0 gives -infinity instead.
        EXPECT_EQ(std::isnan(infinite[0].im), c.kind[0] == 'f') << c.kind;
    }
}

TEST(RunBlockThread, SkippedPulsesAndOpcode10ChangeOnlyThePc) {
    const VariableTable vars;
    // Opcode10, a pulse with amplitude 0 and a pulse with width 0 all produce nothing.
    OwnedThread owned({Opcode10{"note", 3.0}, pulse(0.0, 0.0, 4e-9, 0, 0.0, kNaN, kNaN),
                               pulse(0.0, 1.0, 0.0, 0, 0.0, kNaN, kNaN)},
                              vars);
    BlockThread& t = owned.thread;
    run(owned);
    EXPECT_EQ(t.pc, 3u);
    EXPECT_TRUE(t.pulses.empty());
    EXPECT_EQ(t.time, 0.0);
    EXPECT_EQ(t.phase, 0.0);
    EXPECT_EQ(t.frequency, 0.0);
}

TEST(RunBlockThread, OversizedEnvelopeIsAnError) {
    const VariableTable vars;
    // An infinite width asks for more envelope samples than kMaxEnvelopeSamples allows.
    OwnedThread owned({pulse(0.0, 1.0, kInf, 0, 0.0, kNaN, kNaN)}, vars);
    BlockThread& t = owned.thread;
    // Called directly rather than through run(), which would fail the test on this expected error.
    auto r = run_block_thread(t, vars, 1e9);
    ASSERT_FALSE(r.has_value());
    // The error text includes the sample limit.
    EXPECT_NE(r.error().text()->find(std::to_string(kMaxEnvelopeSamples)), std::string::npos);
}

// ---------------------------------------------------------------------------
// Scheduler

struct Stepper {
    const VariableTable& vars;
    // threads is declared before scheduler, so the scheduler is constructed over a vector that
    // already exists.
    std::vector<Thread> threads;
    Scheduler scheduler;

    Stepper(const Module& m, const VariableTable& v)
        : vars(v), threads(build_threads(m)), scheduler(threads) {}
    Expected<bool, RunError> sweep() { return scheduler.sweep(vars, 1e9); }
    // std::get throws if thread i holds the other kind of thread.
    OperandThread& op(std::size_t i) { return std::get<OperandThread>(threads[i]); }
    BlockThread& blk(std::size_t i) { return std::get<BlockThread>(threads[i]); }
};

TEST(Scheduler, ThreadListAndParticipants) {
    Module m;
    // The empty operand list still gets a thread; the other list mentions barrier 4 twice.
    m.operand_lists = {{}, {OperandBarrier{4}, OperandConst{1.0}, OperandBarrier{4}}};
    m.blocks = {block({}), block({Barrier{4}, Barrier{5}}, "x")};
    const auto threads = build_threads(m);
    // Operand lists come first in the thread list, then the non-empty blocks.
    ASSERT_EQ(threads.size(), 3u);  // the empty block gets no thread
    EXPECT_TRUE(std::holds_alternative<OperandThread>(threads[0]));
    EXPECT_TRUE(std::holds_alternative<OperandThread>(threads[1]));
    EXPECT_EQ(std::get<BlockThread>(threads[2]).instructions.data(),
              m.blocks[1].instructions.data());  // block "x"
    const Participants p = count_participants(threads);
    EXPECT_EQ(p.size(), 2u);
    // Participants counts mentions, not threads: barrier 4 appears twice in the operand list and
    // once in block "x", giving 3.
    EXPECT_EQ(p.at(4), 3u);
    EXPECT_EQ(p.at(5), 1u);
}

TEST(Scheduler, ReleaseInTheSweepOfArrivalRunNextSweep) {
    Module m;
    m.operand_lists = {{OperandConst{1.5}, OperandBarrier{7}}};
    m.blocks = {block({Delay{3.0}, Barrier{7}, capture("after")})};
    const VariableTable vars;
    Stepper s(m, vars);

    // Both threads reach barrier 7 in the first sweep: the operand clock at 1.5 and the block at
    // 3.0. The release happens at max(1.5, 3.0) = 3.0 and moves both past the barrier.
    auto first = s.sweep();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(s.op(0).time, 3.0);
    // Position 2 is past both operands, so the operand thread has finished.
    EXPECT_EQ(s.op(0).position, 2u);  // ended
    EXPECT_FALSE(s.op(0).waiting);
    EXPECT_EQ(s.blk(1).time, 3.0);
    EXPECT_EQ(s.blk(1).pc, 2u);
    EXPECT_FALSE(s.blk(1).waiting);
    EXPECT_TRUE(s.blk(1).captures.empty());  // released threads wait for the next sweep

    auto second = s.sweep();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second);
    ASSERT_EQ(s.blk(1).captures.size(), 1u);
    EXPECT_EQ(s.blk(1).captures[0].time, 3.0);

    auto third = s.sweep();
    ASSERT_TRUE(third.has_value());
    // Once every thread has finished, a sweep returns false.
    EXPECT_FALSE(*third);
}

struct LatestCase {
    const char* what;
    std::vector<Operand> operands;
    // A NaN delay makes the block's own arrival NaN.
    double delay;  // the block's time before the barrier
    double want;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const LatestCase& c, std::ostream* os) { *os << c.what; }

class ReleaseTime : public ::testing::TestWithParam<LatestCase> {};

TEST_P(ReleaseTime, IsTheLatestNonNanArrival) {
    const LatestCase& c = GetParam();
    const VariableTable vars = sample_variables();
    Module m;
    if (!c.operands.empty()) m.operand_lists = {c.operands};
    m.blocks = {block({Delay{c.delay}, Barrier{1}, capture("c")})};
    // The release time is observed through the capture that follows the barrier.
    auto r = run_channel(m, ChannelConfig{1, std::nullopt, false}, vars);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->captures.size(), 1u);
    EXPECT_EQ(r->captures[0].time, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseTime,
    ::testing::Values(
        LatestCase{"alone_unchanged", {}, 2.0, 2.0},
        LatestCase{"alone_nan_becomes_minus_inf", {}, kNaN, -kInf},
        LatestCase{"operand_later", {OperandConst{5.0}, OperandBarrier{1}}, 2.0, 5.0},
        LatestCase{"block_later", {OperandConst{1.0}, OperandBarrier{1}}, 2.0, 2.0},
        LatestCase{"string_var_is_nan_other_wins", {OperandVar{var(4)}, OperandBarrier{1}}, 2.0, 2.0},
        LatestCase{"u32_var_duration", {OperandVar{var(0)}, OperandBarrier{1}}, 2.0, 4294967295.0},
        LatestCase{"both_nan", {OperandVar{var(7)}, OperandBarrier{1}}, kNaN, -kInf}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Scheduler, OperandThreadClockFollowsTheRelease) {
    const VariableTable vars = sample_variables();
    Module m;
    m.operand_lists = {{OperandVar{var(4)}, OperandBarrier{1}, OperandConst{1.0}, OperandBarrier{2}}};
    m.blocks = {block({Delay{2.0}, Barrier{1}, Barrier{2}})};
    Stepper s(m, vars);
    ASSERT_TRUE(s.sweep().has_value());
    EXPECT_EQ(s.op(0).time, 2.0);
    ASSERT_TRUE(s.sweep().has_value());  // operand to 3.0, block stays 2.0; released at 3.0
    EXPECT_EQ(s.op(0).time, 3.0);
    EXPECT_EQ(s.blk(1).time, 3.0);
}

struct DeadlockCase {
    const char* what;
    std::vector<std::vector<Operand>> operands;
    std::vector<Block> blocks;
    // Sweeps that must still succeed before the one that fails.
    int sweeps_before;  // sweeps that still release something
    std::string message;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const DeadlockCase& c, std::ostream* os) { *os << c.what; }

class Deadlock : public ::testing::TestWithParam<DeadlockCase> {};

TEST_P(Deadlock, StopsAtTheFirstSweepThatReleasesNothing) {
    const DeadlockCase& c = GetParam();
    Module m;
    m.operand_lists = c.operands;
    m.blocks = c.blocks;
    const VariableTable vars;
    Stepper s(m, vars);
    for (int i = 0; i < c.sweeps_before; ++i) {
        auto r = s.sweep();
        ASSERT_TRUE(r.has_value()) << "sweep " << i + 1;
        ASSERT_TRUE(*r);
    }
    auto r = s.sweep();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().text(), c.message);

    // The whole run must stop with the same message as the stepped sweeps.
    auto whole = run_channel(m, ChannelConfig{1000, std::nullopt, false}, vars);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(*whole.error().text(), c.message);
}

// A single id uses "id"; several are listed as "ids" in ascending order, as in "2, 7".
const std::string kDeadlock3 =
    "Barrier deadlock: threads wait at barrier id 3 that can never be released";

INSTANTIATE_TEST_SUITE_P(
    Cases, Deadlock,
    ::testing::Values(
        DeadlockCase{"block_mentions_twice", {}, {block({Barrier{3}, Barrier{3}})}, 0, kDeadlock3},
        DeadlockCase{"operands_mention_twice",
                     {{OperandBarrier{3}, OperandConst{1.0}, OperandBarrier{3}}},
                     {},
                     0,
                     kDeadlock3},
        DeadlockCase{"two_id_cycle",
                     {},
                     {block({Barrier{7}, Barrier{2}}), block({Barrier{2}, Barrier{7}})},
                     0,
                     "Barrier deadlock: threads wait at barrier ids 2, 7 that can never be released"},
        DeadlockCase{"after_a_release",
                     {{OperandBarrier{5}, OperandBarrier{3}}},
                     {block({Delay{1.0}, Barrier{3}, Barrier{3}})},
                     1,
                     kDeadlock3}),
    [](const auto& info) { return std::string(info.param.what); });

// The scheduling rule written plainly, as the oracle of the scheduler: every
// sweep visits every thread, runs those that can run in thread order, groups all
// waiting threads afresh by id and releases each group that has its participants,
// ids ascending, at the latest non-NaN time of its arrivals in thread order.
class PlainSweeps {
public:
    // The participant counts are taken once, from the threads as they stand at construction.
    explicit PlainSweeps(std::vector<Thread>& threads)
        : threads_(threads), need_(count_participants(threads)) {}

    Expected<bool, RunError> sweep(const VariableTable& vars, double rate) {
        // Only a sweep over finished threads returns false.
        if (std::none_of(threads_.begin(), threads_.end(), unfinished)) return false;
        for (Thread& t : threads_) {
            // Finished and waiting threads are skipped. A thread released in the previous sweep
            // has waiting cleared and runs now.
            if (!unfinished(t) || std::visit([](auto& x) { return x.waiting; }, t)) continue;
            if (auto* o = std::get_if<OperandThread>(&t)) {
                run_operand_thread(*o, vars);
            } else if (auto r = run_block_thread(std::get<BlockThread>(t), vars, rate); !r) {
                return Unexpected(std::move(r).error());
            }
        }
        // Rebuilt each sweep from the waiting flags; std::map keeps the ids ascending, which sets
        // both the release order and the order of ids in a deadlock message.
        std::map<std::uint32_t, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            std::visit([&](auto& x) { if (unfinished(threads_[i]) && x.waiting) groups[x.barrier_id].push_back(i); },
                       threads_[i]);
        }
        bool released = false;
        std::string ids;
        for (const auto& [id, arrivals] : groups) {
            // Every waiting id is listed, released or not; the list is used only when nothing was
            // released.
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            // An id nobody mentions, or one with fewer arrivals than participants, stays waiting.
            if (!need_.contains(id) || arrivals.size() < need_.at(id)) continue;
            // Arrivals that are NaN never compare greater, so they are ignored; if every arrival
            // is NaN the release time is -infinity.
            double latest = -kInf;
            for (std::size_t i : arrivals) {
                const double t = std::visit([](auto& x) { return x.time; }, threads_[i]);
                if (t > latest) latest = t;
            }
            for (std::size_t i : arrivals) {
                std::visit([&](auto& x) { x.time = latest; x.waiting = false; }, threads_[i]);
                // Moves past the barrier, so the thread's next run starts at the following
                // instruction.
                ++at(threads_[i]);
            }
            released = true;
        }
        // A deadlock is some thread waiting while no group was released in this sweep, even when
        // other threads ran during it.
        if (!released && !groups.empty()) {
            return Unexpected(RunError::message("Barrier deadlock: threads wait at barrier " +
                                                std::string(groups.size() == 1 ? "id " : "ids ") +
                                                ids + " that can never be released"));
        }
        return true;
    }

    // The position of either kind of thread, by reference so that a release can advance it.
    static std::uint64_t& at(Thread& t) {
        if (auto* o = std::get_if<OperandThread>(&t)) return o->position;
        return std::get<BlockThread>(t).pc;
    }
    static bool unfinished(const Thread& t) {
        if (const auto* o = std::get_if<OperandThread>(&t)) return o->position < o->operands.size();
        const auto& b = std::get<BlockThread>(t);
        return b.pc < b.instructions.size();
    }

private:
    // A reference: the threads must outlive this object.
    std::vector<Thread>& threads_;
    Participants need_;
};

// Every thread's clock (its bits), place, wait and barrier id, and its captures.
std::vector<std::string> thread_states(std::vector<Thread>& threads) {
    std::vector<std::string> out;
    for (Thread& t : threads) {
        std::string s = std::visit([](auto& x) {
            // The clock is written as its bits so NaN, -0.0 and 0.0 are told apart when the
            // strings are compared.
            return std::to_string(std::bit_cast<std::uint64_t>(x.time)) + " " +
                   (x.waiting ? "waits " + std::to_string(x.barrier_id) : "runs");
        }, t);
        s += " at " + std::to_string(PlainSweeps::at(t));
        if (const auto* b = std::get_if<BlockThread>(&t)) {
            for (const CaptureRecord& c : b->captures) {
                s += " " + (*c.value)["creg"].get<std::string>() + "@" +
                     std::to_string(std::bit_cast<std::uint64_t>(c.time));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Random modules of one family: barrier chains, one barrier that every thread
// passes, empty operand lists among the others, and mixes of few ids that often
// deadlock or end in an envelope beyond its limit, whose error names the thread
// that runs first; clocks now and then NaN (a String variable).
Module random_module(std::mt19937& rng, int family) {
    // Returns a value in 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Module m;
    // Up to 40 threads in family 0, up to 8 otherwise.
    const int threads = 1 + pick(family == 0 ? 40 : 8);
    for (int k = 0; k < threads; ++k) {
        // One thread in three is an operand list.
        const bool operands = pick(3) == 0;
        std::vector<Operand> ops;
        std::vector<Item> code;
        auto wait = [&](std::uint32_t id) {
            operands ? ops.push_back(OperandBarrier{id}) : code.push_back(Barrier{id});
        };
        auto step = [&] {
            // One step in eight has a NaN duration; the others take 0, 0.5, 1.0 or 1.5.
            const double d = pick(8) == 0 ? kNaN : pick(4) * 0.5;
            if (operands) {
                // The String variable v4 gives an operand thread its NaN duration.
                std::isnan(d) ? ops.push_back(OperandVar{var(4)}) : ops.push_back(OperandConst{d});
            } else {
                code.push_back(std::isnan(d) ? made<Delay>(var(4)) : made<Delay>(d));
                code.push_back(capture(std::to_string(k)));
                if (family == 2 && pick(12) == 0) {  // an error naming this thread
                    // At rate 1e9 this width gives kMaxEnvelopeSamples + 1000 (k + 1) samples, a
                    // count that differs per thread, so the error text shows which thread ran
                    // first.
                    const double width = static_cast<double>(kMaxEnvelopeSamples + 1000 * (k + 1)) / 1e9;
                    code.push_back(pulse(0.0, 1.0, width, 0, 0.0, kNaN, kNaN));
                }
            }
        };
        // Thread k waits at k and then at k + 1, so id j is shared by threads j - 1 and j, while
        // id 0 and the last id each belong to one thread.
        if (family == 0) {  // chain: k, then k + 1
            step();
            wait(static_cast<std::uint32_t>(k));
            step();
            wait(static_cast<std::uint32_t>(k + 1));
            step();
        } else if (family == 1) {  // one barrier for all, around others
            if (pick(4) == 0) {
                // An empty operand list takes part in no barrier, yet it is a thread.
                m.operand_lists.push_back({});
                continue;
            }
            // Up to two waits at ids 10 to 12, then every remaining thread meets at barrier 0.
            for (int i = pick(3); i > 0; --i) { step(); wait(10 + static_cast<std::uint32_t>(pick(3))); }
            step();
            wait(0);
            step();
        } else {  // few ids in any order
            // Up to six entries, each a step or a wait at one of the ids 0 to 3.
            for (int i = pick(7); i > 0; --i) pick(2) ? step() : wait(static_cast<std::uint32_t>(pick(4)));
        }
        if (operands) {
            m.operand_lists.push_back(std::move(ops));
        } else {
            m.blocks.push_back(block(std::move(code)));
        }
    }
    return m;
}

TEST(Scheduler, SweepsMatchThePlainRule) {
    const VariableTable vars = sample_variables();
    std::mt19937 rng(31);
    int errors = 0, finished = 0;
    for (int n = 0; n < 600; ++n) {
        const Module m = random_module(rng, n % 3);
        // Two separate copies built from the same module, so each scheduler works on its own
        // threads.
        std::vector<Thread> threads = build_threads(m), plain_threads = build_threads(m);
        Scheduler scheduler(threads);
        PlainSweeps plain(plain_threads);
        for (int sweep = 1;; ++sweep) {
            auto got = scheduler.sweep(vars, 1e9);
            auto want = plain.sweep(vars, 1e9);
            // Both must succeed or fail on the same sweep; an error must also carry the same text.
            ASSERT_EQ(got.has_value(), want.has_value()) << "module " << n << " sweep " << sweep;
            if (!want) {
                EXPECT_EQ(*got.error().text(), *want.error().text()) << "module " << n;
                ++errors;
                break;
            }
            ASSERT_EQ(*got, *want) << "module " << n << " sweep " << sweep;
            // After each successful sweep every clock, place, wait and capture must match.
            ASSERT_EQ(thread_states(threads), thread_states(plain_threads))
                << "module " << n << " sweep " << sweep;
            // false means every thread has finished.
            if (!*want) {
                ++finished;
                break;
            }
        }
    }
    // Both endings are exercised.
    EXPECT_GT(errors, 100);
    EXPECT_GT(finished, 200);
}

// Released threads run in thread order whatever the order of their ids: the
// first oversized envelope in thread order is the error.
TEST(Scheduler, ReleasedThreadsRunInThreadOrder) {
    auto oversized = [](std::uint64_t samples) {
        // At rate 1e9 the width gives exactly the requested number of samples.
        return pulse(0.0, 1.0, static_cast<double>(samples) / 1e9, 0, 0.0, kNaN, kNaN);
    };
    const std::uint64_t a = kMaxEnvelopeSamples + 1, b = kMaxEnvelopeSamples + 2;
    Module m;
    // Thread 0 waits at 9 and thread 1 at 3. Both are released alone in the first sweep, 3 before
    // 9, yet in the second sweep thread 0 runs first, so a's error is the one reported.
    m.blocks = {block({Barrier{9}, oversized(a)}), block({Barrier{3}, oversized(b)})};
    const VariableTable vars;
    Stepper s(m, vars);
    auto first = s.sweep();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(s.blk(0).pc, 1u);
    EXPECT_EQ(s.blk(1).pc, 1u);
    auto second = s.sweep();
    ASSERT_FALSE(second.has_value());
    // rfind with position 0 checks that the text starts with this prefix.
    EXPECT_EQ(second.error().text()->rfind("Shaped pulse of " + std::to_string(a) + " samples", 0), 0u)
        << *second.error().text();
}

TEST(Scheduler, EmptyOperandListCountsForNoBarrier) {
    Module m;
    m.operand_lists = {{}};
    // The empty operand list mentions no barrier, so the block is barrier 1's only participant.
    m.blocks = {block({Barrier{1}, capture("c")})};
    const VariableTable vars;
    auto r = run_channel(m, ChannelConfig{1, std::nullopt, false}, vars);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->captures.size(), 1u);
}

// ---------------------------------------------------------------------------
// Capture order

TEST(SortCaptures, StableByTimeWithNanLast) {
    const double times[] = {kNaN, 2.0, 1.0, kNaN, 1.0, -0.0, 0.0, -kInf};
    std::vector<CaptureRecord> records;
    for (std::size_t i = 0; i < std::size(times); ++i) {
        records.push_back(CaptureRecord{"capture", Json(static_cast<int>(i)), times[i]});
    }
    sort_captures(records);
    std::vector<int> order;
    for (const auto& r : records) order.push_back(r.value->get<int>());
    // -inf (7) comes first. -0.0 (5) and 0.0 (6) compare equal and keep their order, as do the two
    // 1.0 values (2, 4). Then comes 2.0 (1), and the NaNs come last in their original order (0,
    // 3).
    EXPECT_EQ(order, (std::vector<int>{7, 5, 6, 2, 4, 1, 0, 3}));
}

TEST(RunChannel, CapturesAtEqualTimesKeepBlockThenEmissionOrder) {
    Module m;
    m.blocks = {block({capture("a1"), Delay{1.0}, capture("a2")}), block({capture("b1"), capture("b2")}),
                block({Delay{0.5}, capture("c1")})};
    const VariableTable vars;
    auto r = run_channel(m, ChannelConfig{1, std::nullopt, false}, vars);
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> order;
    for (const auto& c : r->captures) order.push_back((*c.value)["creg"].get<std::string>());
    // a1, b1 and b2 are all at time 0 and keep block order, then emission order; c1 at 0.5 comes
    // before a2 at 1.0.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "b2", "c1", "a2"}));
}

// ---------------------------------------------------------------------------
// Whole runs

// The rendered samples of a run; rendering one sample at a time must give the
// same bits.
std::vector<double> samples_of(const ChannelResult& result) {
    const std::vector<double> samples = render_all(result.signal);
    const std::vector<double> one_by_one = render_all(result.signal, 1);
    EXPECT_EQ(samples.size(), one_by_one.size());
    if (samples.size() == one_by_one.size()) {
        // memcmp compares bits, so a difference in a zero's sign or in NaN also fails.
        EXPECT_EQ(std::memcmp(samples.data(), one_by_one.data(), samples.size() * sizeof(double)), 0);
    }
    return samples;
}

// A mapping that doubles each rendered value: the sums 2, 4.5 and 6 of the test below come out as
// 4, 9 and 12.
const char* kDoubling = "[[0, 10], [0, 20]]";

TEST(RunChannel, ModuleWithoutThreadsGivesZerosAndIgnoresSettings) {
    Module m;
    // Empty blocks make no threads, so there is no signal to map or filter.
    m.blocks = {block({}), block({})};
    m.settings["function"] = Json::parse("[[0, 1], [5, 6]]");
    m.settings["sos"] = Json::parse("[[0.5, 0, 0, 1, 0, 0]]");
    const VariableTable vars;
    struct Case {
        std::optional<std::uint64_t> count;
        std::size_t length;
    };
    // A missing count and a count of 0 both give one sample, while 5 gives five zeros.
    for (const Case c : {Case{std::nullopt, 1}, Case{0, 1}, Case{5, 5}}) {
        auto r = run_channel(m, ChannelConfig{1000, c.count, true}, vars);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(samples_of(*r), std::vector<double>(c.length, 0.0));
        EXPECT_TRUE(r->captures.empty());
    }
    // The buffer limit applies even without threads.
    auto huge = run_channel(m, ChannelConfig{1000, kMaxBufferSamples + 1, false}, vars);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(*huge.error().text(), "Sample buffer of " + std::to_string(kMaxBufferSamples + 1) +
                                        " samples exceeds the limit of " +
                                        std::to_string(kMaxBufferSamples) + " samples per channel");
}

TEST(RunChannel, AnEmptyOperandListIsAThreadSoSettingsApply) {
    Module m;
    m.operand_lists = {{}};
    m.settings["function"] = Json::parse("[[0, 1], [5, 6]]");
    const VariableTable vars;
    auto r = run_channel(m, ChannelConfig{1000, 2, false}, vars);
    ASSERT_TRUE(r.has_value());
    // The empty list makes a thread, so the zero signal goes through the function, which maps 0 to
    // 5.0 for each of the two samples.
    EXPECT_EQ(samples_of(*r), (std::vector<double>{5.0, 5.0}));
}

// The block threads' pulse lists are handed on where the threads left them, in
// thread order, empty ones left out; the captures are moved into one list,
// thread by thread.
TEST(RunChannel, PulsesStayWhereTheThreadsLeftThem) {
    Module m;
    m.operand_lists = {{OperandConst{1.0}}};
    m.blocks = {block({RealWaveform{samples({1.0}), 1.0}, Delay{1.0},
                       RealWaveform{samples({2.0}), 1.0}}),
                block({capture("c")}),
                block({RealWaveform{samples({3.0}), 1.0}, capture("d")})};
    std::vector<Thread> threads = build_threads(m);
    // Rate 1.0, so Delay{1.0} puts the second pulse at t0 = 1.0. Thread 0 is the operand list and
    // blocks 1 to 3 follow it.
    ASSERT_TRUE(run_scheduler(threads, VariableTable(), 1.0).has_value());
    const PulseList& first = std::get<BlockThread>(threads[1]).pulses;
    const PulseList& third = std::get<BlockThread>(threads[3]).pulses;
    const std::vector<const Pulse*> where = {&first[0], &first[1], &third[0]};
    // Block 2 has only a capture and no pulses, so only two pulse lists are handed on; the address
    // checks show the pulses were not moved.
    const ThreadOutputs out = gather_thread_outputs(threads);
    ASSERT_EQ(out.pulses.size(), 2u);
    ASSERT_EQ(out.pulses[0].size(), 2u);
    ASSERT_EQ(out.pulses[1].size(), 1u);
    EXPECT_EQ(&out.pulses[0][0], where[0]);
    EXPECT_EQ(&out.pulses[0][1], where[1]);
    EXPECT_EQ(&out.pulses[1][0], where[2]);
    EXPECT_EQ(out.pulses[0][1].t0, 1.0);
    ASSERT_EQ(out.captures.size(), 2u);
    EXPECT_EQ(out.captures[0].value->at("creg"), "c");
    EXPECT_EQ(out.captures[1].value->at("creg"), "d");
}

TEST(RunChannel, RendersPulsesOfAllBlocksThenMapsAndFilters) {
    Module m;
    m.blocks = {block({RealWaveform{samples({1.0, 2.0, 3.0}), 2.0}}),
                block({Delay{1.0}, RealWaveform{samples({0.5}), 1.0}})};
    m.settings["function"] = Json::parse(kDoubling);
    m.settings["sos"] = Json::parse("[[0.5, 0, 0, 1, 0, 0]]");
    const VariableTable vars;
    struct Case {
        std::optional<std::uint64_t> count;
        bool iir;
        std::vector<double> want;
    };
    // A count of 2, shorter than the pulses, does not cut the signal short; 5 pads it with zeros.
    // With the IIR filter on, the mapped 4, 9, 12 come out halved.
    const Case cases[] = {
        {std::nullopt, false, {4.0, 9.0, 12.0}},
        {2, false, {4.0, 9.0, 12.0}},
        {5, false, {4.0, 9.0, 12.0, 0.0, 0.0}},
        {std::nullopt, true, {2.0, 4.5, 6.0}},
    };
    for (const Case& c : cases) {
        auto r = run_channel(m, ChannelConfig{1, c.count, c.iir}, vars);
        ASSERT_TRUE(r.has_value());
        const std::vector<double> samples = samples_of(*r);
        ASSERT_EQ(samples.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(samples[i], c.want[i], 1e-12);
    }
}

TEST(RunChannel, BarriersAlignPulses) {
    // The block waits for the operand list's 4 samples, then pulses at t0 = 4.
    Module m;
    // At rate 1, the constant 4.0 reaches the barrier at sample 4, and the release sets the
    // block's clock there.
    m.operand_lists = {{OperandConst{4.0}, OperandBarrier{1}}};
    m.blocks = {block({Barrier{1}, RealWaveform{samples({1.0}), 1.0}})};
    const VariableTable vars;
    auto r = run_channel(m, ChannelConfig{1, std::nullopt, false}, vars);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(samples_of(*r), (std::vector<double>{0, 0, 0, 0, 1}));
}

TEST(RunChannel, LimitsEndTheRun) {
    const VariableTable vars;
    Module far;
    // A delay of 1e30 at rate 1 puts the pulse far beyond the buffer limit.
    far.blocks = {block({Delay{1e30}, RealWaveform{samples({1.0}), 1.0}})};
    auto r = run_channel(far, ChannelConfig{1, std::nullopt, false}, vars);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text()->rfind("Sample buffer of ", 0), 0u);

    Module wide;
    // A width of 1e300 at rate 1e9 exceeds the envelope limit first, so the error is about the
    // shaped pulse.
    wide.blocks = {block({pulse(0.0, 1.0, 1e300, 0, 0.0, kNaN, kNaN)})};
    auto w = run_channel(wide, ChannelConfig{1000000000, std::nullopt, false}, vars);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text()->rfind("Shaped pulse of ", 0), 0u);
}

}  // namespace
}  // namespace velk
