/*
 * sysif/description/json.cpp - reading a machine description into a JsonDocument.
 *
 * simdjson's On-Demand parser walks the bytes once; a recursive reader takes
 * each value as it comes and hands it to the builder, keeping the place (the
 * keys and indexes from the root) so that a refusal can name it. The parser's
 * first pass over the bytes checks them for well-formed UTF-8, control
 * characters in texts and unclosed texts, and knows no place for what it
 * refuses; then the first such fault is found here and the text is read a
 * second time, with the faults mended, only to learn the place of that byte
 * (see JsonDocument::parse).
 */
#include "sysif/description/json.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>
#include <string_view>

#include <simdjson.h>

#include "common/utf8.h"

namespace sysif {

namespace od = simdjson::ondemand;

JsonValue::iterator JsonValue::find(std::string_view key) const {
    if (is_object())
        for (size_t i = 0; i < u_.c.n; i++)
            if (u_.c.p[i].key() == key) return iterator(u_.c.p + i);
    return end();
}

const JsonValue &JsonValue::empty_object() {
    static const JsonValue v = [] {
        JsonValue o;
        o.type_ = T_OBJECT;
        o.u_.c.p = nullptr;
        o.u_.c.n = 0;
        return o;
    }();
    return v;
}

/*
 * Builds a document from a stream of events (a value, a key, a container
 * opened or closed). Values wait on a stack until their container closes;
 * then its items move, side by side, to the end of the document's array,
 * and the container records where they begin. Pointers are made only when
 * everything is in place, since the array grows while it is built.
 */
class JsonBuilder {
public:
    explicit JsonBuilder(JsonDocument &doc) : doc_(doc) {}

    void null() { push(JsonValue()); }
    void boolean(bool b) {
        JsonValue v;
        v.type_ = JsonValue::T_BOOLEAN;
        v.b_ = b;
        push(v);
    }
    void integer(int64_t i) {
        JsonValue v;
        v.type_ = JsonValue::T_INTEGER;
        v.u_.i = i;
        push(v);
    }
    void unsigned_integer(uint64_t u) {
        JsonValue v;
        v.type_ = JsonValue::T_UNSIGNED;
        v.u_.uns = u;
        push(v);
    }
    void floating(double f) {
        JsonValue v;
        v.type_ = JsonValue::T_FLOAT;
        v.u_.f = f;
        push(v);
    }
    // The text must stay where it is for the document's life.
    void text(const char *p, size_t n) {
        JsonValue v;
        v.type_ = JsonValue::T_STRING;
        v.u_.s.p = p;
        v.u_.s.n = n;
        push(v);
    }
    // The offset in the text of the next value.
    void at(size_t off) { off_ = static_cast<uint32_t>(off); }
    // The key of the next value; it must stay where it is, like a text.
    void key(const char *p, size_t n) {
        key_p_ = p;
        key_n_ = n;
    }
    void open(JsonValue::Type t) {
        JsonValue v;
        v.type_ = t;
        push(v);
        frames_.push_back(stack_.size());
    }
    void close() {
        size_t start = frames_.back();
        frames_.pop_back();
        JsonValue &c = stack_[start - 1];
        size_t end = stack_.size();
        if (c.type_ == JsonValue::T_OBJECT) end = merge_keys(start, end);
        auto &all = doc_.values_;
        c.u_.b.first = all.size();
        c.u_.b.n = end - start;
        all.insert(all.end(), stack_.begin() + static_cast<ptrdiff_t>(start),
                   stack_.begin() + static_cast<ptrdiff_t>(end));
        stack_.resize(start);
    }

    // The root once every container is closed; null for an empty stream.
    const JsonValue *finish() {
        if (stack_.size() != 1 || !frames_.empty()) return nullptr;
        doc_.root_ = stack_[0];
        JsonValue *base = doc_.values_.data();
        auto fix = [base](JsonValue &v) {
            if (v.type_ == JsonValue::T_ARRAY || v.type_ == JsonValue::T_OBJECT)
                v.u_.c.p = base + v.u_.b.first;
        };
        for (JsonValue &v : doc_.values_) fix(v);
        fix(doc_.root_);
        return &doc_.root_;
    }

private:
    JsonDocument &doc_;
    std::vector<JsonValue> stack_;
    std::vector<size_t> frames_;  // where each open container's items begin
    const char *key_p_ = nullptr;
    size_t key_n_ = 0;
    uint32_t off_ = 0;
    /* The index of one large object's keys while its members are merged:
       a slot holds the key's hash above and its place among the members
       kept, plus one, below (0: free), eight bytes with half the slots
       free, so that the index of an object of 100,000 members stays in a
       few megabytes and a key's text is compared only where the hashes'
       upper halves agree. */
    std::vector<uint64_t> key_slots_;

