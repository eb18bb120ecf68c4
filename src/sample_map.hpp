// The "function" setting of a module: a map of every sample through a monotone
// piecewise cubic (PCHIP) through the setting's knots, evaluated sample by sample
// or a few lanes at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "json.hpp"
#include "numeric.hpp"

namespace velk {

// The numbers of a JSON list as f64 (integers converted to the nearest float);
// every other element is skipped.
std::vector<double> collect_json_numbers(const Json& values);

// Piecewise cubic Hermite map through the knots (xs[k], ys[k]) with
// shape-preserving slopes.
struct PchipMap {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> slopes;
};

// The map through the knots, with its slopes computed; nullopt unless there are
// at least two knots and as many values as abscissae.
std::optional<PchipMap> make_pchip_map(std::vector<double> xs, std::vector<double> ys);

// The map of a "function" setting: an array of two arrays (abscissae, values);
// nullopt when the setting is malformed.
std::optional<PchipMap> pchip_from_setting(const Json& setting);

// The map's value at one sample: the sample clamped to [xs[0], xs.back()], then
// the Hermite cubic of the first interval [xs[j], xs[j + 1]] that holds it (the
// first interval when none does), or ys[j] for an interval of width zero. Every
// evaluation gives exactly this value; the evaluator below gets it faster.
double pchip_value(const PchipMap& map, double sample);

// A map set up once for many samples (a channel's blocks). When the abscissae
// ascend (no NaN), the interval of a sample is the count of knots below it, so
// the search needs no branches: for a few knots it goes several samples at a
// time, selecting each interval's terms lane by lane; for more a bisection finds
// it. Other knots, beyond a few, are indexed once: the distinct knot values cut
// the line into regions (each value, each gap between two, below and above),
// every point of a region has the same first holding interval, and a bisection
// finds a sample's region; a few take the scan of pchip_value. The values are
// pchip_value's, bit for bit. The map must outlive the evaluator.
class PchipEvaluator {
public:
    explicit PchipEvaluator(const PchipMap& map, LaneBuild lanes = LaneBuild::Best);
    void apply(std::span<double> samples) const;

    // The terms of the cubic on one interval [x, x + w]: end values and slopes.
    struct Interval {
        double x, w, y0, y1, m0, m1;
    };

private:
    void index_regions();
    std::size_t region_of(double e) const;  // e not NaN

    const PchipMap& map_;
    LaneBuild lanes_;
    bool ascending_ = false;
    std::vector<Interval> intervals_;  // when ascending: interval j at index j
    // When not ascending, beyond a few knots: the distinct knot values other than
    // NaN, ascending, and by region (2 * cuts_.size() + 1 of them; region 2i + 1
    // is the value cuts_[i]) the index of the first interval that holds it.
    std::vector<double> cuts_;
    std::vector<std::size_t> first_holding_;
};

}  // namespace velk
