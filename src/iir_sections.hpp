// The "sos" setting of a module: second-order IIR sections, run as a cascade
// whose state carries from one piece of samples to the next.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "json.hpp"

namespace velk {

// One second-order IIR section: numerator b0, b1, b2, denominator a0, a1, a2.
struct SosSection {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a0 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The sections of a "sos" setting. nullopt (no filtering) when the setting is not
// an array, is empty, has an element that is not an array or a six-element
// section with a non-number, or has no six-element section at all. Sections of
// another length are skipped.
std::optional<std::vector<SosSection>> sos_from_setting(const Json& setting);

// The cascade of sections as a running filter (transposed direct form II): each
// section keeps its two state values from one call to the next, so filtering a
// signal piece by piece gives the bits of filtering it whole. A section with
// a0 == 0 passes the signal through.
class SosCascade {
public:
    explicit SosCascade(const std::vector<SosSection>& sections);
    void filter(std::span<double> samples);
    // One sample through every section in turn: the steps filter() takes for it.
    // Defined here so that the loops that take one step at a time inline it.
    double step(double x) {
        for (Stage& st : stages_) {
            x = SectionStep{st.b0, st.b1, st.b2, st.a1, st.a2}(x, st.z1, st.z2);
        }
        return x;
    }

private:
    // One sample through one section, the transposed direct form II step: the
    // section's coefficients (divided by a0), its state in z1 and z2. Every
    // filtering step of the cascade is this one; filter() holds the coefficients
    // and the state in locals while it runs.
    struct SectionStep {
        double b0, b1, b2, a1, a2;
        double operator()(double x, double& z1, double& z2) const {
            const double y = b0 * x + z1;
            z1 = (b1 * x - a1 * y) + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    struct Stage {
        double b0, b1, b2, a1, a2;  // divided by a0
        double z1 = 0.0, z2 = 0.0;
    };
    std::vector<Stage> stages_;
};

}  // namespace velk