    void push(JsonValue v) {
        v.off_ = off_;
        v.key_p_ = key_p_;
        v.key_n_ = key_n_;
        key_p_ = nullptr;
        key_n_ = 0;
        stack_.push_back(v);
    }

    /*
     * A key given twice keeps its first place and takes the last value.
     * Small objects are searched from the front; larger ones through an
     * index of their keys. Returns the new end of the members.
     */
    size_t merge_keys(size_t start, size_t end) {
        constexpr size_t indexed_from = 16;
        size_t out = start;
        bool indexed = end - start > indexed_from;
        size_t mask = 0;
        if (indexed) {
            size_t slots = 64;
            while (slots < 2 * (end - start)) slots *= 2;
            key_slots_.assign(slots, 0);
            mask = slots - 1;
        }
        constexpr uint64_t upper = ~uint64_t(0xffffffff);
        for (size_t i = start; i < end; i++) {
            std::string_view k = stack_[i].key();
            size_t at = end;
            if (indexed) {
                uint64_t h = std::hash<std::string_view>()(k);
                for (size_t j = h & mask;; j = (j + 1) & mask) {
                    uint64_t slot = key_slots_[j];
                    if (slot == 0) {
                        key_slots_[j] = (h & upper) | (out - start + 1);
                        break;
                    }
                    size_t kept = start + (slot & 0xffffffff) - 1;
                    if ((slot & upper) == (h & upper) && stack_[kept].key() == k) {
                        at = kept;
                        break;
                    }
                }
            } else {
                for (size_t j = start; j < out; j++)
                    if (stack_[j].key() == k) {
                        at = j;
                        break;
                    }
            }
            if (at != end)
                stack_[at] = stack_[i];  // the same key: the first place, the last value
            else
                stack_[out++] = stack_[i];
        }
        return out;
    }
};

struct JsonDocument::Parser {
    od::parser parser;
    simdjson::padded_string copy;  // the text, when it came without room for the padding
};

namespace {

constexpr size_t no_offset = static_cast<size_t>(-1);

using configd_common::utf8_length;

void append_byte(std::string &out, unsigned char c) {
    char b[8];
    snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
}

// Up to n bytes of text as they may stand in a message: printable ASCII as
// it is, anything else as \xNN.
std::string escaped(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f)
            append_byte(out, c);
        else
            out += static_cast<char>(c);
    }
    if (s.size() > n) out += "...";
    return out;
}

// Whether s is one JSON number and nothing else.
bool json_number(std::string_view s) {
    size_t i = 0, n = s.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
        return i > from;
    };
    if (i < n && s[i] == '-') i++;
    if (i < n && s[i] == '0')
        i++;
    else if (!digits())
        return false;
    if (i < n && s[i] == '.') {
        i++;
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        if (!digits()) return false;
    }
    return i == n;
}

/*
 * Reads the document depth-first into the builder. Every function returns
 * false once the text is refused, with *err filled in. With `locate` set to
 * an offset, reading stops at the key or scalar that holds that byte, with
 * its place in *err.
 */
class Reader {
public:
    // base: the bytes read, len of them, which stand at `shift` in the text.
    Reader(JsonBuilder &b, const char *base, size_t len, size_t shift, int max_depth, JsonError *err,
           size_t locate)
        : b_(b), base_(base), len_(len), shift_(shift), max_depth_(max_depth), err_(err), locate_(locate) {}

    bool located() const { return located_; }

    // A refusal before reading (the parser's first pass over the bytes).
    bool refuse(simdjson::error_code e) { return code(e, no_offset); }

    bool document(od::document &doc) {
        doc_ = &doc;
        od::json_type t;
        if (auto e = doc.type().get(t)) return code(e, no_offset);
        bool scalar = false;
        if (auto e = doc.is_scalar().get(scalar)) return code(e, no_offset);
        if (scalar) {
            std::string_view tok;
            if (auto e = doc.raw_json_token().get(tok)) return code(e, no_offset);
            if (!scalar_value(doc, t, tok)) return false;
        } else {
            od::value v;
            if (auto e = doc.get_value().get(v)) return code(e, no_offset);
            if (!value(v, 1)) return false;
        }
        // Anything but blanks after the value is a token of its own.
        const char *rest = nullptr;
        if (!doc.current_location().get(rest)) return code(simdjson::TRAILING_CONTENT, offset_of(rest));
        return true;
    }

private:
    using Segment = PlaceSegment;
    JsonBuilder &b_;
    const char *const base_;
    const size_t len_;
    const size_t shift_;
    const int max_depth_;
    JsonError *const err_;
    const size_t locate_;
    bool located_ = false;
    od::document *doc_ = nullptr;
    std::vector<Segment> path_;

