/*
 * sysif/description/json.h - the parsed form of a machine description: a read-only JSON
 * document.
 *
 * A large machine's description holds hundreds of thousands of values, and
 * objects of tens of thousands of members ("devices", "links"). The document
 * keeps every value as one plain record in a single array, the members of an
 * object or the items of a list side by side, each with the byte offset where
 * it starts in the file, so that a message can give its line and column.
 * The bytes are read by simdjson's On-Demand parser; texts are views into the
 * parser's own buffer of unescaped strings, which the document keeps.
 *
 * Objects keep their members in the order of the file. A key given twice
 * keeps the place where it first appeared and takes the last value.
 */
#ifndef CONFIGD_SYSIF_DESCRIPTION_JSON_H
#define CONFIGD_SYSIF_DESCRIPTION_JSON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sysif {

/*
 * A table from texts to values for the hundreds of thousands of paths and
 * keys of a large machine: open addressing in one array, so that a look-up
 * costs about one cache miss, and no allocation per entry. The keys are
 * views: the texts must outlive the table. Nothing is ever removed.
 */
template <class V>
class StringTable {
public:
    explicit StringTable(size_t expected = 0) { reserve(expected); }

    void reserve(size_t n) {
        size_t want = 16;
        while (want < n + n / 2 + 1) want *= 2;
        if (want > slots_.size()) rehash(want);
    }
    size_t size() const { return count_; }

    /* The value for the key, or null. */
    V *find(std::string_view k) {
        if (slots_.empty()) return nullptr;
        uint64_t h = hash(k);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot &s = slots_[i];
            if (s.p == nullptr) return nullptr;
            if (s.h == h && s.n == k.size() && std::string_view(s.p, s.n) == k) return &s.v;
        }
    }
    const V *find(std::string_view k) const { return const_cast<StringTable *>(this)->find(k); }
    size_t count(std::string_view k) const { return find(k) != nullptr ? 1 : 0; }

    /* Adds the key with v unless it is there; the value either way, and
       whether it was added. */
    std::pair<V *, bool> emplace(std::string_view k, const V &v) {
        if ((count_ + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        uint64_t h = hash(k);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot &s = slots_[i];
            if (s.p == nullptr) {
                // An empty text still needs a non-null mark of being used.
                s.p = k.data() != nullptr ? k.data() : "";
                s.n = k.size();
                s.h = h;
                s.v = v;
                count_++;
                return {&s.v, true};
            }
            if (s.h == h && s.n == k.size() && std::string_view(s.p, s.n) == k) return {&s.v, false};
        }
    }

private:
    struct Slot {
        const char *p = nullptr;  // null: free
        size_t n = 0;
        uint64_t h = 0;
        V v{};
    };
    std::vector<Slot> slots_;
    size_t count_ = 0;

    static uint64_t hash(std::string_view k) {
        // Eight bytes at a time, each mixed by a multiplication.
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ k.size();
        size_t i = 0;
        for (; i + 8 <= k.size(); i += 8) {
            uint64_t w;
            memcpy(&w, k.data() + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        if (k.size() > i) memcpy(&w, k.data() + i, k.size() - i);
        h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 29;
        return h;
    }

    void rehash(size_t n) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(n);
        count_ = 0;
        for (const Slot &s : old)
            if (s.p != nullptr) emplace(std::string_view(s.p, s.n), s.v);
    }
};

/*
 * An allocator for the document's one large array: a block of some
 * megabytes is mapped on its own and marked for huge pages where the system
 * offers them, so that filling it costs a few hundred page faults rather
 * than tens of thousands (a 50,000-node machine holds about 1.1 million
 * values, 44 MB). Smaller blocks come from the ordinary heap.
 */
template <class T>
struct BigBlockAllocator {
    using value_type = T;
    static constexpr size_t mapped_from = size_t(4) << 20;

    BigBlockAllocator() = default;
    template <class U>
    BigBlockAllocator(const BigBlockAllocator<U> &) {}

    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        size_t bytes = n * sizeof(T);
        if (bytes < mapped_from) return std::allocator<T>().allocate(n);
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages it is ordinary memory
#endif
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < mapped_from)
            std::allocator<T>().deallocate(p, n);
        else
            munmap(p, bytes);
    }
    template <class U>
    bool operator==(const BigBlockAllocator<U> &) const {
        return true;
    }
};

class JsonBuilder;

class JsonValue {
public:
    enum Type : uint8_t { T_NULL, T_BOOLEAN, T_INTEGER, T_UNSIGNED, T_FLOAT, T_STRING, T_ARRAY, T_OBJECT };

    /* Walks the items of a list or the members of an object in order. */
    class iterator {
    public:
        explicit iterator(const JsonValue *p) : p_(p) {}
        const JsonValue &operator*() const { return *p_; }
        const JsonValue *operator->() const { return p_; }
        iterator &operator++() {
            ++p_;
            return *this;
        }
        bool operator==(const iterator &o) const { return p_ == o.p_; }
        bool operator!=(const iterator &o) const { return p_ != o.p_; }
        /* The member's key (only for members of an object). */
        std::string_view key() const { return p_->key(); }

    private:
        const JsonValue *p_;
    };

