// What toml++ 3.3 does on each key, as far as its lists are concerned:
//
// A table header walks its key from the root. A segment that names an existing
// table goes into it (a closed inline table stops the parse); one that names an
// array is looked for in the list of arrays of tables (found: into its last
// element; not found: the parse stops); a missing one is created and added to the
// list of header-made tables. The last segment: a new one becomes a table, or an
// array of tables (added to its list) with a first element. An existing array of
// tables named by `[[...]]` is looked for in its list and gets a new element. An
// existing table named by `[...]` is looked for in the list of header-made tables
// when that list is not empty; found, and holding no value but tables and arrays,
// it is removed from the list (the entries after it move up) and taken. Every
// other existing node stops the parse.
//
// A key and value walks the key from the table it stands in. A segment before the
// last that names an existing table is looked for in the list of dotted-key
// tables, and when it is not there in the list of header-made tables; found in
// neither, the parse stops. A missing one is created and added to the list of
// dotted-key tables. Anything else stops the parse without a search, and so does
// a last segment that names an existing node.
//
// A search costs one step per element compared: up to and including the one
// found, or the whole list when none is.

#include "toml_lookups.hpp"

#include <limits>
#include <random>

namespace velk {
namespace {

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t r = static_cast<std::uint64_t>(product & kPrime) +
                            static_cast<std::uint64_t>(product >> 61);
    return r >= kPrime ? r - kPrime : r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t r = a + b;  // both below 2^61
    return r >= kPrime ? r - kPrime : r;
}

// Keys come from the text, so their hash is keyed from the system's random
// source: a text cannot be written to make its keys collide.
std::uint64_t random_base() {
    std::uint64_t base = 0;
    try {
        std::random_device source;
        base = (std::uint64_t{source()} << 32) ^ source();
    } catch (const std::exception&) {
        base = reinterpret_cast<std::uintptr_t>(&base) * 0x9E3779B97F4A7C15u;
    }
    return (std::uint64_t{1} << 32) + base % (kPrime - (std::uint64_t{1} << 33));
}

std::uint64_t lowest_bit(std::uint64_t i) { return i & (~i + 1); }

}  // namespace

TomlLookups::TomlLookups(std::uint64_t max_steps) : seed_(random_base()), max_steps_(max_steps) {
    nodes_.push_back(Node{});  // the root
    slots_.resize(1024);
}

bool TomlLookups::charge(std::uint64_t n, std::size_t offset) {
    steps_ += n;
    if (steps_ <= max_steps_) return true;
    exceeded_at_ = offset;
    return false;
}

// A polynomial in the random base over the parent, the length and the key in
// pieces of 7 bytes: two different (parent, key) pairs collide before the last
// step with a chance of about their length / 2^61.
std::uint32_t TomlLookups::hash_of(NodeId parent, std::string_view key) const {
    std::uint64_t h = add_mod(mul_mod(std::uint64_t{parent} + 1, seed_), key.size());
    for (std::size_t i = 0; i < key.size(); i += 7) {
        std::uint64_t piece = 0;
        for (std::size_t k = i; k < key.size() && k < i + 7; ++k)
            piece |= std::uint64_t{static_cast<unsigned char>(key[k])} << (8 * (k - i));
        h = add_mod(mul_mod(h, seed_), piece);
    }
    // Once more, so that the last piece is spread over all the bits as well.
    h = mul_mod(h, seed_);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

TomlLookups::NodeId TomlLookups::find(NodeId parent, std::string_view key) const {
    const Node& p = nodes_[parent];
    if (!(p.flags & kManyChildren)) {
        return p.child != kNone && key_of(nodes_[p.child]) == key ? p.child : kNone;
    }
    const std::uint32_t hash = hash_of(parent, key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].node != 0; i = (i + 1) & mask) {
        if (slots_[i].hash != hash) continue;
        const NodeId id = slots_[i].node - 1;
        if (nodes_[id].parent == parent && key_of(nodes_[id]) == key) return id;
    }
    return kNone;
}

void TomlLookups::grow_slots() {
    std::vector<Slot> slots(slots_.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.node == 0) continue;
        std::size_t i = slot.hash & mask;
        while (slots[i].node != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
    slots_ = std::move(slots);
}

void TomlLookups::add_slot(NodeId id) {
    if ((slotted_ + 1) * 2 > slots_.size()) grow_slots();
    const std::uint32_t hash = hash_of(nodes_[id]);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].node != 0) i = (i + 1) & mask;
    slots_[i] = Slot{id + 1, hash};
    ++slotted_;
}

TomlLookups::NodeId TomlLookups::add(NodeId parent, const Segment& segment, Kind kind,
                                     std::uint8_t flags) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
    if (keys_.size() + segment.key.size() > kMax || nodes_.size() >= kMax) {
        charge(max_steps_ + 1, segment.offset);
        return kNone;
    }
    const NodeId id = add_element(parent, flags);
    Node& node = nodes_[id];
    node.kind = kind;
    node.key_begin = static_cast<std::uint32_t>(keys_.size());
    node.key_size = static_cast<std::uint32_t>(segment.key.size());
    keys_.append(segment.key);
    Node& p = nodes_[parent];
    if (p.flags & kManyChildren) {
        add_slot(id);
    } else if (p.child == kNone) {
        p.child = id;
    } else {  // the second child: both go to the slots
        p.flags |= kManyChildren;
        add_slot(p.child);
        add_slot(id);
    }
    return id;
}

