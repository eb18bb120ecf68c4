// A reader of TOML's structure: statements, keys and their segments (unquoted),
// values, strings and comments, enough to tell how deep every key lies and to
// hand every key to TomlLookups in the order toml++ meets it. It keeps a bounded
// stack of the arrays and inline tables open around it and never recurses, so any
// text costs one pass over its bytes.

#include "toml_limits.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "toml_lookups.hpp"

namespace velk {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// toml++ refuses a value nested in more arrays and inline tables than this
// before it reads the value, so there is no need to follow them deeper.
constexpr std::size_t kMaxOpen = 256;

using Table = TomlLookups::Table;

bool is_bare_key_byte(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '#':
        case '[': case ']': case '{': case '}': case ',': case '"': case '\'':
            return false;
        default:
            return true;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    Reader(std::string_view text, const TomlLimits& limits)
        : text_(text), limits_(limits), lookups_(limits.max_search_steps) {}

    std::optional<ExceededTomlLimit> run() {
        pos_ = text_.starts_with(kBom) ? kBom.size() : 0;
        Table table = TomlLookups::kRoot;  // where the keys below the last header go
        std::size_t table_depth = 0;        // the segments of the last table header
        for (;;) {
            skip_blank();
            if (end()) return std::nullopt;
            statement_ = pos_;
            if (at('[')) {  // [table] or [[array.of.tables]]
                ++pos_;
                const bool array_of_tables = at('[');
                if (array_of_tables) ++pos_;
                if (!read_key(0)) return exceeded_;
                skip_space();
                if (!at(']')) return exceeded_;
                ++pos_;
                if (array_of_tables) {
                    if (!at(']')) return exceeded_;
                    ++pos_;
                }
                if (!at_line_end()) return exceeded_;
                // toml++ reads the whole line before it looks the key up.
                const auto header = lookups_.header(segments_, array_of_tables);
                if (!header) return lookups_exceeded();
                table = *header;
                table_depth = segments_.size();
            } else {
                if (!read_key(table_depth) || !read_equals()) return exceeded_;
                if (!read_value(table, table_depth + segments_.size())) return exceeded_;
                if (!at_line_end()) return exceeded_;
            }
        }
    }

private:
    struct Open {
        char closer;        // ']' for an array, '}' for an inline table
        std::size_t depth;  // the segments of the key that holds it
        Table table;        // an inline table: the table its keys go into
    };

    bool end() const { return pos_ >= text_.size(); }
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at(std::string_view s) const {
        return pos_ < text_.size() && text_.substr(pos_, s.size()) == s;
    }

    void skip_space() {
        while (at(' ') || at('\t')) ++pos_;
    }
    void skip_comment() {
        if (!at('#')) return;
        const std::size_t nl = text_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? text_.size() : nl;
    }
    // Spaces, line ends and comments.
    void skip_blank() {
        for (;;) {
            skip_space();
            skip_comment();
            if (!at('\n') && !at('\r')) return;
            ++pos_;
        }
    }
    // The rest of a statement's line: spaces and a comment. toml++ stops at
    // anything else.
    bool at_line_end() {
        skip_space();
        skip_comment();
        return end() || at('\n') || at('\r');
    }

    // Where the lookups stopped: past their limit, or where toml++ stops anyway.
    std::optional<ExceededTomlLimit> lookups_exceeded() const {
        if (const auto at = lookups_.exceeded_at())
            return ExceededTomlLimit{ExceededTomlLimit::Limit::kSearchSteps, *at, statement_};
        return std::nullopt;
    }

    // A string of any of the four kinds, from its opening quote. False when the
    // text ends inside it, or a line ends inside a one-line string.
    bool skip_string() {
        const char quote = text_[pos_];
        const bool escapes = quote == '"';
        const std::string_view triple = escapes ? "\"\"\"" : "'''";
        if (at(triple)) {
            pos_ += 3;
            while (!end()) {
                if (escapes && at('\\')) {
                    pos_ += 2;
                } else if (at(triple)) {
                    // Up to two quotes before the closing three belong to the text.
                    pos_ += 3;
                    for (int k = 0; k < 2 && at(quote); ++k) ++pos_;
                    return true;
                } else {
                    ++pos_;
                }
            }
            return false;
        }
        ++pos_;
        while (!end() && !at('\n')) {
            if (escapes && at('\\')) {
                pos_ += 2;
            } else if (at(quote)) {
                ++pos_;
                return true;
            } else {
                ++pos_;
            }
        }
        return false;
    }

    // A quoted key segment, from its opening quote, unquoted into key_bytes_: a
    // one-line basic string with its escapes, or a one-line literal string. False
    // where toml++ stops: a multi-line string, a line or the text ending inside,
    // an escape it does not know.
    bool read_quoted_key() {
        const char quote = text_[pos_];
        if (at(quote == '"' ? "\"\"\"" : "'''")) return false;
        ++pos_;
        for (;;) {
            if (end() || at('\n')) return false;
            const char c = text_[pos_++];
            if (c == quote) return true;
            if (c != '\\' || quote == '\'') {
                key_bytes_ += c;
                continue;
            }
            if (end()) return false;
            switch (text_[pos_++]) {
                case 'b': key_bytes_ += '\b'; break;
                case 't': key_bytes_ += '\t'; break;
                case 'n': key_bytes_ += '\n'; break;
                case 'f': key_bytes_ += '\f'; break;
                case 'r': key_bytes_ += '\r'; break;
                case '"': key_bytes_ += '"'; break;
                case '\\': key_bytes_ += '\\'; break;
                case 'u': if (!read_code_point(4)) return false; break;
                case 'U': if (!read_code_point(8)) return false; break;
                default: return false;
            }
        }
    }

    // The hex digits of a \u or \U escape: a Unicode scalar value, not a surrogate.
    bool read_code_point(int digits) {
        std::uint32_t cp = 0;
        for (int k = 0; k < digits; ++k) {
            const int digit = end() ? -1 : hex_digit(text_[pos_]);
            if (digit < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        append_utf8(key_bytes_, cp);
        return true;
    }

    // A key of one or more segments joined by dots, lying below `depth` segments,
    // into segments_. False where it is not a key, and where a segment goes deeper
    // than the limit (then `exceeded_` says where).
    bool read_key(std::size_t depth) {
        key_bytes_.clear();
        pieces_.clear();
        for (;;) {
            skip_space();
            if (end()) return false;
            const std::size_t start = pos_;
            const std::size_t begin = key_bytes_.size();
            if (at('"') || at('\'')) {
                if (!read_quoted_key()) return false;
            } else {
                while (!end() && is_bare_key_byte(text_[pos_])) ++pos_;
                if (pos_ == start) return false;
                key_bytes_.append(text_.substr(start, pos_ - start));
            }
            pieces_.push_back(Piece{begin, key_bytes_.size() - begin, start});
            if (depth + pieces_.size() > limits_.max_key_depth) {
                exceeded_ =
                    ExceededTomlLimit{ExceededTomlLimit::Limit::kKeyDepth, start, statement_};
                return false;
            }
            skip_space();
            if (!at('.')) break;
            ++pos_;
        }
        segments_.clear();
        for (const Piece& piece : pieces_) {
            segments_.push_back(TomlLookups::Segment{
                std::string_view(key_bytes_).substr(piece.begin, piece.size), piece.offset});
        }
        return true;
    }

    // The '=' after a key, and the start of a value after it: toml++ looks at both
    // before it looks the key up.
    bool read_equals() {
        skip_space();
        if (!at('=')) return false;
        ++pos_;
        skip_space();
        return !end() && !at('\n') && !at('\r') && !at(']') && !at('}') && !at(',') && !at('#');
    }

    // The value of the key in segments_, standing in `table`, whose keys lie
    // `depth` segments deep, with everything nested in it. False where the text
    // ends or is not TOML, or a limit is exceeded.
    bool read_value(Table table, std::size_t depth) {
        enum { kValue, kItem, kAfter } next = kValue;
        bool keyed = true;  // the value starting is that of the key in segments_
        for (;;) {
            switch (next) {
                case kValue: {  // a value starts here
                    skip_space();
                    if (end()) return false;
                    const char c = text_[pos_];
                    Table inner = table;
                    if (keyed) {
                        const auto value = c == '{'   ? TomlLookups::Value::kInlineTable
                                           : c == '[' ? TomlLookups::Value::kArray
                                                      : TomlLookups::Value::kOther;
                        const auto found = lookups_.key_value(table, segments_, value);
                        if (!found) {
                            exceeded_ = lookups_exceeded();
                            return false;
                        }
                        inner = *found;
                    }
                    if (open_count_ == kMaxOpen) return false;
                    if (c == '[' || c == '{') {
                        if (c == '{' && !keyed) inner = lookups_.array_element();
                        open_[open_count_++] = Open{c == '[' ? ']' : '}', depth, inner};
                        ++pos_;
                        next = kItem;
                    } else if (c == '"' || c == '\'') {
                        if (!skip_string()) return false;
                        next = kAfter;
                    } else {  // a number, boolean or date-time: up to what ends it
                        const std::size_t start = pos_;
                        while (!end() && !at(',') && !at(']') && !at('}') && !at('#') &&
                               !at('\n') && !at('\r')) {
                            ++pos_;
                        }
                        if (pos_ == start) return false;
                        next = kAfter;
                    }
                    break;
                }
                case kItem: {  // after an opening bracket or a comma
                    const Open& open = open_[open_count_ - 1];
                    skip_blank();
                    if (end()) return false;
                    if (at(open.closer)) {
                        ++pos_;
                        --open_count_;
                        next = kAfter;
                    } else if (open.closer == ']') {
                        depth = open.depth;
                        keyed = false;
                        next = kValue;
                    } else {
                        if (!read_key(open.depth) || !read_equals()) return false;
                        table = open.table;
                        depth = open.depth + segments_.size();
                        keyed = true;
                        next = kValue;
                    }
                    break;
                }
                case kAfter: {  // after a whole value
                    if (open_count_ == 0) return true;
                    skip_blank();
                    if (at(',')) {
                        ++pos_;
                        next = kItem;
                    } else if (at(open_[open_count_ - 1].closer)) {
                        ++pos_;
                        --open_count_;
                    } else {
                        return false;
                    }
                    break;
                }
            }
        }
    }

    // A segment of the key being read: its bytes in key_bytes_, and its offset.
    struct Piece {
        std::size_t begin;
        std::size_t size;
        std::size_t offset;
    };

    std::string_view text_;
    TomlLimits limits_;
    TomlLookups lookups_;
    std::size_t pos_ = 0;
    std::size_t statement_ = 0;
    std::string key_bytes_;
    std::vector<Piece> pieces_;
    std::vector<TomlLookups::Segment> segments_;
    std::array<Open, kMaxOpen> open_{};
    std::size_t open_count_ = 0;
    std::optional<ExceededTomlLimit> exceeded_;
};

}  // namespace

std::optional<ExceededTomlLimit> find_exceeded_limit(std::string_view text,
                                                     const TomlLimits& limits) {
    return Reader(text, limits).run();
}

}  // namespace velk
