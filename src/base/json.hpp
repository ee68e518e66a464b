// json: the strict record reader and the compact writer shared by every
// module that reads or writes JSON (records, manifests, command output).
//
// Reading: one JSON value, white space around it allowed, nothing after
// it, UTF-8 validated. Parse errors read "{description} at line {L} column
// {C}". Record readers check objects for duplicated keys ("duplicate field
// `k`") and required keys ("missing field `k`"); unknown keys are ignored.
// Errors are plain texts; callers wrap them (usually in CorruptIndex with
// the file's path in front).
// Writing: compact, UTF-8 unescaped, keys in the order the caller writes them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace lom::json {

using Value = rapidjson::Value;
template <class T>
using JResult = std::expected<T, std::string>;

// Parses a whole text into a document.
JResult<std::unique_ptr<rapidjson::Document>> parse(std::string_view text);

// Checks that `v` is an object without duplicated keys; `what` names the
// expected thing for the type error ("struct Commit").
JResult<void> check_object(const Value& v, std::string_view what);

// Required / optional members of a checked object.
JResult<const Value*> member(const Value& obj, const char* key);  // missing -> error
const Value* member_opt(const Value& obj, const char* key);        // missing -> nullptr

JResult<std::string> get_string(const Value& obj, const char* key);
JResult<std::optional<std::string>> get_opt_string(const Value& obj, const char* key);  // absent or null -> nullopt
JResult<uint64_t> get_u64(const Value& obj, const char* key, std::optional<uint64_t> dflt = std::nullopt);
JResult<uint32_t> get_u32(const Value& obj, const char* key, std::optional<uint32_t> dflt = std::nullopt);
JResult<int64_t> get_i64(const Value& obj, const char* key);
JResult<bool> get_bool(const Value& obj, const char* key, std::optional<bool> dflt = std::nullopt);

// Value conversions with the same error texts.
JResult<std::string> as_string(const Value& v);
JResult<uint64_t> as_u64(const Value& v);
std::string type_error(const Value& v, std::string_view expected);

// The compact writer.
class Writer {
 public:
  Writer() : w_(buf_) {}
  Writer& key(std::string_view k) { w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); return *this; }
  Writer& str(std::string_view s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); return *this; }
  Writer& u64(uint64_t v) { w_.Uint64(v); return *this; }
  Writer& i64(int64_t v) { w_.Int64(v); return *this; }
  Writer& boolean(bool b) { w_.Bool(b); return *this; }
  Writer& null() { w_.Null(); return *this; }
  Writer& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  Writer& begin_object() { w_.StartObject(); return *this; }
  Writer& end_object() { w_.EndObject(); return *this; }
  Writer& begin_array() { w_.StartArray(); return *this; }
  Writer& end_array() { w_.EndArray(); return *this; }
  // Inserts an already serialised value.
  Writer& raw(std::string_view json) { w_.RawValue(json.data(), json.size(), rapidjson::kObjectType); return *this; }
  std::string take() { return std::string(buf_.GetString(), buf_.GetSize()); }
  std::string_view view() const { return {buf_.GetString(), buf_.GetSize()}; }

 private:
  rapidjson::StringBuffer buf_;
  rapidjson::Writer<rapidjson::StringBuffer> w_;
};

}  // namespace lom::json
