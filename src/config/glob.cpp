/*
 * Compiles a glob pattern into a nondeterministic automaton and runs texts through it. Pattern and
 * text are both decoded from UTF-8 into code points by decodeUtf8, so they compare the same way.
 * Compiler parses the pattern into a list of items, then wires them into Automaton states from
 * right to left, so each state already knows its successor. Match keeps the set of live consuming
 * states, expands Branch states through addState, and steps every live state on one code point at
 * a time; the text matches when an Accept state is live after the last code point.
 */
#include "config/glob.hpp"

#include <cstdint>
#include <vector>

namespace wp::config {

namespace {

// Invalid UTF-8 bytes become lone surrogates, which no valid sequence decodes to, so such
// a byte still matches only itself.
std::vector<char32_t> decodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four; any other leading byte, such as a lone continuation byte, gives 0 and
    // is invalid.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits; for the bytes C3 A9, cp starts at 0x03 and becomes
      // (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms (C0 80 would give 0, below the two-byte minimum 0x80), values past
      // the Unicode range, and UTF-16 surrogates.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.push_back(cp);
      i += static_cast<std::size_t>(len);
    } else {
      // On failure only the leading byte is consumed, so the next byte is examined afresh as a
      // possible start of a sequence.
      out.push_back(0xDC00 + c);
      ++i;
    }
  }
  return out;
}

// A bracket set: a list of inclusive code point ranges, where a single member is stored as a range
// whose two ends are equal.
struct CharSet {
  struct Range {
    char32_t lo, hi;
  };
  std::vector<Range> ranges;
  bool negated = false;

  // Scans every range; the result is flipped when the set was written with a leading "!".
  bool Has(char32_t c) const {
    bool in = false;
    for (const auto& r : ranges) in = in || (c >= r.lo && c <= r.hi);
    return in != negated;
  }
};

// A Thompson automaton, simulated state set by state set, so matching time stays
// linear in the text whatever the pattern (no backtracking blow-up on many stars).
struct Automaton {
  // Char, Any and Set states consume one code point and move to out; Branch states consume nothing
  // and fan out to outs; Accept ends a match and has no successor.
  enum Kind : std::uint8_t { Char, Any, Set, Branch, Accept };
  struct State {
    Kind kind = Accept;
    char32_t c = 0;
    int set = -1;
    int out = -1;
    std::vector<int> outs;  // Branch: every way on
  };
  // States are referred to by index into this vector, so they are only ever appended.
  std::vector<State> states;
  std::vector<CharSet> sets;
  int start = -1;

  int Add(State s) {
    states.push_back(std::move(s));
    return static_cast<int>(states.size()) - 1;
  }
};

// Pattern syntax, parsed into items first and wired right to left onto the continuation.
class Compiler {
 public:
  Compiler(std::vector<char32_t> pattern, Automaton& a) : p_(std::move(pattern)), a_(a) {}

  // Adds the Accept state first so the pattern can be wired onto it. For "a*" the accept is state
  // 0, the star becomes Branch 1 with outs {2, 0} and Any 2 leading back to 1, and "a" becomes
  // Char 3 into 1, which is the start.
  bool Run() {
    int accept = a_.Add({});
    std::vector<Item> items;
    if (!sequence(items, /*inBraces=*/false) || pos_ != p_.size()) return false;
    a_.start = wire(items, accept);
    return true;
  }

 private:
  struct Item {
    enum Kind { Char, Any, Star, Set, Alt } kind;
    char32_t c = 0;
    int set = -1;
    std::vector<std::vector<Item>> alts;
  };

  static Item item(Item::Kind kind, char32_t c = 0, int set = -1) { return Item{kind, c, set, {}}; }

  // Reads items until the pattern ends or, inside braces, until an unconsumed "," or "}", so the
  // caller can tell alternatives apart; returns false on any syntax error.
  bool sequence(std::vector<Item>& items, bool inBraces) {
    while (pos_ < p_.size()) {
      char32_t c = p_[pos_];
      if (inBraces && (c == ',' || c == '}')) return true;
      ++pos_;
      switch (c) {
        case '*':
          // Runs of stars collapse into one item, since "**" matches the same texts as "*" and
          // would only add states.
          if (items.empty() || items.back().kind != Item::Star) items.push_back(item(Item::Star));
          break;
        case '?':
          items.push_back(item(Item::Any));
          break;
        case '[': {
          CharSet set;
          if (!charSet(set)) return false;
          a_.sets.push_back(std::move(set));
          items.push_back(item(Item::Set, 0, static_cast<int>(a_.sets.size()) - 1));
          break;
        }
        case '{': {
          // Compiling and wiring recurse per brace level; deeper patterns do not compile.
          if (depth_ >= kMaxBraceDepth) return false;
          ++depth_;
          Item alt = item(Item::Alt);
          for (;;) {
            // An alternative may be empty: "{,x}" yields an empty item list that wires straight to
            // the continuation.
            alt.alts.emplace_back();
            if (!sequence(alt.alts.back(), true)) return false;
            if (pos_ >= p_.size()) return false;  // unclosed brace
            if (p_[pos_++] == '}') break;
          }
          --depth_;
          items.push_back(std::move(alt));
          break;
        }
        case '\\':
          if (pos_ >= p_.size()) return false;
          items.push_back(item(Item::Char, p_[pos_++]));
          break;
        // Outside braces, "," and "}" end up here and match themselves literally.
        default:
          items.push_back(item(Item::Char, c));
      }
    }
    // Reaching the end while inside braces means the group was never closed.
    return !inBraces;
  }

