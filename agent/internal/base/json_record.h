// Records declared once: a record's JSON form as one constexpr list of fields (wire name, member,
// what an empty value becomes, and how the value is written and read), from which both its
// writer and its reader are made. Keys are written in list order and read in list order, so a
// strict reader reports the first bad field as a hand-written one would.
//
//   constexpr auto kHeartbeat = json::record<Heartbeat>("Heartbeat", json::Unknown::kIgnore,
//       json::field("unix_ms", &Heartbeat::UnixMS),
//       json::field("reason", &Heartbeat::Reason, json::Empty::kOmitted));
//   OJson o = json::encode(heartbeat, kHeartbeat);
//   Result<Heartbeat> h = json::decode(v, kHeartbeat);
//
// Include this only in the .cpp file that declares a record's fields: every record instantiates
// its own writer and reader there. Field lists are constant values; encoding and decoding are
// pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::base::json {

// What an empty value (empty text or list, 0, false, an absent optional, a null JSON value)
// becomes when the record is written.
enum class Empty {
  kWritten,  // written as it is
  kOmitted,  // the key is left out
  kNull,     // written as null
};

template <class T, class... F>
struct Record {
  const char* name;  // the record's name in "cannot unmarshal ... into <name>" errors
  Unknown unknown;   // strict (kRefuse) or lenient (kIgnore) reading, nested records included
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr Record<T, F...> record(const char* name, Unknown unknown, F... fields) {
  return Record<T, F...>{name, unknown, std::tuple<F...>(fields...)};
}

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
struct IsVector : std::false_type {};
template <class M>
struct IsVector<std::vector<M>> : std::true_type {};

template <class C>
struct IsRecord : std::false_type {};
template <class T, class... F>
struct IsRecord<Record<T, F...>> : std::true_type {};

}  // namespace detail

template <class T, class... F>
OJson encode(const T& value, const Record<T, F...>& rec);
template <class T, class... F>
Status decodeInto(const Json& v, Unknown unknown, const Record<T, F...>& rec, T& out);

// A list of records as an array (empty: []).
template <class T, class... F>
OJson encodeList(const std::vector<T>& items, const Record<T, F...>& rec) {
  OJson list = OJson::array();
  for (const T& item : items) list.push_back(encode(item, rec));
  return list;
}

// An array of records, each read into a fresh one; null gives an empty list. out is replaced
// only when every element decoded.
template <class T, class... F>
Status decodeList(const Json& v, std::string_view key, const Record<T, F...>& rec, std::vector<T>& out) {
  std::vector<T> items;
  TOVREL_TRYV(forEachElement(v, key, [&rec, &items](const Json& e) {
    items.emplace_back();
    return decodeInto(e, rec.unknown, rec, items.back());
  }));
  out = std::move(items);
  return {};
}

// The default codec: texts, numbers, bools, lists of texts and JSON values as they are; a value
// with its own toJson() (and static fromJson()) through those; an optional of either, absent
// written as null.
struct Plain {
  template <class M>
  static OJson encode(const M& v) {
    if constexpr (detail::IsOptional<M>::value) {
      return v ? encode(*v) : OJson(nullptr);
    } else if constexpr (requires { v.toJson(); }) {
      return v.toJson();
    } else {
      return OJson(v);
    }
  }
  template <class M>
  static bool empty(const M& v) {
    if constexpr (std::is_same_v<M, OJson>) {
      return v.is_null();
    } else if constexpr (detail::IsOptional<M>::value) {
      return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return v == M{};
    }
  }
  template <class M>
  static void decode(ObjectReader& reader, std::string_view key, M& out) {
    if constexpr (detail::IsOptional<M>::value && requires { M::value_type::fromJson(Json()); }) {
      // A record of its own: null or absent leaves out unchanged.
      reader.nested(key, [&out](const Json& v) -> Status {
        if (v.is_null()) return {};
        out = TOVREL_TRY(M::value_type::fromJson(v));
        return {};
      });
    } else {
      reader.field(key, out);
    }
  }
};

// A nested record declared with record(): the record itself, an optional one (absent written as
// null; null or absent read leaves it unchanged) or a list of them (null read as an empty list).
template <class R>
struct Nested {
  R rec;

