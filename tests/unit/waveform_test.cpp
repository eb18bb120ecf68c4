// Envelopes and DRAG, rendering, the sample map and the filter cascade.
#include <bit>
#include <random>
#include <span>
#include <unordered_map>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "waveform.hpp"
#include "reference_render.hpp"

namespace velk {
namespace {

// Checks the waveform code with GoogleTest, mostly by exact comparison against references written
// out in the tests themselves. The references cover five areas: shaped envelopes with their
// optional DRAG terms, start-index rounding and buffer-length limits, carrier rendering, the
// "function" map and "sos" filter settings, and chunked, cached and lane-specific rendering. Raw
// pulses come from pulse(), which keeps each envelope's data alive in a static deque, and shaped
// ones come from shaped(). signal_of packs a case into a ChannelSignal, and whole_signal renders
// the same case in one pass through render_samples and apply_settings. same_samples compares the
// two results bit for bit, so NaN payloads and zero signs must match too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The envelope, which must exist.
std::vector<Complex> envelope(double amp, double width, double plateau, std::uint8_t shape,
                              double sample_rate, double block1 = kNaN, double block2 = kNaN) {
    // shaped_envelope returns an outer result that fails on error and an inner optional that is
    // empty when no pulse is asked for. The helper records a failure in either case and returns an
    // empty vector, so a caller's size assertion fails instead of dereferencing nothing.
    auto env = shaped_envelope(amp, width, plateau, shape, block1, block2, sample_rate);
    EXPECT_TRUE(env.has_value());
    if (!env || !*env) {
        ADD_FAILURE() << "no envelope";
        return {};
    }
    return **env;
}

// Lets tests compare only the in-phase part, where the imaginary parts are checked separately or
// known to be zero.
std::vector<double> real_parts(const std::vector<Complex>& env) {
    std::vector<double> out;
    for (const Complex& c : env) out.push_back(c.re);
    return out;
}

// ---------------------------------------------------------------------------
// shaped_envelope

struct SkipCase {
    // Label used for the test name and in failure output.
    const char* what;
    double amp, width, plateau, rate;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.what; }

class EnvelopeSkip : public ::testing::TestWithParam<SkipCase> {};

// Skipping is a successful call with an empty inner optional, as opposed to an error, which leaves
// the outer result without a value.
TEST_P(EnvelopeSkip, YieldsNoPulse) {
    const SkipCase& c = GetParam();
    auto env = shaped_envelope(c.amp, c.width, c.plateau, 0, kNaN, kNaN, c.rate);
    ASSERT_TRUE(env.has_value());
    EXPECT_FALSE(env->has_value());
}

// The total is width plus plateau: "negative total" is -4e-9 + 1e-9 = -3e-9 s. Both zero signs of
// the amplitude count as zero.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnvelopeSkip,
    ::testing::Values(SkipCase{"zero total", 1.0, 0.0, 0.0, 1e9},
                      SkipCase{"negative total", 1.0, -4e-9, 1e-9, 1e9},
                      SkipCase{"rate zero", 1.0, 4e-9, 0.0, 0.0},
                      SkipCase{"amp zero", 0.0, 4e-9, 0.0, 1e9},
                      SkipCase{"amp negative zero", -0.0, 4e-9, 0.0, 1e9},
                      // Skipping comes first: even an infinite total asks for nothing.
                      SkipCase{"infinite total, amp zero", 0.0, kInf, 0.0, 1e9}),
    [](const auto& info) {
        // GoogleTest names allow only letters, digits and underscores, so "infinite total, amp
        // zero" becomes "infinite_total__amp_zero".
        std::string s = info.param.what;
        for (char& ch : s) if (ch == ' ' || ch == ',') ch = '_';
        return s;
    });

// A NaN amplitude or total fails every "not positive" comparison, so neither is skipped and both
// still produce samples.
TEST(ShapedEnvelope, NanAmplitudeOrTotalStillYieldsAPulse) {
    // 4e-9 s at 1e9 Hz is 4 Square samples, even though each of them is NaN.
    EXPECT_EQ(envelope(kNaN, 4e-9, 0.0, 3, 1e9).size(), 4u);
    // A NaN width makes the total NaN, which falls to the one-sample floor.
    EXPECT_EQ(envelope(1.0, kNaN, 8e-9, 3, 1e9).size(), 1u);
}

TEST(ShapedEnvelope, CosineWorkedExample) {
    // At amplitude 2 and 4 samples, the values fit 2·(1 − cos(2πk/4))/2: 0, 1, 2, 1. The cosine is
    // exact at k = 0 and k = 2 only, which is why those two samples are compared with EXPECT_EQ.
    const auto env = envelope(2.0, 4e-9, 0.0, 0, 1e9);
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].re, 0.0);
    // cos(π/2) is not exactly zero in floating point, so this sample only nearly equals 1.
    EXPECT_DOUBLE_EQ(env[1].re, 1.0);
    EXPECT_EQ(env[2].re, 2.0);
    EXPECT_NEAR(env[3].re, 1.0, 1e-9);
    for (const Complex& c : env) EXPECT_EQ(c.im, 0.0);
}

TEST(ShapedEnvelope, FlatShapes) {
    // Cosine with no width is flat over the plateau; Square is flat whatever the width.
    for (const auto& env : {envelope(0.7, 0.0, 10e-9, 0, 1e9), envelope(0.7, 20e-9, 0.0, 3, 1e9)}) {
        ASSERT_FALSE(env.empty());
        for (const Complex& c : env) EXPECT_EQ(c.re, 0.7);
    }
    // 20e-9 s at 1e9 Hz gives 20 samples for Square with no plateau.
    EXPECT_EQ(envelope(0.7, 20e-9, 0.0, 3, 1e9).size(), 20u);
}

// Codes 2, 3 and 4 are Gaussian, Square and Sech, as the surrounding tests use them. Every other
// code tried, including 1, renders exactly as code 0.
TEST(ShapedEnvelope, UnknownShapeCodesAreCosine) {
    const auto cosine = real_parts(envelope(1.5, 7e-9, 3e-9, 0, 1e9));
    // uint8_t holds 0 to 255, so 200 and 255 are valid, unassigned codes.
    for (int code : {1, 5, 200, 255}) {
        EXPECT_EQ(real_parts(envelope(1.5, 7e-9, 3e-9, static_cast<std::uint8_t>(code), 1e9)),
                  cosine)
            << "shape " << code;
    }
    // ...and the other codes are not.
    for (int code : {2, 3, 4}) {
        // Widths and plateau are identical here, so only the shape code can account for a
        // difference.
        EXPECT_NE(real_parts(envelope(1.5, 7e-9, 3e-9, static_cast<std::uint8_t>(code), 1e9)),
                  cosine)
            << "shape " << code;
    }
}

// A width of 6 at rate 1 gives 6 samples with the peak at index 3. Sample 0 lies three samples
// from the peak, and its value amp·e^-4.5 equals exp(-3²/2) times the amplitude.
TEST(ShapedEnvelope, GaussianEdgeIsExpMinusFourAndAHalf) {
    const auto env = envelope(3.0, 6.0, 0.0, 2, 1.0);
    ASSERT_EQ(env.size(), 6u);
    EXPECT_DOUBLE_EQ(env[0].re, 3.0 * std::exp(-4.5));
    EXPECT_EQ(env[3].re, 3.0);  // the centre
}

TEST(ShapedEnvelope, SechUsesAFixedFactorOfTen) {
    // u = 0.5 beyond a plateau of 1: x = 5, 2 / (e^-5 + e^5).
    const auto env = envelope(1.0, 1.0, 1.0, 4, 2.0);
    // A width of 1 plus a plateau of 1 at rate 2 gives 4 samples. Sample 1 is already on the
    // plateau, so it holds the full amplitude.
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].re, 2.0 / (std::exp(-5.0) + std::exp(5.0)));
    EXPECT_EQ(env[1].re, 1.0);
}

// n is the sample count expected for width·rate with Square shape and no plateau.
struct CountCase {
    double width, rate;
    std::size_t n;
};

TEST(ShapedEnvelope, SampleCountIsCeilingAtLeastOne) {
    // The counts are ceil(width·rate), never below one: 2.5 gives 3, 0.3 gives 1, 4.0 gives 4, and
    // 1·0.5 = 0.5 gives 1.
    const CountCase cases[] = {{2.5, 1.0, 3}, {0.3, 1.0, 1}, {4.0, 1.0, 4}, {4e-9, 1e9, 4},
                               {1.0, 0.5, 1}};
    for (const CountCase& c : cases) {
        EXPECT_EQ(envelope(1.0, c.width, 0.0, 3, c.rate).size(), c.n) << c.width << " at " << c.rate;
    }
}

// With a NaN width there is a single sample. Cosine and Square give the plain amplitude there,
// while Gaussian and Sech give NaN.
TEST(ShapedEnvelope, NanWidthGivesOneSampleByShape) {
    struct Case {
        std::uint8_t shape;
        bool nan;
    };
    // Cases are taken by value, so the small struct is copied per iteration.
    for (const Case c : {Case{0, false}, Case{3, false}, Case{2, true}, Case{4, true}}) {
        const auto env = envelope(0.5, kNaN, 8e-9, c.shape, 1e9);
        ASSERT_EQ(env.size(), 1u);
        if (c.nan) EXPECT_TRUE(std::isnan(env[0].re)) << int(c.shape);
        else EXPECT_EQ(env[0].re, 0.5) << int(c.shape);
    }
}

