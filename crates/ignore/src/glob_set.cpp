// A hand-written glob engine: the file-type rules need exact control over the separator, class and
// alternation rules, and over allocation on the lookup path, which neither fnmatch(3) nor std::regex give.
#include "glob_set.h"

#include <algorithm>
#include <memory>

#include "utf8.h"

namespace ignore {
namespace {

// A glob whose texts would outnumber this is matched by its automaton instead of by lookup.
constexpr std::size_t kMaxExpansions = 256;
// Automata up to this many instructions run on stack space; larger ones (unusual hand-written globs) allocate.
constexpr std::size_t kStackInstructions = 192;

// The only separator the automaton and the set lookups know. In a pattern, next_char reads '\' as
// this same '/', but a candidate's backslashes stay ordinary characters.
constexpr char32_t kSeparator = '/';

// Decodes the character at `i` (U+FFFD for each maximal ill-formed part) and moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const common::Utf8Step step = common::decode_utf8(s, i);
  i += step.length;
  return step.code_point;
}

using common::append_utf8;

// Used only to decide whether a run of stars fills a whole path component; here either slash
// counts.
bool is_separator_byte(char c) { return c == '/' || c == '\\'; }

struct Node;
using Seq = std::vector<Node>;
// One parsed element of a glob. c is used only by Literal, class_index only by Class and
// alternatives only by Alternation; the other kinds carry no data.
struct Node {
  enum class Kind { Literal, Any, Star, Class, Alternation, RecursivePrefix, RecursiveRest };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  char32_t c = 0;            // Literal
  std::size_t class_index = 0;  // Class
  std::vector<Seq> alternatives;  // Alternation
};

}  // namespace

// Linear scan of the ranges. A negated class never matches '/', so "[!a]" cannot cross into
// another path component.
bool Glob::CharClass::contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return negated ? (!in && c != kSeparator) : in;
}

// Parses a glob into nodes, emits its automaton into glob.program_, and then records its shape for
// GlobSet. Glob::compile runs parse_seq, emit_seq and classify in that order, because emission and
// classification read the classes that parsing stores in glob.classes_. pos is the shared cursor
// into text.
struct GlobCompiler {
  std::string_view text;
  std::size_t pos = 0;
  Glob& glob;

  char32_t next_char() {
    const char32_t c = next_code_point(text, pos);
    return c == '\\' ? kSeparator : c;
  }

