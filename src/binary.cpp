// Reader of VELK bytecode files, version 3.
//
// Layout (all integers and floats big-endian, DATA payloads little-endian, all
// offsets absolute u32; strings are NUL-terminated bytes at a u32 offset):
//
//   header    "VELK", u16 version 3, 2 reserved bytes, then four (offset, length)
//             ranges: first section (kept, unused), DATA, VARIABLES, CODE
//   DATA      entries: kind u8, ndims u8, payload_bytes u32, ndims x u32 dims,
//             elements from the payload start (count = product of dims, 0 if none)
//   VARIABLES count u32, entries (name, kind u8, has_default u8 [, type u8, value]),
//             then, if the section has room left, ref_count u32 and 9-byte
//             relocation entries (slot offset u32, variable index u32, kind u8)
//   CODE      module records: length u32, name, counts of settings, defaults,
//             operand lists and blocks, then those records back to back
//
// Every read goes through Cursor, which checks the end of the file; the code above
// it reads straight through and passes the first error up unchanged.
#include "binary.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "input_file.hpp"
#include "json.hpp"
#include "text.hpp"

namespace velk {
namespace {

using Error = std::string;

// Memory charged for one map entry beyond its key and value (node and bucket).
constexpr std::uint64_t kMapEntryBytes = 48;
// Memory charged for one relocation entry's value.
constexpr std::uint64_t kVarRefBytes = 8;
// Memory charged for one variable's record beside its name and map entry: what
// the record took when the limit was set (with the kind byte it no longer keeps),
// so that the limit stays where it is.
constexpr std::uint64_t kVarDefBytes = 88;
static_assert(sizeof(VarDef) <= kVarDefBytes);
// Memory charged for one instruction and for one block record, likewise what
// they took when the limit was set. An instruction now takes 64 bytes, and each
// of its slots that holds a text or a reference an entry of its block's tables
// besides: at most seven slots, two of them texts, which the old charge still
// covers (texts longer than a string holds in place are charged their length).
constexpr std::uint64_t kInstructionBytes = 248;
constexpr std::uint64_t kBlockBytes = 56;
static_assert(sizeof(Instruction) + 2 * sizeof(std::string) + 5 * sizeof(VarRefParam) <=
              kInstructionBytes);
static_assert(sizeof(Block) - sizeof(FieldTables) <= kBlockBytes);
// A slot holds the number of its text or reference in 32 bits, below
// TextSlot::kEmpty: the budget pays for fewer instructions than their seven slots
// each could number.
static_assert(kMaxDecodedBytes / kInstructionBytes * 7 < TextSlot::kEmpty);
// Memory charged per byte of a JSON text that parses, for its tree, on top of
// the copy of the text (so 41 bytes per byte in all): a parsed tree is larger
// than its text. The most measured per byte is "[{},{},...]": a 16-byte
// element (48 bytes while its array grows) and a 64-byte empty map per three
// bytes, 37 bytes per byte at its peak.
constexpr std::uint64_t kJsonBytesPerChar = 40;

std::uint32_t be_u32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

std::uint64_t be_u64(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

std::uint32_t le_u32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

std::uint64_t le_u64(const std::uint8_t* b) {
    return std::uint64_t{le_u32(b)} | (std::uint64_t{le_u32(b + 4)} << 32);
}

float le_f32(const std::uint8_t* b) { return std::bit_cast<float>(le_u32(b)); }
double le_f64(const std::uint8_t* b) { return std::bit_cast<double>(le_u64(b)); }

std::string eof_error(std::string_view what, std::uint64_t offset) {
    std::string msg = "Unexpected end of file reading ";
    msg += what;
    msg += " at offset ";
    msg += std::to_string(offset);
    return msg;
}

// A JSON integer from a signed 32-bit value: unsigned when not negative.
Json json_from_i32(std::int32_t v) {
    if (v >= 0) return Json(static_cast<std::uint64_t>(v));
    return Json(static_cast<std::int64_t>(v));
}

// Text holding one JSON document becomes that value; any other text (the empty
// text included) becomes a JSON string of itself. The tree is charged before
// it is built: where the budget cannot pay for it, the text is only checked
// (check_json builds nothing), so that refusing a large document costs no more
// than its text.
Expected<JsonTree, Error> json_from_text(std::string text, Cursor& cur) {
    const std::uint64_t tree_bytes = kJsonBytesPerChar * text.size();
    if (tree_bytes > cur.budget_left()) {
        if (!check_json(text)) return JsonTree(Json(std::move(text)));
        return Unexpected(cur.charge(tree_bytes).error());
    }
    auto parsed = parse_json(text);
    if (parsed) {
        VELK_TRY_VOID(cur.charge(tree_bytes));
        return Expected<JsonTree, Error>(std::move(*parsed));
    }
    return JsonTree(Json(std::move(text)));
}

Expected<std::string, Error> text_copy(const std::string& text, Cursor& cur) {
    VELK_TRY_VOID(cur.charge(text.size()));
    return text;
}

// The reference of a relocation entry for variable `index`: the variable's name
// (shared, and charged as if copied), or "var_{index}" when the index lies
// beyond the table.
Expected<VarRefParam, Error> reference_to(const BinaryFile& file, std::uint32_t index,
                                          Cursor& cur) {
    VarRefParam ref;
    ref.index = index;
    if (index < file.variables.size()) {
        VELK_TRY_VOID(cur.charge(file.variables[index].name.size()));
        ref.name = file.reference_names[index];
    } else {
        ref.name = "var_" + std::to_string(index);
    }
    return ref;
}

const Json* default_entry(const FieldDefaults* defaults, std::string_view name) {
    if (defaults == nullptr) return nullptr;
    auto it = defaults->find(std::string(name));
    return it == defaults->end() ? nullptr : &it->second;
}

bool bit_set(std::uint8_t presence, unsigned bit) { return ((presence >> bit) & 1u) != 0; }

// Calls step(field, bit) for the fields of a record with presence bits in file
// order, `bit` the field's presence bit, and stops at the first that fails.
template <class Record, class Step>
Expected<void, Error> read_each_field(Step&& step) {
    Expected<void, Error> ok;
    for_each_field<Record>([&](const auto& field, unsigned bit) {
        if (ok) ok = step(field, bit);
    });
    return ok;
}

// Calls f(std::type_identity<E>{}) with the element type of DATA kind `kind`
// (DataElements' alternative of that index); false for a kind outside 0 to 3.
template <class F, std::size_t... K>
bool with_element_at(std::uint8_t kind, F& f, std::index_sequence<K...>) {
    return (
        (kind == K &&
         (f(std::type_identity<typename std::variant_alternative_t<K, DataElements>::value_type>{}),
          true)) ||
        ...);
}
template <class F>
bool with_element_of(std::uint8_t kind, F&& f) {
    return with_element_at(kind, f, std::make_index_sequence<std::variant_size_v<DataElements>>());
}

// f(std::type_identity<Record>{}) with the record of `opcode`, or unknown() for an
// opcode outside the instruction set.
template <class F, class Unknown>
decltype(auto) on_record_of(std::uint8_t opcode, F&& f, Unknown&& unknown) {
    switch (opcode) {
#define VELK_RECORD_CASE(op, Record) \
    case op: return f(std::type_identity<Record>{});
        VELK_INSTRUCTION_SET(VELK_RECORD_CASE)
#undef VELK_RECORD_CASE
        default: return unknown();
    }
}

// Calls f(std::type_identity<Record>{}) with the record of `opcode`; false for an
// opcode outside the instruction set.
template <class F>
bool with_record_of(std::uint8_t opcode, F&& f) {
    return on_record_of(
        opcode, [&](auto record) { return f(record), true; }, [] { return false; });
}

// ---------------------------------------------------------------------------
// DATA and VARIABLES

// One element of type E from its little-endian bytes.
template <class E>
E le_element(const std::uint8_t* p) {
    if constexpr (std::is_same_v<E, float>) return le_f32(p);
    else if constexpr (std::is_same_v<E, double>) return le_f64(p);
    else if constexpr (std::is_same_v<E, ComplexF32>) return ComplexF32{le_f32(p), le_f32(p + 4)};
    else return Complex{le_f64(p), le_f64(p + 8)};
}

// The `count` elements of type E from `payload` on (none: a count beyond 64
// bits) as the next DATA array; storage is made only once they are known to lie
// within the file.
template <class E>
Expected<void, Error> read_elements(BinaryFile& file, std::uint64_t payload,
                                    std::optional<std::uint64_t> count) {
    const std::uint64_t size = file.bytes.size();
    std::uint64_t needed = 0;
    if (!count || __builtin_mul_overflow(*count, sizeof(E), &needed) || payload > size ||
        needed > size - payload)
        return Unexpected(eof_error("data elements", payload));
    const std::uint8_t* p = file.bytes.data() + payload;
    std::vector<E> elements(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < elements.size(); ++i)
        elements[i] = le_element<E>(p + sizeof(E) * i);
    file.data.emplace_back(std::move(elements));
    return {};
}

Expected<void, Error> read_data_section(BinaryFile& file, Cursor& cur) {
    const SectionRange& range = file.header.data_section;
    if (range.length == 0) return {};
    cur.seek(range.offset);
    const std::uint64_t end = range.end();
    while (cur.pos() < end) {
        VELK_TRY(const std::uint8_t kind, cur.u8("data kind"));
        VELK_TRY(const std::uint8_t ndims, cur.u8("data dimension count"));
        VELK_TRY(const std::uint32_t payload_bytes, cur.u32("data payload length"));
        // The element count is the exact product of the dimensions (0 without
        // any); a product beyond 64 bits cannot fit the file either.
        std::uint64_t count = ndims == 0 ? 0 : 1;
        bool overflow = false;
        bool zero = false;
        for (unsigned d = 0; d < ndims; ++d) {
            VELK_TRY(const std::uint32_t dim, cur.u32("data dimension"));
            if (dim == 0) zero = true;
            if (!overflow && __builtin_mul_overflow(count, std::uint64_t{dim}, &count))
                overflow = true;
        }
        if (zero) {
            count = 0;
            overflow = false;
        }
        const std::uint64_t payload = cur.pos();
        Expected<void, Error> read = Unexpected("Unknown data type: " + std::to_string(kind));
        with_element_of(kind, [&]<class E>(std::type_identity<E>) {
            read = read_elements<E>(file, payload,
                                    overflow ? std::nullopt : std::optional<std::uint64_t>(count));
        });
        VELK_TRY_VOID(read);
        cur.seek(payload + payload_bytes);
    }
    return {};
}

// A value of the file's value types 0 to 5: u32, i32, f32, f64, a text, and a
// JSON text (json_from_text). `what` names it in an end-of-file error; a type
// outside them is the error "Unknown {owner} value type: {type}".
Expected<VarValue, Error> read_value(Cursor& cur, std::uint8_t type, std::string_view what,
                                     std::string_view owner) {
    switch (type) {
        case 0: {
            VELK_TRY(const std::uint32_t v, cur.u32(what));
            return VarValue(std::in_place_type<std::uint32_t>, v);
        }
        case 1: {
            VELK_TRY(const std::int32_t v, cur.i32(what));
            return VarValue(std::in_place_type<std::int32_t>, v);
        }
        case 2: {
            VELK_TRY(const float v, cur.f32(what));
            return VarValue(std::in_place_type<float>, v);
        }
        case 3: {
            VELK_TRY(const double v, cur.f64(what));
            return VarValue(std::in_place_type<double>, v);
        }
        case 4: {
            VELK_TRY(std::string text, cur.string(what));
            return VarValue(std::in_place_type<VarString>, VarString{std::move(text)});
        }
        case 5: {
            VELK_TRY(std::string text, cur.string(what));
            VELK_TRY(JsonTree json, json_from_text(std::move(text), cur));
            return VarValue(std::in_place_type<JsonTree>, std::move(json));
        }
        default:
            return Unexpected("Unknown " + std::string(owner) +
                              " value type: " + std::to_string(type));
    }
}

Expected<void, Error> read_variables_section(BinaryFile& file, Cursor& cur) {
    const SectionRange& range = file.header.variables_section;
    if (range.length == 0) return {};
    cur.seek(range.offset);
    VELK_TRY(const std::uint32_t count, cur.u32("variable count"));
    // Each entry takes at least 6 bytes, so a count beyond the file ends at its end.
    for (std::uint32_t i = 0; i < count; ++i) {
        VarDef def;
        VELK_TRY(def.name, cur.string("variable name"));
        VELK_TRY_VOID(cur.u8("variable kind"));
        VELK_TRY(const std::uint8_t has_default, cur.u8("variable default flag"));
        if (has_default == 1) {
            VELK_TRY(const std::uint8_t type, cur.u8("variable value type"));
            VELK_TRY(def.value, read_value(cur, type, "variable value", "var"));
        }
        VELK_TRY_VOID(cur.charge(kVarDefBytes + kMapEntryBytes + def.name.size()));
        file.variable_index.insert_or_assign(def.name, file.variables.size());
        // Its references share this copy; each reference is still charged the
        // name's bytes, as if it held a copy of its own.
        file.reference_names.emplace_back(def.name);
        file.variables.push_back(std::move(def));
    }
    if (cur.pos() < range.end()) {
        VELK_TRY(const std::uint32_t ref_count, cur.u32("relocation count"));
        for (std::uint32_t i = 0; i < ref_count; ++i) {
            VELK_TRY(const std::uint32_t offset, cur.u32("relocation offset"));
            VELK_TRY(const std::uint32_t index, cur.u32("relocation variable index"));
            VELK_TRY_VOID(cur.u8("relocation kind"));
            VELK_TRY_VOID(cur.charge(kVarRefBytes + kMapEntryBytes));
            file.var_refs.insert_or_assign(std::uint64_t{offset}, VarRef{index});
        }
    }
    return {};
}

// The smallest file that is checked further than its size.
constexpr std::size_t kMinFileBytes = 32;

// The magic number, then the version, from the first 6 bytes of a file of at
// least kMinFileBytes.
Expected<void, Error> check_magic_and_version(std::span<const std::uint8_t> start) {
    if (std::memcmp(start.data(), "VELK", 4) != 0) return Unexpected(Error("Invalid magic number"));
    Cursor cur(start, 4);
    VELK_TRY(const std::uint16_t version, cur.u16("version"));
    if (version != 3) return Unexpected("Unsupported version: " + std::to_string(version));
    return {};
}

Expected<void, Error> parse_sections_impl(std::span<const std::uint8_t> bytes,
                                          std::uint64_t decode_limit, BinaryFile& file) {
    if (bytes.size() < kMinFileBytes) return Unexpected(Error("File too small"));
    VELK_TRY_VOID(check_magic_and_version(bytes));
    if (bytes.size() < 40)
        return Unexpected("Truncated header: " + std::to_string(bytes.size()) + " bytes, need 40");

    file.bytes = bytes;
    file.decode_limit = decode_limit;
    Cursor cur(bytes, 8, decode_limit);
    SectionRange first_section;
    SectionRange* ranges[] = {&first_section, &file.header.data_section,
                              &file.header.variables_section, &file.header.code_section};
    for (SectionRange* r : ranges) {
        VELK_TRY(r->offset, cur.u32("section offset"));
        VELK_TRY(r->length, cur.u32("section length"));
    }
    VELK_TRY_VOID(read_data_section(file, cur));
    VELK_TRY_VOID(read_variables_section(file, cur));
    file.decoded_bytes = cur.decoded_bytes();
    return {};
}

// ---------------------------------------------------------------------------
// CODE

// A setting's value as the module keeps it: a number as a JSON number (a float
// that is NaN or infinite as null), a text as a JSON string, a JSON text as what
// json_from_text made of it.
JsonTree setting_json(VarValue value) {
    return std::visit(
        Overloaded{[](std::uint32_t v) { return JsonTree(Json(std::uint64_t{v})); },
                   [](std::int32_t v) { return JsonTree(json_from_i32(v)); },
                   [](float v) { return JsonTree(json_float_or_null(static_cast<double>(v))); },
                   [](double v) { return JsonTree(json_float_or_null(v)); },
                   [](VarString& text) { return JsonTree(Json(std::move(text.text))); },
                   [](JsonTree& tree) { return std::move(tree); }},
        value);
}

// A default as the defaults record stores it, by the field's kind.
Expected<Json, Error> read_default_value(Cursor& cur, const FieldRule<std::uint8_t>& field) {
    VELK_TRY(const std::uint8_t v, cur.u8(field.name));
    return Json(std::uint64_t{v});
}
Expected<Json, Error> read_default_value(Cursor& cur, const FieldRule<IndexSlot>& field) {
    VELK_TRY(const std::int32_t v, cur.i32(field.name));
    return json_from_i32(v);
}
Expected<Json, Error> read_default_value(Cursor& cur, const FieldRule<TextSlot>& field) {
    VELK_TRY(std::string text, cur.string(field.name));
    return Json(std::move(text));
}
Expected<Json, Error> read_default_value(Cursor& cur, const FieldRule<double>& field) {
    VELK_TRY(const double v, cur.f64(field.name));
    return json_float_or_null(v);
}

// The defaults of a record's fields whose presence bits are set, in field order.
template <class Record>
Expected<void, Error> read_record_defaults(std::uint8_t presence, FieldDefaults& fields,
                                           Cursor& cur) {
    if constexpr (HasPresenceBits<Record>) {
        return read_each_field<Record>(
            [&](const auto& field, unsigned bit) -> Expected<void, Error> {
                if (!bit_set(presence, bit)) return {};
                VELK_TRY(Json value, read_default_value(cur, field));
                VELK_TRY_VOID(cur.charge(kMapEntryBytes + sizeof(Json) + field.name.size()));
                fields.insert_or_assign(std::string(field.name), std::move(value));
                return {};
            });
    } else {
        (void)presence, (void)fields, (void)cur;
        return {};
    }
}

// A defaults record: the stored fields replace the opcode's earlier map whole;
// a record that stores nothing leaves the earlier map in force. An opcode
// without presence bits (or outside the set) stores nothing.
Expected<void, Error> read_defaults_record(Module& module, Cursor& cur) {
    VELK_TRY(const std::uint8_t opcode, cur.u8("defaults opcode"));
    VELK_TRY(const std::uint8_t presence, cur.u8("defaults presence bits"));
    FieldDefaults fields;
    Expected<void, Error> read;
    with_record_of(opcode, [&]<class Record>(std::type_identity<Record>) {
        read = read_record_defaults<Record>(presence, fields, cur);
    });
    VELK_TRY_VOID(read);
    if (!fields.empty()) module.defaults.insert_or_assign(opcode, std::move(fields));
    return {};
}

// Operand list entries: code 5 carries a number slot, code 9 a barrier id (never
// a reference); any other code carries nothing and adds nothing.
Expected<std::vector<Operand>, Error> read_operand_list(const BinaryFile& file, Cursor& cur) {
    VELK_TRY(const std::uint32_t count, cur.u32("operand count"));
    std::vector<Operand> list;
    for (std::uint32_t i = 0; i < count; ++i) {
        VELK_TRY(const std::uint8_t code, cur.u8("operand code"));
        VELK_TRY_VOID(cur.charge(sizeof(Operand)));
        if (code == 5) {
            VELK_TRY(ParamValue<double> value, read_param_f64(file, cur));
            if (auto* ref = std::get_if<VarRefParam>(&value))
                list.emplace_back(std::in_place_type<OperandVar>, std::move(*ref));
            else list.emplace_back(OperandConst{std::get<double>(value)});
        } else if (code == 9) {
            VELK_TRY(const std::uint32_t id, cur.u32("operand barrier id"));
            list.emplace_back(OperandBarrier{id});
        }
    }
    return list;
}

Expected<Block, Error> read_block(const BinaryFile& file, const DefaultEntries& defaults,
                                  Cursor& cur) {
    Block block;
    VELK_TRY(block.name, cur.string("block name"));
    VELK_TRY(const std::uint32_t count, cur.u32("instruction count"));
    VELK_TRY_VOID(cur.charge(kBlockBytes));
    // Every instruction takes at least its opcode byte, so a count the file can
    // hold is reserved at once, as long as the budget could pay for it; any other
    // count grows the list as the instructions come and fails where they end.
    if (count <= cur.remaining() && count * kInstructionBytes <= cur.budget_left())
        block.instructions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        VELK_TRY_VOID(decode_instruction(file, cur, defaults, block));
    return block;
}

Expected<void, Error> parse_modules_impl(const BinaryFile& file, ModuleMap& modules) {
    const SectionRange& range = file.header.code_section;
    Cursor cur(file.bytes, range.offset, file.decode_limit, file.decoded_bytes);
    const std::uint64_t end = range.end();
    // Every record advances the start by at least 4 bytes, so the loop ends.
    while (cur.pos() < end) {
        const std::uint64_t start = cur.pos();
        VELK_TRY(const std::uint32_t length, cur.u32("module length"));
        VELK_TRY(std::string name, cur.string("module name"));
        VELK_TRY(const std::uint32_t setting_count, cur.u32("setting count"));
        VELK_TRY(const std::uint32_t defaults_count, cur.u32("defaults count"));
        VELK_TRY(const std::uint32_t list_count, cur.u32("operand list count"));
        VELK_TRY(const std::uint32_t block_count, cur.u32("block count"));
        VELK_TRY_VOID(cur.charge(sizeof(Module) + kMapEntryBytes));

        Module module;
        for (std::uint32_t i = 0; i < setting_count; ++i) {
            VELK_TRY(std::string key, cur.string("setting name"));
            VELK_TRY(const std::uint8_t type, cur.u8("setting value type"));
            VELK_TRY(VarValue value, read_value(cur, type, "setting value", "setting"));
            VELK_TRY_VOID(cur.charge(kMapEntryBytes + sizeof(Json)));
            module.settings.insert_or_assign(std::move(key), setting_json(std::move(value)));
        }
        for (std::uint32_t i = 0; i < defaults_count; ++i)
            VELK_TRY_VOID(read_defaults_record(module, cur));
        for (std::uint32_t i = 0; i < list_count; ++i) {
            VELK_TRY(std::vector<Operand> list, read_operand_list(file, cur));
            VELK_TRY_VOID(cur.charge(sizeof(std::vector<Operand>)));
            module.operand_lists.push_back(std::move(list));
        }
        const DefaultEntries defaults = default_entries(module.defaults);
        for (std::uint32_t i = 0; i < block_count; ++i) {
            VELK_TRY(Block block, read_block(file, defaults, cur));
            module.blocks.push_back(std::move(block));
        }
        modules.insert_or_assign(std::move(name), std::move(module));
        // The module length decides only where the next record starts.
        cur.seek(start + 4 + length);
    }
    return {};
}

Error out_of_memory() { return "Out of memory while reading the program"; }

}  // namespace

// ---------------------------------------------------------------------------
// Cursor

Expected<std::span<const std::uint8_t>, std::string> Cursor::take(std::uint64_t n,
                                                                  std::string_view what) {
    const std::uint64_t size = bytes_.size();
    if (pos_ > size || n > size - pos_) return Unexpected(eof_error(what, pos_));
    auto out = bytes_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return out;
}

Expected<std::uint8_t, std::string> Cursor::u8(std::string_view what) {
    VELK_TRY(auto b, take(1, what));
    return b[0];
}

Expected<std::uint16_t, std::string> Cursor::u16(std::string_view what) {
    VELK_TRY(auto b, take(2, what));
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Expected<std::uint32_t, std::string> Cursor::u32(std::string_view what) {
    VELK_TRY(auto b, take(4, what));
    return be_u32(b);
}

Expected<std::int32_t, std::string> Cursor::i32(std::string_view what) {
    VELK_TRY(auto b, take(4, what));
    return static_cast<std::int32_t>(be_u32(b));
}

Expected<float, std::string> Cursor::f32(std::string_view what) {
    VELK_TRY(auto b, take(4, what));
    return std::bit_cast<float>(be_u32(b));
}

Expected<double, std::string> Cursor::f64(std::string_view what) {
    VELK_TRY(auto b, take(8, what));
    return std::bit_cast<double>(be_u64(b));
}

Expected<std::string, std::string> Cursor::string(std::string_view what) {
    VELK_TRY(const std::uint32_t offset, u32(what));
    return text_at(offset);
}

Expected<std::string, std::string> Cursor::text_at(std::uint64_t offset) {
    if (offset >= bytes_.size()) return std::string();
    const auto rest = bytes_.subspan(static_cast<std::size_t>(offset));
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    const std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data())
            : rest.size();
    // Charged before the copy is made; invalid sequences can make it longer.
    VELK_TRY_VOID(charge(len));
    std::string text =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(rest.data()), len));
    if (text.size() > len) VELK_TRY_VOID(charge(text.size() - len));
    return text;
}