  // After "[": members up to "]"; "!" first negates; "a-z" is a range; "\" escapes.
  bool charSet(CharSet& set) {
    if (pos_ < p_.size() && p_[pos_] == '!') {
      set.negated = true;
      ++pos_;
    }
    for (;;) {
      if (pos_ >= p_.size()) return false;
      char32_t c = p_[pos_++];
      // A "]" right after "[" or "[!" closes an empty set, which is an error, so "]" can join a
      // set only when escaped.
      if (c == ']') return !set.ranges.empty();
      if (c == '\\') {
        if (pos_ >= p_.size()) return false;
        c = p_[pos_++];
      }
      char32_t hi = c;
      // A "-" forms a range only when something other than "]" follows it, so in "[a-]" the "-" is
      // a literal member.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        pos_++;
        hi = p_[pos_++];
        if (hi == '\\') {
          if (pos_ >= p_.size()) return false;
          hi = p_[pos_++];
        }
        // Descending ranges such as "z-a" are rejected.
        if (hi < c) return false;
      }
      set.ranges.push_back({c, hi});
    }
  }

  // Walks the items from last to first, building each item's states with next as their successor,
  // and returns the entry state of the whole sequence.
  int wire(const std::vector<Item>& items, int next) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      switch (it->kind) {
        case Item::Char:
          next = a_.Add({Automaton::Char, it->c, -1, next, {}});
          break;
        case Item::Any:
          next = a_.Add({Automaton::Any, 0, -1, next, {}});
          break;
        case Item::Set:
          next = a_.Add({Automaton::Set, 0, it->set, next, {}});
          break;
        case Item::Star: {
          // The Branch either takes one more Any, which returns to the Branch, or leaves for the
          // continuation.
          int loop = a_.Add({Automaton::Branch, 0, -1, -1, {}});
          int any = a_.Add({Automaton::Any, 0, -1, loop, {}});
          a_.states[static_cast<std::size_t>(loop)].outs = {any, next};
          next = loop;
          break;
        }
        case Item::Alt: {
          std::vector<int> outs;
          // Every alternative is wired onto the same continuation, and one Branch fans out to
          // their entries.
          for (const auto& alt : it->alts) outs.push_back(wire(alt, next));
          next = a_.Add({Automaton::Branch, 0, -1, -1, std::move(outs)});
          break;
        }
      }
    }
    return next;
  }

  static constexpr int kMaxBraceDepth = 64;

  std::vector<char32_t> p_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Automaton& a_;
};

// Adds s and every state reachable from it through Branch states, keeping only consuming and
// Accept states. A state already marked with gen is skipped, so each state joins a list at most
// once per step and cycles through branches end.
void addState(const Automaton& a, int s, std::vector<int>& list, std::vector<std::size_t>& mark, std::size_t gen) {
  std::vector<int> stack{s};
  while (!stack.empty()) {
    int cur = stack.back();
    stack.pop_back();
    auto idx = static_cast<std::size_t>(cur);
    if (mark[idx] == gen) continue;
    mark[idx] = gen;
    const auto& st = a.states[idx];
    if (st.kind == Automaton::Branch) {
      for (auto it = st.outs.rbegin(); it != st.outs.rend(); ++it) stack.push_back(*it);
    } else {
      list.push_back(cur);
    }
  }
}

}  // namespace

struct Glob::Node : Automaton {};

Glob Glob::Compile(std::string_view pattern) {
  auto node = std::make_shared<Node>();
  Compiler c(decodeUtf8(pattern), *node);
  Glob g;
  // On a compile error impl_ stays empty, which valid() reports and Match treats as no match.
  if (c.Run()) g.impl_ = std::move(node);
  return g;
}

bool Glob::Match(std::string_view text) const {
  if (!impl_) return false;
  const Automaton& a = *impl_;
  // Marks start at 0 and gen at 1, and gen rises once per code point, so old marks go stale
  // without the vector being cleared.
  std::vector<std::size_t> mark(a.states.size(), 0);
  std::size_t gen = 1;
  std::vector<int> cur, next;
  addState(a, a.start, cur, mark, gen);
  for (char32_t c : decodeUtf8(text)) {
    ++gen;
    next.clear();
    for (int s : cur) {
      const auto& st = a.states[static_cast<std::size_t>(s)];
      bool step = (st.kind == Automaton::Char && st.c == c) || st.kind == Automaton::Any ||
                  (st.kind == Automaton::Set && a.sets[static_cast<std::size_t>(st.set)].Has(c));
      if (step) addState(a, st.out, next, mark, gen);
    }
    cur.swap(next);
    // With no live state left, no later input can lead to a match.
    if (cur.empty()) return false;
  }
  // An empty text matches when Accept is in the start closure, as it is for "*".
  for (int s : cur)
    if (a.states[static_cast<std::size_t>(s)].kind == Automaton::Accept) return true;
  return false;
}

// Compiles on every call; keeping a Glob avoids recompiling for repeated matches.
bool GlobMatch(std::string_view pattern, std::string_view text) { return Glob::Compile(pattern).Match(text); }

}  // namespace wp::config
