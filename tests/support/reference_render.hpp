// The whole-signal renderer that the tests, the fuzz targets and the render
// benchmark compare the chunked renderer (ChunkRenderer) with: one buffer for the
// whole channel, every pulse mixed into it in turn over all its samples, then the
// "function" map and the "sos" cascade over all of it. It places, maps and
// filters through the product's own rules (place_pulse, PchipEvaluator,
// SosCascade); it mixes each pulse with its carrier one sample at a time, in the
// written order of the operations, where the renderer computes the carrier
// angles a few lanes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "expected.hpp"
#include "program.hpp"
#include "run_error.hpp"
#include "waveform.hpp"

namespace velk {

// Every sample of the envelope, at `sample_rate` (which only a shaped envelope's
// samples depend on).
std::vector<Complex> envelope_samples(const Envelope& envelope, double sample_rate = 1.0);

// The envelope of a shaped pulse (shaped_pulse) with all its samples.
Expected<std::optional<std::vector<Complex>>, RunError> shaped_envelope(
    double amp, double width, double plateau, std::uint8_t shape, double block1, double block2,
    double sample_rate);

// Numerical derivative with spacing dx: one-sided at the ends, central inside.
std::vector<double> gradient(const std::vector<double>& v, double dx);

// A zero-filled buffer of `length` samples, or the buffer limit's error.
Expected<std::vector<double>, RunError> zero_buffer(std::uint64_t length);

// The pulses as one thread's list, in the given order.
PulseList pulse_list(const std::vector<Pulse>& pulses);
// The pulses split into lists before the positions `splits` (ascending): their
// gathered order is the given order.
PulseLists pulse_lists(const std::vector<Pulse>& pulses,
                       const std::vector<std::size_t>& splits = {});

// Mixes every pulse with its carrier and adds its real part into `buffer`, in
// gathered order. A pulse that starts before sample 0 or at/after the end of the
// buffer is dropped whole; one that runs past the end is cut there (place_pulse).
void render_pulses(std::vector<double>& buffer, const PulseLists& pulses, double fs);
void render_pulses(std::vector<double>& buffer, const std::vector<Pulse>& pulses, double fs);

// Samples the render loop mixes: each pulse that lands in the channel, up to its
// end.
std::uint64_t mixed_samples(const ChannelSignal& signal);

// Sizes one buffer for the whole channel and renders the pulses into it.
Expected<std::vector<double>, RunError> render_samples(const PulseLists& pulses, double fs,
                                                       std::optional<std::uint64_t> sample_count);
Expected<std::vector<double>, RunError> render_samples(const std::vector<Pulse>& pulses, double fs,
                                                       std::optional<std::uint64_t> sample_count);

// The map's value at every sample (a NaN sample maps like xs[0]).
std::vector<double> pchip_eval(const std::vector<double>& samples, const PchipMap& map);
void pchip_eval_in_place(std::span<double> samples, const PchipMap& map);

// The samples through the cascade, section by section, from a zero state.
std::vector<double> sos_filter(const std::vector<double>& samples,
                               const std::vector<SosSection>& sections);
void sos_filter_in_place(std::span<double> samples, const std::vector<SosSection>& sections);

// Applies the module's "function" map and, when `enable_iir`, its "sos" cascade
// to the whole signal.
void apply_settings(std::vector<double>& samples, const Settings& settings, bool enable_iir);

// Every sample of the signal, rendered by ChunkRenderer in chunks of
// `chunk_samples` and gathered in one vector.
std::vector<double> render_all(const ChannelSignal& signal,
                               std::size_t chunk_samples = kChunkSamples,
                               LaneBuild lanes = LaneBuild::Best);

}  // namespace velk
