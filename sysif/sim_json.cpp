/*
 * sim_json.cpp - reading a machine description into a JsonDocument.
 *
 * Two readers fill the same document. The fast reader takes the common
 * case, strict JSON, in one pass over the bytes: texts without escapes stay
 * views into the bytes, numbers are read in place. It declines anything it
 * is not sure to read exactly as nlohmann's parser does, and then that
 * parser reads the text through its SAX interface: so every refusal carries
 * nlohmann's own message and byte position, and whatever nlohmann accepts is
 * accepted, only more slowly.
 */
#include "sim_json.h"

#include <string.h>

#include <charconv>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace sysif {

JsonValue::iterator JsonValue::find(std::string_view key) const
{
    if (is_object())
        for (size_t i = 0; i < u_.c.n; i++)
            if (u_.c.p[i].key() == key)
                return iterator(u_.c.p + i);
    return end();
}

const JsonValue &JsonValue::empty_object()
{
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
    void boolean(bool b)
    {
        JsonValue v;
        v.type_ = JsonValue::T_BOOLEAN;
        v.b_ = b;
        push(v);
    }
    void integer(int64_t i)
    {
        JsonValue v;
        v.type_ = JsonValue::T_INTEGER;
        v.u_.i = i;
        push(v);
    }
    void unsigned_integer(uint64_t u)
    {
        JsonValue v;
        v.type_ = JsonValue::T_UNSIGNED;
        v.u_.uns = u;
        push(v);
    }
    void floating(double f)
    {
        JsonValue v;
        v.type_ = JsonValue::T_FLOAT;
        v.u_.f = f;
        push(v);
    }
    // The text must stay where it is for the document's life.
    void text(const char *p, size_t n)
    {
        JsonValue v;
        v.type_ = JsonValue::T_STRING;
        v.u_.s.p = p;
        v.u_.s.n = n;
        push(v);
    }
    // The key of the next value; it must stay where it is, like a text.
    void key(const char *p, size_t n)
    {
        key_p_ = p;
        key_n_ = n;
    }
    void open(JsonValue::Type t)
    {
        JsonValue v;
        v.type_ = t;
        push(v);
        frames_.push_back(stack_.size());
    }
    void close()
    {
        size_t start = frames_.back();
        frames_.pop_back();
        JsonValue &c = stack_[start - 1];
        size_t end = stack_.size();
        if (c.type_ == JsonValue::T_OBJECT)
            end = merge_keys(start, end);
        std::vector<JsonValue> &all = doc_.values_;
        c.u_.b.first = all.size();
        c.u_.b.n = end - start;
        all.insert(all.end(), stack_.begin() + static_cast<ptrdiff_t>(start),
                   stack_.begin() + static_cast<ptrdiff_t>(end));
        stack_.resize(start);
    }

    // The root once every container is closed; null for an empty stream.
    const JsonValue *finish()
    {
        if (stack_.size() != 1 || !frames_.empty())
            return nullptr;
        doc_.root_ = stack_[0];
        JsonValue *base = doc_.values_.data();
        auto fix = [base](JsonValue &v) {
            if (v.type_ == JsonValue::T_ARRAY || v.type_ == JsonValue::T_OBJECT)
                v.u_.c.p = base + v.u_.b.first;
        };
        for (JsonValue &v : doc_.values_)
            fix(v);
        fix(doc_.root_);
        return &doc_.root_;
    }

private:
    JsonDocument &doc_;
    std::vector<JsonValue> stack_;
    std::vector<size_t> frames_;          // where each open container's items begin
    const char *key_p_ = nullptr;
    size_t key_n_ = 0;
    StringTable<size_t> seen_;

    void push(JsonValue v)
    {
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
    size_t merge_keys(size_t start, size_t end)
    {
        constexpr size_t indexed_from = 16;
        size_t out = start;
        bool indexed = end - start > indexed_from;
        if (indexed)
            seen_ = StringTable<size_t>(end - start);     // sized for this object
        for (size_t i = start; i < end; i++) {
            std::string_view k = stack_[i].key();
            size_t at = end;
            if (indexed) {
                auto r = seen_.emplace(k, out);
                if (!r.second)
                    at = *r.first;
            } else {
                for (size_t j = start; j < out; j++)
                    if (stack_[j].key() == k) {
                        at = j;
                        break;
                    }
            }
            if (at != end)
                stack_[at] = stack_[i];      // the same key: the first place, the last value
            else
                stack_[out++] = stack_[i];
        }
        if (indexed)
            seen_ = StringTable<size_t>();
        return out;
    }
};

namespace {

/*
 * The fast reader: strict JSON (RFC 8259) as nlohmann reads it, by
 * recursive descent; every function returns false to decline. Texts are
 * checked for well-formed UTF-8 and for control characters exactly where
 * nlohmann checks them, so that nothing it refuses gets through.
 */
class FastReader {
public:
    FastReader(const char *text, size_t len, int max_depth, JsonBuilder &b, std::deque<std::string> &texts)
        : p_(text), end_(text + len), max_depth_(max_depth), b_(b), texts_(texts)
    {
    }

    bool document()
    {
        if (!value())
            return false;
        space();
        return p_ == end_;
    }

private:
    const char *p_;
    const char *const end_;
    const int max_depth_;
    int depth_ = 0;
    JsonBuilder &b_;
    std::deque<std::string> &texts_;

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    void space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool value()
    {
        space();
        if (p_ >= end_)
            return false;
        switch (*p_) {
        case '{':
            return container(JsonValue::T_OBJECT, '}');
        case '[':
            return container(JsonValue::T_ARRAY, ']');
        case '"': {
            const char *s;
            size_t n;
            if (!string(&s, &n))
                return false;
            b_.text(s, n);
            return true;
        }
        case 't':
            return literal("true", 4) && (b_.boolean(true), true);
        case 'f':
            return literal("false", 5) && (b_.boolean(false), true);
        case 'n':
            return literal("null", 4) && (b_.null(), true);
        default:
            return number();
        }
    }

    bool literal(const char *word, size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    bool container(JsonValue::Type type, char closing)
    {
        if (++depth_ > max_depth_)
            return false;
        ++p_;
        b_.open(type);
        space();
        if (p_ < end_ && *p_ == closing) {
            ++p_;
        } else {
            for (;;) {
                if (type == JsonValue::T_OBJECT) {
                    space();
                    const char *k;
                    size_t kn;
                    if (p_ >= end_ || *p_ != '"' || !string(&k, &kn))
                        return false;
                    space();
                    if (p_ >= end_ || *p_ != ':')
                        return false;
                    ++p_;
                    b_.key(k, kn);
                }
                if (!value())
                    return false;
                space();
                if (p_ >= end_)
                    return false;
                char c = *p_++;
                if (c == closing)
                    break;
                if (c != ',')
                    return false;
            }
        }
        b_.close();
        --depth_;
        return true;
    }

    // A well-formed UTF-8 sequence of two to four bytes at p_, which it
    // passes; the ranges are those of RFC 3629, as nlohmann checks them.
    bool utf8()
    {
        auto at = [&](size_t i, unsigned lo, unsigned hi) {
            if (static_cast<size_t>(end_ - p_) <= i)
                return false;
            unsigned c = static_cast<unsigned char>(p_[i]);
            return c >= lo && c <= hi;
        };
        unsigned c = static_cast<unsigned char>(*p_);
        size_t n;
        if (c >= 0xC2 && c <= 0xDF)
            n = at(1, 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0)
            n = at(1, 0xA0, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            n = at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED)
            n = at(1, 0x80, 0x9F) && at(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0)
            n = at(1, 0x90, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
        else if (c >= 0xF1 && c <= 0xF3)
            n = at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4)
            n = at(1, 0x80, 0x8F) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
        else
            n = 0;
        p_ += n;
        return n != 0;
    }

    int hex4()
    {
        if (end_ - p_ < 4)
            return -1;
        int v = 0;
        for (int i = 0; i < 4; i++) {
            char c = *p_++;
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    static void put_utf8(std::string &out, uint32_t cp)
    {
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

    // A text at p_ (its opening quote). Without escapes it stays a view into
    // the bytes; with them it is decoded into storage of the document.
    bool string(const char **out, size_t *n)
    {
        const char *s = ++p_;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                *out = s;
                *n = static_cast<size_t>(p_ - s);
                ++p_;
                return true;
            }
            if (c == '\\')
                return escaped(s, out, n);
            if (c < 0x20)
                return false;
            if (c < 0x80)
                ++p_;
            else if (!utf8())
                return false;
        }
        return false;
    }

    bool escaped(const char *s, const char **out, size_t *n)
    {
        std::string t(s, static_cast<size_t>(p_ - s));
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                texts_.push_back(std::move(t));
                *out = texts_.back().data();
                *n = texts_.back().size();
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                const char *q = p_;
                if (!utf8())
                    return false;
                t.append(q, static_cast<size_t>(p_ - q));
                continue;
            }
            ++p_;
            if (c != '\\') {
                t += static_cast<char>(c);
                continue;
            }
            if (p_ >= end_)
                return false;
            switch (*p_++) {
            case '"': t += '"'; break;
            case '\\': t += '\\'; break;
            case '/': t += '/'; break;
            case 'b': t += '\b'; break;
            case 'f': t += '\f'; break;
            case 'n': t += '\n'; break;
            case 'r': t += '\r'; break;
            case 't': t += '\t'; break;
            case 'u': {
                int cp = hex4();
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate must be followed by an escaped low one.
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        return false;
                    p_ += 2;
                    int lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(t, static_cast<uint32_t>(cp));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    /*
     * An integer is signed when written with a minus and unsigned otherwise;
     * one that does not fit 64 bits is read as a floating-point number, as
     * nlohmann does. A floating-point number that does not convert exactly
     * (out of range) is left to nlohmann, which has its own message for it.
     */
    bool number()
    {
        const char *s = p_;
        bool neg = *p_ == '-';
        if (neg)
            ++p_;
        if (p_ >= end_ || !digit(*p_))
            return false;
        if (*p_ == '0')
            ++p_;
        else
            while (p_ < end_ && digit(*p_))
                ++p_;
        const char *int_end = p_;
        bool fraction = false;
        if (p_ < end_ && *p_ == '.') {
            fraction = true;
            ++p_;
            if (p_ >= end_ || !digit(*p_))
                return false;
            while (p_ < end_ && digit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            fraction = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ >= end_ || !digit(*p_))
                return false;
            while (p_ < end_ && digit(*p_))
                ++p_;
        }
        if (!fraction) {
            uint64_t v = 0;
            bool fits = true;
            for (const char *d = s + (neg ? 1 : 0); d < int_end && fits; d++) {
                unsigned k = static_cast<unsigned>(*d - '0');
                if (v > (std::numeric_limits<uint64_t>::max() - k) / 10)
                    fits = false;
                else
                    v = v * 10 + k;
            }
            constexpr uint64_t min_magnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
            if (fits && !neg) {
                b_.unsigned_integer(v);
                return true;
            }
            if (fits && v <= min_magnitude) {
                b_.integer(v == min_magnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v));
                return true;
            }
        }
        double f = 0;
        auto r = std::from_chars(s, p_, f);
        if (r.ec != std::errc() || r.ptr != p_)
            return false;
        b_.floating(f);
        return true;
    }
};

/* Hands nlohmann's SAX events to the builder, keeping each text in the document. */
class SaxEvents final : public nlohmann::json_sax<nlohmann::json> {
public:
    SaxEvents(JsonBuilder &b, std::deque<std::string> &texts) : b_(b), texts_(texts) {}

    bool null() override
    {
        b_.null();
        return true;
    }
    bool boolean(bool v) override
    {
        b_.boolean(v);
        return true;
    }
    bool number_integer(number_integer_t v) override
    {
        b_.integer(v);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override
    {
        b_.unsigned_integer(v);
        return true;
    }
    bool number_float(number_float_t v, const string_t &) override
    {
        b_.floating(v);
        return true;
    }
    bool string(string_t &v) override
    {
        texts_.push_back(std::move(v));
        b_.text(texts_.back().data(), texts_.back().size());
        return true;
    }
    bool binary(binary_t &) override { return false; }   // JSON text has none
    bool start_object(std::size_t) override
    {
        b_.open(JsonValue::T_OBJECT);
        return true;
    }
    bool key(string_t &k) override
    {
        texts_.push_back(std::move(k));
        b_.key(texts_.back().data(), texts_.back().size());
        return true;
    }
    bool end_object() override
    {
        b_.close();
        return true;
    }
    bool start_array(std::size_t) override
    {
        b_.open(JsonValue::T_ARRAY);
        return true;
    }
    bool end_array() override
    {
        b_.close();
        return true;
    }

    // The error leaves as the exception it is, as from the library's parser.
    [[noreturn]] bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
    {
        if (const auto *pe = dynamic_cast<const nlohmann::json::parse_error *>(&ex))
            throw *pe;
        if (const auto *oe = dynamic_cast<const nlohmann::json::out_of_range *>(&ex))
            throw *oe;
        throw std::runtime_error(ex.what());
    }

private:
    JsonBuilder &b_;
    std::deque<std::string> &texts_;
};

} // namespace

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() = default;

const JsonValue *JsonDocument::parse_fast(const char *text, size_t len, int max_depth)
{
    values_.clear();
    texts_.clear();
    // Generated machines hold a value for every 15 to 30 bytes; room for the
    // denser kind costs only address space.
    values_.reserve(len / 16 + 16);
    JsonBuilder b(*this);
    FastReader r(text, len, max_depth, b, texts_);
    if (!r.document())
        return nullptr;
    return b.finish();
}

const JsonValue *JsonDocument::parse(const char *text, size_t len)
{
    values_.clear();
    texts_.clear();
    JsonBuilder b(*this);
    SaxEvents events(b, texts_);
    if (!nlohmann::json::sax_parse(text, text + len, &events))
        return nullptr;
    return b.finish();
}

} // namespace sysif