// The error text carries both the requested count and kMaxEnvelopeSamples. An infinite or
// overflowing width·rate is still reported with a whole-number count rather than causing the
// conversion to fail.
TEST(ShapedEnvelope, BeyondTheLimitIsAnErrorNamingIt) {
    const std::string limit = std::to_string(kMaxEnvelopeSamples);
    struct Case {
        double width, rate;
        std::string count;
    };
    // 1.0 s at 1e12 Hz asks for 1e12 samples, printed in full.
    const Case cases[] = {
        {static_cast<double>(kMaxEnvelopeSamples) + 1.0, 1.0, std::to_string(kMaxEnvelopeSamples + 1)},
        {1.0, 1e12, "1000000000000"},
        {kInf, 1e9, "18446744073709551615"},
        {1e300, 1e300, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        auto env = shaped_envelope(1.0, c.width, 0.0, 0, kNaN, kNaN, c.rate);
        ASSERT_FALSE(env.has_value()) << c.width;
        // text() returns a pointer to the message, so it is checked for null before it is read.
        ASSERT_NE(env.error().text(), nullptr);
        EXPECT_EQ(*env.error().text(), "Shaped pulse of " + c.count +
                                           " samples exceeds the limit of " + limit +
                                           " samples per envelope");
    }
}

// DRAG: the definition written out with gradient(), compared exactly.
struct DragCase {
    // A NaN block value means that term is absent. Either one alone gives the first-order
    // correction only.
    const char* what;
    double block1, block2;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const DragCase& c, std::ostream* os) { *os << c.what; }

class Drag : public ::testing::TestWithParam<DragCase> {};

// The expectation is built from the plain Gaussian. With b = 2π·block, the imaginary part is
// gradient·(1/b0 [+ 1/b1]). With both terms, the real part also loses gradient(gradient)/(b0·b1).
// The arithmetic order matches exactly, so EXPECT_EQ can be used.
TEST_P(Drag, MatchesTheDerivativeDefinition) {
    const DragCase& c = GetParam();
    const double rate = 1e9, amp = 0.8;
    const auto plain = real_parts(envelope(amp, 12e-9, 2e-9, 2, rate));
    // Same envelope with the DRAG blocks applied. The sample count must not change.
    const auto env = envelope(amp, 12e-9, 2e-9, 2, rate, c.block1, c.block2);
    ASSERT_EQ(env.size(), plain.size());

    std::vector<double> b;
    // Whichever block is present first becomes b[0]. For "block2_only", b[0] is 2π·(−3e7).
    if (!std::isnan(c.block1)) b.push_back(kTwoPi * c.block1);
    if (!std::isnan(c.block2)) b.push_back(kTwoPi * c.block2);
    const double dt = 1.0 / rate;
    std::vector<double> want_re = plain, want_im(plain.size(), 0.0);
    if (!b.empty()) {
        const auto d = gradient(plain, dt);
        double s = 1.0 / b[0];
        // The two reciprocals are added in this order so the rounding matches the code under test.
        if (b.size() == 2) s = s + 1.0 / b[1];
        for (std::size_t k = 0; k < d.size(); ++k) want_im[k] = d[k] * s;
        if (b.size() == 2) {
            // The second-order term needs the derivative of the derivative, taken with the same
            // end rules.
            const auto dd = gradient(d, dt);
            const double f = 1.0 / (b[0] * b[1]);
            for (std::size_t k = 0; k < dd.size(); ++k) want_re[k] = plain[k] - dd[k] * f;
        }
    }
    for (std::size_t k = 0; k < env.size(); ++k) {
        EXPECT_EQ(env[k].re, want_re[k]) << k;
        EXPECT_EQ(env[k].im, want_im[k]) << k;
    }
    if (!b.empty()) {
        // Ensures the derivative is not zero at sample 1, so the imaginary comparison cannot pass
        // just because everything is zero.
        EXPECT_NE(env[1].im, 0.0);
    }
    if (b.size() == 2) {
        // With both terms the real part must actually change, or the second-order path would go
        // untested.
        EXPECT_NE(real_parts(env), plain);
    }
}

// The names are used as they stand, since all of them are already valid identifiers.
INSTANTIATE_TEST_SUITE_P(Entries, Drag,
                         ::testing::Values(DragCase{"none", kNaN, kNaN},
                                           DragCase{"block1", 1e8, kNaN},
                                           DragCase{"block2_only", kNaN, -3e7},
                                           DragCase{"both", 1e8, -3e7}),
                         [](const auto& info) { return std::string(info.param.what); });

// 0.3 s at rate 1 rounds up to one sample. The gradient of a single sample is 0, so block1 adds no
// imaginary part.
TEST(ShapedEnvelope, OneSampleWithCorrectionHasNoImaginaryPart) {
    const auto env = envelope(1.0, 0.3, 0.0, 3, 1.0, 2.0);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].im, 0.0);
    EXPECT_EQ(env[0].re, 1.0);
}

// Interior points use (f[k+1] − f[k−1])/(2dt), and the ends use a one-sided difference. For
// {0,1,4}: ends 1 and 3, middle (4 − 0)/2 = 2.
TEST(Gradient, EndsOneSidedInsideCentral) {
    EXPECT_EQ(gradient({0.0, 1.0, 4.0}, 1.0), (std::vector<double>{1.0, 2.0, 3.0}));
    // Two samples at dt = 0.5: both ends give (3 − 1)/0.5 = 4.
    EXPECT_EQ(gradient({1.0, 3.0}, 0.5), (std::vector<double>{4.0, 4.0}));
    EXPECT_EQ(gradient({7.0}, 1.0), (std::vector<double>{0.0}));
    EXPECT_TRUE(gradient({}, 1.0).empty());
}

// ---------------------------------------------------------------------------
// Start index and buffer length

struct StartCase {
    // s is the expected index for t0·fs.
    double t0, fs;
    std::int64_t s;
};

// start_index rounds t0·fs to the nearest index, halves away from zero, and saturates to int64.
// Anything that is not a number, including ∞·0 with a zero rate, gives 0.
TEST(StartIndex, RoundsHalfAwayFromZeroAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 1.4e-9·1e9 rounds to 1. The first double above the int64 range saturates to kMax. −1e19 lies
    // below the range and gives kMin.
    const StartCase cases[] = {
        {-0.5, 1.0, -1}, {-0.4, 1.0, 0}, {2.5, 1.0, 3},    {-2.5, 1.0, -3},  {1.4e-9, 1e9, 1},
        {kNaN, 1.0, 0},  {kInf, 1.0, kMax}, {-kInf, 1.0, kMin}, {9223372036854775808.0, 1.0, kMax},
        {-9223372036854775808.0, 1.0, kMin}, {-1e19, 1.0, kMin}, {3.0, 0.0, 0}, {kInf, 0.0, 0},
    };
    for (const StartCase& c : cases) EXPECT_EQ(start_index(c.t0, c.fs), c.s) << c.t0 << " " << c.fs;
}

// A pulse of the given envelope samples. They are kept to the end of the test
// program, as a module keeps a waveform's data for the pulses of its run.
Pulse pulse(std::vector<Complex> env, double t0, double frequency = 0.0, double phase = 0.0,
            double delta = 0.0) {
    // A deque keeps earlier elements in place when it grows, so data handed to an earlier Pulse
    // stays valid as later pulses are added.
    static std::deque<std::vector<Complex>> kept;
    kept.push_back(std::move(env));
    // The 1.0 passed along with the samples is kept the same for every raw pulse in these tests.
    return Pulse{ComplexSamples{kept.back(), 1.0}, t0, frequency, phase, delta};
}

// The length is the largest of the requested count, the end of any pulse with a non-negative
// start, and 1. The pulse at 2 with 3 samples ends at 5. The pulse at −1 adds nothing.
TEST(BufferLength, CoversPulsesAndSampleCount) {
    const std::vector<Pulse> pulses = {pulse({{1, 0}, {1, 0}, {1, 0}}, 2.0),
                                       pulse(std::vector<Complex>(10, Complex{1, 0}), -1.0)};
    struct Case {
        std::vector<Pulse> pulses;
        std::optional<std::uint64_t> count;
        std::size_t length;
    };
    // Without pulses, no count and a count of 0 both give 1. With pulses, count 3 gives 5 and
    // count 9 gives 9.
    const Case cases[] = {
        {{}, std::nullopt, 1}, {{}, 0, 1}, {{}, 7, 7},
        {pulses, std::nullopt, 5},  // the negative start does not count
        {pulses, 3, 5},             {pulses, 9, 9},
    };
    for (const Case& c : cases) {
        auto n = buffer_length(pulse_lists(c.pulses), 1.0, c.count);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, c.length);
    }
}