// A table that no key names (an element of an array), or the start of a node
// that add() names.
TomlLookups::NodeId TomlLookups::add_element(NodeId parent, std::uint8_t flags) {
    Node node;
    node.parent = parent;
    node.flags = flags;
    if (flags & kDotted) node.index = static_cast<std::uint32_t>(dotted_++);
    if (flags & kImplicit) node.index = implicit_add();
    nodes_.push_back(node);
    return static_cast<NodeId>(nodes_.size() - 1);
}

std::uint32_t TomlLookups::implicit_add() {
    // The new entry's tree cell sums the cells below it that it covers, and itself.
    const std::uint64_t i = implicit_tree_.size();
    std::uint32_t cell = 1;
    for (std::uint64_t j = 1; j < lowest_bit(i); j <<= 1) cell += implicit_tree_[i - j];
    implicit_tree_.push_back(cell);
    ++implicit_;
    return static_cast<std::uint32_t>(i - 1);
}

std::uint64_t TomlLookups::implicit_position(std::uint32_t sequence) const {
    std::uint64_t before = 0;
    for (std::uint64_t i = sequence; i > 0; i -= lowest_bit(i)) before += implicit_tree_[i];
    return before;
}

void TomlLookups::implicit_remove(std::uint32_t sequence) {
    const std::uint64_t end = implicit_tree_.size();
    for (std::uint64_t i = std::uint64_t{sequence} + 1; i < end; i += lowest_bit(i))
        --implicit_tree_[i];
    --implicit_;
}

std::optional<TomlLookups::Table> TomlLookups::header(std::span<const Segment> key,
                                                      bool array_of_tables) {
    if (exceeded_at_ || key.empty()) return std::nullopt;
    NodeId parent = kRoot;
    for (const Segment& segment : key.first(key.size() - 1)) {
        const NodeId id = find(parent, segment.key);
        if (id == kNone) {
            parent = add(parent, segment, Kind::kTable, kImplicit);
            if (parent == kNone) return std::nullopt;
            continue;
        }
        const Node& node = nodes_[id];
        switch (node.kind) {
            case Kind::kTable:
                // No inline table is open at a header: its search finds nothing in an
                // empty list.
                if (node.flags & kInline) return std::nullopt;
                parent = id;
                break;
            case Kind::kTableArray:
                if (!charge(node.index + 1, segment.offset)) return std::nullopt;
                parent = node.last;
                break;
            case Kind::kArray:
                charge(table_arrays_, segment.offset);
                return std::nullopt;
        }
    }

    const Segment& last = key.back();
    const NodeId id = find(parent, last.key);
    if (id == kNone) {
        if (!array_of_tables) return add(parent, last, Kind::kTable, 0);
        const NodeId array = add(parent, last, Kind::kTableArray, 0);
        if (array == kNone) return std::nullopt;
        const NodeId element = add_element(array, 0);
        nodes_[array].index = static_cast<std::uint32_t>(table_arrays_++);
        nodes_[array].last = element;
        return element;
    }
    Node& node = nodes_[id];
    if (array_of_tables) {
        if (node.kind == Kind::kTableArray) {
            if (!charge(node.index + 1, last.offset)) return std::nullopt;
            const NodeId element = add_element(id, 0);
            nodes_[id].last = element;
            return element;
        }
        if (node.kind == Kind::kArray) charge(table_arrays_, last.offset);
        return std::nullopt;
    }
    if (node.kind != Kind::kTable || implicit_ == 0) return std::nullopt;
    if (!(node.flags & kImplicit)) {
        charge(implicit_, last.offset);
        return std::nullopt;
    }
    const std::uint64_t position = implicit_position(node.index);
    if (!charge(position + 1, last.offset) || (node.flags & kHoldsValue)) return std::nullopt;
    // Taken off the list: the entries after it move up.
    if (!charge(implicit_ - position - 1, last.offset)) return std::nullopt;
    implicit_remove(node.index);
    node.flags &= ~kImplicit;
    return id;
}

std::optional<TomlLookups::Table> TomlLookups::key_value(Table table, std::span<const Segment> key,
                                                         Value value) {
    if (exceeded_at_ || key.empty()) return std::nullopt;
    for (const Segment& segment : key.first(key.size() - 1)) {
        const NodeId id = find(table, segment.key);
        if (id == kNone) {
            table = add(table, segment, Kind::kTable, kDotted);
            if (table == kNone) return std::nullopt;
            continue;
        }
        const Node& node = nodes_[id];
        if (node.kind != Kind::kTable) return std::nullopt;
        if (node.flags & kDotted) {
            if (!charge(node.index + 1, segment.offset)) return std::nullopt;
        } else {
            const std::uint64_t implicit =
                (node.flags & kImplicit) ? implicit_position(node.index) + 1 : implicit_;
            if (!charge(dotted_ + implicit, segment.offset) || !(node.flags & kImplicit))
                return std::nullopt;
        }
        table = id;
    }

    // Values other than tables and arrays are not kept, and not looked up: where
    // one is given a key already there, toml++ stops, and the model goes on.
    if (value == Value::kOther) {
        nodes_[table].flags |= kHoldsValue;
        return table;
    }
    const Segment& last = key.back();
    if (find(table, last.key) != kNone) return std::nullopt;
    if (value == Value::kInlineTable) {
        const NodeId inner = add(table, last, Kind::kTable, kInline);
        if (inner == kNone) return std::nullopt;
        return inner;
    }
    // An array of tables alone would let a header take the table it is in; the
    // model lets every array do so, which can only count more steps.
    if (add(table, last, Kind::kArray, 0) == kNone) return std::nullopt;
    return table;
}

TomlLookups::Table TomlLookups::array_element() { return add_element(kNone, kInline); }

}  // namespace velk
