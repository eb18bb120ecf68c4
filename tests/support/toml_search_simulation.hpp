// Random TOML documents of table headers, arrays of tables, dotted keys, inline
// tables and arrays, written as text together with a plain simulation of the
// searches toml++ 3.3 makes for their keys: a tree of tables and the very lists
// toml++ keeps, searched element by element as its parser does (parse_table_header
// and parse_key_value_pair_and_insert in toml++/impl/parser.inl, followed line by
// line). The simulation knows the structure it generated, so it reads no text:
// what it counts is independent of how find_exceeded_limit reads the text, which
// compare_counts holds against it.
//
// A step is one list element compared in a search, or moved when an entry is
// removed from the list of header-made tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "toml_limits.hpp"

namespace velk::toml_search {

// Draws one of `n` choices, 0 to n - 1.
using Choose = std::function<std::size_t(std::size_t n)>;

struct Document {
    std::string text;
    bool refused = false;       // toml++ stops at an error in the text
    std::uint64_t steps = 0;    // the steps of toml++'s searches, up to where it stops
    // The statements before the one toml++ stops at (all of them when it does not):
    // text.substr(0, valid_bytes) is a document toml++ reads whole.
    std::size_t valid_bytes = 0;
    std::uint64_t valid_steps = 0;
    // Within those statements: the offset of the key segment of the last search
    // that took a step.
    std::size_t last_step_segment = 0;
};

class Simulation {
public:
    struct Node {
        enum class Kind { kTable, kArray, kValue };
        explicit Node(Kind k, bool inline_table = false) : kind(k), is_inline(inline_table) {}
        Kind kind;
        bool is_inline;
        std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
        std::vector<std::unique_ptr<Node>> elements;

        bool is_array_of_tables() const {
            if (kind != Kind::kArray || elements.empty()) return false;
            for (const auto& e : elements)
                if (e->kind != Kind::kTable) return false;
            return true;
        }
    };
    using Kind = Node::Kind;

    struct Segment {
        std::string key;
        std::size_t offset = 0;
    };

    static void copy_children(const Node& from, Node& to, std::map<const Node*, Node*>& moved) {
        const auto copy_node = [&](const Node& n) {
            auto c = std::make_unique<Node>(n.kind, n.is_inline);
            moved[&n] = c.get();
            copy_children(n, *c, moved);
            return c;
        };
        for (const auto& [name, child] : from.children)
            to.children.emplace(name, copy_node(*child));
        for (const auto& element : from.elements) to.elements.push_back(copy_node(*element));
    }

    Node root{Kind::kTable};
    std::vector<Node*> implicit_tables, dotted_key_tables, open_inline_tables, table_arrays;
    std::uint64_t steps = 0;
    std::size_t last_step_segment = 0;
    bool failed = false;

