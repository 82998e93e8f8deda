// UBJSON as XGBoost writes it: objects closed by '}', arrays counted ("#L"), typed
// arrays of float32, uint8, int32 or int64, strings and lengths with int64 sizes.
// Anything else (null, no-op, zero-size element types, other length markers) is
// refused: XGBoost never writes it, and the writer below could not reproduce it.
#include "db/loader/ubjson.hpp"

#include <algorithm>

namespace ruvo {
namespace loader {
namespace ubjson {
namespace {

// Nesting limit for objects and arrays. document() reads the outer object at depth 1, and value()
// refuses to open a container once depth reaches 32, so recursion through value, object and array
// is bounded by this constant and not by the input's size.
constexpr int kMaxDepth = 32;

// Gives the byte width of a scalar or element marker: 1 for int8 'i' and uint8 'U', 2 for int16
// 'I', 4 for int32 'l' and float32 'd', and 8 for int64 'L'. Any other marker gives -1.
int scalar_size(unsigned char marker) {
    switch (marker) {
        case 'i': case 'U': return 1;
        case 'I': return 2;
        case 'l': case 'd': return 4;
        case 'L': return 8;
        default: return -1;
    }
}

// Folds `width` bytes, most significant first, into an unsigned value. When `is_signed` is set, it
// then narrows to the signed type of that width so the top bit sign-extends: the single byte 0xFF
// gives 255 unsigned and -1 signed. Any width other than 1, 2 or 4 is read as int64.
long long big_endian(const unsigned char* raw, int width, bool is_signed) {
    unsigned long long bits = 0;
    for (int i = 0; i < width; ++i) bits = (bits << 8) | raw[i];
    if (!is_signed) return static_cast<long long>(bits);
    switch (width) {
        case 1: return static_cast<int8_t>(bits);
        case 2: return static_cast<int16_t>(bits);
        case 4: return static_cast<int32_t>(bits);
        default: return static_cast<int64_t>(bits);
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow and the allowed range of the
        // first one; later ones must always lie in 0x80..0xBF. Narrowing lo or hi refuses overlong
        // and surrogate forms: after 0xE0 the next byte must be at least 0xA0, after 0xED at most
        // 0x9F, after 0xF0 at least 0x90, and after 0xF4 at most 0x8F.
        size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // n - i counts the bytes from the lead byte on, and it must exceed `extra`. For example, a
        // three-byte lead with only two bytes left (n - i == 2, extra == 2) is refused. Because i
        // < n here, the subtraction cannot wrap.
        if (n - i <= extra) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k <= extra; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += extra + 1;
    }
    return true;
}

// A single forward cursor over the bytes. Every read advances pos_, and the Values it fills point
// into data_ rather than copying, so the buffer must outlive the tree.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    Fault document(Value& out) {
        // The input must be exactly one object starting at the first byte.
        if (size_ == 0 || data_[0] != '{') return Fault::Malformed;
        pos_ = 1;
        out.marker = '{';
        Fault fault = object(out, 1);
        // Bytes left after the closing '}' make the document Malformed even though the object
        // itself parsed.
        if (fault == Fault::None && pos_ != size_) return Fault::Malformed;
        return fault;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;

    size_t left() const { return size_ - pos_; }

    // An 'L' count or length of items `unit` bytes wide, backed by the bytes left.
    bool length(size_t& n, size_t unit) {
        // Only the 'L' marker followed by eight bytes is accepted as a length; any other length
        // marker fails here.
        if (left() < 9 || data_[pos_] != 'L') return false;
        long long v = big_endian(data_ + pos_ + 1, 8, true);
        pos_ += 9;
        // Negative counts are refused. The count must fit in the bytes still left at `unit` bytes
        // each; dividing left() by unit, rather than multiplying v by unit, keeps the comparison
        // from overflowing. For example, with 10 bytes left and unit 4, a count of 2 passes and 3
        // fails.
        if (v < 0 || static_cast<unsigned long long>(v) > left() / unit) return false;
        n = static_cast<size_t>(v);
        return true;
    }

    // Keys and strings are UTF-8: XGBoost quotes them back in its errors, which its
    // Python wrapper decodes as UTF-8.
    bool text(const unsigned char*& raw, size_t& n) {
        if (!length(n, 1)) return false;
        // length() guaranteed n <= left(), so advancing by n stays inside the buffer. raw points
        // into data_.
        raw = data_ + pos_;
        pos_ += n;
        return is_utf8(raw, n);
    }

    Fault value(Value& out, int depth) {
        if (left() == 0) return Fault::Malformed;
        // The marker is consumed before dispatch and stored so that encode() can write it back.
        unsigned char marker = data_[pos_++];
        out.marker = marker;
        switch (marker) {
            case 'T': case 'F':
                return Fault::None;
            case 'S':
                return text(out.raw, out.size) ? Fault::None : Fault::Malformed;
            case 'i': case 'I': case 'l': case 'L': case 'd': {
                // scalar_size cannot give -1 here, because the marker is one of the five listed in
                // this case.
                size_t width = static_cast<size_t>(scalar_size(marker));
                if (left() < width) return Fault::Malformed;
                // The payload is kept as raw big-endian bytes; integer() converts it only when
                // asked.
                out.raw = data_ + pos_;
                pos_ += width;
                return Fault::None;
            }
            case '{':
                return depth >= kMaxDepth ? Fault::Malformed : object(out, depth + 1);
            case '[':
                return depth >= kMaxDepth ? Fault::Malformed : array(out, depth + 1);
            default:
                return Fault::Malformed;
        }
    }

