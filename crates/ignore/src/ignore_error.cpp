#include "ignore_error.h"

#include <utility>

#include "hex.h"
#include "utf8.h"

namespace ignore {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::unique_ptr<IgnoreError> clone(const std::unique_ptr<IgnoreError>& e) {
  return e ? std::make_unique<IgnoreError>(*e) : nullptr;
}

// An inner error is always present in a value built through the public constructors; a moved-from one shows
// as empty text rather than crashing a formatter.
std::string inner_display(const std::unique_ptr<IgnoreError>& e) { return e ? e->display() : std::string(); }
std::string inner_description(const std::unique_ptr<IgnoreError>& e) {
  return e ? e->description() : std::string();
}

// ---- debug form -------------------------------------------------------------------------------------------

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const common::Utf8Step step = common::decode_utf8(s, i);
    const char32_t c = step.code_point;
    i += step.length;
    if (!step.valid) {
      // Paths may hold bytes that are not text; show them rather than hide them behind U+FFFD.
      for (std::size_t k = start; k < i; ++k) {
        const auto byte = static_cast<unsigned char>(s[k]);
        out += "\\x";
        out += common::upper_hex_digit(byte >> 4);
        out += common::upper_hex_digit(byte);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += "\\u{" + common::to_hex_number(c) + "}";
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

// Every line of `s` moved right by one level, as the multi-line form nests.
std::string indented(const std::string& s) {
  std::string out = "    ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string struct_form(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields,
                        bool alt) {
  std::string out(name);
  if (alt) {
    out += " {\n";
    for (const auto& [field, value] : fields) out += indented(std::string(field) + ": " + value) + ",\n";
    out += "}";
  } else {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += std::string(fields[i].first) + ": " + fields[i].second;
    }
    out += " }";
  }
  return out;
}

std::string tuple_form(std::string_view name, const std::string& value, bool alt) {
  if (alt) return std::string(name) + "(\n" + indented(value) + ",\n)";
  return std::string(name) + "(" + value + ")";
}

std::string list_form(const std::vector<std::string>& values, bool alt) {
  if (values.empty()) return "[]";
  std::string out = "[";
  if (alt) {
    out += "\n";
    for (const auto& v : values) out += indented(v) + ",\n";
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  }
  return out + "]";
}

std::string inner_debug(const std::unique_ptr<IgnoreError>& e, bool alt) { return e ? e->debug(alt) : "None"; }

}  // namespace

IgnoreError::IgnoreError(const IgnoreError& other)
    : v_(std::visit(Overloaded{
                        [](const WithLineNumber& w) -> Variant { return WithLineNumber{w.line, clone(w.err)}; },
                        [](const WithPath& w) -> Variant { return WithPath{w.path, clone(w.err)}; },
                        [](const WithDepth& w) -> Variant { return WithDepth{w.depth, clone(w.err)}; },
                        [](const auto& plain) -> Variant { return plain; },
                    },
                    other.v_)) {}

IgnoreError& IgnoreError::operator=(const IgnoreError& other) {
  if (this != &other) *this = IgnoreError(other);
  return *this;
}

IgnoreError IgnoreError::with_line_number(std::uint64_t line, IgnoreError err) {
  return IgnoreError(WithLineNumber{line, std::make_unique<IgnoreError>(std::move(err))});
}
IgnoreError IgnoreError::with_path(std::string path, IgnoreError err) {
  return IgnoreError(WithPath{std::move(path), std::make_unique<IgnoreError>(std::move(err))});
}
IgnoreError IgnoreError::with_depth(std::uint64_t depth, IgnoreError err) {
  return IgnoreError(WithDepth{depth, std::make_unique<IgnoreError>(std::move(err))});
}

std::string IgnoreError::display() const {
  return std::visit(
      Overloaded{
          [](const Partial& p) {
            std::string out;
            for (std::size_t i = 0; i < p.errors.size(); ++i) {
              if (i) out += '\n';
              out += p.errors[i].display();
            }
            return out;
          },
          [](const WithLineNumber& w) { return "line " + std::to_string(w.line) + ": " + inner_display(w.err); },
          [](const WithPath& w) { return common::utf8_lossy(w.path) + ": " + inner_display(w.err); },
          [](const WithDepth& w) { return inner_display(w.err); },
          [](const Loop& l) {
            return "File system loop found: " + common::utf8_lossy(l.child) + " points to an ancestor " +
                   common::utf8_lossy(l.ancestor);
          },
          [](const Io& io) { return io.error.message; },
          [](const Glob& g) {
            return g.glob ? "error parsing glob '" + *g.glob + "': " + g.err : g.err;
          },
          [](const UnrecognizedFileType& u) { return "unrecognized file type: " + u.name; },
          [](const InvalidDefinition&) {
            return std::string("invalid definition (format is type:glob, e.g., html:*.html)");
          },
      },
      v_);
}

std::string IgnoreError::description() const {
  return std::visit(Overloaded{
                        [](const Partial&) { return std::string("partial error"); },
                        [](const WithLineNumber& w) { return inner_description(w.err); },
                        [](const WithPath& w) { return inner_description(w.err); },
                        [](const WithDepth& w) { return inner_description(w.err); },
                        [](const Loop&) { return std::string("file system loop found"); },
                        [](const Io& io) { return io.error.message; },
                        [](const Glob& g) { return g.err; },
                        [](const UnrecognizedFileType&) { return std::string("unrecognized file type"); },
                        [](const InvalidDefinition&) { return std::string("invalid definition"); },
                    },
                    v_);
}

std::string IgnoreError::debug(bool alt) const {
  return std::visit(
      Overloaded{
          [alt](const Partial& p) {
            std::vector<std::string> items;
            for (const auto& e : p.errors) items.push_back(e.debug(alt));
            return tuple_form("Partial", list_form(items, alt), alt);
          },
          [alt](const WithLineNumber& w) {
            return struct_form("WithLineNumber", {{"line", std::to_string(w.line)}, {"err", inner_debug(w.err, alt)}},
                               alt);
          },
          [alt](const WithPath& w) {
            return struct_form("WithPath", {{"path", quoted(w.path)}, {"err", inner_debug(w.err, alt)}}, alt);
          },
          [alt](const WithDepth& w) {
            return struct_form("WithDepth", {{"depth", std::to_string(w.depth)}, {"err", inner_debug(w.err, alt)}},
                               alt);
          },
          [alt](const Loop& l) {
            return struct_form("Loop", {{"ancestor", quoted(l.ancestor)}, {"child", quoted(l.child)}}, alt);
          },
          [alt](const Io& io) {
            const std::string os = struct_form(
                "Os", {{"code", std::to_string(io.error.code)}, {"message", quoted(io.error.message)}}, alt);
            return tuple_form("Io", os, alt);
          },
          [alt](const Glob& g) {
            const std::string glob = g.glob ? tuple_form("Some", quoted(*g.glob), alt) : "None";
            return struct_form("Glob", {{"glob", glob}, {"err", quoted(g.err)}}, alt);
          },
          [alt](const UnrecognizedFileType& u) { return tuple_form("UnrecognizedFileType", quoted(u.name), alt); },
          [](const InvalidDefinition&) { return std::string("InvalidDefinition"); },
      },
      v_);
}

}  // namespace ignore