    size_t offset_of(const char *p) const { return static_cast<size_t>(p - base_) + shift_; }

    std::string place() const { return place_text(path_); }

    bool fail(size_t off, std::string what) {
        err_->offset = off;
        err_->where = place();
        err_->what = std::move(what);
        return false;
    }

    // Stops at the byte being looked for when it lies in [from, to).
    bool holds(size_t from, size_t to) {
        if (locate_ == no_offset || locate_ < from || locate_ >= to) return false;
        located_ = true;
        fail(locate_, "");
        return true;
    }

    // A refusal by the parser, at `off` or where the parser stopped.
    bool code(simdjson::error_code e, size_t off) {
        if (e == simdjson::MEMALLOC) throw std::bad_alloc();
        if (off == no_offset) {
            const char *at = nullptr;
            off = doc_ != nullptr && !doc_->current_location().get(at) ? offset_of(at) : len_ + shift_;
        }
        if (off > len_ + shift_) off = len_ + shift_;
        std::string near =
            off >= shift_ && off < len_ + shift_
                ? "unexpected '" + escaped(std::string_view(base_ + (off - shift_), 1), 1) + "'"
                : "unexpected end of the file";
        const char *why;
        switch (e) {
        case simdjson::TAPE_ERROR:
        case simdjson::INCORRECT_TYPE:
            why = "a comma, colon, bracket or brace is missing or misplaced, or this starts no value";
            break;
        case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
            near = "unexpected end of the file";
            why = "an object or a list is not closed";
            break;
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR:
            why = "not a value (true, false and null are written in small letters)";
            break;
        case simdjson::NUMBER_ERROR:
            why = "not a number";
            break;
        case simdjson::STRING_ERROR:
            why = "a bad escape sequence in a text";
            break;
        case simdjson::UNESCAPED_CHARS:
            why = "a control character in a text (write it as an escape such as \\n)";
            break;
        case simdjson::UNCLOSED_STRING:
            why = "a text without its closing quote";
            break;
        case simdjson::TRAILING_CONTENT:
            why = "more after the end of the value";
            break;
        case simdjson::EMPTY:
            return fail(off, "invalid JSON: the file holds no value");
        case simdjson::DEPTH_ERROR:
            return fail(off, "nesting deeper than " + std::to_string(max_depth_) + " levels");
        case simdjson::CAPACITY:
            return fail(0, "the file is larger than the parser's limit of 4 GiB");
        default:
            why = simdjson::error_message(e);
            break;
        }
        return fail(off, "invalid JSON: " + near + "; " + why);
    }

    bool value(od::value v, int depth) {
        std::string_view tok = v.raw_json_token();
        size_t off = offset_of(tok.data());
        od::json_type t;
        if (auto e = v.type().get(t)) return code(e, off);
        if (t == od::json_type::object) return object(v, depth, off);
        if (t == od::json_type::array) return array(v, depth, off);
        return scalar_value(v, t, tok);
    }

    bool object(od::value v, int depth, size_t off) {
        if (depth > max_depth_)
            return fail(off, "nesting deeper than " + std::to_string(max_depth_) + " levels");
        od::object o;
        if (auto e = v.get_object().get(o)) return code(e, off);
        b_.at(off);
        b_.open(JsonValue::T_OBJECT);
        for (auto member : o) {
            od::field f;
            if (auto e = std::move(member).get(f)) return code(e, no_offset);
            const char *raw = f.key().raw();
            size_t key_off = offset_of(raw) - 1;  // its opening quote
            std::string_view k;
            if (auto e = f.unescaped_key().get(k)) return code(e, key_off);
            path_.push_back(Segment{k, 0, false});
            if (locate_ != no_offset) {
                std::string_view vt = f.value().raw_json_token();
                if (holds(key_off, offset_of(vt.data()))) return false;
            }
            b_.key(k.data(), k.size());
            if (!value(f.value(), depth + 1)) return false;
            path_.pop_back();
        }
        b_.close();
        return true;
    }