    Fault object(Value& out, int depth) {
        while (true) {
            // Pairs are read until '}'. Running out of bytes before the '}' is Malformed.
            if (left() == 0) return Fault::Malformed;
            if (data_[pos_] == '}') {
                ++pos_;
                break;
            }
            const unsigned char* key;
            size_t n;
            // Keys carry no 'S' marker: their 'L' length follows straight after the previous value
            // or the '{'.
            if (!text(key, n)) return Fault::Malformed;
            out.keys.emplace_back(reinterpret_cast<const char*>(key), n);
            // keys and items grow in step, so keys[i] names items[i].
            out.items.emplace_back();
            Fault fault = value(out.items.back(), depth);
            if (fault != Fault::None) return fault;
        }
        // XGBoost keeps the first of two equal keys: a repeated key is never read alike.
        if (out.keys.size() > 1) {
            // Sorting a copy of the views keeps `keys` in read order while bringing equal keys
            // next to each other, so one adjacent scan finds any repeat.
            std::vector<std::string_view> sorted(out.keys);
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return Fault::RepeatedKey;
        }
        return Fault::None;
    }

    Fault array(Value& out, int depth) {
        // A typed array is '$', the element marker, '#', and then an 'L' count. Only float32,
        // uint8, int32 and int64 elements are accepted.
        if (left() >= 2 && data_[pos_] == '$') {
            unsigned char element = data_[pos_ + 1];
            if (element != 'd' && element != 'U' && element != 'l' && element != 'L') return Fault::Malformed;
            pos_ += 2;
            if (left() == 0 || data_[pos_++] != '#') return Fault::Malformed;
            size_t width = static_cast<size_t>(scalar_size(element));
            size_t count;
            // Passing width as the unit ensures count * width bytes remain, so the advance below
            // stays inside the buffer and the product cannot exceed size_.
            if (!length(count, width)) return Fault::Malformed;
            out.element = element;
            out.raw = data_ + pos_;
            out.size = count;
            pos_ += count * width;
            return Fault::None;
        }
        // An untyped array must be counted: '#' followed by an 'L' count. A '[' that is closed by
        // ']' is refused.
        if (left() == 0 || data_[pos_++] != '#') return Fault::Malformed;
        // Every item takes at least one byte; items grow with what is read, never
        // with what the count claims.
        size_t count;
        if (!length(count, 1)) return Fault::Malformed;
        for (size_t i = 0; i < count; ++i) {
            out.items.emplace_back();
            Fault fault = value(out.items.back(), depth);
            if (fault != Fault::None) return fault;
        }
        return Fault::None;
    }
};

// Always writes the 'L' form with eight big-endian bytes, matching what length() accepts. For
// example, 3 becomes 'L' 00 00 00 00 00 00 00 03.
void put_length(size_t n, std::string& out) {
    out.push_back('L');
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

void put_bytes(const unsigned char* raw, size_t n, std::string& out) {
    out.append(reinterpret_cast<const char*>(raw), n);
}

}  // namespace

// Reads the scalar's bytes as signed at its marker's width. value() never produces a 'U' scalar,
// so every integer marker here is a signed type.
long long Value::integer() const { return big_endian(raw, scalar_size(marker), true); }

// Element i starts at byte offset i * width. 'U' elements are read unsigned and all other element
// types signed. No bound is checked, so callers must keep i below size.
long long Value::at(size_t i) const {
    int width = scalar_size(element);
    return big_endian(raw + i * static_cast<size_t>(width), width, element != 'U');
}

// Scans in read order and returns the first match; decoding refuses repeated keys, so there is at
// most one.
const Value* Value::find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // The non-const overload reuses the const lookup. Casting const away is sound here because
    // *this is itself non-const.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// `out` is filled in place and may hold partly read contents when a fault is returned.
Fault decode(const unsigned char* bytes, size_t size, Value& out) { return Reader(bytes, size).document(out); }

// Writes back the same restricted forms that decoding accepts: 'L' lengths, keys without markers,
// objects closed by '}', and arrays either typed or counted. An unchanged decoded tree therefore
// re-encodes to the bytes it was read from.
void encode(const Value& value, std::string& out) {
    out.push_back(static_cast<char>(value.marker));
    switch (value.marker) {
        case 'T': case 'F':
            return;
        case 'S':
            put_length(value.size, out);
            put_bytes(value.raw, value.size, out);
            return;
        case '{':
            for (size_t i = 0; i < value.keys.size(); ++i) {
                put_length(value.keys[i].size(), out);
                out.append(value.keys[i]);
                encode(value.items[i], out);
            }
            out.push_back('}');
            return;
        case '[':
            // A nonzero element marks a typed array, whose size * width raw bytes are copied
            // verbatim.
            if (value.element) {
                out.push_back('$');
                out.push_back(static_cast<char>(value.element));
                out.push_back('#');
                put_length(value.size, out);
                put_bytes(value.raw, value.size * static_cast<size_t>(scalar_size(value.element)), out);
                return;
            }
            out.push_back('#');
            put_length(value.items.size(), out);
            for (const Value& item : value.items) encode(item, out);
            return;
        default:
            // The remaining markers are the integer and float32 scalars, whose bytes are copied as
            // read.
            put_bytes(value.raw, static_cast<size_t>(scalar_size(value.marker)), out);
            return;
    }
}

}  // namespace ubjson
}  // namespace loader
}  // namespace ruvo
