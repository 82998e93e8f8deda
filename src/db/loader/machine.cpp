// The opcode machine of the restricted loader. It reads the row itself rather
// than through pickle's unpicklers, so that every length is checked against the
// bytes left before anything is allocated, every opcode costs constant work
// beyond what it reads, and nothing reaches Python code but through the Guard.
#include "db/loader/machine.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

// Raises the row's damage as an UnpicklingError with the given message.
[[noreturn]] void damaged(const std::string& why) { raise(unpickling_error().ptr(), why); }

// Takes ownership of a new reference from the C API. A null result means a Python error is already
// set, and it is thrown as such.
py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// Reads opcodes one at a time onto a value stack with marks and a memo. Globals, calls, builds and
// container fills go through guard_, and every push charges memory through allocate.
class Machine {
public:
    // Keeps only pointers, so the row's bytes and the guard must outlive the machine.
    Machine(const unsigned char* data, size_t size, Guard& guard) : data_(data), size_(size), guard_(guard) {}

    // Whatever reading the row's bytes into values raises (decoding text, parsing
    // numbers, hashing keys, a memo or protocol the row gets wrong, ...) is the row's
    // damage: an UnpicklingError whose cause is the original error. What the calls
    // and states the row hands on raise (the libraries building its objects) goes
    // on as raised, and so do MemoryError and what is no Exception.
    py::object run() {
        try {
            return read();
        } catch (py::error_already_set& e) {
            // handed_on_ is still set when the error escaped from inside handed_on, since it is
            // cleared only after the call returns. Such errors belong to the libraries and pass
            // through unchanged.
            if (handed_on_) throw;
            damaged_by(e);
        } catch (py::builtin_exception& e) {
            if (handed_on_) throw;
            // A C++-side exception is first turned into a Python error, so it can be wrapped like
            // any other.
            e.set_error();
            py::error_already_set error;
            damaged_by(error);
        }
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
    Guard& guard_;
    // Zero until a PROTO opcode sets it, and handed to the guard with every global it resolves.
    int protocol_ = 0;
    // Set while the guard calls into the libraries for the row.
    bool handed_on_ = false;
    std::vector<py::object> stack_;
    std::vector<size_t> marks_;
    std::unordered_map<uint64_t, py::object> memo_;
    // How many memo entries hold each object: its references that are the machine's own.
    std::unordered_map<PyObject*, Py_ssize_t> filed_;
    // What a stack slot and a memo entry (with its count in filed_) take.
    static constexpr size_t kSlot = 2 * sizeof(PyObject*);
    // A flat charge for each new memo index. Overwriting an index charges nothing more.
    static constexpr size_t kMemoEntry = 128;

    py::object read() {
        for (;;) {
            // Running out of bytes before STOP is damage.
            if (pos_ >= size_) damaged("pickle data was truncated");
            const unsigned char op = data_[pos_++];
            // STOP returns the top of the stack. Anything left below it is dropped with the
            // machine.
            if (op == '.') return pop();
            step(op);
        }
    }

    [[noreturn]] static void damaged_by(py::error_already_set& e) {
        // An existing UnpicklingError, anything outside Exception (such as KeyboardInterrupt) and
        // MemoryError pass unchanged. Everything else is wrapped with the original error as its
        // cause.
        if (e.matches(unpickling_error().ptr()) || !e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw e;
        raise_from(e.value(), unpickling_error().ptr(), "its pickle data is damaged: " + describe_error(e.value()));
    }

    // A call or state the guard hands to the libraries: what it raises is theirs.
    template <typename F>
    auto handed_on(F&& f) -> decltype(f()) {
        // An exception from f leaves the flag set, which is how run tells the libraries' errors
        // from the row's.
        handed_on_ = true;
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            handed_on_ = false;
        } else {
            auto result = f();
            handed_on_ = false;
            return result;
        }
    }

    // ---------------------------------------------------------------- reading

    const unsigned char* take(size_t n) {
        // Compared against the bytes left rather than as pos_ + n, so a huge n cannot wrap around.
        if (n > size_ - pos_) damaged("pickle data was truncated");
        const unsigned char* at = data_ + pos_;
        pos_ += n;
        return at;
    }
    uint64_t unsigned_le(size_t n) {
        const unsigned char* at = take(n);
        uint64_t v = 0;
        // Little-endian, built from the last byte down. The bytes 01 02 give 0x0201, which is 513.
        for (size_t i = n; i-- > 0;) v = (v << 8) | at[i];
        return v;
    }
    // Reinterprets the four bytes as two's complement, so FF FF FF FF gives -1.
    int32_t signed32() { return static_cast<int32_t>(static_cast<uint32_t>(unsigned_le(4))); }
    // A length that the bytes left must hold.
    size_t length(uint64_t n) {
        // Declared lengths are checked against the bytes left before anything is allocated. An
        // 8-byte length of 2^40 with ten bytes left fails here.
        if (n > size_ - pos_) damaged("pickle data was truncated");
        return static_cast<size_t>(n);
    }
    // A text line, without its newline.
    std::string_view line() {
        // Searches only the unread bytes. A line with no newline before the end is damage.
        const void* end = std::memchr(data_ + pos_, '\n', size_ - pos_);
        if (!end) damaged("pickle data was truncated");
        size_t n = static_cast<size_t>(static_cast<const unsigned char*>(end) - (data_ + pos_));
        std::string_view text(reinterpret_cast<const char*>(data_ + pos_), n);
        // Skips past the newline as well.
        pos_ += n + 1;
        return text;
    }
    static py::object bytes_of(std::string_view text) {
        return steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    // int(text, base), as the text opcodes read their numbers: bounded before
    // converting, since reading decimal text costs the square of its length.
    static py::object int_of(std::string_view text, int base) {
        size_t digits = 0;
        // Counts only decimal digits, so signs, prefixes and the 'L' suffix do not count toward
        // the limit.
        for (char c : text) digits += c >= '0' && c <= '9';
        if (digits > kMaxDigits) too_long();
        return bounded(steal(
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyLong_Type), "Oi", bytes_of(text).ptr(), base)));
    }
    [[noreturn]] static void too_long() {
        fail("it spells out an integer of more than " + std::to_string(kMaxDigits) + " digits");
    }
    // Every integer a row spells out: whatever it is later handed to (a Decimal,
    // text, a parser) converts it in time that grows faster than its length.
    static py::object bounded(py::object value) {
        if (!within_max_digits(value.ptr())) too_long();
        return value;
    }
    static uint64_t index_of(std::string_view text, const char* what) {
        py::object value = int_of(text, 10);
        int overflow = 0;
        // The overflow flag catches values beyond long long, which would otherwise wrap silently.
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || v < 0) damaged(std::string("negative or oversized ") + what + " argument");
        return static_cast<uint64_t>(v);
    }

    // ---------------------------------------------------------------- stack

    size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
    void need(size_t n) {
        // Counts only the items above the innermost mark, so an opcode cannot consume what an
        // enclosing mark holds.
        if (stack_.size() - base() < n) damaged("unpickling stack underflow");
    }
    // Memory is charged where it is made: a stack slot for every push, and an
    // object that nothing else holds (the machine just made it) by its size.
    void push(py::object obj) {
        // A reference count of 1 means only this object holds the value, so it was just made and
        // its size is charged. A memo GET or DUP shares an object and charges only the slot.
        allocate(Py_REFCNT(obj.ptr()) == 1 ? kSlot + footprint(obj.ptr()) : kSlot);
        stack_.push_back(std::move(obj));
    }
    py::object pop() {
        need(1);
        py::object obj = std::move(stack_.back());
        stack_.pop_back();
        return obj;
    }
    py::handle top() {
        need(1);
        return stack_.back();
    }
    // Moves every item above the innermost mark out, in order, and removes the mark.
    std::vector<py::object> pop_mark() {
        if (marks_.empty()) damaged("could not find MARK");
        size_t at = marks_.back();
        marks_.pop_back();
        std::vector<py::object> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at)),
                                      std::make_move_iterator(stack_.end()));
        stack_.resize(at);
        return items;
    }
    Py_ssize_t held(py::handle obj) const {
        auto found = filed_.find(obj.ptr());
        // The stack's reference plus one per memo entry, given to the guard as the references that
        // are the machine's own.
        return 1 + (found == filed_.end() ? 0 : found->second);
    }

    // ---------------------------------------------------------------- memo

    void put(uint64_t index, py::handle obj) {
        auto slot = memo_.find(index);
        if (slot != memo_.end()) {
            auto count = filed_.find(slot->second.ptr());
            // Overwriting an index releases the old object's count, and drops its entry at zero so
            // held stays exact.
            if (count != filed_.end() && --count->second == 0) filed_.erase(count);
            slot->second = py::reinterpret_borrow<py::object>(obj);
        } else {
            allocate(kMemoEntry);
            memo_.emplace(index, py::reinterpret_borrow<py::object>(obj));
        }
        // Counted for both new and overwritten indexes, since the object now has one more memo
        // reference.
        ++filed_[obj.ptr()];
    }
    void get(uint64_t index) {
        auto found = memo_.find(index);
        if (found == memo_.end()) damaged("Memo value not found at index " + std::to_string(index));
        // Pushes another reference to the memoized object, which therefore costs only a stack
        // slot.
        push(found->second);
    }

    // ---------------------------------------------------------------- objects

    py::object text(const unsigned char* at, size_t n) {
        // surrogatepass lets lone surrogates decode instead of failing. Invalid UTF-8 otherwise
        // raises, and run reports it as damage.
        return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n), "surrogatepass"));
    }
    // A name's text as UTF-8 (text read with surrogatepass may hold lone surrogates).
    static std::string utf8(py::handle text) {
        Py_ssize_t size = 0;
        const char* at = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        // Text holding a lone surrogate cannot encode as UTF-8. The error thrown here is reported
        // by run as damage.
        if (!at) throw py::error_already_set();
        return std::string(at, static_cast<size_t>(size));
    }
    // Protocol 0-2 strings of Python 2, read as ASCII text.
    py::object legacy_string(py::object raw) {
        // Any byte outside ASCII raises, which run reports as damage.
        return steal(PyUnicode_FromEncodedObject(raw.ptr(), "ASCII", "strict"));
    }
    void container(py::object obj) {
        // The guard is told of every container the row builds before it goes on the stack.
        guard_.built_container(obj);
        push(std::move(obj));
    }
    py::object tuple_of(std::vector<py::object>& items) {
        py::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); ++i)
            PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
        return tuple;
    }
    void add(Items kind, std::vector<py::object> items) {
        if (kind == Items::SetItem && items.size() % 2 != 0) damaged("odd number of items for SETITEMS");
        py::object target = py::reinterpret_borrow<py::object>(top());
        // The target's references are the stack's and memo's, plus the `target` copy made here.
        guard_.add(target, kind, items.data(), items.size(), held(target) + 1);
    }
    void global(std::string_view module, std::string_view name) {
        push(guard_.global(std::string(module), std::string(name), protocol_));
    }

    void step(unsigned char op) {
        switch (op) {
            // ------------------------------------------------ structure
            case 0x80: {  // PROTO
                int proto = take(1)[0];
                // A ValueError, which run wraps as damage like other read errors.
                if (proto > 5) raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(proto));
                protocol_ = proto;
                return;
            }
            case 0x95:  // FRAME: a hint for buffered readers; its length must be there
                // Only the length is checked. The frame's opcodes are then read in place like any
                // others.
                length(unsigned_le(8));
                return;
            case '(':
                // A mark records the current stack height.
                marks_.push_back(stack_.size());
                return;
            case '0':  // POP
                // With nothing above the innermost mark, POP removes that mark instead.
                if (stack_.size() > base())
                    stack_.pop_back();
                else
                    pop_mark();
                return;
            case '1':  // POP_MARK
                pop_mark();
                return;
            case '2':  // DUP
                push(py::reinterpret_borrow<py::object>(top()));
                return;
            // ------------------------------------------------ memo
            case 'p':
                // PUT's index is decimal text, and must not be negative or overflow.
                put(index_of(line(), "PUT"), top());
                return;
            case 'q':
                put(unsigned_le(1), top());
                return;
            case 'r':
                put(unsigned_le(4), top());
                return;
            case 0x94:  // MEMOIZE
                // The next index is the number of entries so far. After 3 entries it is 3, unless
                // a PUT already used that index, which is then overwritten.
                put(memo_.size(), top());
                return;
            case 'g':
                get(index_of(line(), "GET"));
                return;
            case 'h':
                get(unsigned_le(1));
                return;
            case 'j':
                get(unsigned_le(4));
                return;
            // ------------------------------------------------ constants
            case 'N':
                push(py::none());
                return;
            case 0x88:
                push(py::bool_(true));
                return;
            case 0x89:
                push(py::bool_(false));
                return;
            case 'I': {
                std::string_view text = line();
                if (text == "00") return push(py::bool_(false));
                if (text == "01") return push(py::bool_(true));
                return push(int_of(text, 0));
            }
            case 'L': {
                std::string_view text = line();
                // Drops the trailing 'L' that Python 2 wrote after long integers.
                if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
                return push(int_of(text, 0));
            }
            case 'J':
                // BININT is a signed 4-byte little-endian value.
                return push(steal(PyLong_FromLong(signed32())));
            case 'K':
                // BININT1 and BININT2 are unsigned, of 1 and 2 bytes.
                return push(steal(PyLong_FromUnsignedLongLong(unsigned_le(1))));
            case 'M':
                return push(steal(PyLong_FromUnsignedLongLong(unsigned_le(2))));
            case 0x8a:    // LONG1
            case 0x8b: {  // LONG4
                size_t n;
                if (op == 0x8a) {
                    n = take(1)[0];
                } else {
                    int32_t declared = signed32();
                    // A negative count can never be valid, and is damage before any bytes are
                    // taken.
                    if (declared < 0) damaged("LONG pickle has negative byte count");
                    n = length(static_cast<uint64_t>(declared));
                }
                const unsigned char* at = take(n);
                // n bytes hold 8n bits, and one byte more is allowed for the sign. Longer
                // encodings are refused before conversion.
                if (n > kMaxIntBits / 8 + 1) too_long();
                // Little-endian and signed. An empty encoding stands for 0.
                return push(n == 0 ? steal(PyLong_FromLong(0)) : bounded(steal(_PyLong_FromByteArray(at, n, 1, 1))));
            }
            case 'F': {
                py::object text = bytes_of(line());
                // Parses the line as a float's text. Bad text raises, and run reports it as
                // damage.
                return push(steal(PyFloat_FromString(text.ptr())));
            }
            case 'G': {
                const unsigned char* at = take(8);
                // le = 0 reads the eight bytes as a big-endian double. -1.0 alone is ambiguous, so
                // an error is confirmed through PyErr_Occurred.
                double v = PyFloat_Unpack8(reinterpret_cast<const char*>(at), 0);
                if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                return push(steal(PyFloat_FromDouble(v)));
            }
            // ------------------------------------------------ strings and bytes
            case 'S': {
                std::string_view text = line();
                // Requires the same quote character at both ends, and at least two characters.
                if (text.size() < 2 || text.front() != text.back() || (text.front() != '"' && text.front() != '\''))
                    damaged("the STRING opcode argument must be quoted");
                // escape_decode returns (bytes, consumed length), and only the bytes are used.
                py::object raw = import("codecs").attr("escape_decode")(bytes_of(text.substr(1, text.size() - 2)));
                return push(legacy_string(raw[py::int_(0)]));
            }
            case 'T':
            case 'U': {
                size_t n;
                if (op == 'T') {
                    int32_t declared = signed32();
                    if (declared < 0) damaged("BINSTRING pickle has negative byte count");
                    n = length(static_cast<uint64_t>(declared));
                } else {
                    n = take(1)[0];
                }
                const unsigned char* at = take(n);
                return push(legacy_string(bytes_of({reinterpret_cast<const char*>(at), n})));
            }
            case 'V': {
                std::string_view text = line();
                // Decodes the line as raw-unicode-escape text.
                return push(steal(PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                                   nullptr)));
            }
            case 'X':
            case 0x8c:
            case 0x8d: {
                // The length field is 4 bytes for X, 1 byte for 0x8c and 8 bytes for 0x8d, and it
                // is checked before any text is taken.
                size_t n = length(op == 'X' ? unsigned_le(4) : op == 0x8c ? unsigned_le(1) : unsigned_le(8));
                return push(text(take(n), n));
            }
            case 'B':
            case 'C':
            case 0x8e: {
                // The length field is 4 bytes for B, 1 byte for C and 8 bytes for 0x8e.
                size_t n = length(op == 'B' ? unsigned_le(4) : op == 'C' ? unsigned_le(1) : unsigned_le(8));
                const unsigned char* at = take(n);
                return push(bytes_of({reinterpret_cast<const char*>(at), n}));
            }
            case 0x96: {  // BYTEARRAY8
                size_t n = length(unsigned_le(8));
                const unsigned char* at = take(n);
                py::object made = steal(
                    PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n)));
                // A bytearray is mutable, so the guard registers it like the other containers.
                return container(std::move(made));
            }
            // ------------------------------------------------ containers
            case ')':
                return container(steal(PyTuple_New(0)));
            case 0x85:
            case 0x86:
            case 0x87: {
                // 0x85, 0x86 and 0x87 build tuples of 1, 2 and 3 items.
                size_t n = static_cast<size_t>(op - 0x84);
                need(n);
                std::vector<py::object> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                                              std::make_move_iterator(stack_.end()));
                stack_.resize(stack_.size() - n);
                return container(tuple_of(items));
            }
            case 't': {
                std::vector<py::object> items = pop_mark();
                return container(tuple_of(items));
            }
            case ']':
                return container(steal(PyList_New(0)));
            case 'l': {
                std::vector<py::object> items = pop_mark();
                py::object list = steal(PyList_New(0));
                guard_.built_container(list);
                // The list is not on the stack yet, so its only reference is `list` itself, hence
                // 1.
                guard_.add(list, Items::Append, items.data(), items.size(), 1);
                return push(std::move(list));
            }
            case '}':
                return container(steal(PyDict_New()));
            case 'd': {
                std::vector<py::object> items = pop_mark();
                // DICT needs key and value pairs.
                if (items.size() % 2 != 0) damaged("odd number of items for DICT");
                py::object dict = steal(PyDict_New());
                guard_.built_container(dict);
                guard_.add(dict, Items::SetItem, items.data(), items.size(), 1);
                return push(std::move(dict));
            }
            case 0x8f:
                return container(steal(PySet_New(nullptr)));
            case 0x91: {  // FROZENSET
                std::vector<py::object> items = pop_mark();
                py::object list = steal(PyList_New(0));
                for (auto& item : items)
                    if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
                // Charges the hashing of each item before the frozenset is built.
                charge(items.size());
                return container(steal(PyFrozenSet_New(list.ptr())));
            }
            case 'a': {
                std::vector<py::object> items;
                // APPEND adds one item to the list below it.
                items.push_back(pop());
                return add(Items::Append, std::move(items));
            }
            case 'e':
                return add(Items::Append, pop_mark());
            case 's': {
                need(2);
                std::vector<py::object> items(std::make_move_iterator(stack_.end() - 2),
                                              std::make_move_iterator(stack_.end()));
                stack_.resize(stack_.size() - 2);
                return add(Items::SetItem, std::move(items));
            }
            case 'u':
                return add(Items::SetItem, pop_mark());
            case 0x90:
                return add(Items::Add, pop_mark());
            // ------------------------------------------------ globals, calls and state
            case 'c': {
                std::string_view module = line();
                std::string_view name = line();
                // Both must be UTF-8 text, as pickle's readers decode them.
                text(reinterpret_cast<const unsigned char*>(module.data()), module.size());
                text(reinterpret_cast<const unsigned char*>(name.data()), name.size());
                return global(module, name);
            }
            case 0x93: {  // STACK_GLOBAL
                py::object name = pop();
                py::object module = pop();
                // Only exact str is accepted as module and name.
                if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr()))
                    damaged("STACK_GLOBAL requires str");
                return push(guard_.global(utf8(module), utf8(name), protocol_));
            }
            case 'R': {
                py::object args = pop();
                py::object callable = pop();
                // Calls go through the guard inside handed_on, so what the library raises is not
                // reported as damage.
                return push(handed_on([&] { return guard_.call(callable, args); }));
            }
            case 0x81: {  // NEWOBJ
                py::object args = pop();
                py::object cls = pop();
                // NEWOBJ has no keyword arguments, so it passes an empty dict.
                return push(handed_on([&] { return guard_.make(cls, args, py::dict()); }));
            }
            case 0x92: {  // NEWOBJ_EX
                py::object kwargs = pop();
                py::object args = pop();
                py::object cls = pop();
                return push(handed_on([&] { return guard_.make(cls, args, kwargs); }));
            }
            case 'b': {
                py::object state = pop();
                py::object target = py::reinterpret_borrow<py::object>(top());
                // The stack's reference, the memo's and this function's.
                return handed_on([&] { guard_.build(target, std::move(state), held(target) + 1); });
            }
            // ------------------------------------------------ never in a stored pipeline
            case 'P':
            case 'Q':
                // Persistent ids are reported as damage, while the opcodes below are refused
                // through fail.
                damaged("it names a persistent id");
            case 'i':
            case 'o':
                fail(std::string("it uses the ") + (op == 'i' ? "INST" : "OBJ") + " opcode");
            case 0x82:
            case 0x83:
            case 0x84:
                fail("it names an object by its extension code");
            case 0x97:
            case 0x98:
                fail("it refers to out-of-band buffers");
            default: {
                char hex[8];
                // Formats the opcode as two hex digits for the message.
                std::snprintf(hex, sizeof hex, "0x%02x", op);
                damaged(std::string("invalid load key, '") + hex + "'.");
            }
        }
    }
};

}  // namespace

// Each call reads one row with a fresh machine, so no stack or memo carries over between rows.
py::object run_machine(const unsigned char* data, size_t size, Guard& guard) {
    return Machine(data, size, guard).run();
}

}  // namespace loader
}  // namespace ruvo
