/*
 * Wraps RapidJSON in a strict reader whose errors are plain strings returned in JResult, never
 * thrown. parse validates the encoding, rejects anything after the value and rejects escapes that
 * name a lone surrogate, then turns the parser's byte offset into a line and column. Callers pass
 * each record to check_object, then read fields through member and the get_ helpers, which name
 * the missing field or, through type_error, describe the value actually found.
 */
#include "base/json.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>
#include <vector>

#include <rapidjson/error/en.h>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace lom::json {

namespace {

// Every key and string value is UTF-8 (walked without recursion).
bool all_strings_utf8(const Value& root) {
  // An explicit stack instead of recursion, so deeply nested input cannot exhaust the call stack.
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->IsString()) {
      if (!is_valid_utf8(std::string_view(v->GetString(), v->GetStringLength()))) return false;
    } else if (v->IsArray()) {
      for (const auto& x : v->GetArray()) todo.push_back(&x);
    } else if (v->IsObject()) {
      for (const auto& m : v->GetObject()) {
        // Keys are checked as well, since an escape can appear in a key just as in a value.
        if (!is_valid_utf8(std::string_view(m.name.GetString(), m.name.GetStringLength()))) return false;
        todo.push_back(&m.value);
      }
    }
  }
  return true;
}

// Whether the text may hold an escape in the surrogate range ("\ud800" to
// "\udfff"): only those can leave a string that is not UTF-8.
bool has_surrogate_escape(std::string_view text) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

JResult<std::unique_ptr<rapidjson::Document>> parse(std::string_view text) {
  auto doc = std::make_unique<rapidjson::Document>();
  // Without kParseStopWhenDoneFlag the parser itself rejects anything but
  // white space after the value ("root not singular").
  doc->Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (!doc->HasParseError()) {
    // The parser turns an escaped lone surrogate ("\udddd") into bytes that
    // are not UTF-8, which nothing could write back and read again.
    if (has_surrogate_escape(text) && !all_strings_utf8(*doc)) {
      return std::unexpected(std::string("Invalid encoding in string: an escape names a lone surrogate"));
    }
    return doc;
  }
  size_t off = doc->GetErrorOffset();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < off && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", rapidjson::GetParseError_En(doc->GetParseError()), line, col));
}

// Produces texts such as "invalid type: string \"abc\", expected u64", describing the value that
// was actually found.
std::string type_error(const Value& v, std::string_view expected) {
  std::string got;
  switch (v.GetType()) {
    case rapidjson::kNullType: got = "null"; break;
    case rapidjson::kFalseType: got = "boolean `false`"; break;
    case rapidjson::kTrueType: got = "boolean `true`"; break;
    case rapidjson::kObjectType: got = "map"; break;
    case rapidjson::kArrayType: got = "sequence"; break;
    case rapidjson::kStringType: got = fmt::format("string \"{}\"", std::string_view(v.GetString(), v.GetStringLength())); break;
    case rapidjson::kNumberType:
      // IsUint64 is tested first, so a non-negative integer prints as unsigned. Only a negative
      // one reaches GetInt64, and everything else is reported as floating point.
      if (v.IsUint64()) got = fmt::format("integer `{}`", v.GetUint64());
      else if (v.IsInt64()) got = fmt::format("integer `{}`", v.GetInt64());
      else got = fmt::format("floating point `{}`", v.GetDouble());
      break;
  }
  return fmt::format("invalid type: {}, expected {}", got, expected);
}

JResult<void> check_object(const Value& v, std::string_view what) {
  if (!v.IsObject()) return std::unexpected(type_error(v, what));
  const auto n = v.MemberCount();
  // Small objects are compared pair by pair, which needs no allocation; at 12 members that is at
  // most 66 comparisons.
  if (n <= 12) {
    for (auto a = v.MemberBegin(); a != v.MemberEnd(); ++a) {
      for (auto b = a + 1; b != v.MemberEnd(); ++b) {
        if (a->name == b->name) {
          return std::unexpected(fmt::format("duplicate field `{}`", a->name.GetString()));
        }
      }
    }
    return {};
  }
  // The views point into the document's own strings, which stay alive as long as v does.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (auto a = v.MemberBegin(); a != v.MemberEnd(); ++a) {
    std::string_view k(a->name.GetString(), a->name.GetStringLength());
    if (!seen.insert(k).second) return std::unexpected(fmt::format("duplicate field `{}`", k));
  }
  return {};
}

const Value* member_opt(const Value& obj, const char* key) {
  // FindMember returns the first member with that key; it is check_object that makes that member
  // the only one.
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

JResult<const Value*> member(const Value& obj, const char* key) {
  if (const Value* v = member_opt(obj, key)) return v;
  return std::unexpected(fmt::format("missing field `{}`", key));
}

JResult<std::string> as_string(const Value& v) {
  if (!v.IsString()) return std::unexpected(type_error(v, "a string"));
  return std::string(v.GetString(), v.GetStringLength());
}

JResult<uint64_t> as_u64(const Value& v) {
  // A negative number or any floating-point value, "1.0" included, fails here.
  if (!v.IsUint64()) return std::unexpected(type_error(v, "u64"));
  return v.GetUint64();
}

JResult<std::string> get_string(const Value& obj, const char* key) {
  LOM_TRY_ASSIGN(auto m, member(obj, key));
  return as_string(*m);
}

JResult<std::optional<std::string>> get_opt_string(const Value& obj, const char* key) {
  const Value* v = member_opt(obj, key);
  // An explicit null counts as absent, so null and a missing key read the same way.
  if (!v || v->IsNull()) return std::optional<std::string>{};
  LOM_TRY_ASSIGN(auto s, as_string(*v));
  return std::optional<std::string>(std::move(s));
}

JResult<uint64_t> get_u64(const Value& obj, const char* key, std::optional<uint64_t> dflt) {
  const Value* v = member_opt(obj, key);
  if (!v) {
    // The default applies only when the key is absent: a key that is present but null still fails
    // the type check.
    if (dflt) return *dflt;
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  return as_u64(*v);
}

JResult<uint32_t> get_u32(const Value& obj, const char* key, std::optional<uint32_t> dflt) {
  const Value* v = member_opt(obj, key);
  if (!v) {
    if (dflt) return *dflt;
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  // IsUint rejects both negatives and values above 4294967295, so 4294967296 gives "invalid type:
  // integer `4294967296`, expected u32".
  if (!v->IsUint()) return std::unexpected(type_error(*v, "u32"));
  return v->GetUint();
}

JResult<int64_t> get_i64(const Value& obj, const char* key) {
  LOM_TRY_ASSIGN(auto m, member(obj, key));
  // A number above INT64_MAX is stored only as unsigned and fails this check.
  if (!m->IsInt64()) return std::unexpected(type_error(*m, "i64"));
  return m->GetInt64();
}

JResult<bool> get_bool(const Value& obj, const char* key, std::optional<bool> dflt) {
  const Value* v = member_opt(obj, key);
  if (!v) {
    if (dflt) return *dflt;
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  if (!v->IsBool()) return std::unexpected(type_error(*v, "a boolean"));
  return v->GetBool();
}

}  // namespace lom::json