Expected<void, std::string> Cursor::charge(std::uint64_t n) {
    if (used_ > limit_ || n > limit_ - used_)
        return Unexpected("Decoded program exceeds the limit of " + std::to_string(limit_) +
                          " bytes");
    used_ += n;
    return {};
}

// ---------------------------------------------------------------------------
// Slots and fields

namespace {

// The bytes of each kind of slot, and what an end-of-file error calls it.
template <SlotType Slot>
constexpr std::uint64_t kSlotBytes = std::is_same_v<Slot, double> ? 8 : 4;
template <SlotType Slot>
constexpr std::string_view kSlotName = std::is_same_v<Slot, double>     ? "number slot"
                                       : std::is_same_v<Slot, TextSlot> ? "string slot"
                                                                        : "index slot";

// Reads the slot of kind Slot at the cursor and hands on what it holds: the
// reference when its position is a key of `file.var_refs` (its bytes, which must
// still lie within the file, are not interpreted), else the constant.
template <SlotType Slot, class OnConstant, class OnReference>
Expected<void, Error> read_slot(const BinaryFile& file, Cursor& cur, OnConstant&& constant,
                                OnReference&& reference) {
    const std::uint64_t at = cur.pos();
    VELK_TRY(auto bytes, cur.take(kSlotBytes<Slot>, kSlotName<Slot>));
    if (!file.var_refs.empty()) {
        if (auto it = file.var_refs.find(at); it != file.var_refs.end()) {
            VELK_TRY(VarRefParam ref, reference_to(file, it->second.index, cur));
            reference(std::move(ref));
            return {};
        }
    }
    if constexpr (std::is_same_v<Slot, double>) {
        constant(std::bit_cast<double>(be_u64(bytes)));
    } else if constexpr (std::is_same_v<Slot, IndexSlot>) {
        constant(be_u32(bytes));
    } else {
        VELK_TRY(std::string text, cur.text_at(be_u32(bytes)));
        constant(std::move(text));
    }
    return {};
}

template <SlotType Slot>
Expected<SlotParam<Slot>, Error> read_param(const BinaryFile& file, Cursor& cur) {
    SlotParam<Slot> param;
    VELK_TRY_VOID(read_slot<Slot>(
        file, cur, [&](auto&& constant) { param.template emplace<0>(std::move(constant)); },
        [&](VarRefParam&& ref) { param = std::move(ref); }));
    return param;
}

// What a field left out of an instruction takes: the constant stored under its
// name in the opcode's defaults (`entry`, or null) when it has the field's kind,
// else its fallback. A number default is a JSON number (json_number); the
// shape's is an unsigned number's low 8 bits; a text's is a JSON string, copied;
// the index's an integer as a signed 64-bit value (an unsigned one above its
// range counts as 0), then its low 32 bits. The fallback is the field's for a
// number (0.0 or NaN), 0 or the empty text otherwise.
Expected<double, Error> absent_value(const Json* entry, const FieldRule<double>& field, Cursor&) {
    if (entry != nullptr) {
        if (const std::optional<double> v = json_number(*entry)) return *v;
    }
    return field.fallback;
}

Expected<std::uint8_t, Error> absent_value(const Json* entry, const FieldRule<std::uint8_t>&,
                                           Cursor&) {
    if (entry != nullptr && entry->is_number_unsigned())
        return static_cast<std::uint8_t>(entry->get<std::uint64_t>() & 0xFFu);
    return std::uint8_t{0};
}

Expected<std::string, Error> absent_value(const Json* entry, const FieldRule<TextSlot>&,
                                          Cursor& cur) {
    if (entry != nullptr && entry->is_string())
        return text_copy(entry->get_ref<const std::string&>(), cur);
    return std::string();
}

Expected<std::uint32_t, Error> absent_value(const Json* entry, const FieldRule<IndexSlot>&,
                                            Cursor&) {
    std::int64_t value = 0;
    if (entry != nullptr && entry->is_number_unsigned()) {
        const auto u = entry->get<std::uint64_t>();
        value = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? 0
                    : static_cast<std::int64_t>(u);
    } else if (entry != nullptr && entry->is_number_integer()) {
        value = entry->get<std::int64_t>();
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

// A slot behind presence bits: the slot when its bit is set, else what the field
// takes when it is left out.
template <SlotType Slot>
Expected<SlotParam<Slot>, Error> slot_field(const BinaryFile& file, std::uint8_t presence,
                                            unsigned bit, const FieldRule<Slot>& field,
                                            const FieldDefaults* defaults, Cursor& cur) {
    if (bit_set(presence, bit)) return read_param<Slot>(file, cur);
    VELK_TRY(auto constant, absent_value(default_entry(defaults, field.name), field, cur));
    return SlotParam<Slot>(std::in_place_index<0>, std::move(constant));
}

}  // namespace

Expected<ParamValue<double>, std::string> read_param_f64(const BinaryFile& file, Cursor& cur) {
    return read_param<double>(file, cur);
}

Expected<ParamValue<double>, std::string> read_field(const BinaryFile& file, std::uint8_t presence,
                                                     unsigned bit, const FieldRule<double>& field,
                                                     const FieldDefaults* defaults, Cursor& cur) {
    return slot_field(file, presence, bit, field, defaults, cur);
}

Expected<std::uint8_t, std::string> read_field(const BinaryFile&, std::uint8_t presence,
                                               unsigned bit, const FieldRule<std::uint8_t>& field,
                                               const FieldDefaults* defaults, Cursor& cur) {
    if (bit_set(presence, bit)) return cur.u8(field.name);
    return absent_value(default_entry(defaults, field.name), field, cur);
}

Expected<ParamValue<std::string>, std::string> read_field(const BinaryFile& file,
                                                          std::uint8_t presence, unsigned bit,
                                                          const FieldRule<TextSlot>& field,
                                                          const FieldDefaults* defaults,
                                                          Cursor& cur) {
    return slot_field(file, presence, bit, field, defaults, cur);
}

Expected<ParamValue<std::uint32_t>, std::string> read_field(const BinaryFile& file,
                                                            std::uint8_t presence, unsigned bit,
                                                            const FieldRule<IndexSlot>& field,
                                                            const FieldDefaults* defaults,
                                                            Cursor& cur) {
    return slot_field(file, presence, bit, field, defaults, cur);
}

// ---------------------------------------------------------------------------
// Instructions (the set and each record's fields: program.hpp)

DefaultEntries default_entries(const std::unordered_map<std::uint8_t, FieldDefaults>& defaults) {
    DefaultEntries entries{};
    for (const auto& entry : defaults) {
        const std::uint8_t opcode = entry.first;
        const FieldDefaults& fields = entry.second;
        with_record_of(opcode, [&]<class Record>(std::type_identity<Record>) {
            if constexpr (HasPresenceBits<Record>) {
                for_each_field<Record>([&](const auto& field, unsigned bit) {
                    entries[opcode][bit] = default_entry(&fields, field.name);
                });
            }
        });
    }
    return entries;
}

namespace {

// Reads field `bit` of the record at the cursor, as its member's type stores it:
// a slot into the record (its text or its reference an entry of `tables`), a
// plain byte, u32 or string offset as it is, a data index as the DATA array it
// names (none for an index past the table).
template <class Record, SlotType Slot>
Expected<void, Error> read_into(const BinaryFile& file, Cursor& cur, Record& record,
                                const Field<Record, Slot>& field, unsigned bit,
                                FieldTables& tables) {
    return read_slot<Slot>(
        file, cur,
        [&](auto&& constant) { set_constant(record, field, bit, std::move(constant), tables); },
        [&](VarRefParam&& ref) { set_reference(record, field, bit, std::move(ref), tables); });
}
template <class Record>
Expected<void, Error> read_into(const BinaryFile&, Cursor& cur, Record& record,
                                const Field<Record, std::uint8_t>& field, unsigned, FieldTables&) {
    VELK_TRY(record.*field.member, cur.u8(field.name));
    return {};
}
template <class Record>
Expected<void, Error> read_into(const BinaryFile&, Cursor& cur, Record& record,
                                const Field<Record, std::uint32_t>& field, unsigned, FieldTables&) {
    VELK_TRY(record.*field.member, cur.u32(field.name));
    return {};
}
template <class Record>
Expected<void, Error> read_into(const BinaryFile&, Cursor& cur, Record& record,
                                const Field<Record, std::string>& field, unsigned, FieldTables&) {
    VELK_TRY(record.*field.member, cur.string(field.name));
    return {};
}
template <class Record, class T>
Expected<void, Error> read_into(const BinaryFile& file, Cursor& cur, Record& record,
                                const Field<Record, WaveformSamples<T>>& field, unsigned,
                                FieldTables&) {
    VELK_TRY(const std::uint32_t index, cur.u32(field.name));
    if (index < file.data.size()) record.*field.member = WaveformSamples<T>(file.data[index]);
    return {};
}

// The bytes a field is charged beyond its record: a waveform's samples as if the
// instruction held its own copy of them.
template <class Value>
std::uint64_t charged_bytes(const Value&) {
    return 0;
}
template <class T>
std::uint64_t charged_bytes(const WaveformSamples<T>& samples) {
    return samples.size() * sizeof(T);
}

// What follows the opcode byte: the record's fields in list order, each read
// into the record. Behind presence bits a field whose bit is clear takes what
// its default entry gives instead; a record's samples are charged once all its
// fields are read.
template <class Record>
Expected<void, Error> read_operands(const BinaryFile& file, Record& record, Cursor& cur,
                                    const DefaultEntries& defaults, FieldTables& tables) {
    if constexpr (HasPresenceBits<Record>) {
        VELK_TRY(const std::uint8_t bits, cur.u8("presence bits"));
        const auto& entries = defaults[opcode_of<Record>];
        return read_each_field<Record>(
            [&](const auto& field, unsigned bit) -> Expected<void, Error> {
                if (bit_set(bits, bit)) return read_into(file, cur, record, field, bit, tables);
                VELK_TRY(auto constant, absent_value(entries[bit], field, cur));
                set_constant(record, field, bit, std::move(constant), tables);
                return {};
            });
    } else {
        VELK_TRY_VOID(read_each_field<Record>([&](const auto& field, unsigned bit) {
            return read_into(file, cur, record, field, bit, tables);
        }));
        std::uint64_t charged = 0;
        for_each_field<Record>(
            [&](const auto& field, unsigned) { charged += charged_bytes(record.*field.member); });
        return cur.charge(charged);
    }
}

}  // namespace

Expected<void, std::string> decode_instruction(const BinaryFile& file, Cursor& cur,
                                               const DefaultEntries& defaults, Block& block) {
    VELK_TRY(const std::uint8_t opcode, cur.u8("opcode"));
    return on_record_of(
        opcode,
        [&]<class Record>(std::type_identity<Record>) -> Expected<void, Error> {
            VELK_TRY_VOID(cur.charge(kInstructionBytes));
            auto& record =
                std::get<Record>(block.instructions.emplace_back(std::in_place_type<Record>));
            return read_operands(file, record, cur, defaults, block.tables);
        },
        [&]() -> Expected<void, Error> {
            return Unexpected("Unknown instruction type: " + std::to_string(opcode));
        });
}

// ---------------------------------------------------------------------------
// Entry points

// On failure, running out of memory included, what was built so far is dropped
// (its JSON trees without allocating).
Expected<BinaryFile, std::string> parse_sections(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t decode_limit) {
    return unless_out_of_memory(
        [&]() -> Expected<BinaryFile, Error> {
            BinaryFile file;
            VELK_TRY_VOID(parse_sections_impl(bytes, decode_limit, file));
            return file;
        },
        [] { return Unexpected(out_of_memory()); });
}

Expected<ModuleMap, std::string> parse_modules(const BinaryFile& file) {
    return unless_out_of_memory(
        [&]() -> Expected<ModuleMap, Error> {
            ModuleMap modules;
            VELK_TRY_VOID(parse_modules_impl(file, modules));
            return modules;
        },
        [] { return Unexpected(out_of_memory()); });
}

Expected<LoadedProgram, RunError> load_program_file(const std::filesystem::path& path) {
    LoadedProgram program;
    {
        // Released once the tables are built: nothing built refers to the bytes.
        // A regular file of another kind is refused from its first bytes, after
        // its size: the checks of the whole file below, in the same order.
        const StartCheck start{
            6,
            [](std::span<const std::uint8_t> first, std::uint64_t size) -> std::optional<RunError> {
                if (size < kMinFileBytes || first.size() < 6) return std::nullopt;
                auto checked = check_magic_and_version(first);
                if (checked) return std::nullopt;
                return RunError::message(std::move(checked).error());
            }};
        VELK_TRY(const std::vector<std::uint8_t> bytes,
                 read_input_bytes(path, kMaxProgramFileBytes, start));
        auto file = parse_sections(bytes);
        if (!file) return Unexpected(RunError::message(std::move(file).error()));
        auto modules = parse_modules(*file);
        if (!modules) return Unexpected(RunError::message(std::move(modules).error()));
        program.modules = std::move(*modules);
        program.variables.variables = std::move(file->variables);
        program.variables.variable_index = std::move(file->variable_index);
    }
    return program;
}

}  // namespace velk