// A start of 1e30 saturates to the int64 maximum. Adding its one sample gives a length one past
// that maximum, and adding the two samples of the pulse at +∞ gives two past. Both lengths are
// reported in full.
TEST(BufferLength, BeyondTheLimitIsAnError) {
    const std::string tail = " samples exceeds the limit of " + std::to_string(kMaxBufferSamples) +
                             " samples per channel";
    struct Case {
        std::vector<Pulse> pulses;
        std::optional<std::uint64_t> count;
        std::string length;
    };
    // A start of exactly kMaxBufferSamples plus one sample goes just past the limit.
    const Case cases[] = {
        {{}, std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {{}, kMaxBufferSamples + 1, std::to_string(kMaxBufferSamples + 1)},
        {{pulse({{1, 0}}, 1e30)}, std::nullopt, "9223372036854775808"},
        {{pulse({{1, 0}, {1, 0}}, kInf)}, std::nullopt, "9223372036854775809"},
        {{pulse({{1, 0}}, static_cast<double>(kMaxBufferSamples))}, std::nullopt,
         std::to_string(kMaxBufferSamples + 1)},
    };
    for (const Case& c : cases) {
        auto n = buffer_length(pulse_lists(c.pulses), 1.0, c.count);
        ASSERT_FALSE(n.has_value()) << c.length;
        EXPECT_EQ(*n.error().text(), "Sample buffer of " + c.length + tail);
    }
    // zero_buffer applies the same limit and message to a direct request.
    auto z = zero_buffer(kMaxBufferSamples + 1);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(*z.error().text(), "Sample buffer of " + std::to_string(kMaxBufferSamples + 1) + tail);
}

// ---------------------------------------------------------------------------
// Rendering

std::vector<double> render(std::vector<Pulse> pulses, double fs,
                           std::optional<std::uint64_t> count = std::nullopt) {
    // Returns an empty vector on error, after recording a failure, so later size checks fail
    // instead of reading nothing.
    auto out = render_samples(std::move(pulses), fs, count);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::vector<double>{};
}

// Arbitrary non-round values keep any change in the order of operations visible in the exact
// comparison.
TEST(RenderPulses, ArithmeticIsTheWrittenOrder) {
    const double fs = 3e9, t0 = 7.3e-9, f = 4.1e8, ph = 0.3, delta = 2.7e7;
    const std::vector<Complex> env = {{0.5, -0.2}, {0.9, 0.1}, {-0.3, 0.7}, {0.25, 0.25}};
    const auto out = render({pulse(env, t0, f, ph, delta)}, fs);
    // Placement uses the rounded start, and with no count the buffer ends exactly at the pulse's
    // last sample.
    const std::int64_t s = start_index(t0, fs);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(s) + env.size());
    const double dt = 1.0 / fs;
    for (std::size_t i = 0; i < env.size(); ++i) {
        const double tau = static_cast<double>(i) * dt;
        // tau counts from the pulse's first sample, while t0 enters the phase unrounded. delta is
        // multiplied by tau alone.
        const double theta = (((tau + t0) * f) + (delta * tau)) * 6.283185307179586 + ph;
        // The leading 0.0 + is the add into the zero-filled buffer. That add turns a −0.0 product
        // into +0.0, so it has to be part of the expectation.
        EXPECT_EQ(out[s + i], 0.0 + (env[i].re * std::cos(theta) - env[i].im * std::sin(theta)));
    }
    for (std::int64_t i = 0; i < s; ++i) EXPECT_EQ(out[i], 0.0);
}