    // impl::find
    std::optional<std::size_t> find(const std::vector<Node*>& list, const Node* node,
                                    std::size_t offset) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            ++steps;
            last_step_segment = offset;
            if (list[i] == node) return i;
        }
        return std::nullopt;
    }

    Node* fail() {
        failed = true;
        return nullptr;
    }

    // A new child of `parent` named `key`.
    static Node* add(Node* parent, const std::string& key, Kind kind) {
        return parent->children.emplace(key, std::make_unique<Node>(kind)).first->second.get();
    }

    // A copy of the whole state, and where `table` is in the copy.
    std::pair<std::unique_ptr<Simulation>, Node*> copy(const Node* table) const {
        auto copy = std::make_unique<Simulation>();
        std::map<const Node*, Node*> moved{{&root, &copy->root}};
        copy_children(root, copy->root, moved);
        const auto remap = [&](const std::vector<Node*>& list) {
            std::vector<Node*> out;
            for (const Node* n : list) out.push_back(moved.at(n));
            return out;
        };
        copy->implicit_tables = remap(implicit_tables);
        copy->dotted_key_tables = remap(dotted_key_tables);
        copy->open_inline_tables = remap(open_inline_tables);
        copy->table_arrays = remap(table_arrays);
        copy->steps = steps;
        copy->last_step_segment = last_step_segment;
        copy->failed = failed;
        return {std::move(copy), moved.at(table)};
    }

    // parse_table_header, after the header is read: the table it opens.
    Node* header(const std::vector<Segment>& key, bool is_arr) {
        Node* parent = &root;
        for (std::size_t i = 0; i + 1 < key.size(); ++i) {
            const Segment& segment = key[i];
            if (auto it = parent->children.find(segment.key); it != parent->children.end()) {
                Node* p = it->second.get();
                if (p->kind == Kind::kTable) {
                    if (p->is_inline && !find(open_inline_tables, p, segment.offset)) return fail();
                    parent = p;
                } else if (p->kind == Kind::kArray && find(table_arrays, p, segment.offset)) {
                    parent = p->elements.back().get();
                } else {
                    return fail();
                }
            } else {
                parent = add(parent, segment.key, Kind::kTable);
                implicit_tables.push_back(parent);
            }
        }
        const Segment& last = key.back();
        if (auto it = parent->children.find(last.key); it != parent->children.end()) {
            Node* matching = it->second.get();
            if (is_arr && matching->kind == Kind::kArray &&
                find(table_arrays, matching, last.offset)) {
                matching->elements.push_back(std::make_unique<Node>(Kind::kTable));
                return matching->elements.back().get();
            }
            if (!is_arr && matching->kind == Kind::kTable && !implicit_tables.empty()) {
                if (const auto found = find(implicit_tables, matching, last.offset)) {
                    bool ok = true;
                    for (const auto& [name, child] : matching->children) {
                        if (child->kind != Kind::kTable && !child->is_array_of_tables()) {
                            ok = false;
                            break;
                        }
                    }
                    if (ok) {
                        const std::size_t moved = implicit_tables.size() - *found - 1;
                        steps += moved;
                        if (moved > 0) last_step_segment = last.offset;
                        implicit_tables.erase(implicit_tables.begin() +
                                              static_cast<std::ptrdiff_t>(*found));
                        return matching;
                    }
                }
            }
            return fail();
        }
        if (is_arr) {
            Node* array = add(parent, last.key, Kind::kArray);
            table_arrays.push_back(array);
            array->elements.push_back(std::make_unique<Node>(Kind::kTable));
            return array->elements.back().get();
        }
        return add(parent, last.key, Kind::kTable);
    }

    // parse_key_value_pair_and_insert up to its value: the table the last segment
    // goes into.
    Node* dotted_path(Node* tbl, const std::vector<Segment>& key) {
        for (std::size_t i = 0; i + 1 < key.size(); ++i) {
            const Segment& segment = key[i];
            if (auto it = tbl->children.find(segment.key); it != tbl->children.end()) {
                Node* p = it->second->kind == Kind::kTable ? it->second.get() : nullptr;
                if (!p || !(find(dotted_key_tables, p, segment.offset) ||
                            find(implicit_tables, p, segment.offset)))
                    return fail();
                tbl = p;
            } else {
                tbl = add(tbl, segment.key, Kind::kTable);
                dotted_key_tables.push_back(tbl);
            }
        }
        if (tbl->children.contains(key.back().key)) return fail();
        return tbl;
    }
};

// Writes a random document of `statements` statements and simulates it.
class Generator {
public:
    explicit Generator(const Choose& choose) : choose_(choose) {}

    // A statement that toml++ would stop at is mostly written again, so that most
    // documents have many statements before the one they end at, if any.
    Document document(std::size_t statements) {
        Document doc;
        Simulation::Node* current = &sim_->root;
        for (std::size_t s = 0; s < statements; ++s) {
            const std::size_t start = text_.size();
            const std::uint64_t steps = sim_->steps;
            const std::size_t last = sim_->last_step_segment;
            const bool failed = sim_->failed;
            for (int attempt = 0; !failed; ++attempt) {
                auto [saved, saved_current] = sim_->copy(current);
                statement(current);
                if (!sim_->failed || attempt == 10 || choose_(statements) == 0) break;
                sim_ = std::move(saved);
                current = saved_current;
                text_.resize(start);
            }
            if (failed) statement(current);
            if (!failed && sim_->failed) {
                doc.valid_bytes = start;
                doc.valid_steps = steps;
                doc.last_step_segment = last;
            }
        }
        if (!sim_->failed) {
            doc.valid_bytes = text_.size();
            doc.valid_steps = sim_->steps;
            doc.last_step_segment = sim_->last_step_segment;
        }
        doc.text = text_;
        doc.refused = sim_->failed;
        doc.steps = sim_->steps;
        return doc;
    }

private:
    using Node = Simulation::Node;
    using Kind = Simulation::Kind;

    bool live() const { return !sim_->failed; }

    // Keys from a small set, so that they meet often, each written in one of the
    // ways TOML allows.
    std::string segment_text(const std::string& key) {
        static const std::map<std::string, std::vector<std::string>> ways = {
            {"a", {"a", "\"a\"", "'a'", "\"\\u0061\"", "\"\\U00000061\""}},
            {"b", {"b", "\"b\"", "'b'", "\"\\u0062\""}},
            {"c", {"c", "'c'"}},
            {"a.b", {"\"a.b\"", "'a.b'", "\"a\\u002eb\""}},
            {"", {"\"\"", "''"}},
            {"\xC3\xA9",
             {"\"\xC3\xA9\"", "'\xC3\xA9'", "\"\\u00E9\"", "\"\\u00e9\"", "\"\\U000000e9\""}},
            {"\t", {"\"\\t\"", "\"\t\"", "'\t'", "\"\\u0009\""}},
            {"\"\\", {"\"\\\"\\\\\"", "'\"\\'", "\"\\u0022\\u005C\""}},
            {"\n", {"\"\\n\"", "\"\\u000A\""}},
        };
        const auto& options = ways.at(key);
        return options[choose_(options.size())];
    }

