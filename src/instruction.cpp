/*
 * Turns instruction fields into run values. A constant is returned as it is, and a variable
 * reference is looked up by index in the VariableTable and converted according to its kind. A
 * missing or unusable variable gives NaN, 0 or the empty text. capture_to_json builds on these
 * resolvers: it walks a capture record's fields and writes each resolved value into a JSON object
 * under the field's name. The template is instantiated here for Capture, CaptureIq and
 * CaptureTrace.
 */
#include "instruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace velk {

// ---------------------------------------------------------------------------
// Field resolution

double variable_f64(const VariableTable& variables, std::uint64_t index) {
    // A null from value_at gives NaN, as a text or JSON value does below.
    const VarValue* v = variables.value_at(index);
    if (v == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return std::visit(Overloaded{[](std::uint32_t u) { return static_cast<double>(u); },
                                 [](std::int32_t i) { return static_cast<double>(i); },
                                 [](float f) { return static_cast<double>(f); },
                                 [](double d) { return d; },
                                 [](const auto&) {  // text, JSON
                                     return std::numeric_limits<double>::quiet_NaN();
                                 }},
                      *v);
}

double resolve_f64(const ParamValue<double>& param, const VariableTable& variables) {
    if (const auto* c = std::get_if<double>(&param)) return *c;
    return variable_f64(variables, std::get<VarRefParam>(param).index);
}

std::int32_t resolve_i32(const ParamValue<std::uint32_t>& param, const VariableTable& variables) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // The constant is converted modulo 2^32, so 4294967295 becomes -1.
    if (const auto* c = std::get_if<std::uint32_t>(&param)) return static_cast<std::int32_t>(*c);
    const VarValue* v = variables.value_at(std::get<VarRefParam>(param).index);
    if (v == nullptr) return 0;
    return std::visit(
        Overloaded{[](std::uint32_t u) { return static_cast<std::int32_t>(u); },
                   [](std::int32_t i) { return i; },
                   [](float f) {
                       // NaN has no integer value, so it maps to 0 instead of an out-of-range
                       // cast.
                       if (std::isnan(f)) return 0;
                       // 2147483520 is the largest float below 2^31.
                       if (f > 2147483520.0f) return kMax;
                       // -2^31 is exact in float, so only values below it saturate, and everything
                       // between the two bounds casts without overflow.
                       if (f < -2147483648.0f) return kMin;
                       return static_cast<std::int32_t>(f);
                   },
                   [](double d) {
                       if (std::isnan(d)) return 0;
                       // Clamping first keeps the cast in range: 3e9 gives 2147483647, and 2.9
                       // truncates to 2.
                       return static_cast<std::int32_t>(std::clamp(d, -2147483648.0, 2147483647.0));
                   },
                   [](const auto&) { return 0; }},  // text, JSON
        *v);
}

std::string resolve_string(const ParamValue<std::string>& param, const VariableTable& variables) {
    if (const auto* c = std::get_if<std::string>(&param)) return *c;
    const VarValue* v = variables.value_at(std::get<VarRefParam>(param).index);
    if (v == nullptr) return std::string();
    // Only a text variable yields text, because numbers are not formatted into strings.
    if (const auto* s = std::get_if<VarString>(v)) return s->text;
    return std::string();
}

// ---------------------------------------------------------------------------
// Capture descriptions

namespace {

Json field_json(const ParamValue<std::string>& p, const VariableTable& variables) {
    return Json(resolve_string(p, variables));
}

Json field_json(const ParamValue<std::uint32_t>& p, const VariableTable& variables) {
    // Widened to int64 so the JSON keeps the signed value: a constant of 4294967295 is written as
    // -1.
    return Json(static_cast<std::int64_t>(resolve_i32(p, variables)));
}

Json field_json(const ParamValue<double>& p, const VariableTable& variables) {
    // A missing variable's NaN, and any infinity, is written as null.
    return json_float_or_null(resolve_f64(p, variables));
}

}  // namespace

template <CaptureRecordType Record>
std::pair<std::string, Json> capture_to_json(const Record& capture, const FieldTables& tables,
                                             const VariableTable& variables) {
    // Built inside its owner, so that an object cut short by running out of
    // memory drops without allocating; handed over once nothing can fail.
    JsonTree obj(Json::object());
    // field_value gives the constant or the reference selected by the field's bit, and the
    // field_json overload for its parameter type decides the JSON kind.
    for_each_field<Record>([&](const auto& field, unsigned bit) {
        (*obj)[std::string(field.name)] =
            field_json(field_value(capture, field, bit, tables), variables);
    });
    std::string name(RecordFields<Record>::capture_name);
    return {std::move(name), obj.take()};
}

// Explicit instantiations, because the header only declares the template.
template std::pair<std::string, Json> capture_to_json(const Capture&, const FieldTables&,
                                                      const VariableTable&);
template std::pair<std::string, Json> capture_to_json(const CaptureIq&, const FieldTables&,
                                                      const VariableTable&);
template std::pair<std::string, Json> capture_to_json(const CaptureTrace&, const FieldTables&,
                                                      const VariableTable&);

}  // namespace velk
