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
// Appends the writer's characters to a text buffer (a string, or Bytes for
// text that is stored as an object), so taking the text moves it, never
// copies it.
template <class Text>
struct AppendTo {
  using Ch = char;
  Text* text;
  void Put(char c) { text->push_back(static_cast<typename Text::value_type>(c)); }
  void Flush() {}
};

template <class Text>
class BasicWriter {
 public:
  BasicWriter() : out_{&text_}, w_(out_) {}
  BasicWriter(const BasicWriter&) = delete;
  BasicWriter& operator=(const BasicWriter&) = delete;
  BasicWriter& key(std::string_view k) { w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); return *this; }
  BasicWriter& str(std::string_view s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); return *this; }
  BasicWriter& u64(uint64_t v) { w_.Uint64(v); return *this; }
  BasicWriter& i64(int64_t v) { w_.Int64(v); return *this; }
  BasicWriter& boolean(bool b) { w_.Bool(b); return *this; }
  BasicWriter& null() { w_.Null(); return *this; }
  BasicWriter& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  BasicWriter& begin_object() { w_.StartObject(); return *this; }
  BasicWriter& end_object() { w_.EndObject(); return *this; }
  BasicWriter& begin_array() { w_.StartArray(); return *this; }
  BasicWriter& end_array() { w_.EndArray(); return *this; }
  // Inserts an already serialised value.
  BasicWriter& raw(std::string_view json) { w_.RawValue(json.data(), json.size(), rapidjson::kObjectType); return *this; }
  // The text written; the writer is empty afterwards.
  Text take() {
    Text t = std::move(text_);
    text_.clear();
    return t;
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(text_.data()), text_.size()}; }

 private:
  Text text_;
  AppendTo<Text> out_;
  rapidjson::Writer<AppendTo<Text>> w_;
};

using Writer = BasicWriter<std::string>;

}  // namespace lom::json
