/*
 * Runs expat over one in-memory text and passes its events to a Handler, enforcing limits on size,
 * depth, element count and entity amplification; it also builds the canonical comparison text from
 * those events. read installs three C callbacks that share one Reading record through expat's user
 * data. Each callback checks whether reading has already stopped, forwards the event, and turns a
 * non-empty reply into a stop. canonical pairs read with a CanonicalReading handler that feeds a
 * Canonical builder, which keeps a stack of open elements and folds each closed one into its
 * parent.
 */
#include "kra/xml.hpp"

// The system expat is built with DTD support; its header declares the
// entity-amplification limits only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace lom::xml {

namespace {

// State shared by the callbacks for one read: the parser to stop, the handler to call, the text
// size for checking byte indexes, the current depth, the elements seen so far and the first stop
// reason.
struct Reading {
  XML_Parser parser = nullptr;
  Handler* handler = nullptr;
  size_t text_size = 0;
  size_t depth = 0;
  size_t elements = 0;
  std::string error;

  void stop(std::string why) {
    // Only the first reason is kept, and an empty one means go on, so a handler's usual empty
    // reply changes nothing; XML_FALSE makes the stop final rather than a pause.
    if (!error.empty() || why.empty()) return;
    error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  Tag tag() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    // A negative index or a zero count means the event has no place in the text, as for markup
    // from an entity's replacement; the bounds test subtracts so that b + n cannot overflow.
    if (at < 0 || count <= 0) return {};
    const auto b = static_cast<size_t>(at), n = static_cast<size_t>(count);
    if (b > text_size || n > text_size - b) return {};
    return {b, n};
  }
};

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<Reading*>(ud);
  if (!r.error.empty()) return;
  // The depth limit is tested before anything is counted and before the handler is called, so a
  // handler never sees a depth above kMaxDepth.
  if (r.depth >= kMaxDepth) return r.stop("elements nested too deeply");
  if (++r.elements > kMaxElements) return r.stop("too many elements");
  // Depth is raised before the call, so the document element arrives with depth 1.
  ++r.depth;
  r.stop(r.handler->start(name, atts, r.depth, r.tag()));
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
  auto& r = *static_cast<Reading*>(ud);
  if (!r.error.empty()) return;
  // The handler gets the same depth as the matching start; the depth drops only afterwards.
  r.stop(r.handler->end(name, r.depth, r.tag()));
  --r.depth;
}

void XMLCALL on_text(void* ud, const XML_Char* s, int len) {
  auto& r = *static_cast<Reading*>(ud);
  // expat may split one run of character data across several calls; each piece is passed on as it
  // comes.
  if (!r.error.empty() || len <= 0) return;
  r.stop(r.handler->text(std::string_view(s, static_cast<size_t>(len))));
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::expected<void, std::string> read(std::string_view text, Handler& handler) {
  // The size limit also keeps the length inside the int that XML_Parse takes.
  if (text.size() > kMaxBytes) return std::unexpected(fmt::format("the text is larger than {} MiB", kMaxBytes >> 20));
  // Naming UTF-8 here overrides any encoding the document declares.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> p(XML_ParserCreate("UTF-8"));
  if (!p) return std::unexpected(std::string("out of memory"));
  Reading r;
  r.parser = p.get();
  r.handler = &handler;
  r.text_size = text.size();
  // The callbacks reach `r` through the user data pointer, so `r` must outlive XML_Parse.
  XML_SetUserData(p.get(), &r);
  XML_SetElementHandler(p.get(), on_start, on_end);
  XML_SetCharacterDataHandler(p.get(), on_text);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p.get(), kMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p.get(), kAmplificationFrom);
  // The whole text goes in one final call, so every callback runs inside it.
  const XML_Status st = XML_Parse(p.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // A handler's or a limit's reason comes first: stopping also makes XML_Parse report a failure,
  // which would otherwise hide that reason.
  if (!r.error.empty()) return std::unexpected(std::move(r.error));
  if (st != XML_STATUS_OK) {
    // expat counts lines from 1 but columns from 0, hence the + 1.
    return std::unexpected(fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(p.get())),
                                       XML_GetCurrentLineNumber(p.get()), XML_GetCurrentColumnNumber(p.get()) + 1));
  }
  return {};
}

// Example: the text a"b becomes "a\"b", and a\b becomes "a\\b".
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void Canonical::open(std::string_view name, const char* const* attrs) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  // Attributes arrive as name and value pairs ending in a null pointer; sorting the pairs by name,
  // then by value, makes the text independent of attribute order.
  for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) sorted.emplace_back(attrs[i], attrs[i + 1]);
  std::sort(sorted.begin(), sorted.end());
  Element& e = open_.emplace_back();
  e.head += '<';
  e.head += name;
  for (const auto& [k, v] : sorted) {
    e.head += ' ';
    e.head += k;
    e.head += '=';
    e.head += quoted(v);
  }
  e.head += '>';
}

void Canonical::data(std::string_view text) {
  // Character data outside any element is dropped; inside one, the pieces are joined until the
  // element closes.
  if (!open_.empty()) open_.back().data.append(text);
}

std::optional<std::string> Canonical::close() {
  if (open_.empty()) return std::nullopt;
  Element e = std::move(open_.back());
  open_.pop_back();
  // Text found between child elements is already joined into one data string, so "<a>x<b/>y</a>"
  // carries data "xy". Only ASCII space, tab, line feed and carriage return are trimmed, and only
  // at the two ends of that string.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string_view d = e.data;
  while (!d.empty() && blank(d.front())) d.remove_prefix(1);
  while (!d.empty() && blank(d.back())) d.remove_suffix(1);
  std::string out = std::move(e.head);
  if (!d.empty()) out += quoted(d);
  out += e.children;
  out += "</>";
  // The outermost element's text goes back to the caller; an inner element's text is appended to
  // its parent's children in closing order.
  if (open_.empty()) return out;
  open_.back().children += out;
  return std::nullopt;
}

namespace {

struct CanonicalReading : Handler {
  const std::set<std::string>& skip;
  Canonical canonical;
  std::optional<std::string> document;
  size_t skipping = 0;  // depth of the skipped element being read through

  explicit CanonicalReading(const std::set<std::string>& s) : skip(s) {}

  std::string start(std::string_view name, const char* const* attrs, size_t depth, Tag) override {
    if (skipping) return {};
    // The depth of a skipped element is recorded, and everything inside it, including nested
    // elements of any name, is ignored until the end event at that same depth.
    if (skip.contains(std::string(name))) {
      skipping = depth;
      return {};
    }
    canonical.open(name, attrs);
    return {};
  }
  std::string end(std::string_view, size_t depth, Tag) override {
    if (skipping) {
      if (depth == skipping) skipping = 0;
      return {};
    }
    // Only the outermost close yields text, so `document` ends up holding the document element's
    // canonical text.
    if (auto whole = canonical.close()) document = std::move(whole);
    return {};
  }
  std::string text(std::string_view s) override {
    if (!skipping) canonical.data(s);
    return {};
  }
};

}  // namespace

std::expected<std::string, std::string> canonical(std::string_view text, const std::set<std::string>& skip) {
  CanonicalReading r(skip);
  if (auto st = read(text, r); !st) return std::unexpected(std::move(st.error()));
  // When the document element itself is skipped, nothing is produced and the result is an empty
  // string.
  return r.document.value_or(std::string());
}

}  // namespace lom::xml
