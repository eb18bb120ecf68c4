// A reader of TOML's structure alone: statements, keys and their segments,
// values, strings and comments, enough to tell how deep every key lies. It
// builds nothing, keeps a bounded stack of the arrays and inline tables open
// around it and never recurses, so any text costs one pass over its bytes.

#include "toml_nesting.hpp"

#include <array>
#include <string_view>

namespace velk {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// toml++ refuses a value nested in more arrays and inline tables than this
// before it reads the value, so there is no need to follow them deeper.
constexpr std::size_t kMaxOpen = 256;

bool is_bare_key_byte(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '#':
        case '[': case ']': case '{': case '}': case ',': case '"': case '\'':
            return false;
        default:
            return true;
    }
}

class Reader {
public:
    Reader(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    std::optional<TooDeepKey> run() {
        pos_ = text_.starts_with(kBom) ? kBom.size() : 0;
        std::size_t table_depth = 0;  // the segments of the last table header
        for (;;) {
            skip_blank();
            if (end()) return std::nullopt;
            statement_ = pos_;
            std::size_t segments = 0;
            if (at('[')) {  // [table] or [[array.of.tables]]
                ++pos_;
                if (at('[')) ++pos_;
                if (!read_key(0, segments)) return found_;
                table_depth = segments;
                while (at(' ') || at('\t') || at(']')) ++pos_;
            } else {
                if (!read_key(table_depth, segments)) return found_;
                skip_space();
                if (!at('=')) return found_;
                ++pos_;
                if (!read_value(table_depth + segments)) return found_;
                skip_space();
            }
            skip_comment();
            if (!end() && !at('\n') && !at('\r')) return found_;  // not TOML: toml++ stops here
        }
    }

private:
    struct Open {
        char closer;        // ']' for an array, '}' for an inline table
        std::size_t depth;  // the segments of the key that holds it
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

    // A key of one or more segments joined by dots, lying below `depth` segments:
    // gives the number of its segments. False where it is not a key, and where a
    // segment goes deeper than the limit (then `found_` says where).
    bool read_key(std::size_t depth, std::size_t& segments) {
        segments = 0;
        for (;;) {
            skip_space();
            if (end()) return false;
            const std::size_t start = pos_;
            if (at('"') || at('\'')) {
                if (!skip_string()) return false;
            } else {
                while (!end() && is_bare_key_byte(text_[pos_])) ++pos_;
                if (pos_ == start) return false;
            }
            ++segments;
            if (depth + segments > limit_) {
                found_ = TooDeepKey{start, statement_};
                return false;
            }
            skip_space();
            if (!at('.')) return true;
            ++pos_;
        }
    }

    // The value of a key lying `depth` segments deep, with everything nested in
    // it. False where the text ends or is not TOML, or a key inside goes too deep.
    bool read_value(std::size_t depth) {
        enum { kValue, kItem, kAfter } next = kValue;
        for (;;) {
            switch (next) {
                case kValue: {  // a value starts here
                    skip_space();
                    if (end()) return false;
                    const char c = text_[pos_];
                    if (c == '[' || c == '{') {
                        if (open_count_ == kMaxOpen) return false;
                        open_[open_count_++] = Open{c == '[' ? ']' : '}', depth};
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
                        next = kValue;
                    } else {
                        std::size_t segments = 0;
                        if (!read_key(open.depth, segments)) return false;
                        skip_space();
                        if (!at('=')) return false;
                        ++pos_;
                        depth = open.depth + segments;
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

    std::string_view text_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::size_t statement_ = 0;
    std::array<Open, kMaxOpen> open_{};
    std::size_t open_count_ = 0;
    std::optional<TooDeepKey> found_;
};

}  // namespace

std::optional<TooDeepKey> find_too_deep_key(std::string_view text, std::size_t limit) {
    return Reader(text, limit).run();
}

}  // namespace velk
