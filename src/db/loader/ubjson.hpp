// UBJSON in the forms XGBoost writes its models in, read into a tree that points into
// the bytes read, and written back from that tree. Nothing is allocated that the
// bytes do not back: counts and lengths larger than the bytes left are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo {
namespace loader {
namespace ubjson {

struct Value {
    // '{', '[', 'S', 'T', 'F', the integer markers 'i', 'I', 'l', 'L', or 'd' (float32).
    unsigned char marker = 0;
    // Typed arrays: the element marker ('d', 'U', 'l' or 'L'); 0 for other arrays.
    unsigned char element = 0;
    // Scalars: their big-endian bytes; strings: the text; typed arrays: the elements.
    const unsigned char* raw = nullptr;
    // Strings: bytes; typed arrays: elements.
    size_t size = 0;
    // Objects: keys[i] names items[i], in the order read; arrays: items only.
    std::vector<std::string_view> keys;
    std::vector<Value> items;

    bool is_integer() const { return marker == 'i' || marker == 'I' || marker == 'l' || marker == 'L'; }
    bool is_text() const { return marker == 'S'; }
    bool is_object() const { return marker == '{'; }
    bool is_array() const { return marker == '[' && element == 0; }
    bool is_typed(unsigned char type) const { return marker == '[' && element == type; }
    std::string_view text() const { return {reinterpret_cast<const char*>(raw), size}; }
    long long integer() const;
    // Element i of a typed integer array.
    long long at(size_t i) const;
    // The member named key of an object, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
};

enum class Fault { None, Malformed, RepeatedKey };

// Decodes one object filling all of bytes; `out` points into bytes, which must outlive it.
Fault decode(const unsigned char* bytes, size_t size, Value& out);

// The bytes of a value, in the forms it was decoded from.
void encode(const Value& value, std::string& out);

}  // namespace ubjson
}  // namespace loader
}  // namespace ruvo