TEST(RenderPulses, CarrierQuarterTurns) {
    // f = fs / 4: the carrier turns by pi / 2 per sample.
    const auto cosine = render({pulse({{1, 0}, {1, 0}, {1, 0}, {1, 0}}, 0.0, 0.25)}, 1.0);
    // A purely imaginary envelope enters through −im·sin: −sin(πi/2) gives 0, −1, 0, 1.
    const auto sine = render({pulse({{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 0.0, 0.25)}, 1.0);
    const double want_cos[] = {1, 0, -1, 0}, want_sin[] = {0, -1, 0, 1};
    ASSERT_EQ(cosine.size(), 4u);
    ASSERT_EQ(sine.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(cosine[i], want_cos[i], 1e-12);
        EXPECT_NEAR(sine[i], want_sin[i], 1e-12);
    }
}

TEST(RenderPulses, DeltaCountsFromThePulseStart) {
    // With frequency 0 only delta turns the carrier, from tau = 0 at the pulse's start.
    // Counted from the channel's start, sample 10 would be at cos(5 pi) = -1.
    const auto out = render({pulse({{1, 0}, {1, 0}}, 10.0, 0.0, 0.0, 0.25)}, 1.0);
    // Ten leading zeros plus two pulse samples.
    ASSERT_EQ(out.size(), 12u);
    // cos(0) is exactly 1.
    EXPECT_EQ(out[10], 1.0);
    EXPECT_NEAR(out[11], 0.0, 1e-12);
}

// Each case renders a two-sample pulse with count 3.
TEST(RenderPulses, PlacementAtTheRoundedIndex) {
    struct Case {
        double t0;
        std::vector<double> want;
    };
    const Case cases[] = {
        {-0.5, {0, 0, 0}},  // s = -1: dropped whole, not clipped
        {-0.4, {1, 2, 0}},  // s = 0
        {1.4, {0, 1, 2}},
        {2.5, {0, 0, 0, 1, 2}},  // s = 3 extends the buffer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render({pulse({{1, 0}, {2, 0}}, c.t0)}, 1.0, 3), c.want) << c.t0;
    }
}

TEST(RenderPulses, KeepsTheCarrierPhaseOfTheExactStart) {
    // t0 = 1.4 lands on sample 1 but the carrier is evaluated at 1.4.
    const auto out = render({pulse({{1, 0}}, 1.4, 0.25)}, 1.0);
    ASSERT_EQ(out.size(), 2u);
    // The index is round(1.4) = 1, but the phase uses t0 = 1.4 itself.
    EXPECT_EQ(out[1], std::cos((1.4 * 0.25) * 6.283185307179586));
}

TEST(RenderPulses, NanStartAndZeroRate) {
    // A NaN start is placed at index 0 because start_index gives 0 there, and the phase is NaN.
    // Only the pulse's two samples become NaN.
    const auto nan_start = render({pulse({{1, 0}, {1, 0}}, kNaN)}, 1.0, 4);
    ASSERT_EQ(nan_start.size(), 4u);
    EXPECT_TRUE(std::isnan(nan_start[0]));
    EXPECT_TRUE(std::isnan(nan_start[1]));
    EXPECT_EQ(nan_start[2], 0.0);

    // With rate 0 every start rounds to 0 and dt = 1/0 = ∞, so even tau = 0·∞ is NaN. The length
    // is the longer pulse's 2 samples.
    const auto zero_rate = render({pulse({{1, 0}, {1, 0}}, 5.0), pulse({{1, 0}}, -3.0)}, 0.0);
    ASSERT_EQ(zero_rate.size(), 2u);
    EXPECT_TRUE(std::isnan(zero_rate[0]));
    EXPECT_TRUE(std::isnan(zero_rate[1]));
}

TEST(RenderPulses, OverlapsAddInOrderAndPaddingIsZero) {
    const auto out = render({pulse({{1, 0}, {2, 0}, {3, 0}}, 0.0), pulse({{10, 0}, {20, 0}}, 1.0)},
                            1.0, 6);
    // Sample 1 is 2 + 10 and sample 2 is 3 + 20. The padding up to the count stays at zero.
    EXPECT_EQ(out, (std::vector<double>{1, 12, 23, 0, 0, 0}));
    // No pulses and no count still gives the one-sample minimum.
    EXPECT_EQ(render({}, 1.0), (std::vector<double>{0}));
    EXPECT_EQ(render({}, 1.0, 3), (std::vector<double>{0, 0, 0}));
}

TEST(RenderPulses, CutAtTheEndAndDroppedPastIt) {
    std::vector<double> buffer(3, 0.0);
    // render_pulses writes into a buffer of fixed size. The first pulse loses its last sample, and
    // the pulse starting at 3 lies wholly past the end.
    render_pulses(buffer, {pulse({{1, 0}, {2, 0}, {3, 0}}, 1.0), pulse({{5, 0}}, 3.0)}, 1.0);
    EXPECT_EQ(buffer, (std::vector<double>{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// "function"

TEST(CollectJsonNumbers, KeepsNumbersInOrder) {
    // Strings, null, booleans, arrays and objects are skipped, not converted. Integers too wide
    // for a double round to the nearest one.
    const Json values = Json::parse(R"([1, -2, 2.5, "x", null, true, [1], {"a": 1},
                                        18446744073709551615, -9223372036854775808])");
    EXPECT_EQ(collect_json_numbers(values),
              (std::vector<double>{1.0, -2.0, 2.5, 18446744073709551616.0, -9223372036854775808.0}));
}

// The filter flag is false, yet the map still runs, so "function" does not depend on it.
std::vector<double> map_samples(const char* function, std::vector<double> samples) {
    apply_settings(samples, {{"function", Json::parse(function)}}, false);
    return samples;
}

TEST(PchipSetting, TwoKnotsMapLinearlyAndClamp) {
    // The function's first array is the knots, the second their values. Two knots have the secant
    // as both slopes, so the map is the line y = 2x. It clamps to 0 below the range and to 2 above
    // it, and NaN maps to the first value.
    const auto out = map_samples("[[0, 1], [0, 2]]", {0.0, 0.25, 0.5, 1.0, -1.0, 2.0, kNaN});
    const double want[] = {0.0, 0.5, 1.0, 2.0, 0.0, 2.0, 0.0};
    ASSERT_EQ(out.size(), 7u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-15) << i;
}

TEST(PchipSetting, NonNumbersAreDroppedBeforePairing) {
    // [0, "a", 1] leaves knots 0 and 1 paired with 5 and 7, so 0.5 maps halfway, to 6.
    const auto out = map_samples(R"([[0, "a", 1], [5, 7]])", {0.5, 1.0});
    EXPECT_NEAR(out[0], 6.0, 1e-15);
    EXPECT_EQ(out[1], 7.0);
}

TEST(PchipSetting, MalformedSettingsLeaveTheSamples) {
    // The cases are: three arrays, a non-array entry, one knot, unequal lengths, an object, an
    // empty array, arrays with no numbers, and a bare number. Each leaves the samples unchanged.
    const char* cases[] = {"[[0, 1], [0, 2], [3, 4]]", "[[0, 1], 5]", "[[0], [1]]",
                           "[[0, 1, 2], [0, 1]]",      "{\"x\": 1}",  "[]",
                           "[[\"a\", \"b\"], [1, 2]]", "7"};
    for (const char* c : cases) {
        EXPECT_EQ(map_samples(c, {0.25, 3.0}), (std::vector<double>{0.25, 3.0})) << c;
    }
}

TEST(PchipMap, SlopesOfMonotoneKnots) {
    // Equal widths: interior and both ends 4/3.
    auto even = make_pchip_map({0, 1, 2}, {0, 1, 3});
    ASSERT_TRUE(even);
    // Secants 1 and 2 with equal widths. The interior slope is 6/(3/1 + 3/2) = 6/4.5, and each end
    // slope is 2·1·2/(1 + 2) = 4/3.
    EXPECT_EQ(even->slopes, (std::vector<double>{4.0 / 3.0, 6.0 / 4.5, 4.0 / 3.0}));
    // Unequal widths h = 1, 2: w1 = 2*2 + 1, w2 = 2*1 + 2.
    auto uneven = make_pchip_map({0, 1, 3}, {0, 1, 2});
    ASSERT_TRUE(uneven);
    // Secants are 1 and 0.5 over widths 1 and 2. The interior slope is the weighted harmonic mean
    // (5 + 4)/(5/1 + 4/0.5).
    EXPECT_EQ(uneven->slopes[1], 9.0 / (5.0 / 1.0 + 4.0 / 0.5));
    // With only two intervals, both end slopes come from the same pair of secants, 2·1·0.5/1.5,
    // which is why the last knot equals the first.
    EXPECT_EQ(uneven->slopes[0], ((1.0 + 1.0) * 0.5) / (1.0 + 0.5));
    EXPECT_EQ(uneven->slopes[2], uneven->slopes[0]);
    // Two knots have the single secant (5 − 0)/(3 − 1) = 2.5 at both ends.
    auto two = make_pchip_map({1, 3}, {0, 5});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->slopes, (std::vector<double>{2.5, 2.5}));
}

TEST(PchipMap, FlatOrTurningSecantsGiveSlopeZero) {
    // Opposite secants at every knot.
    auto zigzag = make_pchip_map({0, 1, 2, 3}, {0, 1, 0, 1});
    ASSERT_TRUE(zigzag);
    EXPECT_EQ(zigzag->slopes, (std::vector<double>{0, 0, 0, 0}));
    // A flat first stretch: the first knot and the knot after it get 0.
    auto flat = make_pchip_map({0, 1, 2, 3}, {1, 1, 2, 4});
    ASSERT_TRUE(flat);
    // The first secant is 0, so both knots around it get slope 0 and the cubic over that stretch
    // stays level at 1.
    EXPECT_EQ(flat->slopes[0], 0.0);
    EXPECT_EQ(flat->slopes[1], 0.0);
    EXPECT_GT(flat->slopes[2], 0.0);
    EXPECT_GT(flat->slopes[3], 0.0);
    // No overshoot across the flat stretch.
    for (double v : pchip_eval({0.1, 0.5, 0.9}, *flat)) EXPECT_NEAR(v, 1.0, 1e-15);
}

TEST(PchipEval, HermiteValueInTheWrittenOrder) {
    auto map = make_pchip_map({0, 1, 3}, {0, 1, 2});
    ASSERT_TRUE(map);
    const auto& m = map->slopes;
    // 1.7 lies in [1, 3] of width 2, so t = 0.35. The Hermite basis terms are spelled out in the
    // code's own order so the comparison can be exact.
    const double w = 2.0, t = (1.7 - 1.0) / w, t2 = t * t, t3 = t * t2;
    const double h00 = ((t3 + t3) - t2 * 3.0) + 1.0, h01 = t2 * 3.0 - (t3 + t3);
    const double h10 = (t3 - (t2 + t2)) + t, h11 = t3 - t2;
    // The terms are added from the innermost outward; the values 1 and 2 of the interval's knots
    // appear as plain factors.
    const double want = ((h11 * w) * m[2]) + ((2.0 * h01) + (((h10 * w) * m[1]) + (1.0 * h00)));
    const auto out = pchip_eval({1.7, 0.0, 1.0, 3.0}, *map);
    EXPECT_EQ(out[0], want);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 1.0);
    EXPECT_EQ(out[3], 2.0);
}

TEST(PchipEval, RepeatedAndUnorderedKnots) {
    // A zero-width interval gives its left value.
    auto pair = make_pchip_map({0, 0, 1}, {3, 4, 5});
    ASSERT_TRUE(pair);
    EXPECT_EQ(pchip_eval({0.0}, *pair)[0], 3.0);
    // At a repeated knot the first matching interval wins: [1, 2] ends at y = 2,
    // where the last match [2, 3] would start at y = 3.
    auto step = make_pchip_map({0, 1, 2, 2, 3, 4}, {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(step);
    // The value steps from 2 to 3 at the repeated knot 2.
    EXPECT_EQ(step->slopes, (std::vector<double>{1, 1, 3, 3, 1, 1}));
    const auto out = pchip_eval({2.0, 2.5}, *step);
    EXPECT_EQ(out[0], 2.0);
    EXPECT_GT(out[1], 3.0);
    EXPECT_LT(out[1], 4.0);
    // Unordered knots: every sample clamps to xs.back() = 1 < xs[0], so y0.
    auto unordered = make_pchip_map({2, 0, 1}, {7, 8, 9});
    ASSERT_TRUE(unordered);
    EXPECT_EQ(pchip_eval({-5.0, 0.5, 9.0, kNaN}, *unordered), (std::vector<double>{7, 7, 7, 7}));
}

// Reference: clamp the sample to the knot range, scan for the first interval that holds it, and
// evaluate the Hermite cubic in the code's order.
TEST(PchipEval, IntervalSearchFindsTheFirstMatch) {
    // Many ordered knots, against the first matching interval found by a scan.
    std::vector<double> xs, ys;
    for (int k = 0; k < 50; ++k) {
        xs.push_back(k * 0.1);
        ys.push_back(std::sin(k * 0.3));
    }
    auto map = make_pchip_map(xs, ys);
    ASSERT_TRUE(map);
    std::vector<double> samples = xs;
    // Steps of 0.0091 from −0.091 to about 5.45 reach past both ends of the knots, which run from
    // 0 to 4.9.
    for (int i = -10; i < 600; ++i) samples.push_back(i * 0.0091);
    const auto out = pchip_eval(samples, *map);
    const auto& m = map->slopes;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamping first means a sample beyond the range lands on an end knot and stays inside the
        // last interval.
        const double e = std::min(std::max(samples[i], xs.front()), xs.back());
        std::size_t j = 0;
        while (!(xs[j] <= e && e <= xs[j + 1])) ++j;
        const double w = xs[j + 1] - xs[j], t = (e - xs[j]) / w, t2 = t * t, t3 = t * t2;
        const double h00 = ((t3 + t3) - t2 * 3.0) + 1.0, h01 = t2 * 3.0 - (t3 + t3);
        const double h10 = (t3 - (t2 + t2)) + t, h11 = t3 - t2;
        const double want =
            ((h11 * w) * m[j + 1]) + ((ys[j + 1] * h01) + (((h10 * w) * m[j]) + (ys[j] * h00)));
        EXPECT_EQ(out[i], want) << samples[i];
    }
}

// ---------------------------------------------------------------------------
// "sos"

struct SosCase {
    // Label used in test names and failure output.
    const char* what;
    // Each section is [b0, b1, b2, a0, a1, a2].
    const char* sos;
    bool enable_iir;
    std::vector<double> in, want;
};

// Shown by its name in test listings and failure messages.
void PrintTo(const SosCase& c, std::ostream* os) { *os << c.what; }

class SosSetting : public ::testing::TestWithParam<SosCase> {};

TEST_P(SosSetting, FiltersOrLeavesTheSamples) {
    const SosCase& c = GetParam();
    std::vector<double> samples = c.in;
    // The flag decides whether "sos" is applied at all.
    apply_settings(samples, {{"sos", Json::parse(c.sos)}}, c.enable_iir);
    EXPECT_EQ(samples, c.want);
}

// kIn is the input, and kHalf is kIn after a single section with b0 = 0.5.
const std::vector<double> kIn = {1.0, -2.0, 4.0};
const std::vector<double> kHalf = {0.5, -1.0, 2.0};

// Coefficients are divided by a0, and a0 of either zero sign leaves the samples as they were. A
// section without six numbers is skipped, but a non-array entry or a non-number cancels the whole
// filter. With a1 = −0.5, y[n] = x[n] + 0.5·y[n−1], so an impulse gives 1, 0.5, 0.25, and the
// second section then halves that.
INSTANTIATE_TEST_SUITE_P(
    Cases, SosSetting,
    ::testing::Values(
        SosCase{"identity", "[[1, 0, 0, 1, 0, 0]]", true, kIn, kIn},
        SosCase{"normalised_by_a0", "[[2, 0, 0, 2, 0, 0]]", true, kIn, kIn},
        SosCase{"a0_zero_passes", "[[1, 0, 0, 0, 0, 0]]", true, kIn, kIn},
        SosCase{"a0_negative_zero_passes", "[[3, 0, 0, -0.0, 0, 0]]", true, kIn, kIn},
        SosCase{"short_section_ignored", "[[0.5, 0, 0, 1, 0, 0], [1, 2, 3]]", true, kIn, kHalf},
        SosCase{"non_array_cancels", "[[0.5, 0, 0, 1, 0, 0], 7]", true, kIn, kIn},
        SosCase{"non_number_cancels", "[[0.5, 0, 0, 1, 0, \"x\"]]", true, kIn, kIn},
        SosCase{"only_ill_sized", "[[1, 2, 3], [1, 2, 3, 4, 5, 6, 7]]", true, kIn, kIn},
        SosCase{"empty", "[]", true, kIn, kIn},
        SosCase{"not_an_array", "{\"a\": 1}", true, kIn, kIn},
        SosCase{"disabled", "[[0.5, 0, 0, 1, 0, 0]]", false, kIn, kIn},
        SosCase{"one_pole", "[[1, 0, 0, 1, -0.5, 0]]", true, {1, 0, 0}, {1, 0.5, 0.25}},
        SosCase{"cascade_in_order", "[[1, 0, 0, 1, -0.5, 0], [0.5, 0, 0, 1, 0, 0]]", true,
                {1, 0, 0}, {0.5, 0.25, 0.125}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SosFilter, NanA0IsNotZeroAndMakesNan) {
    // NaN compares unequal to zero, so this section is applied. Dividing by a NaN a0 makes every
    // output NaN.
    const auto out = sos_filter({1.0, 2.0}, {SosSection{1, 0, 0, kNaN, 0, 0}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
}

// Compared with a tolerance, because the transposed form rounds differently from the textbook
// equation.
TEST(SosFilter, TransposedFormMatchesTheDifferenceEquation) {
    const SosSection s{0.2, 0.3, -0.1, 2.0, -0.4, 0.15};
    std::vector<double> in;
    for (int i = 0; i < 40; ++i) in.push_back(std::cos(i * 0.7) + (i == 3 ? 1.0 : 0.0));
    // a0 = 2 here, so this also checks the division by a0.
    const auto out = sos_filter(in, {s});
    const double b0 = s.b0 / s.a0, b1 = s.b1 / s.a0, b2 = s.b2 / s.a0, a1 = s.a1 / s.a0,
                 a2 = s.a2 / s.a0;
    for (std::size_t n = 0; n < in.size(); ++n) {
        double y = b0 * in[n];
        if (n >= 1) y += b1 * in[n - 1] - a1 * out[n - 1];
        if (n >= 2) y += b2 * in[n - 2] - a2 * out[n - 2];
        EXPECT_NEAR(out[n], y, 1e-12) << n;
    }
}

TEST(ApplySettings, MapRunsBeforeTheFilter) {
    // Map first: 2 -> 2 (clamped), then halved: 1. The other order would give 2.
    std::vector<double> samples = {2.0, 0.5};
    apply_settings(samples,
                   {{"function", Json::parse("[[0, 1], [0, 2]]")},
                    {"sos", Json::parse("[[0.5, 0, 0, 1, 0, 0]]")}},
                   true);
    EXPECT_EQ(samples[0], 1.0);
    EXPECT_NEAR(samples[1], 0.5, 1e-15);
}

// ---------------------------------------------------------------------------
// Chunked rendering, checked bit for bit against one pass over the whole signal

// Every build of the elementwise passes; those the processor lacks fall back to
// one it has.
constexpr LaneBuild kLaneBuilds[] = {LaneBuild::Baseline, LaneBuild::Avx2, LaneBuild::Avx512};

// Bitwise comparison treats NaNs with equal bits as equal and +0 and −0 as different; operator==
// does neither.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult same_samples(const std::vector<double>& got,
                                        const std::vector<double>& want) {
    // Reports the first differing sample with both values.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " samples, want " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!same_bits(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "sample " << i << ": " << got[i] << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The whole envelope as one pass over it gives it: the plain shape, then the DRAG
// terms from gradient() over all its samples.
std::vector<Complex> whole_envelope(double amp, double width, double plateau, std::uint8_t shape,
                                    double block1, double block2, double rate) {
    // Mirrors the Drag test's arithmetic over all samples at once. This is what every window and
    // chunk must reproduce.
    const auto plain = real_parts(envelope(amp, width, plateau, shape, rate));
    std::vector<Complex> out(plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) out[k] = Complex{plain[k], 0.0};
    std::vector<double> b;
    if (!std::isnan(block1)) b.push_back(kTwoPi * block1);
    if (!std::isnan(block2)) b.push_back(kTwoPi * block2);
    // With no blocks the imaginary parts stay zero.
    if (b.empty()) return out;
    const double dt = 1.0 / rate;
    const auto d = gradient(plain, dt);
    double scale = 1.0 / b[0];
    // The scale is finished before the second derivative is taken, in the same order as the Drag
    // reference.
    if (b.size() == 2) {
        scale = scale + 1.0 / b[1];
        const auto dd = gradient(d, dt);
        const double f = 1.0 / (b[0] * b[1]);
        for (std::size_t k = 0; k < dd.size(); ++k) out[k].re = plain[k] - dd[k] * f;
    }
    for (std::size_t k = 0; k < d.size(); ++k) out[k].im = d[k] * scale;
    return out;
}

// Rate 1 is used, so width and plateau are counted in samples.
struct WindowCase {
    const char* what;
    std::uint8_t shape;
    double width, plateau, block1, block2;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.what; }

class EnvelopeWindow : public ::testing::TestWithParam<WindowCase> {};

// Every window of the envelope, ends included, has the whole envelope's values:
// the derivatives taken across a window's edge see the neighbours beyond it.
TEST_P(EnvelopeWindow, EveryWindowMatchesTheWholeEnvelope) {
    // Tries every window [first, first + count) and checks it against whole_envelope, so windows
    // starting or ending beside an edge must still see the neighbours that the derivatives need.
    const WindowCase& c = GetParam();
    const double rate = 1.0, amp = 0.75;
    // shaped_pulse has the same outer/inner result as shaped_envelope, but it yields an Envelope
    // to be evaluated later rather than samples.
    auto made = shaped_pulse(amp, c.width, c.plateau, c.shape, c.block1, c.block2, rate);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->has_value());
    const Envelope env = **made;
    const auto whole = whole_envelope(amp, c.width, c.plateau, c.shape, c.block1, c.block2, rate);
    // The envelope's length must equal the sample count of the one-pass reference.
    const std::uint64_t n = envelope_length(env);
    ASSERT_EQ(n, whole.size());
    // A single scratch is reused across all windows and lane builds, so state left over from one
    // call must not change the next.
    EnvelopeScratch scratch;
    for (std::uint64_t first = 0; first < n; ++first) {
        for (std::uint64_t count = 1; first + count <= n; ++count) {
            std::vector<Complex> window(count);
            // The lane build is cycled by first + count, so neighbouring windows use different
            // builds.
            const LaneBuild lanes = kLaneBuilds[(first + count) % std::size(kLaneBuilds)];
            envelope_values(env, rate, first, window, scratch, lanes);
            for (std::uint64_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same_bits(window[i].re, whole[first + i].re) &&
                            same_bits(window[i].im, whole[first + i].im))
                    << "window " << first << "+" << count << " sample " << i << ", lanes "
                    << static_cast<int>(lanes);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EnvelopeWindow,
    ::testing::Values(WindowCase{"one_sample_both_terms", 2, 0.5, 0.0, 1e-1, -3e-2},
                      WindowCase{"two_samples_both_terms", 2, 2.0, 0.0, 1e-1, -3e-2},
                      WindowCase{"three_samples_one_term", 0, 3.0, 0.0, 1e-1, kNaN},
                      WindowCase{"gaussian_no_drag", 2, 9.0, 2.0, kNaN, kNaN},
                      WindowCase{"gaussian_first_term", 2, 9.0, 2.0, 1e-1, kNaN},
                      WindowCase{"gaussian_second_term_only", 2, 9.0, 2.0, kNaN, -3e-2},
                      WindowCase{"gaussian_both_terms", 2, 9.0, 2.0, 1e-1, -3e-2},
                      WindowCase{"cosine_both_terms", 0, 8.0, 5.0, 2e-1, 7e-2},
                      WindowCase{"sech_both_terms", 4, 1.2, 0.4, 2e-1, 7e-2},
                      WindowCase{"square_both_terms", 3, 6.0, 0.0, 2e-1, 7e-2}),
    [](const auto& info) { return std::string(info.param.what); });

// Short shaped envelopes' values come from the cache as the whole envelope has
// them, computed once for all the pulses that share them; envelopes that differ
// in any bit (a zero's sign, a NaN's payload) have values of their own, and an
// envelope longer than the cache takes is not kept.
TEST(EnvelopeCache, SharedEnvelopesAreComputedOnceWithTheirOwnValues) {
    // Rate 3 with a plateau of 1. The envelopes below differ one at a time: in amplitude sign, in
    // block1's value, zero sign and NaN bits, in shape, and in width.
    const double rate = 3.0;
    const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    const auto make = [&](double amp, std::uint8_t shape, double width, double block1) {
        auto made = shaped_pulse(amp, width, 1.0, shape, block1, -2e-1, rate);
        EXPECT_TRUE(made.has_value() && made->has_value());
        return **made;
    };
    std::vector<ShapedEnvelope> envelopes = {
        make(0.5, 2, 7.0, 1e-1),  make(-0.5, 2, 7.0, 1e-1),    make(0.5, 2, 7.0, 0.0),
        make(0.5, 2, 7.0, -0.0),  make(0.5, 2, 7.0, kNaN),     make(0.5, 2, 7.0, other_nan),
        make(0.5, 0, 7.0, 1e-1),  make(0.5, 4, 7.0, 1e-1),     make(0.5, 2, 7.5, 1e-1),
    };
    // Square envelopes with distinct amplitudes are added until there are more envelopes than
    // EnvelopeCache::kEntries.
    for (int k = 0; envelopes.size() <= EnvelopeCache::kEntries; ++k)
        envelopes.push_back(make(0.01 * (k + 1), 3, 2.0, 1e-1));
    EnvelopeCache cache;
    EnvelopeScratch scratch;
    // The first call must match envelope_samples bit for bit. The second call must return the same
    // storage, which shows the values were kept rather than recomputed.
    const auto check = [&](const ShapedEnvelope& e, std::size_t i) {
        const std::vector<Complex> whole = envelope_samples(e, rate);
        // LaneBuild::Best lets the evaluator choose its own lane build.
        const std::span<const Complex> got = cache.values(e, rate, scratch, LaneBuild::Best);
        ASSERT_EQ(got.size(), whole.size()) << i;
        for (std::size_t k = 0; k < whole.size(); ++k)
            ASSERT_TRUE(same_bits(got[k].re, whole[k].re) && same_bits(got[k].im, whole[k].im))
                << i << " sample " << k;
        EXPECT_EQ(cache.values(e, rate, scratch, LaneBuild::Best).data(), got.data()) << i;
    };
    // More envelopes than entries, twice over: the oldest give way to new ones.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < envelopes.size(); ++i) check(envelopes[i], i);
    }
    // The width is chosen so the length exceeds kMaxSamples. The cache then returns an empty span,
    // leaving the caller to compute the values another way.
    const ShapedEnvelope longer = make(0.5, 2, EnvelopeCache::kMaxSamples / rate + 1.0, 1e-1);
    ASSERT_GT(longer.length, EnvelopeCache::kMaxSamples);
    EXPECT_TRUE(cache.values(longer, rate, scratch, LaneBuild::Best).empty());
}

// A channel to render: pulses in gathered order, sample count, settings, and
// where the pulses are split into the lists of several threads.
struct SignalCase {
    // Label used in test names and failure output.
    const char* what;
    std::vector<Pulse> pulses;
    std::optional<std::uint64_t> count;
    const char* settings;  // JSON object
    bool iir;
    // Indices where the pulse list is cut. Equal indices give an empty list, and with none there
    // is one list.
    std::vector<std::size_t> splits = {};
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

Pulse shaped(double t0, double width, double plateau, std::uint8_t shape, double block1,
             double block2, double frequency, double phase, double delta) {
    // Amplitude 0.6 at rate 1, so widths and starts are counted in samples.
    auto made = shaped_pulse(0.6, width, plateau, shape, block1, block2, 1.0);
    EXPECT_TRUE(made.has_value() && made->has_value());
    return Pulse{**made, t0, frequency, phase, delta};
}

// Copies the JSON object's members into a Settings map by key.
Settings settings_of(const SignalCase& c) {
    const Json settings = Json::parse(c.settings);
    Settings map;
    for (auto it = settings.begin(); it != settings.end(); ++it) map[it.key()] = it.value();
    return map;
}

// Builds the chunked renderer's input. If buffer_length fails, a failure is recorded and length
// falls back to 1 so the test can still run.
ChannelSignal signal_of(const SignalCase& c) {
    ChannelSignal signal;
    signal.pulses = pulse_lists(c.pulses, c.splits);
    signal.sample_rate = 1.0;
    auto length = buffer_length(signal.pulses, 1.0, c.count);
    EXPECT_TRUE(length.has_value());
    signal.length = length ? *length : 1;
    // Prepares the map and filter once, for use by every chunk.
    signal.settings = sample_settings(settings_of(c), c.iir);
    return signal;
}

// One pass over the whole signal: one buffer, every pulse in turn, then the map
// and the filter over all of it.
std::vector<double> whole_signal(const SignalCase& c) {
    // The reference ignores the splits. Chunked rendering must therefore give the same bits
    // whatever the split, which means lists add in the same order as the gathered pulses.
    auto samples = render_samples(c.pulses, 1.0, c.count);
    EXPECT_TRUE(samples.has_value());
    if (!samples) return {};
    apply_settings(*samples, settings_of(c), c.iir);
    return *samples;
}

class ChunkBoundaries : public ::testing::TestWithParam<SignalCase> {};

// Every chunk size and every lane build must reproduce the one-pass signal, including the pulses,
// the map and the filter state.
TEST_P(ChunkBoundaries, EveryChunkSizeGivesTheWholeSignal) {
    const SignalCase& c = GetParam();
    const ChannelSignal signal = signal_of(c);
    const std::vector<double> whole = whole_signal(c);
    ASSERT_EQ(whole.size(), signal.length);
    const std::size_t n = whole.size();
    // n − 1 is 0 for a one-sample signal and is skipped below. n + 7 and kChunkSamples cover
    // chunks larger than the signal.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{16}, n - 1, n, n + 7, kChunkSamples}) {
        if (chunk == 0) continue;
        for (const LaneBuild lanes : kLaneBuilds) {
            EXPECT_TRUE(same_samples(render_all(signal, chunk, lanes), whole))
                << "chunk " << chunk << ", lanes " << static_cast<int>(lanes);
        }
    }
}

// With at most 4 samples per chunk, position() after each chunk equals the samples delivered so
// far. An empty chunk marks the end, and asking again stays empty.
TEST_P(ChunkBoundaries, ChunksComeInOrderAtMostTheChunkSize) {
    const ChannelSignal signal = signal_of(GetParam());
    ChunkRenderer renderer(signal, 4);
    std::uint64_t total = 0;
    for (auto chunk = renderer.next(); !chunk.empty(); chunk = renderer.next()) {
        EXPECT_LE(chunk.size(), 4u);
        total += chunk.size();
        EXPECT_EQ(renderer.position(), total);
    }
    EXPECT_EQ(total, signal.length);
    EXPECT_TRUE(renderer.next().empty());
}

// Four knots for the map. The middle section has a0 = 0 and is passed over, so two sections
// filter.
const char* kMapAndFilter = R"({"function": [[-1, -0.2, 0.3, 1], [-0.9, -0.1, 0.4, 0.8]],
                               "sos": [[0.2, 0.3, 0.1, 1, -0.5, 0.2], [1, 0, 0, 0, 0, 0],
                                       [0.5, 0.1, 0, 2, -0.1, 0.05]]})";

// The ±1e16 samples make the sums depend on the order of addition, so any reordering of
// overlapping pulses shows in the bits.
INSTANTIATE_TEST_SUITE_P(
    Signals, ChunkBoundaries,
    ::testing::Values(
        SignalCase{"one_pulse_spans_several_chunks",
                   {shaped(3.0, 40.0, 0.0, 2, 1e-1, -3e-2, 0.11, 0.3, 1e-3)},
                   std::nullopt, "{}", false},
        SignalCase{"overlaps_add_in_gathered_order",
                   {shaped(9.0, 12.0, 3.0, 0, 2e-1, kNaN, 0.07, 0.0, 0.0),
                    pulse({{0.5, -0.25}, {1e16, 0.5}, {-1e16, 0.0}, {0.125, 1.0}}, 10.4, 0.2),
                    shaped(1.0, 20.0, 0.0, 4, kNaN, 7e-2, 0.31, 1.0, 2e-3),
                    pulse({{1.0, 0.0}, {-2.0, 3.0}}, 0.0)},
                   30, "{}", false},
        SignalCase{"dropped_and_nan_starts",
                   {pulse({{1.0, 0.0}, {2.0, 0.0}}, -0.5),
                    pulse({{3.0, 0.5}, {4.0, 0.5}, {5.0, 0.5}}, kNaN, 0.1),
                    shaped(2.0, 5.0, 0.0, 3, kNaN, kNaN, 0.2, 0.0, 0.0)},
                   12, "{}", true},
        SignalCase{"map_and_filter_state_cross_chunks",
                   {shaped(0.0, 25.0, 4.0, 2, 1e-1, -3e-2, 0.05, 0.2, 1e-3),
                    shaped(14.0, 9.0, 0.0, 0, kNaN, kNaN, 0.13, 0.0, 0.0)},
                   40, kMapAndFilter, true},
        SignalCase{"filter_disabled_map_only",
                   {shaped(0.0, 25.0, 4.0, 2, 1e-1, -3e-2, 0.05, 0.2, 1e-3)},
                   std::nullopt, kMapAndFilter, false},
        SignalCase{"no_pulses", {}, 9, kMapAndFilter, true},
        // Three threads' lists: the first starts late and goes back in time,
        // the second is empty, the third overlaps both; they add in list order.
        SignalCase{"lists_add_in_thread_order",
                   {shaped(20.0, 9.0, 0.0, 2, 1e-1, kNaN, 0.11, 0.3, 1e-3),
                    pulse({{0.5, -0.25}, {2.0, 0.5}, {-1.0, 0.0}}, 4.0, 0.2),
                    shaped(-0.4, 30.0, 2.0, 0, kNaN, -3e-2, 0.07, 1.0, 0.0),
                    pulse({{1.0, 0.0}, {1e16, 3.0}}, 21.0, 0.3, 0.5, 2e-3),
                    shaped(3.0, 25.0, 0.0, 4, 2e-1, 7e-2, 0.31, 0.0, 0.0),
                    pulse({{4.0, 1.0}}, -0.5, 0.1)},
                   std::nullopt, kMapAndFilter, true, {4, 4}},
        // Pulses sharing one envelope, at starts inside chunks and across them,
        // beside ones that differ from it in one bit.
        SignalCase{"pulses_share_envelopes",
                   {shaped(0.0, 9.0, 0.0, 2, 1e-1, kNaN, 0.11, 0.3, 1e-3),
                    shaped(4.0, 9.0, 0.0, 2, 1e-1, kNaN, 0.11, 0.3, 1e-3),
                    shaped(11.0, 9.0, 0.0, 2, 1e-1, kNaN, 0.2, 0.0, 0.0),
                    shaped(12.6, 9.0, 0.0, 2, -0.0, kNaN, 0.11, 0.3, 1e-3),
                    shaped(13.0, 9.0, 0.0, 2, 0.0, kNaN, 0.11, 0.3, 1e-3),
                    shaped(25.0, 9.0, 0.0, 2, 1e-1, kNaN, 0.07, 1.0, 0.0)},
                   std::nullopt, "{}", false, {3}},
        // Longer than a few render blocks (kBlockSamples): pulses, envelopes and
        // the filter state cross block boundaries inside a chunk.
        SignalCase{"pulses_cross_blocks",
                   {shaped(700.0, 2500.0, 300.0, 2, 1e-1, -3e-2, 0.05, 0.2, 1e-3),
                    shaped(1500.0, 1800.0, 0.0, 0, 2e-1, kNaN, 0.13, 0.0, 0.0),
                    shaped(0.0, 1100.0, 900.0, 4, kNaN, 7e-2, 0.31, 1.0, 2e-3),
                    pulse(std::vector<Complex>(3000, Complex{0.25, -0.5}), 1023.0, 0.07, 0.4,
                          1e-4)},
                   std::nullopt, kMapAndFilter, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Random channels: every kind of envelope, starts before, inside and past the
// others, random chunk sizes.
TEST(ChunkBoundaries, RandomSignalsMatchTheWholeSignal) {
    // Fixed seeds make a failing round reproducible from its number.
    std::mt19937_64 rng(12);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    // pick(n) draws from 0 to n − 1, so n must be at least 1.
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    for (int round = 0; round < 200; ++round) {
        // The filter flag is random too; it only matters when the filter settings are chosen.
        SignalCase c{"random", {}, std::nullopt, "{}", pick(2) == 1};
        const std::size_t pulses = pick(6);
        for (std::size_t p = 0; p < pulses; ++p) {
            const double t0 = uniform(-3.0, 60.0);
            const double f = uniform(0.0, 0.5), ph = uniform(-3.0, 3.0), delta = uniform(-0.01, 0.01);
            if (pick(3) == 0) {
                // About a third of the pulses are raw envelopes of 1 to 30 samples. Half of them
                // have a zero imaginary part.
                std::vector<Complex> env(1 + pick(30));
                for (Complex& v : env) v = Complex{uniform(-1, 1), pick(2) ? uniform(-1, 1) : 0.0};
                c.pulses.push_back(pulse(std::move(env), t0, f, ph, delta));
            } else {
                // Positive block1 and negative block2 values, each present half the time.
                const double b1 = pick(2) ? uniform(0.05, 0.5) : kNaN;
                const double b2 = pick(2) ? uniform(-0.5, -0.05) : kNaN;
                c.pulses.push_back(shaped(t0, uniform(0.3, 50.0), pick(2) ? uniform(0.0, 20.0) : 0.0,
                                          static_cast<std::uint8_t>(pick(5)), b1, b2, f, ph, delta));
            }
        }
        // A count below the pulses' reach is covered by the length rule, which then uses the pulse
        // end.
        if (pick(2)) c.count = pick(80);
        if (pick(2)) c.settings = kMapAndFilter;
        // Up to three cuts, each at any index from 0 to the pulse count, sorted so the lists come
        // in order.
        for (std::size_t split = pick(4); split > 0; --split) c.splits.push_back(pick(pulses + 1));
        std::sort(c.splits.begin(), c.splits.end());
        const ChannelSignal signal = signal_of(c);
        // The length is at least 1, so the bound is at least 1 and pick's range is never empty.
        const std::size_t chunk = 1 + pick(std::min<std::uint64_t>(signal.length + 3, 70));
        const LaneBuild lanes = kLaneBuilds[pick(std::size(kLaneBuilds))];
        ASSERT_TRUE(same_samples(render_all(signal, chunk, lanes), whole_signal(c)))
            << "round " << round << ", chunk " << chunk << ", lanes " << static_cast<int>(lanes);
    }
}

// Filtering a signal piece by piece: each section's two state values carry over.
TEST(SosCascade, StateCarriesAcrossPieces) {
    // The middle section has a0 = 0 and is skipped, as in the "sos" setting.
    const std::vector<SosSection> sections = {{0.2, 0.3, 0.1, 1.0, -0.5, 0.2},
                                              {1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                              {0.5, 0.1, 0.0, 2.0, -0.1, 0.05}};
    std::vector<double> signal(23);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.7 * static_cast<double>(i)) + (i == 4 ? 3.0 : 0.0);
    const std::vector<double> whole = sos_filter(signal, sections);
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{1}, {2}, {5}, {22, 1}, {1, 22}, {3, 0, 7}}) {
        std::vector<double> samples = signal;
        SosCascade cascade(sections);
        std::size_t at = 0, k = 0;
        while (at < samples.size()) {
            // The piece sizes cycle through the pattern, clipped to the samples that remain. A
            // piece of 0 filters an empty span, which must leave the state as it was.
            const std::size_t n = std::min(pieces[k++ % pieces.size()], samples.size() - at);
            cascade.filter(std::span<double>(samples.data() + at, n));
            at += n;
        }
        // Each cascade must reproduce sos_filter over the whole signal, bit for bit.
        EXPECT_TRUE(same_samples(samples, whole)) << pieces.size() << " " << pieces[0];
    }
}

// ---------------------------------------------------------------------------
// Map evaluation: every path of PchipEvaluator (four lanes for a few ascending
// knots, bisection for many, the scan otherwise) against pchip_value, bit for bit

struct MapCase {
    // Label used in test names and failure output.
    const char* what;
    std::vector<double> xs, ys;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.what; }

// Samples around every knot and the map's ends, every kind of special value, and
// a sweep across the range and beyond it.
std::vector<double> probe_samples(const std::vector<double>& xs) {
    // Zeros of both signs, infinities, NaNs of both signs and another payload, the extreme finite
    // magnitudes and the smallest subnormal.
    std::vector<double> out = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN,
                               std::bit_cast<double>(std::uint64_t{0x7ff4000000000123}),
                               1e308, -1e308, 5e-324};
    // For each knot: the knot itself, its two nearest doubles, ±0.25 around it, and its negation.
    for (double x : xs) {
        out.insert(out.end(), {x, std::nextafter(x, kInf), std::nextafter(x, -kInf), x + 0.25,
                               x - 0.25, -x});
    }
    // Midpoints are formed as 0.5·a + 0.5·b, so they stay finite even when a + b would overflow.
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) out.push_back(0.5 * xs[k] + 0.5 * xs[k + 1]);
    const double lo = xs.front(), hi = xs.back();
    // The sweep runs from 20% below the range to 20% above it, and only when both ends are finite.
    if (std::isfinite(lo) && std::isfinite(hi)) {
        const double span = hi - lo;
        for (int i = -20; i <= 120; ++i) out.push_back(lo + span * (i / 100.0));
    }
    return out;
}

class PchipPaths : public ::testing::TestWithParam<MapCase> {};

// pchip_value is the reference. For each lane build, every slice length from 1 to 9 is tried over
// back-to-back slices. Then pchip_eval_in_place runs from offsets 0 to 3, so groups of four fall
// at each alignment.
TEST_P(PchipPaths, EveryPathGivesPchipValueBitForBit) {
    const MapCase& c = GetParam();
    const auto map = make_pchip_map(c.xs, c.ys);
    ASSERT_TRUE(map);
    const std::vector<double> samples = probe_samples(c.xs);
    std::vector<double> want(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) want[i] = pchip_value(*map, samples[i]);
    // Every length up to a few groups of four, then all at once from each offset.
    for (const LaneBuild lanes : kLaneBuilds) {
        // The evaluator is const, so one instance is reused across all slices.
        const PchipEvaluator evaluator(*map, lanes);
        for (std::size_t n = 1; n <= 9 && n <= samples.size(); ++n) {
            for (std::size_t at = 0; at + n <= samples.size(); at += n) {
                std::vector<double> got(samples.begin() + at, samples.begin() + at + n);
                evaluator.apply(got);
                ASSERT_TRUE(same_samples(got, std::vector<double>(want.begin() + at,
                                                                  want.begin() + at + n)))
                    << n << " samples from " << at << ", lanes " << static_cast<int>(lanes);
            }
        }
    }
    // Offsets 0 to 3 move the sample alignment through every position within a group of four.
    for (std::size_t at = 0; at < 4; ++at) {
        std::vector<double> got(samples.begin() + at, samples.end());
        pchip_eval_in_place(got, *map);
        ASSERT_TRUE(same_samples(got, std::vector<double>(want.begin() + at, want.end())))
            << "from " << at;
    }
}

// Knot values sin(k·scale): for these scales they rise and fall.
std::vector<double> sine_knots(std::size_t n, double scale) {
    std::vector<double> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(std::sin(static_cast<double>(k) * scale));
    return out;
}

// Evenly spaced ascending knots starting at −1.
std::vector<double> ramp(std::size_t n, double step) {
    std::vector<double> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<double>(k) * step - 1.0);
    return out;
}

// In "width_overflows" the width 1.7e308 − (−1.7e308) exceeds the double range, while "huge_knots"
// keeps each width finite. The equal, signed-zero, infinite, NaN, unordered and descending cases
// reach the paths that are not plain ascending.
INSTANTIATE_TEST_SUITE_P(
    Maps, PchipPaths,
    ::testing::Values(
        MapCase{"two_knots", {-1, 1}, {-0.8, 0.8}},
        MapCase{"five_knots", {-1, -0.5, 0, 0.5, 1}, {-0.8, -0.45, 0, 0.45, 0.8}},
        MapCase{"turning_values", {-1, -0.2, 0.3, 1}, {-0.9, 0.4, -0.1, 0.8}},
        MapCase{"sixteen_knots", ramp(16, 0.13), sine_knots(16, 0.7)},
        MapCase{"seventeen_knots", ramp(17, 0.13), sine_knots(17, 0.7)},
        MapCase{"fifty_knots", ramp(50, 0.041), sine_knots(50, 0.3)},
        MapCase{"equal_knots_first", {0, 0, 1, 2}, {3, 4, 5, 4}},
        MapCase{"equal_knots_inside", {0, 1, 2, 2, 3, 4}, {0, 1, 2, 3, 4, 5}},
        MapCase{"equal_knots_last", {0, 1, 1}, {1, 2, 3}},
        MapCase{"all_knots_equal", {1, 1, 1}, {1, 2, 3}},
        MapCase{"signed_zero_knots", {-0.0, 0.0, 1}, {2, -1, 1}},
        MapCase{"width_overflows", {-1.7e308, 1.7e308}, {0, 1}},
        MapCase{"huge_knots", {-1.7e308, 0, 1.7e308}, {-1, 0.5, 1}},
        MapCase{"infinite_knots", {-kInf, 0, kInf}, {1, 2, 3}},
        MapCase{"infinite_value", {0, 1, 2, 3}, {0, kInf, 1, 0}},
        MapCase{"nan_value", {0, 1, 2}, {0, kNaN, 1}},
        MapCase{"unordered_knots", {2, 0, 1}, {7, 8, 9}},
        MapCase{"nan_knot", {0, kNaN, 1}, {1, 2, 3}},
        MapCase{"descending_knots", {1, 0.5, 0, -1}, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.what); });

// Knots in any order, beyond the few that the scan takes: the evaluator finds the
// first holding interval through the regions that the knot values cut out, and
// must give pchip_value's bits at every knot, beside it, between knots and at
// every special value.

struct KnotSet {
    // Label used in failure output.
    std::string what;
    std::vector<double> xs;
};

// Descending runs, equal knots, NaN, infinities and both zeros, alone and mixed,
// then random knots drawn from a few values (so that many are equal) and from a
// range.
std::vector<KnotSet> adversarial_knots() {
    // add takes its arguments by value, so changing a vector after adding it leaves the set that
    // was already added unchanged.
    std::vector<KnotSet> out;
    auto add = [&](std::string what, std::vector<double> xs) { out.push_back({std::move(what), std::move(xs)}); };
    std::vector<double> descending, zigzag, steps, nested, zeros, nan_ends, infinite;
    for (int k = 0; k < 40; ++k) {
        descending.push_back(1.0 - k * 0.05);
        zigzag.push_back(k % 2 ? -k * 0.1 : k * 0.1);
        steps.push_back(static_cast<double>(k / 3 % 5));                  // equal knots, up and down
        // Every fourth knot widens the span, to −k or k, and the others fall inside it.
        nested.push_back(k % 4 == 0 ? -k : k % 4 == 1 ? k : 0.5 * k - 7);  // wide, then inside
        zeros.push_back(k % 3 == 0 ? 0.0 : k % 3 == 1 ? -0.0 : (k % 2 ? 1.0 : -1.0));
        nan_ends.push_back(k == 0 || k == 39 || k % 7 == 3 ? kNaN : std::sin(k * 0.9));
        infinite.push_back(k % 5 == 0 ? kInf : k % 5 == 2 ? -kInf : std::cos(k * 0.7));
    }
    add("descending", descending);
    add("zigzag", zigzag);
    add("equal_knots_up_and_down", steps);
    add("nested_intervals", nested);
    add("signed_zeros", zeros);
    add("nan_first_last_and_inside", nan_ends);
    add("infinities", infinite);
    // A NaN at the first knot of a descending run.
    std::vector<double> nan_first = descending;
    nan_first[0] = kNaN;
    add("nan_first_descending", nan_first);
    std::vector<double> nan_last = zigzag;
    nan_last.back() = kNaN;
    add("nan_last_zigzag", nan_last);
    std::vector<double> all_nan(20, kNaN);
    add("all_nan", all_nan);
    // The all-NaN set is already added, so this makes a second set in which only knots 7 and 8
    // form an ordered interval.
    all_nan[7] = 0.5;
    all_nan[8] = 1.5;
    add("one_interval_among_nan", all_nan);
    // Twenty negative zeros with one positive zero among them, which compare equal while differing
    // in bits.
    std::vector<double> all_equal(20, -0.0);
    all_equal[10] = 0.0;
    add("all_zero", all_equal);
    std::vector<double> ascending_then_nan;
    for (int k = 0; k < 30; ++k) ascending_then_nan.push_back(k);
    ascending_then_nan[29] = kNaN;
    add("ascending_but_nan_last", ascending_then_nan);

    // A fixed seed keeps the random knot sets the same on every run.
    std::mt19937 rng(2106);
    const double few[] = {-2, -1, -0.0, 0.0, 0.5, 1, 2, kNaN, kInf, -kInf};
    // Each size gets four sets drawn from the few values, so equal knots are common, and four
    // drawn uniformly from [−3, 3].
    for (int n : {17, 18, 25, 64, 200}) {
        for (int rep = 0; rep < 4; ++rep) {
            std::vector<double> xs;
            for (int k = 0; k < n; ++k) xs.push_back(few[rng() % std::size(few)]);
            add("few_values_" + std::to_string(n) + "_" + std::to_string(rep), xs);
            std::uniform_real_distribution<double> any(-3, 3);
            xs.clear();
            for (int k = 0; k < n; ++k) xs.push_back(any(rng));
            add("random_" + std::to_string(n) + "_" + std::to_string(rep), xs);
        }
    }
    return out;
}

// Any knot order, and an infinite value at every eleventh knot, must still give pchip_value's
// bits.
TEST(PchipIndex, AnyKnotOrderGivesPchipValueBitForBit) {
    std::mt19937 rng(31);
    for (const KnotSet& set : adversarial_knots()) {
        std::vector<double> ys;
        for (std::size_t k = 0; k < set.xs.size(); ++k) {
            // Indices 5, 16, 27 and so on get +∞ as their value, and the rest get sin(1.3k).
            ys.push_back(k % 11 == 5 ? kInf : std::sin(static_cast<double>(k) * 1.3));
        }
        const auto map = make_pchip_map(set.xs, ys);
        ASSERT_TRUE(map) << set.what;
        std::vector<double> samples = probe_samples(set.xs);
        std::uniform_real_distribution<double> around(-4, 4);
        // 400 extra samples from [−4, 4] land between and around the knots.
        for (int i = 0; i < 400; ++i) samples.push_back(around(rng));
        std::vector<double> want(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) want[i] = pchip_value(*map, samples[i]);
        std::vector<double> got = samples;
        // Built without a lane build, so the default path is the one under test.
        PchipEvaluator(*map).apply(got);
        EXPECT_TRUE(same_samples(got, want)) << set.what;
    }
}

}  // namespace
}  // namespace velk
