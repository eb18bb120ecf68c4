// The searches toml++ makes to find where a key goes, counted in advance.
//
// toml++ 3.3 keeps three lists of tables that only grow for the whole parse: the
// tables that dotted keys created, the tables that table headers created on the
// way to the table they name (a later header that names one removes it from its
// list) and the arrays of tables. Each time a key reaches a table or array that
// is already there, toml++ searches one or two of these lists from the front, so
// a text whose keys keep going back to early tables costs it time that grows with
// the square of the text. TomlLookups follows the tables of a text as toml++
// builds them, statement by statement, and counts the steps of those searches:
// every list element compared, and every element moved when one is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

class TomlLookups {
public:
    // A table of the text (the root, a table, an inline table or an element of an
    // array of tables), by its place in the model.
    using Table = std::uint32_t;
    static constexpr Table kRoot = 0;

    // A segment of a key: its text after unquoting, and the byte offset in the
    // document of where it is written.
    struct Segment {
        std::string_view key;
        std::size_t offset = 0;
    };

    // What a key is given: an inline table; an array; anything else.
    enum class Value { kInlineTable, kArray, kOther };

    // `max_steps`: where counting stops (see exceeded_at).
    explicit TomlLookups(std::uint64_t max_steps);

    // A table header, `[key]` or `[[key]]` (an array of tables): the table that the
    // keys below it go into. Nothing where the searches take the steps past
    // `max_steps`, and where toml++ stops at this header with an error that the
    // model sees (at others it goes on, which can only count more steps).
    std::optional<Table> header(std::span<const Segment> key, bool array_of_tables);

    // `key = <value>` in `table`: for an inline table, the new table that the keys
    // inside it go into; for another value, `table`. Nothing where the searches
    // take the steps past `max_steps`, and where toml++ stops at this key with an
    // error that the model sees.
    std::optional<Table> key_value(Table table, std::span<const Segment> key, Value value);

    // An inline table that is an element of an array: the table its keys go into.
    Table array_element();

    // Where the steps went past `max_steps`: the offset of the segment whose
    // search took them there. From then on the model follows nothing more.
    std::optional<std::size_t> exceeded_at() const { return exceeded_at_; }

private:
    using NodeId = std::uint32_t;
    static constexpr NodeId kNone = ~NodeId{0};

    enum class Kind : std::uint8_t { kTable, kTableArray, kArray };
    enum Flag : std::uint8_t {
        kInline = 1,       // an inline table: toml++ refuses to reach into it again
        kDotted = 2,       // in the list of tables dotted keys created
        kImplicit = 4,     // in the list of tables headers created on their way
        kHoldsValue = 8,   // holds a value that is neither a table nor an array
        kManyChildren = 16,  // has more than one child: they are found through slots_
    };

    // A table or array of the document. Values other than tables and arrays are
    // not kept: toml++ never searches a list for them.
    struct Node {
        NodeId parent = kNone;
        std::uint32_t key_begin = 0;  // the key, in keys_
        std::uint32_t key_size = 0;
        // kDotted: place in its list; kImplicit: sequence number in its list;
        // kTableArray: place in the list of arrays of tables.
        std::uint32_t index = 0;
        NodeId last = kNone;   // kTableArray: its last element
        NodeId child = kNone;  // its only child, until it has more than one
        Kind kind = Kind::kTable;
        std::uint8_t flags = 0;
    };

    // Counts `n` more steps of a search for the segment at `offset`; false once
    // they go past the limit.
    bool charge(std::uint64_t n, std::size_t offset);

    // The child of `parent` named `key`, or kNone.
    NodeId find(NodeId parent, std::string_view key) const;
    // A new child of `parent` named by `segment` (not yet a child); kNone (and the
    // steps exceeded) where the model cannot hold more keys: only a text of 4 GiB
    // or more gets there.
    NodeId add(NodeId parent, const Segment& segment, Kind kind, std::uint8_t flags);
    void add_slot(NodeId id);
    NodeId add_element(NodeId parent, std::uint8_t flags);
    void grow_slots();

    std::uint32_t hash_of(NodeId parent, std::string_view key) const;
    std::uint32_t hash_of(const Node& node) const { return hash_of(node.parent, key_of(node)); }
    std::string_view key_of(const Node& node) const {
        return std::string_view(keys_).substr(node.key_begin, node.key_size);
    }

    // The list of tables that headers created on their way, as a count of live
    // entries by sequence number (a Fenwick tree): where an entry stands now is the
    // number of live entries before it.
    std::uint32_t implicit_add();
    std::uint64_t implicit_position(std::uint32_t sequence) const;
    void implicit_remove(std::uint32_t sequence);

    // The children of the nodes that have more than one, by open addressing: a slot
    // holds the node id + 1 (0 when empty) and the hash of its parent and key.
    struct Slot {
        std::uint32_t node = 0;
        std::uint32_t hash = 0;
    };

    std::vector<Node> nodes_;
    std::vector<Slot> slots_;
    std::uint32_t slotted_ = 0;  // nodes in slots_
    std::string keys_;
    std::uint64_t seed_ = 0;

    std::uint64_t dotted_ = 0;          // size of the list of dotted-key tables
    std::uint64_t table_arrays_ = 0;    // size of the list of arrays of tables
    std::uint64_t implicit_ = 0;        // live entries of the list of header-made tables
    std::vector<std::uint32_t> implicit_tree_{0};

    std::uint64_t steps_ = 0;
    std::uint64_t max_steps_;
    std::optional<std::size_t> exceeded_at_;
};

}  // namespace velk
