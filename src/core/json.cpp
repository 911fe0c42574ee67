// A direct reader for plain JSON, with srsly's parser behind it for the rest.
//
// srsly's parser (a ujson fork) rounds some floats differently from Python,
// reads integers past 64 bits in its own way and has its own rules for odd
// text. The reader below takes only what every JSON parser reads alike and
// hands anything else, and every error, to srsly, so the results never differ.
#include "core/json.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace tessary {
namespace {

PyObject* full_parser() {
  static PyObject* loads = nullptr;  // kept for the life of the process
  if (!loads) {
    PyObject* module = PyImport_ImportModule("srsly.ujson");
    if (!module) return nullptr;
    loads = PyObject_GetAttrString(module, "loads");
    Py_DECREF(module);
  }
  return loads;
}

PyObject* make_str(const char* p, size_t n, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (s) memcpy(PyUnicode_DATA(s), p, n);
  return s;
}

// Object keys repeat from line to line: short ones are made once and shared
// (interned, so that lookups with interned names compare by identity). Each
// bucket keeps its four most recently used keys, most recent first.
class KeyCache {
 public:
  static constexpr size_t kMaxLen = 32;

  PyObject* get(const char* p, size_t n, bool ascii) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
    h ^= h >> 29;
    Slot* bucket = &slots_[(h & (kBuckets - 1)) * kWays];
    for (size_t w = 0; w < kWays; ++w) {
      Slot& slot = bucket[w];
      if (slot.str && slot.len == n && memcmp(slot.bytes, p, n) == 0) {
        PyObject* s = slot.str;
        if (w > 0) {
          Slot hit = slot;
          for (size_t i = w; i > 0; --i) bucket[i] = bucket[i - 1];
          bucket[0] = hit;
        }
        return Py_NewRef(s);
      }
    }
    PyObject* s = make_str(p, n, ascii);
    if (!s) return nullptr;
    PyUnicode_InternInPlace(&s);
    Py_XDECREF(bucket[kWays - 1].str);
    for (size_t i = kWays - 1; i > 0; --i) bucket[i] = bucket[i - 1];
    bucket[0].str = Py_NewRef(s);
    bucket[0].len = n;
    memcpy(bucket[0].bytes, p, n);
    return s;
  }

 private:
  static constexpr size_t kBuckets = 256;
  static constexpr size_t kWays = 4;
  struct Slot {
    PyObject* str = nullptr;
    size_t len = 0;
    char bytes[kMaxLen];
  };
  Slot slots_[kBuckets * kWays];
};

// Bytes that end the plain run of a string: the quote, the backslash, control
// characters and the start of multi-byte UTF-8 sequences.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

