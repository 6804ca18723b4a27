// Globs on file names and a compiled set of them that finds the matching globs of a name in one lookup.
//
//   auto rs = Glob::compile("*.rs");                 // or the compiler's description of the fault
//   GlobSet set({std::move(*rs), std::move(*Glob::compile("[Mm]akefile"))});
//   set.highest_match("main.rs");                    // 0; std::nullopt when no glob matches
//
// Syntax (matching is case-sensitive and always covers the whole candidate text):
//   *       any run of characters, the empty one and a leading "." included, but never "/"
//   ?       any one character but "/"
//   [abc] [a-z] [!a-z] [^a-z]
//           one character of (or, negated, not of and not "/") the listed characters and ranges; a "]" first
//           in the class and a "-" first or last stand for themselves; an unclosed "[" is an error
//   {a,b}   either alternative (they may nest); an empty alternative is dropped, not an empty match
//   **      when it is a whole path component: any number of components ("**/x", "a/**/x", "a/**", "**")
//   \       not an escape: it stands for the separator "/", as a candidate's backslashes do
// Everything else stands for itself. Candidates are expected as UTF-8 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace ignore {

class Glob {
 public:
  // The glob, or a description of what is wrong with it.
  static tl::expected<Glob, std::string> compile(std::string_view text);

  const std::string& text() const { return text_; }

  // The general matcher: a walk of the glob's automaton over the candidate's characters.
  bool is_match(std::string_view candidate) const;

  // How the set may find this glob without running the automaton.
  enum class Shape {
    Literal,    // matches exactly the texts of `expansions()`
    Extension,  // "*" followed by one of `expansions()`, each containing a "."
    General,
  };
  Shape shape() const { return shape_; }
  const std::vector<std::string>& expansions() const { return expansions_; }

 private:
  friend class GlobSet;
  enum class Op : std::uint8_t { Char, AnyButSeparator, AnyChar, Class, Split, Jump, Match };
  struct Inst {
    Op op;
    std::uint32_t x = 0;  // Char: code point; Class: class index; Split, Jump: target
    std::uint32_t y = 0;  // Split: second target
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

  std::string text_;
  std::vector<Inst> program_;
  std::vector<CharClass> classes_;
  Shape shape_ = Shape::General;
  std::vector<std::string> expansions_;
  // For the set's quick refusal of general globs.
  std::array<std::uint64_t, 4> first_bytes_{};  // bytes a match can begin with, unless `any_first_`
  bool any_first_ = true;
  std::string required_;  // a run of literal text every match contains

  friend struct GlobCompiler;
};

class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(std::vector<Glob> globs);

  std::size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }
  const Glob& glob(std::size_t i) const { return globs_[i]; }

  // The highest index of a glob that matches, without allocating.
  std::optional<std::size_t> highest_match(std::string_view candidate) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct SuffixEntry {
    std::uint32_t glob;
    std::string suffix;  // what follows the leading "*"
  };
  bool suffix_matches(std::string_view candidate, const SuffixEntry& e) const;
  bool general_matches(std::string_view candidate, std::uint32_t glob) const;

  std::vector<Glob> globs_;
  // Each list below is sorted by glob index, so the highest match is found from the back.
  std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> literals_;
  std::unordered_map<std::string, std::vector<SuffixEntry>, TextHash, std::equal_to<>> by_extension_;
  std::array<std::vector<std::uint32_t>, 256> general_by_first_byte_;
  std::vector<std::uint32_t> general_any_first_;
};

}  // namespace ignore
