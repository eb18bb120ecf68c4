/*
 * Builds the whole-signal reference that ChunkRenderer is checked against. Each pulse's envelope
 * is computed over all its samples, mixed with its carrier one sample at a time and added into one
 * zeroed buffer, the lists in turn and each in emission order. Sizing goes through buffer_length
 * and place_pulse, so lengths, dropped pulses and errors match the renderer's. The map and cascade
 * helpers run a fresh PchipEvaluator or SosCascade over a whole span. render_all gathers the
 * chunked output into one vector for comparison.
 */
#include "reference_render.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "numeric.hpp"

namespace velk {

std::vector<Complex> envelope_samples(const Envelope& envelope, double sample_rate) {
    // Sized to the envelope's full length and filled from index 0, so every sample is computed in
    // one call.
    std::vector<Complex> out(static_cast<std::size_t>(envelope_length(envelope)));
    EnvelopeScratch scratch;
    envelope_values(envelope, sample_rate, 0, out, scratch);
    return out;
}

Expected<std::optional<std::vector<Complex>>, RunError> shaped_envelope(
    double amp, double width, double plateau, std::uint8_t shape, double block1, double block2,
    double sample_rate) {
    auto pulse = shaped_pulse(amp, width, plateau, shape, block1, block2, sample_rate);
    if (!pulse) return Unexpected(std::move(pulse).error());
    // A pulse that yields nothing (for instance a zero amplitude) gives an empty optional rather
    // than an empty vector.
    if (!*pulse) return std::optional<std::vector<Complex>>();
    return std::optional<std::vector<Complex>>(envelope_samples(Envelope(**pulse), sample_rate));
}

std::vector<double> gradient(const std::vector<double>& v, double dx) {
    const std::uint64_t n = v.size();
    std::vector<double> out(v.size());
    // For example, dx = 0.5 gives r = 2 and half_r = 1, the factors of a one-sided and a central
    // difference.
    const double r = 1.0 / dx;
    const double half_r = 0.5 * r;
    auto get = [&v](std::uint64_t i) { return v[static_cast<std::size_t>(i)]; };
    for (std::uint64_t k = 0; k < n; ++k) out[k] = slope_at(k, n, r, half_r, get);
    return out;
}

Expected<std::vector<double>, RunError> zero_buffer(std::uint64_t length) {
    if (length > kMaxBufferSamples) {
        // The limit's error, as buffer_length gives it.
        return Unexpected(buffer_length({}, 1.0, length).error());
    }
    return unless_out_of_memory(
        [&]() -> Expected<std::vector<double>, RunError> {
            return std::vector<double>(static_cast<std::size_t>(length), 0.0);
        },
        [&] {
            return Unexpected(RunError::message("Out of memory allocating a sample buffer of " +
                                                std::to_string(length) + " samples"));
        });
}

PulseList pulse_list(const std::vector<Pulse>& pulses) {
    PulseList list;
    for (const Pulse& p : pulses) list.push_back(p);
    return list;
}

PulseLists pulse_lists(const std::vector<Pulse>& pulses, const std::vector<std::size_t>& splits) {
    // Starts with one list, which gets every pulse before the first split. Each split at or before
    // i opens a new list before pulse i. For example, four pulses with splits {2} give {p0, p1}
    // and {p2, p3}. A repeated split or a split at 0 leaves an empty list, and splits at or past
    // the end add none.
    PulseLists lists(1);
    std::size_t next_split = 0;
    for (std::size_t i = 0; i < pulses.size(); ++i) {
        while (next_split < splits.size() && splits[next_split] <= i) {
            lists.emplace_back();
            ++next_split;
        }
        lists.back().push_back(pulses[i]);
    }
    return lists;
}

std::uint64_t mixed_samples(const ChannelSignal& signal) {
    std::uint64_t n = 0;
    for (const PulseList& list : signal.pulses) {
        list.for_each([&](const Pulse& p) {
            // Dropped pulses add nothing, and a pulse cut at the channel's end counts only its
            // kept samples.
            if (const auto place = place_pulse(p, signal.sample_rate, signal.length))
                n += place->end - place->start;
        });
    }
    return n;
}

namespace {

// Adds the pulse's first env.size() samples, whose envelope values are `env`,
// mixed with the carrier (the real part), into dst[0 .. env.size() - 1]: the
// angle of sample i counted from the pulse's own start, its time i * dt.
void mix_pulse(const Pulse& p, std::span<const Complex> env, double dt, double* dst) {
    for (std::size_t i = 0; i < env.size(); ++i) {
        const double tau = static_cast<double>(i) * dt;
        // The frequency term uses the absolute time tau + t0, while delta uses only tau, the time
        // since the pulse's own start. For example, at i = 0 the angle is (t0 * frequency) * 2π +
        // phase.
        const double theta = (((tau + p.t0) * p.frequency) + (p.delta * tau)) * kTwoPi + p.phase;
        dst[i] += env[i].re * std::cos(theta) - env[i].im * std::sin(theta);
    }
}

}  // namespace

void render_pulses(std::vector<double>& buffer, const PulseLists& pulses, double fs) {
    const double dt = 1.0 / fs;
    // Resolved once to the lanes this machine can run, and shared by every pulse's envelope_values
    // call.
    const LaneBuild lanes = runnable_lanes(LaneBuild::Best);
    std::vector<Complex> env;
    EnvelopeScratch scratch;
    for (const PulseList& list : pulses) {
        list.for_each([&](const Pulse& p) {
            const auto place = place_pulse(p, fs, buffer.size());
            if (!place) return;
            // Only the placed samples are computed, from envelope index 0, since a placed pulse
            // never starts before sample 0.
            env.resize(static_cast<std::size_t>(place->end - place->start));
            envelope_values(p.envelope, fs, 0, env, scratch, lanes);
            mix_pulse(p, env, dt, buffer.data() + place->start);
        });
    }
}

void render_pulses(std::vector<double>& buffer, const std::vector<Pulse>& pulses, double fs) {
    render_pulses(buffer, pulse_lists(pulses), fs);
}

Expected<std::vector<double>, RunError> render_samples(const PulseLists& pulses, double fs,
                                                       std::optional<std::uint64_t> sample_count) {
    auto length = buffer_length(pulses, fs, sample_count);
    if (!length) return Unexpected(std::move(length).error());
    auto buffer = zero_buffer(*length);
    // A failed allocation is returned as is, carrying its error.
    if (!buffer) return buffer;
    render_pulses(*buffer, pulses, fs);
    return buffer;
}

Expected<std::vector<double>, RunError> render_samples(const std::vector<Pulse>& pulses, double fs,
                                                       std::optional<std::uint64_t> sample_count) {
    return render_samples(pulse_lists(pulses), fs, sample_count);
}

void pchip_eval_in_place(std::span<double> samples, const PchipMap& map) {
    PchipEvaluator(map).apply(samples);
}

std::vector<double> pchip_eval(const std::vector<double>& samples, const PchipMap& map) {
    std::vector<double> out = samples;
    pchip_eval_in_place(out, map);
    return out;
}

void sos_filter_in_place(std::span<double> samples, const std::vector<SosSection>& sections) {
    SosCascade(sections).filter(samples);
}

std::vector<double> sos_filter(const std::vector<double>& samples,
                               const std::vector<SosSection>& sections) {
    std::vector<double> out = samples;
    sos_filter_in_place(out, sections);
    return out;
}

void apply_settings(std::vector<double>& samples, const Settings& settings, bool enable_iir) {
    const SampleSettings applied = sample_settings(settings, enable_iir);
    // The map runs before the cascade, the same order the renderer uses for each block.
    if (applied.map) pchip_eval_in_place(samples, *applied.map);
    if (applied.sos) sos_filter_in_place(samples, *applied.sos);
}

std::vector<double> render_all(const ChannelSignal& signal, std::size_t chunk_samples,
                               LaneBuild lanes) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(signal.length));
    ChunkRenderer renderer(signal, chunk_samples, lanes);
    // An empty chunk marks the end of the channel, so the loop collects every sample exactly once.
    for (auto chunk = renderer.next(); !chunk.empty(); chunk = renderer.next()) {
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

}  // namespace velk