    JsonValue() : type_(T_NULL), b_(false), off_(0), key_p_(nullptr), key_n_(0) { u_.uns = 0; }

    Type type() const { return type_; }
    bool is_null() const { return type_ == T_NULL; }
    bool is_boolean() const { return type_ == T_BOOLEAN; }
    bool is_string() const { return type_ == T_STRING; }
    bool is_array() const { return type_ == T_ARRAY; }
    bool is_object() const { return type_ == T_OBJECT; }
    /* Any number; integers are the signed and unsigned kinds together. */
    bool is_number() const { return type_ == T_INTEGER || type_ == T_UNSIGNED || type_ == T_FLOAT; }
    bool is_number_integer() const { return type_ == T_INTEGER || type_ == T_UNSIGNED; }
    /* A non-negative integer as the file wrote it (0 .. 2^64 - 1). */
    bool is_number_unsigned() const { return type_ == T_UNSIGNED; }
    bool is_number_float() const { return type_ == T_FLOAT; }

    /* The value of each kind; only meaningful for that kind. */
    bool boolean() const { return b_; }
    int64_t integer() const { return u_.i; }
    uint64_t unsigned_integer() const { return u_.uns; }
    /* A text: valid while the document and the parsed bytes live. */
    std::string_view text() const { return {u_.s.p, u_.s.n}; }
    /* The key of a member of an object; empty for anything else. */
    std::string_view key() const { return {key_p_, key_n_}; }
    /* The byte offset in the text where the value starts. */
    size_t offset() const { return off_; }

    /* The number of items or members; 0 for anything that is not a container. */
    size_t size() const { return is_array() || is_object() ? u_.c.n : 0; }
    bool empty() const { return size() == 0; }
    /* Item or member i, i < size(). */
    const JsonValue &operator[](size_t i) const { return u_.c.p[i]; }
    /* The items or members side by side (size() of them); null when there are none. */
    const JsonValue *data() const { return size() > 0 ? u_.c.p : nullptr; }
    iterator begin() const { return iterator(is_array() || is_object() ? u_.c.p : this); }
    iterator end() const { return iterator(is_array() || is_object() ? u_.c.p + u_.c.n : this); }
    /* The member with this key, or end(); a linear search, for small objects. */
    iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }

    /* An empty object that lives for the program's life. */
    static const JsonValue &empty_object();

private:
    friend class JsonBuilder;

    Type type_;
    bool b_;
    uint32_t off_;  // a description is below 4 GiB (the parser's own limit)
    const char *key_p_;
    size_t key_n_;
    union {
        int64_t i;
        uint64_t uns;
        double f;
        struct {
            const char *p;
            size_t n;
        } s;
        struct {
            const JsonValue *p;
            size_t n;
        } c;
        struct {
            size_t first;  // while building: where the block begins
            size_t n;
        } b;
    } u_;
};

/* Why a text was refused, and where. */
struct JsonError {
    size_t offset = 0;  // the byte offset in the text of the place
    std::string where;  // the place as a path of keys and indexes ("/a/0")
    std::string what;
};

/*
 * Appends one segment of a place to a path: a key or an index as it is,
 * a key that holds a '/' or a '"' in double quotes (device paths are keys),
 * and any control character, DEL or byte that is not well-formed UTF-8 as
 * \xNN, so that a message never carries a raw byte from the file.
 */
void append_place(std::string &path, std::string_view key);
void append_place(std::string &path, size_t index);

/* One step of a place being read: a key (a view that the caller keeps alive)
   or a list index. */
struct PlaceSegment {
    std::string_view key;
    size_t index;
    bool is_index;
};

/* The place of `path` as a JSON pointer made with append_place; "/" for the
   top. */
std::string place_text(const std::vector<PlaceSegment> &path);

/*
 * The line and column (both from 1; columns count characters, not bytes)
 * of the byte at offset in text.
 */
void line_column(const char *text, size_t len, size_t offset, size_t *line, size_t *col);

/*
 * One parsed description. The root and everything reachable from it live as
 * long as the document: keep it for as long as the values are read.
 */
class JsonDocument {
public:
    JsonDocument();
    ~JsonDocument();
    JsonDocument(const JsonDocument &) = delete;
    JsonDocument &operator=(const JsonDocument &) = delete;

    /* The parser's padding: the bytes past the text that parse() reads. */
    static size_t padding();

    /*
     * Reads text (len bytes). When `room` is at least len + padding() the
     * bytes past the text are readable and used in place; otherwise the text
     * is copied first. Containers nested deeper than max_depth are refused.
     * Returns the root, or null with *err filled in: a syntax error, a
     * number out of range, ill-formed UTF-8, nesting too deep, a file above
     * the parser's size limit. Never throws but std::bad_alloc.
     */
    const JsonValue *parse(const char *text, size_t len, size_t room, int max_depth, JsonError *err);

    struct Parser;

private:
    friend class JsonBuilder;
    const JsonValue *read(const char *text, size_t len, size_t room, int max_depth, JsonError *err,
                          size_t locate, bool *located);
    std::unique_ptr<Parser> parser_;                               // holds the unescaped texts
    std::vector<JsonValue, BigBlockAllocator<JsonValue>> values_;  // every container's block, in turn
    JsonValue root_;
};

}  // namespace sysif

#endif
