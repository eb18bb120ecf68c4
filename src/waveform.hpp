// Waveforms of a channel run: shaped envelopes with their DRAG correction, the
// rendering of pulses into samples, and what a module's two optional
// post-processing settings (the "function" sample map, sample_map.hpp, and the
// "sos" filter cascade, iir_sections.hpp) do to them. The whole-signal renderer
// that the tests compare this one with is in tests/support.
//
// A channel is rendered chunk by chunk (ChunkRenderer): pulses keep the parameters
// of their envelopes, whose values are computed for the samples of the chunk at
// hand, and the filter state carries over from one chunk to the next. Every sample
// gets the arithmetic, in the order, of one pass over the whole signal, so the
// chunk size never changes a bit of the result. The pulses are read where the
// block threads left them, one list per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "expected.hpp"
#include "iir_sections.hpp"
#include "numeric.hpp"
#include "program.hpp"
#include "run_error.hpp"
#include "sample_map.hpp"
#include "segmented_list.hpp"

namespace velk {

// Limits of one channel run. A request beyond either ends the run with an error
// that names the limit, before the channel's files are created.
//
// Samples of one shaped-pulse envelope: 2^27. An infinite or huge width + plateau
// asks for more and is refused.
inline constexpr std::uint64_t kMaxEnvelopeSamples = std::uint64_t{1} << 27;
// Samples of one channel: 2^28 f64 samples, a 2 GiB file. A huge sample_count, or
// a pulse whose start t0 * sample_rate is huge, asks for more and is refused.
inline constexpr std::uint64_t kMaxBufferSamples = std::uint64_t{1} << 28;

// Samples rendered at a time when a channel is written: 64 Ki (512 KiB).
inline constexpr std::size_t kChunkSamples = std::size_t{1} << 16;
// Samples of a chunk that go through all the rendering steps at a time: 1 Ki, so
// that the samples, their envelope values and carrier angles (32 KiB) stay in
// the first-level cache.
inline constexpr std::size_t kBlockSamples = std::size_t{1} << 10;

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// Shape codes of a ShapedPulse; every code other than 2, 3 and 4 is a cosine edge.
enum class PulseShape : std::uint8_t { Cosine = 0, Gaussian = 2, Square = 3, Sech = 4 };
PulseShape pulse_shape(std::uint8_t code);

// The envelope of a shaped pulse, kept as the resolved fields of its ShapedPulse
// and its length. Its values are computed on demand for any range of its samples
// (envelope_values), from quantities that these and the channel's sample rate
// give, derived where they are used.
struct ShapedEnvelope {
    double amp = 0.0;
    double width = 0.0;
    double plateau = 0.0;
    double block1 = 0.0;  // the DRAG parameters, NaN when absent
    double block2 = 0.0;
    std::uint32_t length = 0;  // samples, 1 ..= kMaxEnvelopeSamples
    PulseShape shape = PulseShape::Cosine;
};
static_assert(kMaxEnvelopeSamples <= UINT32_MAX);

// A sampled waveform of the module times its amplitude, its samples the elements
// of a DATA array as the waveform plays them (played_sample): a real sample x
// gives (x * a, 0), a complex one (re * a, im * a). The array is the module's,
// which outlives the pulses of its run.
struct RealSamples {
    DataView samples;
    double amplitude = 0.0;
};
struct ComplexSamples {
    DataView samples;
    double amplitude = 0.0;
};

// Where the baseband envelope of a pulse comes from (never empty).
using Envelope = std::variant<ShapedEnvelope, RealSamples, ComplexSamples>;

std::uint64_t envelope_length(const Envelope& envelope);

// Reused storage for the neighbouring values that the DRAG derivatives need.
struct EnvelopeScratch {
    std::vector<double> shape;
    std::vector<double> slope;
};

// Writes the envelope's samples first .. first + out.size() - 1 (all inside the
// envelope) into `out`: bit for bit the values of the whole envelope at those
// indices, its derivatives one-sided at the envelope's ends and central inside.
// `sample_rate` is the channel's, which a shaped envelope's samples are spaced by.
void envelope_values(const Envelope& envelope, double sample_rate, std::uint64_t first,
                     std::span<Complex> out, EnvelopeScratch& scratch,
                     LaneBuild lanes = LaneBuild::Best);

// The values of the short shaped envelopes that the pulses of a channel share:
// a program plays a few pulse shapes (its gates) many times, and each is
// computed once. Two envelopes whose fields are the same, bit for bit, have the
// same values. Holds at most kEntries envelopes of at most kMaxSamples samples,
// giving up the one taken in longest ago for a new one.
class EnvelopeCache {
public:
    static constexpr std::size_t kEntries = 16;
    static constexpr std::uint32_t kMaxSamples = 2048;