    bool array(od::value v, int depth, size_t off) {
        if (depth > max_depth_)
            return fail(off, "nesting deeper than " + std::to_string(max_depth_) + " levels");
        od::array a;
        if (auto e = v.get_array().get(a)) return code(e, off);
        b_.at(off);
        b_.open(JsonValue::T_ARRAY);
        size_t i = 0;
        for (auto item : a) {
            od::value iv;
            if (auto e = std::move(item).get(iv)) return code(e, no_offset);
            path_.push_back(Segment{{}, i++, true});
            if (!value(iv, depth + 1)) return false;
            path_.pop_back();
        }
        b_.close();
        return true;
    }

    // A text, number, boolean or null, of a value or of a document that is one.
    template <class V>
    bool scalar_value(V &v, od::json_type t, std::string_view tok) {
        size_t off = offset_of(tok.data());
        // The token may carry the blanks that follow it.
        size_t n = tok.size();
        while (n > 0 && (tok[n - 1] == ' ' || tok[n - 1] == '\t' || tok[n - 1] == '\n' || tok[n - 1] == '\r'))
            n--;
        tok = tok.substr(0, n);
        if (holds(off, off + tok.size())) return false;
        b_.at(off);
        switch (t) {
        case od::json_type::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return code(e, off);
            b_.text(s.data(), s.size());
            return true;
        }
        case od::json_type::boolean: {
            bool b;
            if (auto e = v.get_bool().get(b)) return code(e, off);
            b_.boolean(b);
            return true;
        }
        case od::json_type::null: {
            bool is_null = false;
            if (auto e = v.is_null().get(is_null)) return code(e, off);
            if (!is_null) return code(simdjson::N_ATOM_ERROR, off);
            b_.null();
            return true;
        }
        case od::json_type::number:
            return number(v, tok, off);
        default:
            return code(simdjson::TAPE_ERROR, off);
        }
    }

    /*
     * A number is an unsigned integer when it is a non-negative integer of
     * 64 bits, a signed one when negative, and floating-point otherwise; an
     * integer too large for 64 bits is read as floating-point. One that is
     * out of the range of a double (1e400) is refused.
     */
    template <class V>
    bool number(V &v, std::string_view tok, size_t off) {
        od::number n;
        if (!v.get_number().get(n)) {
            switch (n.get_number_type()) {
            case od::number_type::signed_integer: {
                int64_t i = n.get_int64();
                if (i >= 0)
                    b_.unsigned_integer(static_cast<uint64_t>(i));
                else
                    b_.integer(i);
                return true;
            }
            case od::number_type::unsigned_integer:
                b_.unsigned_integer(n.get_uint64());
                return true;
            default:
                b_.floating(n.get_double());
                return true;
            }
        }
        if (!json_number(tok)) return fail(off, "invalid JSON: not a number: \"" + escaped(tok, 40) + "\"");
        std::string copy(tok);
        double f = strtod(copy.c_str(), nullptr);
        if (isinf(f)) return fail(off, "number " + escaped(tok, 40) + " is out of range");
        b_.floating(f);
        return true;
    }
};

}  // namespace

void append_place(std::string &path, std::string_view key) {
    path += '/';
    bool quoted = key.find('/') != std::string_view::npos || key.find('"') != std::string_view::npos;
    if (quoted) path += '"';
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key.data());
    for (size_t i = 0; i < key.size();) {
        unsigned char c = p[i];
        size_t n = utf8_length(p + i, key.size() - i);
        if (c < 0x20 || c == 0x7f || n == 0) {
            append_byte(path, c);
            i++;
            continue;
        }
        if (quoted && (c == '"' || c == '\\')) path += '\\';
        path.append(key.data() + i, n);
        i += n;
    }
    if (quoted) path += '"';
}

std::string place_text(const std::vector<PlaceSegment> &path) {
    std::string w;
    for (const PlaceSegment &s : path) {
        if (s.is_index)
            append_place(w, s.index);
        else
            append_place(w, s.key);
    }
    return w.empty() ? "/" : w;
}

void append_place(std::string &path, size_t index) {
    path += '/';
    path += std::to_string(index);
}

void line_column(const char *text, size_t len, size_t offset, size_t *line, size_t *col) {
    *line = 1;
    size_t from = 0;
    if (offset > len) offset = len;
    for (const char *p = text;
         (p = static_cast<const char *>(memchr(p, '\n', offset - (p - text)))) != nullptr; p++) {
        ++*line;
        from = static_cast<size_t>(p - text) + 1;
    }
    // Characters: every byte but the continuation bytes of UTF-8.
    *col = 1;
    for (size_t i = from; i < offset; i++)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++*col;
}

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() = default;