  template <class M>
  OJson encode(const M& v) const {
    if constexpr (detail::IsOptional<M>::value) {
      return v ? json::encode(*v, rec) : OJson(nullptr);
    } else if constexpr (detail::IsVector<M>::value) {
      return encodeList(v, rec);
    } else {
      return json::encode(v, rec);
    }
  }
  template <class M>
  bool empty(const M& v) const {
    if constexpr (detail::IsOptional<M>::value) {
      return !v.has_value();
    } else if constexpr (detail::IsVector<M>::value) {
      return v.empty();
    } else {
      return false;
    }
  }
  template <class M>
  void decode(ObjectReader& reader, std::string_view key, M& out) const {
    reader.nested(key, [this, &out, key](const Json& v) -> Status {
      if constexpr (detail::IsOptional<M>::value) {
        if (v.is_null()) return {};
        typename M::value_type item;
        TOVREL_TRYV(decodeInto(v, rec.unknown, rec, item));
        out = std::move(item);
        return {};
      } else if constexpr (detail::IsVector<M>::value) {
        return decodeList(v, key, rec, out);
      } else {
        return decodeInto(v, rec.unknown, rec, out);
      }
    });
  }
};

// One member of T under a key, written and read by Codec.
template <class T, class M, class Codec>
struct Field {
  const char* key;
  M T::*member;
  Empty empty;
  Codec codec;

  void put(OJson& o, const T& value) const {
    const M& v = value.*member;
    if (empty != Empty::kWritten && codec.empty(v)) {
      if (empty == Empty::kNull) o[key] = nullptr;
      return;
    }
    o[key] = codec.encode(v);
  }
  void read(const Json& /*object*/, ObjectReader& reader, T& out) const {
    codec.decode(reader, key, out.*member);
  }
};

// A key whose writing or reading needs the whole record: put writes the key (or leaves it out),
// read reads it (object is the JSON object being read, which may be of any type).
template <class T>
struct Hook {
  const char* key;
  void (*write)(OJson& o, const char* key, const T& value);
  void (*readFn)(const Json& object, ObjectReader& reader, std::string_view key, T& out);

  void put(OJson& o, const T& value) const { write(o, key, value); }
  void read(const Json& object, ObjectReader& reader, T& out) const { readFn(object, reader, key, out); }
};

// field("key", &T::Member): written as it is, read with the reader's own rules.
// field("key", &T::Member, Empty::kOmitted): "omitted when empty".
// field("key", &T::Member, Empty::kWritten, kOtherRecord): a nested record, optional or list.
// field("key", &T::Member, Empty::kNull, SomeCodec{}): a codec of one's own (encode, empty, decode).
template <class T, class M>
constexpr Field<T, M, Plain> field(const char* key, M T::*member, Empty empty = Empty::kWritten) {
  return Field<T, M, Plain>{key, member, empty, Plain{}};
}
template <class T, class M, class C>
constexpr auto field(const char* key, M T::*member, Empty empty, C codec) {
  if constexpr (detail::IsRecord<C>::value) {
    return Field<T, M, Nested<C>>{key, member, empty, Nested<C>{codec}};
  } else {
    return Field<T, M, C>{key, member, empty, codec};
  }
}

template <class T>
constexpr Hook<T> hook(const char* key, void (*write)(OJson&, const char*, const T&),
                       void (*read)(const Json&, ObjectReader&, std::string_view, T&)) {
  return Hook<T>{key, write, read};
}

template <class T, class... F>
OJson encode(const T& value, const Record<T, F...>& rec) {
  OJson o = OJson::object();
  std::apply([&](const auto&... f) { (f.put(o, value), ...); }, rec.fields);
  return o;
}

// Reads v's fields into out (what is absent or null stays as it was); the first failure in field
// order, then an undefined key when unknown is kRefuse.
template <class T, class... F>
Status decodeInto(const Json& v, Unknown unknown, const Record<T, F...>& rec, T& out) {
  ObjectReader reader(v, unknown, rec.name);
  std::apply([&](const auto&... f) { (f.read(v, reader, out), ...); }, rec.fields);
  return reader.finish();
}

template <class T, class... F>
Status decodeInto(const Json& v, const Record<T, F...>& rec, T& out) {
  return decodeInto(v, rec.unknown, rec, out);
}

// A fresh record read from v.
template <class T, class... F>
Result<T> decode(const Json& v, const Record<T, F...>& rec) {
  T out;
  TOVREL_TRYV(decodeInto(v, rec.unknown, rec, out));
  return out;
}

}  // namespace tovrel::base::json