    // All the values of the envelope (envelope_values from its first sample),
    // computed when it is first asked for; none for an envelope longer than
    // kMaxSamples. Valid until the next call.
    std::span<const Complex> values(const ShapedEnvelope& envelope, double sample_rate,
                                    EnvelopeScratch& scratch, LaneBuild lanes);

private:
    struct Entry {
        ShapedEnvelope envelope;
        std::vector<Complex> values;
    };
    std::vector<Entry> entries_;
    std::size_t next_ = 0;  // the entry a new envelope replaces once all are taken
};

// One emitted pulse: its baseband envelope (already scaled by the amplitude), the
// start time on the thread's clock, and the carrier frequency, phase and linear
// frequency offset `delta` that mix it into the channel.
struct Pulse {
    Envelope envelope;
    double t0 = 0.0;
    double frequency = 0.0;
    double phase = 0.0;
    double delta = 0.0;
};
static_assert(sizeof(Pulse) <= 88, "a pulse is kept in 88 bytes");

// A block thread's pulses in emission order, appended without moving them
// (SegmentedList; segments of up to 4096 pulses, 352 KiB).
using PulseList = SegmentedList<Pulse, 4096>;
// The pulses of a channel run: one list per block thread, in thread order. Their
// gathered order, the lists in turn and each in emission order, is the order in
// which pulses add into a sample.
using PulseLists = std::vector<PulseList>;

// The envelope of a shaped pulse whose fields are resolved. No value (nullopt)
// when the pulse yields nothing: a total length of zero or less, a sample rate of
// zero or less, or an amplitude of zero. `block1` / `block2` are the DRAG
// parameters, NaN when absent. An envelope longer than kMaxEnvelopeSamples is an
// error.
Expected<std::optional<ShapedEnvelope>, RunError> shaped_pulse(double amp, double width,
                                                               double plateau, std::uint8_t shape,
                                                               double block1, double block2,
                                                               double sample_rate);

// Sample index of a start time: t0 * fs rounded half away from zero, saturated to
// the signed 64-bit range; NaN gives 0.
std::int64_t start_index(double t0, double fs);

// The samples of a channel that a pulse covers: [start, end).
struct Placement {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Where a pulse lands in a channel of `length` samples: from its start index
// (start_index) for its envelope's length, cut at the channel's end. None when it
// starts before sample 0 or at or after the end: such a pulse is dropped whole.
std::optional<Placement> place_pulse(const Pulse& pulse, double fs, std::uint64_t length);

// Length of the channel's samples: at least 1, at least every pulse's end
// (pulses starting before sample 0 do not count), at least `sample_count`. A
// length beyond kMaxBufferSamples is an error.
Expected<std::size_t, RunError> buffer_length(const PulseLists& pulses, double fs,
                                              std::optional<std::uint64_t> sample_count);

// What a module's settings do to a channel's samples: the "function" map, then,
// when the channel enables it, the "sos" cascade. Malformed settings do nothing.
struct SampleSettings {
    std::optional<PchipMap> map;
    std::optional<std::vector<SosSection>> sos;
};
SampleSettings sample_settings(const Settings& settings, bool enable_iir);

// What a channel run leaves to render: the pulses, one list per block thread
// (PulseLists), the channel's length (within kMaxBufferSamples), its sample rate
// and settings.
struct ChannelSignal {
    PulseLists pulses;
    std::uint64_t length = 1;
    double sample_rate = 0.0;
    SampleSettings settings;
};

// Produces a channel's samples chunk by chunk into one reused buffer. A chunk is
// made block by block (kBlockSamples): each block zeroed, the pulses that overlap
// it added in gathered order, then mapped and filtered. The pulses are read where
// the signal holds them, each taken up when the render reaches its start and let
// go past its end; the renderer keeps only the pulses that overlap the block at
// hand and, for each thread's list, where the next stretch of non-decreasing
// starts begins. The signal must outlive the renderer.
class ChunkRenderer {
public:
    explicit ChunkRenderer(const ChannelSignal& signal, std::size_t chunk_samples = kChunkSamples,
                           LaneBuild lanes = LaneBuild::Best);

    // The next chunk (at most chunk_samples samples), valid until the next call;
    // empty once the channel is complete.
    std::span<const double> next();

    // Samples handed out so far.
    std::uint64_t position() const { return position_; }

private:
    // A stretch of one list's pulses whose start indices do not decrease: the
    // pulses from `next` to `end`, the first of which starts at `start`.
    struct Run {
        std::int64_t start = 0;
        std::size_t list = 0;
        std::size_t next = 0;
        std::size_t end = 0;
    };
    // A pulse that overlaps the block at hand: the pulse, its place in gathered
    // order and where it ends in the channel. A channel's pulses number fewer
    // than 2^32 (each comes from an instruction of its module, run once) and its
    // samples fewer than 2^32 (kMaxBufferSamples).
    struct Active {
        const Pulse* pulse = nullptr;
        std::uint32_t rank = 0;
        std::uint32_t end = 0;
    };
    static_assert(kMaxBufferSamples <= UINT32_MAX);

    void take_up(std::uint64_t first, std::uint64_t end);
    void render_block(std::uint64_t first, std::size_t count, double* out);
    void add_pulse(const Pulse& pulse, std::uint64_t k0, std::size_t count, double dt, double* dst);
    void finish_filter();

    const ChannelSignal& signal_;
    std::size_t chunk_;
    LaneBuild lanes_;
    std::uint64_t position_ = 0;
    std::vector<std::uint32_t> list_rank_;  // by list: the gathered rank of its first pulse
    std::vector<Run> runs_;                 // a heap: the run that starts first on top
    std::vector<Active> active_;            // ascending rank
    std::vector<Active> taken_;             // taken up for the block at hand
    std::vector<Active> merged_;
    std::optional<PchipEvaluator> map_;
    std::optional<SosCascade> sos_;
    std::vector<double> samples_;
    std::vector<Complex> envelope_;  // one block's envelope values
    EnvelopeCache envelopes_;
    // Samples of the last rendered block still to be filtered (see render_block).
    double* unfiltered_ = nullptr;
    double* unfiltered_end_ = nullptr;
    EnvelopeScratch scratch_;
};

}  // namespace velk