size_t JsonDocument::padding() { return simdjson::SIMDJSON_PADDING; }

const JsonValue *JsonDocument::parse(const char *text, size_t len, size_t room, int max_depth,
                                     JsonError *err) {
    bool located = false;
    const JsonValue *root = read(text, len, room, max_depth, err, no_offset, &located);
    if (root != nullptr || err->offset != no_offset) return root;
    /*
     * The parser's first pass refused the bytes (ill-formed UTF-8, a control
     * character in a text, a text not closed) and knows no place. The first
     * such fault is found here; the text is then read again, with every
     * fault mended (a '?' for a bad byte, a blank for a control character, a
     * closing quote at the end), only to learn the place of that byte.
     */
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    std::string fixed(text, len);
    size_t fault = no_offset;
    std::string what = "invalid JSON: the text cannot be read";
    bool in_text = false;
    size_t opened = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        size_t n = utf8_length(p + i, len - i);
        if (n == 0) {
            if (fault == no_offset) {
                fault = i;
                std::string bytes;
                for (size_t k = 0; k < 4 && i + k < len && (k == 0 || (p[i + k] & 0xC0) == 0x80); k++)
                    append_byte(bytes, p[i + k]);
                what = "invalid JSON: ill-formed UTF-8 (" + bytes + ")";
            }
            fixed[i++] = '?';
            continue;
        }
        if (in_text && c < 0x20) {
            if (fault == no_offset) {
                fault = i;
                std::string byte;
                append_byte(byte, c);
                what = "invalid JSON: a control character (" + byte +
                       ") in a text; write it as an escape such "
                       "as \\n or \\u0009";
            }
            fixed[i++] = ' ';
            continue;
        }
        if (in_text && c == '\\') {
            i += i + 1 < len && p[i + 1] >= 0x20 && p[i + 1] < 0x80 ? 2 : 1;
            continue;
        }
        if (c == '"') {
            in_text = !in_text;
            opened = i;
        }
        i += n;
    }
    if (in_text) {
        if (fault == no_offset) {
            fault = opened;
            what = "invalid JSON: a text without its closing quote";
        }
        fixed += '"';
    }
    if (fault == no_offset) fault = 0;
    JsonDocument again;
    JsonError where;
    again.read(fixed.data(), fixed.size(), 0, max_depth, &where, fault, &located);
    if (!located && where.offset != no_offset && where.offset < fault && !where.what.empty()) {
        *err = where;  // an earlier refusal of its own
        return nullptr;
    }
    err->offset = fault;
    err->where = located ? where.where : "/";
    err->what = what;
    return nullptr;
}

const JsonValue *JsonDocument::read(const char *text, size_t len, size_t room, int max_depth, JsonError *err,
                                    size_t locate, bool *located) {
    values_.clear();
    parser_ = std::make_unique<Parser>();
    // A byte order mark is read as a blank.
    size_t shift = 0;
    if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        shift = 3;
        text += 3;
        len -= 3;
        room = room >= 3 ? room - 3 : 0;
    }
    const char *base = text;
    if (room < len + simdjson::SIMDJSON_PADDING) {
        parser_->copy = simdjson::padded_string(text, len);
        if (parser_->copy.data() == nullptr && len > 0) throw std::bad_alloc();
        base = parser_->copy.data();
        room = len + simdjson::SIMDJSON_PADDING;
    }
    // Generated machines hold a value for every 15 to 30 bytes; room for the
    // denser kind costs only address space.
    values_.reserve(len / 16 + 16);
    // The parser's own depth limit lies beyond the reader's, which refuses
    // with the place.
    if (auto e = parser_->parser.allocate(len, static_cast<size_t>(max_depth) + 8)) {
        if (e == simdjson::MEMALLOC) throw std::bad_alloc();
    }
    JsonBuilder b(*this);
    Reader r(b, base, len, shift, max_depth, err, locate);
    od::document doc;
    simdjson::error_code e = parser_->parser.iterate(simdjson::padded_string_view(base, len, room)).get(doc);
    if (e == simdjson::UTF8_ERROR || e == simdjson::UNESCAPED_CHARS || e == simdjson::UNCLOSED_STRING) {
        err->offset = no_offset;  // found by the caller
        return nullptr;
    }
    bool ok = e == simdjson::SUCCESS ? r.document(doc) : r.refuse(e);
    *located = r.located();
    if (!ok) return nullptr;
    return b.finish();
}

}  // namespace sysif