KeyCache& key_cache() {
  static KeyCache* cache = new KeyCache();  // kept for the life of the process
  return *cache;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one JSON text. A null result means "not for this reader": the text is
// outside the plain subset, is not JSON, or an allocation failed; the caller
// then clears any error and asks srsly's parser.
class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}

  PyObject* parse() {
    skip_space();
    PyObject* v = value(0);
    if (!v) return nullptr;
    skip_space();
    if (p_ != end_) {
      Py_DECREF(v);
      return nullptr;
    }
    return v;
  }

 private:
  // Deeper text goes to srsly's parser (which stops at its own limit with a
  // ValueError), so the recursion below stays within a few kilobytes of stack
  // and needs no recursion guard, which would cost every object it reads.
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  PyObject* value(int depth) {
    if (p_ == end_) return nullptr;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(false);
      case 't':
        return literal("true", 4, Py_True);
      case 'f':
        return literal("false", 5, Py_False);
      case 'n':
        return literal("null", 4, Py_None);
      default:
        return integer();
    }
  }

  PyObject* literal(const char* word, size_t n, PyObject* v) {
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return nullptr;
    p_ += n;
    return Py_NewRef(v);
  }

  // An integer of at most 18 digits, without leading zeros; a fraction or an
  // exponent makes it a float, which srsly reads.
  PyObject* integer() {
    const bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18 || (digits[0] == '0' && n > 1)) return nullptr;
    if (at('.') || at('e') || at('E')) return nullptr;
    long long x = 0;
    for (const char* d = digits; d < p_; ++d) x = x * 10 + (*d - '0');
    return PyLong_FromLongLong(negative ? -x : x);
  }

  PyObject* string(bool key) {
    ++p_;  // the opening quote
    const char* start = p_;
    bool ascii = true, escaped = false;
    while (true) {
      while (p_ < end_ && !kStringStops.stop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return nullptr;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return nullptr;  // a raw control character
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_) return nullptr;
      } else if (c >= 0x80) {
        ascii = false;
      }
      ++p_;
    }
    const char* stop = p_++;
    const size_t n = static_cast<size_t>(stop - start);
    if (!escaped) {
      if (key && n <= KeyCache::kMaxLen) return key_cache().get(start, n, ascii);
      return make_str(start, n, ascii);
    }
    return unescape(start, stop, ascii);
  }

  PyObject* unescape(const char* p, const char* stop, bool ascii) {
    std::string out;
    out.reserve(static_cast<size_t>(stop - p));
    while (p < stop) {
      if (*p != '\\') {
        out.push_back(*p++);
        continue;
      }
      const char c = p[1];
      p += 2;
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (stop - p < 4) return nullptr;
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_value(p[i]);
            if (d < 0) return nullptr;
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return nullptr;  // surrogates: srsly pairs them its own way
          if (cp >= 0x80) ascii = false;
          put_utf8(out, cp);
          p += 4;
          break;
        }
        default:
          return nullptr;
      }
    }
    return make_str(out.data(), out.size(), ascii);
  }

  PyObject* object(int depth) {
    if (depth > kMaxDepth) return nullptr;
    ++p_;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    skip_space();
    if (at('}')) {
      ++p_;
      return d;
    }
    while (true) {
      skip_space();
      if (!at('"')) break;
      PyObject* k = string(true);
      if (!k) break;
      skip_space();
      PyObject* v = nullptr;
      if (at(':')) {
        ++p_;
        skip_space();
        v = value(depth);
      }
      const int r = v ? PyDict_SetItem(d, k, v) : -1;
      Py_DECREF(k);
      Py_XDECREF(v);
      if (r < 0) break;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) break;
      ++p_;
      return d;
    }
    Py_DECREF(d);
    return nullptr;
  }

  PyObject* array(int depth) {
    if (depth > kMaxDepth) return nullptr;
    ++p_;
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    skip_space();
    if (at(']')) {
      ++p_;
      return list;
    }
    while (true) {
      skip_space();
      PyObject* v = value(depth);
      const int r = v ? PyList_Append(list, v) : -1;
      Py_XDECREF(v);
      if (r < 0) break;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) break;
      ++p_;
      return list;
    }
    Py_DECREF(list);
    return nullptr;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

PyObject* json_loads(PyObject* data) {
  const char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyUnicode_Check(data)) {
    if (PyUnicode_GET_LENGTH(data) == 1 && PyUnicode_READ_CHAR(data, 0) == '-') {
      PyErr_SetString(PyExc_ValueError, "Expected object or value");
      return nullptr;
    }
    if (PyUnicode_IS_COMPACT_ASCII(data)) {
      p = static_cast<const char*>(PyUnicode_DATA(data));
      n = PyUnicode_GET_LENGTH(data);
    } else {
      p = PyUnicode_AsUTF8AndSize(data, &n);  // fails for lone surrogates
    }
  } else if (PyBytes_Check(data)) {
    p = PyBytes_AS_STRING(data);
    n = PyBytes_GET_SIZE(data);
  }
  if (p) {
    PyObject* v = Reader(p, static_cast<size_t>(n)).parse();
    if (v) return v;
  }
  PyErr_Clear();
  PyObject* loads = full_parser();
  return loads ? PyObject_CallOneArg(loads, data) : nullptr;
}

}  // namespace tessary
