// The document decoding that json.h declares: a scan that finds where the first value ends (and the
// faults Go's decoder reports, in its words), then nlohmann's parser with a builder of our own that
// hands long strings over instead of copying them.
#include <algorithm>
#include <iterator>
#include <utility>

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"

namespace tovrel::base::json {
namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as the decoder's error texts show it: 'x', '\n', '\x01', '\u00a0'; a byte above 0x7f
// reads as the Latin-1 character of that number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  if (c < 0x80) {
    rune = static_cast<char>(c);
  } else {
    rune += static_cast<char>(0xc0 | (c >> 6));
    rune += static_cast<char>(0x80 | (c & 0x3f));
  }
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest reads well alone.
std::string exceptionText(const nlohmann::json::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    size_t close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Strings of at least this many bytes are not built by the parser: a long plain one is copied
// from the text at once, and one that the parser did build is moved into the document.
constexpr size_t kLongStringBytes = size_t{16} << 10;

// The bytes between a string's quotes.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Where the first value of a text ends, found without building it.
struct Extent {
  size_t begin = 0;
  size_t end = 0;
  bool truncated = false;  // the text ended inside the value
  bool empty = false;      // white space only
  std::string error;       // a fault found while scanning
  // The long strings, in order, that hold printable ASCII only and no escape: what the parser
  // would build of them is their text.
  std::vector<Span> plain;
};

// i at the opening quote; returns past the close or npos. A long plain string is noted in x.
size_t skipString(std::string_view t, size_t i, Extent& x) {
  const size_t begin = i + 1;
  bool plain = true;
  for (++i; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      plain = false;
      ++i;
    } else if (c == '"') {
      if (plain && i - begin >= kLongStringBytes) x.plain.push_back(Span{begin, i});
      return i + 1;
    } else if (c < 0x20 || c >= 0x80) {
      plain = false;
    }
  }
  return std::string_view::npos;
}

void scanNumber(std::string_view t, Extent& x) {
  size_t i = x.begin;
  const size_t n = t.size();
  auto need = [&](const char* where) {
    if (i >= n) {
      x.truncated = true;
      return false;
    }
    if (!isDigit(t[i])) {
      x.error = "invalid character " + quoteChar(static_cast<unsigned char>(t[i])) + " " + where;
      return false;
    }
    return true;
  };
  if (t[i] == '-') ++i;
  if (!need("in numeric literal")) return;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!need("after decimal point in numeric literal")) return;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!need("in exponent of numeric literal")) return;
    while (i < n && isDigit(t[i])) ++i;
  }
  x.end = i;
}

void scanLiteral(std::string_view t, Extent& x, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    size_t i = x.begin + k;
    if (i >= t.size()) {
      x.truncated = true;
      return;
    }
    if (t[i] != word[k]) {
      x.error = "invalid character " + quoteChar(static_cast<unsigned char>(t[i])) + " in literal " +
                std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")";
      return;
    }
  }
  x.end = x.begin + word.size();
}

void scanContainer(std::string_view t, Extent& x) {
  size_t depth = 0;
  for (size_t i = x.begin; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i, x);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) {
        x.error = "exceeded max depth";
        return;
      }
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        x.end = i + 1;
        return;
      }
    }
    ++i;
  }
  x.truncated = true;
}

Extent scan(std::string_view t) {
  Extent x;
  size_t i = 0;
  while (i < t.size() && isSpace(t[i])) ++i;
  x.begin = i;
  if (i == t.size()) {
    x.empty = true;
    return x;
  }
  char c = t[i];
  if (c == '{' || c == '[') {
    scanContainer(t, x);
  } else if (c == '"') {
    size_t end = skipString(t, i, x);
    if (end == std::string_view::npos) {
      x.truncated = true;
    } else {
      x.end = end;
    }
  } else if (c == '-' || isDigit(c)) {
    scanNumber(t, x);
  } else if (c == 't') {
    scanLiteral(t, x, "true");
  } else if (c == 'f') {
    scanLiteral(t, x, "false");
  } else if (c == 'n') {
    scanLiteral(t, x, "null");
  } else {
    x.error =
        "invalid character " + quoteChar(static_cast<unsigned char>(c)) + " looking for beginning of value";
  }
  return x;
}

// The long plain strings of a text, handed over from the input to the document: the parser reads
// each as an empty string (the input skips its bytes), and the document takes its text instead.
struct Lifted {
  using Cursor = std::string_view::const_iterator;
  Cursor text;
  const std::vector<Span>* spans = nullptr;
  size_t next = 0;                // the next span the input reaches
  Cursor at{};                    // its first byte (none left: the default)
  const Span* skipped = nullptr;  // skipped by the input, not yet taken by the document
  size_t taken = 0;
  bool crossed = false;  // a string was skipped before the one skipped earlier was taken

  Lifted(std::string_view t, const std::vector<Span>& s) : text(t.begin()), spans(&s) { aim(); }
  void aim() { at = next < spans->size() ? text + (*spans)[next].begin : Cursor{}; }
  Cursor skip() {
    if (skipped != nullptr) crossed = true;
    skipped = &(*spans)[next++];
    aim();
    return text + skipped->end;
  }
};

// The text as the parser reads it: a lifted string's bytes are stepped over.
class LiftingInput {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  LiftingInput(Lifted::Cursor p, Lifted* lifted) : p_(p), lifted_(lifted) {}
  reference operator*() const { return *p_; }
  LiftingInput& operator++() {
    ++p_;
    if (p_ == lifted_->at) p_ = lifted_->skip();
    return *this;
  }
  LiftingInput operator++(int) {
    LiftingInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LiftingInput& other) const { return p_ == other.p_; }