    std::vector<Simulation::Segment> key() {
        static const char* const common[] = {"a", "b", "c"};
        static const char* const rare[] = {"a.b", "", "\xC3\xA9", "\t", "\"\\", "\n"};
        std::vector<Simulation::Segment> segments(1 + choose_(3));
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) text_ += choose_(3) == 0 ? " . " : ".";
            const std::size_t pick = choose_(16);
            segments[i].key = pick < 15 ? common[pick % 3] : rare[choose_(6)];
            segments[i].offset = text_.size();
            text_ += segment_text(segments[i].key);
        }
        return segments;
    }

    void statement(Node*& current) {
        const std::size_t kind = choose_(5);
        if (kind < 2) {
            const bool is_arr = kind == 1;
            text_ += is_arr ? "[[" : "[";
            const auto segments = key();
            text_ += is_arr ? "]]" : "]";
            if (choose_(4) == 0) text_ += "  # [a.b]";
            text_ += "\n";
            if (live()) {
                if (Node* table = sim_->header(segments, is_arr)) current = table;
            }
        } else {
            key_value(current, 2);
            text_ += "\n";
        }
    }

    // `key = value` in `table`.
    void key_value(Node* table, int depth) {
        const auto segments = key();
        text_ += " = ";
        Node* target = live() ? sim_->dotted_path(table, segments) : nullptr;
        auto v = value(depth);
        if (live() && target) target->children.emplace(segments.back().key, std::move(v));
    }

    std::unique_ptr<Node> value(int depth) {
        const std::size_t kind = choose_(depth > 0 ? 6 : 3);
        if (kind < 3) {
            static const char* const scalars[] = {
                "1", "true", "1979-05-27 07:32:00", "'[x.y]'", "\"{a.b = 1}\\\"\"",
                "\"\"\"\n[a.b]\nb.c = \"\"\"\"", "'''\n[[a]]'''"};
            text_ += scalars[choose_(std::size(scalars))];
            return std::make_unique<Node>(Kind::kValue);
        }
        if (kind < 5) {
            auto table = std::make_unique<Node>(Kind::kTable, true);
            const bool open = live();
            if (open) sim_->open_inline_tables.push_back(table.get());
            text_ += "{";
            const std::size_t entries = choose_(4);
            for (std::size_t i = 0; i < entries; ++i) {
                text_ += i > 0 ? ", " : " ";
                key_value(table.get(), depth - 1);
            }
            text_ += entries > 0 ? " }" : "}";
            if (open) sim_->open_inline_tables.pop_back();
            return table;
        }
        auto array = std::make_unique<Node>(Kind::kArray);
        text_ += "[";
        const std::size_t elements = choose_(3);
        for (std::size_t i = 0; i < elements; ++i) {
            if (i > 0) text_ += ", ";
            array->elements.push_back(value(depth - 1));
        }
        text_ += "]";
        return array;
    }

    const Choose& choose_;
    std::unique_ptr<Simulation> sim_ = std::make_unique<Simulation>();
    std::string text_;
};

inline Document random_document(const Choose& choose, std::size_t statements) {
    return Generator(choose).document(statements);
}

// How find_exceeded_limit counts the steps of a document against the simulation:
// where toml++ stops as the simulation does, exactly its steps on the statements
// toml++ reads, up to the same segment, and at least its steps on the whole text.
// Empty when so; else what differs.
inline std::string compare_counts(const Document& doc) {
    const auto exceeded = [](const std::string& text, std::uint64_t steps) {
        const TomlLimits limits{~std::size_t{0}, steps};
        return find_exceeded_limit(text, limits);
    };
    bool refused = false;
    try {
        (void)toml::parse(doc.text);
    } catch (const toml::parse_error&) {
        refused = true;
    }
    if (refused != doc.refused) return "the simulation does not stop where toml++ does";
    const std::string valid = doc.text.substr(0, doc.valid_bytes);
    try {
        (void)toml::parse(valid);
    } catch (const toml::parse_error&) {
        return "toml++ stops in the statements before the one the simulation stops at";
    }
    if (doc.steps > 0 && !exceeded(doc.text, doc.steps - 1))
        return "fewer steps than " + std::to_string(doc.steps) + " on the whole text";
    if (exceeded(valid, doc.valid_steps))
        return "more steps than " + std::to_string(doc.valid_steps) + " on the statements read";
    if (doc.valid_steps > 0) {
        const auto found = exceeded(valid, doc.valid_steps - 1);
        if (!found) return "fewer steps than " + std::to_string(doc.valid_steps);
        if (found->segment != doc.last_step_segment)
            return "the last step at " + std::to_string(found->segment) + ", not at " +
                   std::to_string(doc.last_step_segment);
    }
    return {};
}

}  // namespace velk::toml_search