  // At depth 0, ',' and '}' are ordinary literals. Inside braces they end the current alternative
  // and are left unconsumed for the '{' branch to read. So "a,b" at the top level is three
  // literals.
  tl::expected<Seq, std::string> parse_seq(int depth) {
    Seq seq;
    while (pos < text.size()) {
      const char b = text[pos];
      if (depth > 0 && (b == ',' || b == '}')) break;
      if (b == '*') {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] == '*') ++pos;
        const bool whole_component = pos - start >= 2 && (start == 0 || is_separator_byte(text[start - 1])) &&
                                     (pos == text.size() || is_separator_byte(text[pos]));
        if (!whole_component) {
          // Adjacent stars collapse into one Star node, since a second loop would match nothing
          // more.
          if (seq.empty() || seq.back().kind != Node::Kind::Star) seq.push_back(Node(Node::Kind::Star));
        } else if (pos < text.size()) {
          ++pos;  // the separator belongs to the recursive prefix: "a/**/b" also matches "a/b"
          seq.push_back(Node(Node::Kind::RecursivePrefix));
        } else {
          seq.push_back(Node(Node::Kind::RecursiveRest));
        }
      } else if (b == '?') {
        ++pos;
        seq.push_back(Node(Node::Kind::Any));
      } else if (b == '[') {
        ++pos;
        auto cls = parse_class();
        if (!cls) return tl::unexpected(cls.error());
        Node n(Node::Kind::Class);
        n.class_index = glob.classes_.size();
        glob.classes_.push_back(std::move(*cls));
        seq.push_back(std::move(n));
      } else if (b == '{') {
        ++pos;
        Node n(Node::Kind::Alternation);
        while (true) {
          auto alt = parse_seq(depth + 1);
          if (!alt) return alt;
          // The nested call stops at ',', '}' or the end of the text. Reaching the end means the
          // group was never closed.
          if (pos >= text.size()) return tl::unexpected(std::string("unclosed alternate group; missing '}'"));
          const char end = text[pos++];
          // An empty alternative is not stored, so "{,a}" keeps only "a", and "{}" leaves an
          // Alternation with no alternatives.
          if (!alt->empty()) n.alternatives.push_back(std::move(*alt));
          if (end == '}') break;
        }
        seq.push_back(std::move(n));
      } else {
        Node n(Node::Kind::Literal);
        n.c = next_char();
        seq.push_back(std::move(n));
      }
    }
    return seq;
  }

  tl::expected<Glob::CharClass, std::string> parse_class() {
    Glob::CharClass cls;
    if (pos < text.size() && (text[pos] == '!' || text[pos] == '^')) {
      cls.negated = true;
      ++pos;
    }
    bool first = true;
    while (true) {
      if (pos >= text.size()) return tl::unexpected(std::string("unclosed character class; missing ']'"));
      // A ']' right after '[' (or after the negation mark) is a member, not the end: "[]a]" holds
      // ']' and 'a'.
      if (text[pos] == ']' && !first) {
        ++pos;
        return cls;
      }
      first = false;
      const std::size_t lo_pos = pos;
      const char32_t lo = next_char();
      // '-' forms a range only when another character follows that is not ']', so "[a-]" holds 'a'
      // and '-'. Bounds go through next_char, so '\' in a class stands for '/'.
      if (pos + 1 < text.size() && text[pos] == '-' && text[pos + 1] != ']') {
        ++pos;
        const std::size_t hi_start = pos;
        const char32_t hi = next_char();
        // A reversed range such as "z-a" is rejected, with an error that quotes the range and both
        // bounds.
        if (hi < lo) {
          return tl::unexpected("invalid character range '" + std::string(text.substr(lo_pos, pos - lo_pos)) +
                                "': '" + std::string(text.substr(hi_start, pos - hi_start)) + "' comes before '" +
                                std::string(text.substr(lo_pos, hi_start - 1 - lo_pos)) + "'");
        }
        cls.ranges.emplace_back(lo, hi);
      } else {
        cls.ranges.emplace_back(lo, lo);
      }
    }
  }

  // ---- automaton ------------------------------------------------------------------------------------------

  std::uint32_t here() const { return static_cast<std::uint32_t>(glob.program_.size()); }
  void emit(Glob::Op op, std::uint32_t x = 0, std::uint32_t y = 0) { glob.program_.push_back({op, x, y}); }

  // A loop over one kind of character: L: split(L+1, out); step; jump L.
  void emit_loop(Glob::Op step) {
    // The split's second target is patched once the loop's end is known. Trace with top = 5: 5
    // split(6, 8), 6 step, 7 jump 5, and then y = 8.
    const std::uint32_t top = here();
    emit(Glob::Op::Split, top + 1, 0);
    emit(step);
    emit(Glob::Op::Jump, top);
    glob.program_[top].y = here();
  }

  void emit_seq(const Seq& seq) {
    for (const Node& n : seq) {
      switch (n.kind) {
        case Node::Kind::Literal: emit(Glob::Op::Char, n.c); break;
        case Node::Kind::Any: emit(Glob::Op::AnyButSeparator); break;
        case Node::Kind::Class: emit(Glob::Op::Class, static_cast<std::uint32_t>(n.class_index)); break;
        case Node::Kind::Star: emit_loop(Glob::Op::AnyButSeparator); break;
        case Node::Kind::RecursiveRest: emit_loop(Glob::Op::AnyChar); break;
        case Node::Kind::RecursivePrefix: {
          // Nothing, or anything that ends with a separator.
          const std::uint32_t split = here();
          emit(Glob::Op::Split, split + 1, 0);
          emit_loop(Glob::Op::AnyChar);
          emit(Glob::Op::Char, kSeparator);
          glob.program_[split].y = here();
          break;
        }
        // Layout for alternatives A, B and C: split(A, next) A jump; split(B, next) B jump; C. The
        // last alternative needs neither split nor jump. The jumps are patched to the common end
        // once it is known. With no alternatives, nothing is emitted and the group matches the
        // empty text.
        case Node::Kind::Alternation: {
          std::vector<std::uint32_t> jumps;
          for (std::size_t a = 0; a < n.alternatives.size(); ++a) {
            const bool last = a + 1 == n.alternatives.size();
            const std::uint32_t split = here();
            if (!last) emit(Glob::Op::Split, split + 1, 0);
            emit_seq(n.alternatives[a]);
            if (!last) {
              jumps.push_back(here());
              emit(Glob::Op::Jump);
              glob.program_[split].y = here();
            }
          }
          for (std::uint32_t j : jumps) glob.program_[j].x = here();
          break;
        }
      }
    }
  }

  // ---- shape, for the set's lookups ----------------------------------------------------------------------

  // The texts `seq` matches, when there are few and it holds no wildcards.
  std::optional<std::vector<std::string>> expand(const Seq& seq, std::size_t from) const {
    // out begins as one empty text. A literal is appended to every text, while a class or
    // alternation multiplies the texts by its members. Trace: "{a,b}[xy]" gives "a", "b" and then
    // "ax", "ay", "bx", "by". Any wildcard node, a negated class, or more than kMaxExpansions
    // texts gives nullopt.
    std::vector<std::string> out{""};
    auto product = [&out](const std::vector<std::string>& tails) -> bool {
      if (out.size() * tails.size() > kMaxExpansions) return false;
      std::vector<std::string> next;
      next.reserve(out.size() * tails.size());
      for (const auto& head : out)
        for (const auto& tail : tails) next.push_back(head + tail);
      out = std::move(next);
      return true;
    };
    for (std::size_t i = from; i < seq.size(); ++i) {
      const Node& n = seq[i];
      if (n.kind == Node::Kind::Literal) {
        for (auto& s : out) append_utf8(s, n.c);
      } else if (n.kind == Node::Kind::Class) {
        const auto& cls = glob.classes_[n.class_index];
        if (cls.negated) return std::nullopt;
        std::vector<std::string> members;
        for (const auto& [lo, hi] : cls.ranges) {
          // The range size is checked before enumerating, so a wide class such as
          // [\x{0}-\x{10FFFF}]-sized ranges is refused without building its members.
          if (hi - lo >= kMaxExpansions || members.size() + (hi - lo) >= kMaxExpansions) return std::nullopt;
          for (char32_t c = lo; c <= hi; ++c) {
            std::string m;
            append_utf8(m, c);
            members.push_back(std::move(m));
          }
        }
        if (!product(members)) return std::nullopt;
      } else if (n.kind == Node::Kind::Alternation) {
        std::vector<std::string> members;
        for (const Seq& alt : n.alternatives) {
          auto texts = expand(alt, 0);
          if (!texts || members.size() + texts->size() > kMaxExpansions) return std::nullopt;
          members.insert(members.end(), texts->begin(), texts->end());
        }
        // An alternation with no members leaves out unchanged, since it matches only the empty
        // text.
        if (!members.empty() && !product(members)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    // Sorting and removing duplicates means "{a,a}" yields one text, so GlobSet never lists the
    // same glob twice under one key.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // first_bytes_ is a 256-bit set kept in four 64-bit words. For example, 'a' = 97 sets bit 33 of
  // word 1.
  void add_first_byte(unsigned char b) { glob.first_bytes_[b >> 6] |= std::uint64_t{1} << (b & 63); }

  // Adds the bytes a match of `seq` can begin with; true when `seq` may match nothing at all, so that what
  // follows it also counts.
  bool first_bytes(const Seq& seq, bool& any) {
    for (const Node& n : seq) {
      switch (n.kind) {
        case Node::Kind::Literal: {
          std::string s;
          append_utf8(s, n.c);
          add_first_byte(static_cast<unsigned char>(s[0]));
          return false;
        }
        case Node::Kind::Class: {
          const auto& cls = glob.classes_[n.class_index];
          if (cls.negated) {
            any = true;
            return false;
          }
          for (const auto& [lo, hi] : cls.ranges) {
            if (hi >= 0x80) {
              any = true;
              return false;
            }
            // Every bound here is below 0x80, so each member is its own one-byte UTF-8 form.
            for (char32_t c = lo; c <= hi; ++c) add_first_byte(static_cast<unsigned char>(c));
          }
          return false;
        }
        case Node::Kind::Alternation: {
          bool empty = n.alternatives.empty();
          for (const Seq& alt : n.alternatives) empty |= first_bytes(alt, any);
          if (!empty) return false;
          break;
        }
        default:
          any = true;
          return false;
      }
    }
    return true;
  }

  // Shapes are tried in order. Literal applies when the whole glob expands to texts, such as
  // "Makefile". Extension applies when it is a Star followed by texts that each hold a '.', such
  // as "*.{rs,toml}", which gives ".rs" and ".toml". Anything else is General, for which a
  // first-byte filter and a required substring are computed.
  void classify(const Seq& seq) {
    if (auto texts = expand(seq, 0)) {
      glob.shape_ = Glob::Shape::Literal;
      glob.expansions_ = std::move(*texts);
      return;
    }
    if (!seq.empty() && seq[0].kind == Node::Kind::Star) {
      auto texts = expand(seq, 1);
      if (texts && std::all_of(texts->begin(), texts->end(),
                               [](const std::string& s) { return s.find('.') != std::string::npos; })) {
        glob.shape_ = Glob::Shape::Extension;
        glob.expansions_ = std::move(*texts);
        return;
      }
    }
    glob.shape_ = Glob::Shape::General;
    bool any = false;
    // A glob that may match the empty text cannot be filtered by first byte.
    if (first_bytes(seq, any)) any = true;
    glob.any_first_ = any;
    std::string run;
    for (const Node& n : seq) {
      if (n.kind == Node::Kind::Literal) {
        append_utf8(run, n.c);
      } else {
        if (run.size() > glob.required_.size()) glob.required_ = run;
        run.clear();
      }
    }
    if (run.size() > glob.required_.size()) glob.required_ = run;
  }
};

// A parse error is returned as its message. On success the automaton ends in Match, and the shape
// is recorded for GlobSet.
tl::expected<Glob, std::string> Glob::compile(std::string_view text) {
  Glob glob;
  glob.text_ = std::string(text);
  GlobCompiler c{text, 0, glob};
  auto seq = c.parse_seq(0);
  if (!seq) return tl::unexpected(std::move(seq.error()));
  c.emit_seq(*seq);
  c.emit(Op::Match);
  c.classify(*seq);
  return glob;
}

bool Glob::is_match(std::string_view candidate) const {
  // A walk of all live automaton states at once (each state at most once per step), so the time is bounded by
  // the glob's size times the candidate's length whatever the pattern of stars.
  const std::size_t n = program_.size();
  // Five slices of n entries each: the current list, the next list, the marks, and pending, which
  // needs two slices.
  std::array<std::uint32_t, 5 * kStackInstructions> stack_space;
  std::unique_ptr<std::uint32_t[]> heap_space;
  std::uint32_t* space = stack_space.data();
  if (n > kStackInstructions) {
    heap_space = std::make_unique<std::uint32_t[]>(5 * n);
    space = heap_space.get();
  }
  std::uint32_t* current = space;
  std::uint32_t* next = space + n;
  std::uint32_t* mark = space + 2 * n;
  std::uint32_t* pending = space + 3 * n;  // room for 2n: each state pushes at most two successors
  std::fill(mark, mark + n, 0);
  // Marks are compared with a generation number rather than cleared on every step. Generation
  // starts at 1 because the marks were filled with 0.
  std::uint32_t generation = 1;
  std::size_t current_size = 0, next_size = 0;

  // Follows Jump and Split without consuming a character and records only consuming or Match
  // instructions. The mark both stops duplicates and breaks the cycles that loops create through
  // their back jumps.
  auto add = [&](std::uint32_t* list, std::size_t& size, std::uint32_t start) {
    std::size_t top = 0;
    pending[top++] = start;
    while (top > 0) {
      const std::uint32_t pc = pending[--top];
      if (mark[pc] == generation) continue;
      mark[pc] = generation;
      const Inst& inst = program_[pc];
      if (inst.op == Op::Jump) {
        pending[top++] = inst.x;
      } else if (inst.op == Op::Split) {
        pending[top++] = inst.y;
        pending[top++] = inst.x;
      } else {
        list[size++] = pc;
      }
    }
  };

  add(current, current_size, 0);
  std::size_t i = 0;
  while (i < candidate.size()) {
    // Once no state is alive, no later character can revive one.
    if (current_size == 0) return false;
    const char32_t c = next_code_point(candidate, i);
    ++generation;
    next_size = 0;
    for (std::size_t k = 0; k < current_size; ++k) {
      const std::uint32_t pc = current[k];
      const Inst& inst = program_[pc];
      bool step = false;
      switch (inst.op) {
        case Op::Char: step = c == inst.x; break;
        case Op::AnyButSeparator: step = c != kSeparator; break;
        case Op::AnyChar: step = true; break;
        case Op::Class: step = classes_[inst.x].contains(c); break;
        default: break;
      }
      // A state that accepts the character moves to the next instruction.
      if (step) add(next, next_size, pc + 1);
    }
    std::swap(current, next);
    current_size = next_size;
  }
  // The candidate matches only if Match is live after every character has been consumed.
  for (std::size_t k = 0; k < current_size; ++k) {
    if (program_[current[k]].op == Op::Match) return true;
  }
  return false;
}

// Indexes each glob by shape. Literal texts map to glob indices. Extension suffixes are keyed by
// the text after their last dot, so ".tar.gz" is filed under "gz". General globs are filed under
// each byte a match can start with, or on the any-first list.
GlobSet::GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {
  for (std::uint32_t g = 0; g < globs_.size(); ++g) {
    const Glob& glob = globs_[g];
    switch (glob.shape()) {
      case Glob::Shape::Literal:
        for (const auto& text : glob.expansions()) literals_[text].push_back(g);
        break;
      case Glob::Shape::Extension:
        for (const auto& suffix : glob.expansions()) {
          by_extension_[suffix.substr(suffix.rfind('.') + 1)].push_back({g, suffix});
        }
        break;
      case Glob::Shape::General:
        if (glob.any_first_) {
          general_any_first_.push_back(g);
        } else {
          for (unsigned b = 0; b < 256; ++b) {
            if (glob.first_bytes_[b >> 6] >> (b & 63) & 1) general_by_first_byte_[b].push_back(g);
          }
        }
        break;
    }
  }
  // Globs were visited in index order, so every list is already sorted.
}

// Trace for "*.rs" with suffix ".rs": "src/a.rs" ends with it, but the part before, "src/a", holds
// '/', so it does not match.
bool GlobSet::suffix_matches(std::string_view candidate, const SuffixEntry& e) const {
  if (candidate.size() < e.suffix.size() || candidate.substr(candidate.size() - e.suffix.size()) != e.suffix) {
    return false;
  }
  // The leading "*" covers the rest, which must hold no separator.
  return candidate.substr(0, candidate.size() - e.suffix.size()).find('/') == std::string_view::npos;
}

bool GlobSet::general_matches(std::string_view candidate, std::uint32_t g) const {
  const Glob& glob = globs_[g];
  // The required substring is a quick test that rejects most candidates before the automaton runs.
  if (!glob.required_.empty() && candidate.find(glob.required_) == std::string_view::npos) return false;
  return glob.is_match(candidate);
}

// Returns the highest index among the globs that match. Each list is in ascending index order, so
// lists are read from the back, and a scan stops as soon as an index cannot beat the current best.
// For a literal hit, back() is already the highest index.
std::optional<std::size_t> GlobSet::highest_match(std::string_view candidate) const {
  std::optional<std::uint32_t> best;
  auto better = [&best](std::uint32_t g) { return !best || g > *best; };

  if (auto it = literals_.find(candidate); it != literals_.end()) best = it->second.back();

  // The candidate's text after its last dot picks the extension list. It can only hit suffixes
  // whose own last dot leaves the same text.
  if (const auto dot = candidate.rfind('.'); dot != std::string_view::npos) {
    if (auto it = by_extension_.find(candidate.substr(dot + 1)); it != by_extension_.end()) {
      for (auto e = it->second.rbegin(); e != it->second.rend() && better(e->glob); ++e) {
        if (suffix_matches(candidate, *e)) {
          best = e->glob;
          break;
        }
      }
    }
  }

  auto search = [&](const std::vector<std::uint32_t>& list) {
    for (auto g = list.rbegin(); g != list.rend() && better(*g); ++g) {
      if (general_matches(candidate, *g)) {
        best = *g;
        return;
      }
    }
  };
  // An empty candidate has no first byte, so only the any-first globs are tried for it.
  if (!candidate.empty()) search(general_by_first_byte_[static_cast<unsigned char>(candidate[0])]);
  search(general_any_first_);

  if (!best) return std::nullopt;
  return *best;
}

}  // namespace ignore