 private:
  Lifted::Cursor p_;
  Lifted* lifted_;
};

// Thrown when the parser's strings and the lifted ones do not pair up; the text is then parsed
// without lifting.
struct LiftMismatch {};

// Builds the document as nlohmann's own builder does, except for long strings: a lifted one takes
// its text, one the parser built is moved in instead of copied.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DomBuilder(Json& root, Lifted* lifted) : root_(root), lifted_(lifted) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  bool number_float(number_float_t v, const string_t&) { return add(v); }
  bool string(string_t& v) { return add(take(v)); }
  bool binary(binary_t& v) { return add(std::move(v)); }
  bool start_object(std::size_t) {
    stack_.push_back(put(Json::value_t::object));
    return true;
  }
  bool key(string_t& v) {
    element_ = &(*stack_.back())[take(v)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(Json::value_t::array));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  string_t take(string_t& v) {
    if (lifted_ != nullptr && lifted_->skipped != nullptr) {
      const Span* span = std::exchange(lifted_->skipped, nullptr);
      if (!v.empty()) throw LiftMismatch{};
      ++lifted_->taken;
      return string_t(lifted_->text + span->begin, lifted_->text + span->end);
    }
    if (v.size() >= kLongStringBytes) return moveOut(v);
    return v;
  }

  // Out of line: inlined where the length is known, g++ 12 warns of the copy of std::string's
  // small buffer inside the move, a path that no string of that length takes.
  [[gnu::noinline]] static string_t moveOut(string_t& v) { return std::move(v); }

  // A value in its place; the parse goes on.
  template <class V>
  bool add(V&& v) {
    put(std::forward<V>(v));
    return true;
  }

  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *element_ = Json(std::forward<V>(v));
    return element_;
  }

  Json& root_;
  Lifted* lifted_;
  std::vector<Json*> stack_;
  Json* element_ = nullptr;
};

// The document of the value that slice (a part of text) holds; nlohmann's exceptions pass.
Json build(std::string_view text, std::string_view slice, const std::vector<Span>& plain) {
  Json root;
  if (!plain.empty()) {
    Lifted lifted(text, plain);
    DomBuilder builder(root, &lifted);
    try {
      Json::sax_parse(LiftingInput(slice.begin(), &lifted), LiftingInput(slice.end(), &lifted), &builder);
      if (lifted.taken == plain.size() && !lifted.crossed) return root;
    } catch (...) {
      // Parsed again below, for the parser's own account of the fault.
    }
  }
  DomBuilder builder(root, nullptr);
  Json::sax_parse(slice.begin(), slice.end(), &builder);
  return root;
}

enum class EndText { kDecoder, kWhole };

Result<FirstValue> parseFirstValue(std::string_view text, EndText endText) {
  const char* unexpectedEnd =
      endText == EndText::kDecoder ? "unexpected EOF" : "unexpected end of JSON input";
  Extent x = scan(text);
  if (!x.error.empty()) return fail(x.error);
  if (x.empty) return fail(endText == EndText::kDecoder ? "EOF" : unexpectedEnd);
  std::string_view slice = x.truncated ? text.substr(x.begin) : text.substr(x.begin, x.end - x.begin);
  if (x.truncated) x.plain.clear();  // the parser fails on it anyway
  try {
    FirstValue out;
    out.value = build(text, slice, x.plain);
    out.end = x.end;
    return out;
  } catch (const nlohmann::json::parse_error& e) {
    // The scan found the value unfinished and the parser found nothing wrong before the end.
    if (x.truncated && e.byte > slice.size()) return fail(unexpectedEnd);
    return fail(exceptionText(e));
  } catch (const nlohmann::json::exception& e) {
    return fail(exceptionText(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<Json> parse(std::string_view text) {
  auto first = parseFirstValue(text, EndText::kWhole);
  if (!first) return std::unexpected(std::move(first.error()));
  for (size_t i = first->end; i < text.size(); ++i) {
    if (!isSpace(text[i])) {
      return fail("invalid character " + quoteChar(static_cast<unsigned char>(text[i])) +
                  " after top-level value");
    }
  }
  return std::move(first->value);
}

Result<FirstValue> parseFirst(std::string_view text) { return parseFirstValue(text, EndText::kDecoder); }

Result<Json> decodeDocument(std::string_view text, std::string_view what, Trailing trailing) {
  auto first = parseFirst(text);
  if (!first) return failWrap(what, first.error());
  if (trailing == Trailing::kIgnore) return std::move(first->value);
  std::string_view rest = text.substr(first->end);
  if (std::all_of(rest.begin(), rest.end(), isSpace)) return std::move(first->value);

  const std::string wrapped = std::string(what) + " trailing data";
  const std::string plain = std::string(what) + ": trailing data";
  if (trailing == Trailing::kRefuseAnyText) return fail(plain);
  auto second = parseFirst(rest);
  if (!second) return failWrap(wrapped, second.error());
  if (trailing == Trailing::kRefuseEmptyRecord) {
    // The second value is decoded into a record without fields.
    Status st = ObjectReader(second->value, Unknown::kRefuse).finish();
    if (!st) return failWrap(wrapped, st.error());
  }
  return fail(plain);
}

}  // namespace tovrel::base::json
