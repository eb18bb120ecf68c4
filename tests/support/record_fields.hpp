// Instruction records for the tests: a field named by its member, read as the
// file gave it (field_value) or set as a constant or a variable reference
// (set_constant, set_reference), with the tables of the block it belongs to.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "program.hpp"

namespace velk {

// Calls f(field, bit) with the field of Record's list that `member` names.
template <class Record, class Value, class F>
void with_field(Value Record::*member, F&& f) {
    bool found = false;
    for_each_field<Record>([&](const auto& field, unsigned bit) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Field<Record, Value>>) {
            if (field.member == member) {
                f(field, bit);
                found = true;
            }
        }
    });
    if (!found) std::abort();  // not a field of the record's list
}

// The slot `member` of the record as the file gave it.
template <class Record, SlotType Slot>
SlotParam<Slot> param_of(const Record& record, Slot Record::*member, const FieldTables& tables) {
    SlotParam<Slot> out;
    with_field(member, [&](const auto& field, unsigned bit) {
        out = field_value(record, field, bit, tables);
    });
    return out;
}

// The record with its slot `member` set to `value`, a constant or a reference
// (its text or reference an entry of `tables`).
template <class Record, SlotType Slot>
Record with_param(Record record, Slot Record::*member, SlotParam<Slot> value,
                  FieldTables& tables) {
    with_field(member, [&](const auto& field, unsigned bit) {
        if (auto* ref = std::get_if<VarRefParam>(&value))
            set_reference(record, field, bit, std::move(*ref), tables);
        else
            set_constant(record, field, bit, std::move(std::get<0>(value)), tables);
    });
    return record;
}

// Sets one field of the record as record_of does.
template <class Record, class Value, class Given>
void set_given(Record& record, const Field<Record, Value>& field, unsigned bit, Given&& given,
               FieldTables& tables) {
    if constexpr (SlotType<Value>) {
        SlotParam<Value> value(std::forward<Given>(given));
        if (auto* ref = std::get_if<VarRefParam>(&value))
            set_reference(record, field, bit, std::move(*ref), tables);
        else
            set_constant(record, field, bit, std::move(std::get<0>(value)), tables);
    } else {
        set_constant(record, field, bit, Value(std::forward<Given>(given)), tables);
    }
}

// A record whose fields, in the order of its list (the file's), take `values`:
// a slot a constant or a VarRefParam (its text or reference an entry of
// `tables`), a plain field its value.
template <class Record, class... Given>
Record record_of(FieldTables& tables, Given&&... values) {
    static_assert(sizeof...(Given) == std::tuple_size_v<decltype(RecordFields<Record>::list)>,
                  "one value per field");
    Record record{};
    auto given = std::forward_as_tuple(std::forward<Given>(values)...);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (set_given(record, std::get<I>(RecordFields<Record>::list), static_cast<unsigned>(I),
                   std::get<I>(std::move(given)), tables),
         ...);
    }(std::index_sequence_for<Given...>{});
    return record;
}

// A block of the given instructions and the tables that their slots name.
inline Block block_of(std::vector<Instruction> instructions, FieldTables tables = {}) {
    Block block;
    block.instructions = std::move(instructions);
    block.tables = std::move(tables);
    return block;
}

}  // namespace velk
