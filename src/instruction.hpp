// Instruction fields as the run sees them, and capture records with their JSON
// descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "program.hpp"

namespace velk {

// Instruction fields. Variables are looked up by index only; a variable that is
// missing, unset or of an unusable kind gives NaN, 0 or the empty text.
double resolve_f64(const ParamValue<double>& param, const VariableTable& variables);
std::int32_t resolve_i32(const ParamValue<std::uint32_t>& param, const VariableTable& variables);
std::string resolve_string(const ParamValue<std::string>& param, const VariableTable& variables);
// The resolve_f64 rule for the variable at `index`.
double variable_f64(const VariableTable& variables, std::uint64_t index);

// Number slot `bit` of a record: its constant, or the value of the variable it
// refers to (the resolve_f64 rule). `tables` are those of its block.
template <class Record>
double slot_value(const Record& record, const Field<Record, double>& field, unsigned bit,
                  const FieldTables& tables, const VariableTable& variables) {
    const double slot = record.*field.member;
    if (!refers(record, bit)) return slot;
    return variable_f64(variables, tables.references[slot_number(slot)].index);
}

// The number slot `member` of a record, resolved (slot_value).
template <class Record>
double resolved(const Record& record, double Record::*member, const FieldTables& tables,
                const VariableTable& variables) {
    double value = 0.0;
    for_each_field<Record>([&](const auto& field, unsigned bit) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Field<Record, double>>) {
            if (field.member == member) value = slot_value(record, field, bit, tables, variables);
        }
    });
    return value;
}

// A record of plain numbers whose slots are numbers, with each of them resolved
// (slot_value) and no reference left: the record itself when it refers to none.
template <class Record>
    requires std::is_trivially_copyable_v<Record>
Record resolved(const Record& record, const FieldTables& tables, const VariableTable& variables) {
    if (record.refs == 0) return record;
    Record out = record;
    out.refs = 0;
    for_each_field<Record>([&](const auto& field, unsigned bit) {
        using Value = std::remove_cvref_t<decltype(record.*field.member)>;
        static_assert(!std::is_same_v<Value, IndexSlot> && !std::is_same_v<Value, TextSlot>,
                      "resolved() takes records whose slots are numbers");
        if constexpr (std::is_same_v<Value, double>)
            out.*field.member = slot_value(record, field, bit, tables, variables);
    });
    return out;
}

struct CaptureRecord {
    std::string name;  // the capture's name (RecordFields<...>::capture_name)
    JsonTree value;    // object of the capture's fields
    double time = 0.0;
};

// The name and JSON object of a capture instruction, its slots read from its
// block's `tables` and each field resolved against `variables`: texts as strings,
// the index as a signed 32-bit integer, numbers as floating-point numbers (0 is
// written as 0.0), NaN and the infinities as null (json_float_or_null). Without a
// variable table, a field naming a variable is the empty text, 0 or null.
template <CaptureRecordType Record>
std::pair<std::string, Json> capture_to_json(const Record& capture, const FieldTables& tables,
                                             const VariableTable& variables = VariableTable());

}  // namespace velk
