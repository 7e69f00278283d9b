#include "core/digest/scan.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/digest/bytes.h"

namespace bm::core::digest {

namespace {

using namespace bytes;  // NOLINT(build/namespaces): the byte classes read best unqualified here

// Room for a word, quoted name or comment that starts before the limit to be
// read to its end.
constexpr size_t kExtension = 63;

// Subqueries deeper than this are normalised as plain groups, so that nesting
// in the text cannot grow the stack without bound.
constexpr int kMaxNesting = 64;

// The repetition rule compares a closing group with at most this many earlier
// group ends, so that long lists of distinct groups stay linear.
constexpr size_t kMaxRepeatCandidates = 16;

// Whether `digest` ends with `keyword` and, when `bounded`, no letter, digit
// or '_' stands right before it.
bool EndsWithKeyword(std::string_view digest, std::string_view keyword, bool bounded) {
  if (!EndsWith(digest, keyword)) return false;
  size_t at = digest.size() - keyword.size();
  return !bounded || at == 0 || !IsWordByte(digest[at - 1]);
}

}  // namespace

void Run::Put(char c) {
  assert(w_ < r_ && "the digest overtook the text it replaces");
  t_[w_++] = c;
}

void Run::SpaceUnlessAfterSpace() {
  if (w_ > 0 && Last() != ' ') Put(' ');
}

RunResult Run::Execute() {
  const size_t max = ctx_.max_input_length;
  if (n_ > max && !Flag(kNoLengthLimit)) {
    limit_ = max;
    extended_ = std::min(n_, max + kExtension);
    truncated_ = true;
  } else {
    limit_ = extended_ = n_;
  }
  if (limit_ == 0) return {};
  InitClauses();
  r_ = SkipWhitespace(Input(0, limit_));
  while (r_ < limit_ && !stop_) Step();
  // The INSERT column marker ends the run as it stands.
  if (insert_rule_) return {w_, r_, closed_, true, false};
  if (kind_ != RunKind::kFurther) Finish();
  return {w_, r_, closed_, false, truncated_};
}

void Run::Step() {
  const char c = t_[r_];
  const int next = r_ + 1 < limit_ ? U(t_[r_ + 1]) : -1;
  if (IsWhitespace(c)) {
    r_ += SkipWhitespace(Input(r_, limit_));
    SpaceUnlessAfterSpace();
    return;
  }
  if (c == '/' && next == '*') return BlockComment();
  if (c == '*' && next == '/') {
    r_ += 2;
    Put('*');
    Put('/');
    executable_ = false;
    return;
  }
  if (c == '-' && next == '-') {
    if (r_ + 2 == limit_) {
      stop_ = true;
      return;
    }
    if (IsWhitespace(t_[r_ + 2])) return LineComment(r_ + 2);
  }
  if ((c == '/' && next == '/' && Flag(kCstar)) || (c == '#' && Flag(kMysql))) {
    size_t body = r_ + (c == '#' ? 1 : 2);
    if (body == limit_) {
      stop_ = true;
      return;
    }
    return LineComment(body);
  }
  if (next == '\'' && (c == 'b' || c == 'B' || c == 'x' || c == 'X' || ((c == 'e' || c == 'E') && Flag(kPgsql)))) {
    ++r_;
    r_ += SkipStringLiteral(Input(r_, limit_), '\'', 0, false);
    return Put('?');
  }
  if (QuotedLiteral(c, next)) return;
  if (c == '$' && Flag(kPgsql)) return DollarQuote(next);
  if ((c == '`' && Flag(kMysql)) || (c == '"' && Flag(kAnsiQuotes))) return QuotedIdentifier(c);
  if (Number()) return;
  if (IsAlnum(c)) return Word();
  if (c == '.' && !executable_) {
    ++r_;
    if (Last() == ' ') {
      t_[w_ - 1] = '.';
    } else {
      Put('.');
    }
    r_ += SkipWhitespace(Input(r_, limit_));
    return;
  }
  if (c == ';') return Semicolon();
  ++r_;
  Put(c);
  AfterByte(c);
}

void Run::BlockComment() {
  if (r_ + 2 == limit_) {
    stop_ = true;
    return;
  }
  // MySQL's versioned comments "/*!NNNNN ... */" hold statement text: it
  // stays in the digest, the version as "?".
  if (Flag(kMysql) && t_[r_ + 2] == '!' && limit_ - (r_ + 2) > 9) {
    std::string_view version = Input(r_ + 3, r_ + 8);
    if (SkipDigits(version) == 5 && version >= "10000" && version <= "89999" && IsWhitespace(t_[r_ + 8])) {
      r_ += 3;
      Put('/');
      Put('*');
      Put('!');
      executable_ = true;
      return;
    }
  }
  SkippedComment got = SkipBlockComment(Input(r_, extended_), ctx_.sink);
  r_ += got.length;
  if (got.followed_by_space) SpaceUnlessAfterSpace();
}

void Run::LineComment(size_t from) {
  const void* nl = std::memchr(t_ + from, '\n', limit_ - from);
  if (nl == nullptr) {
    r_ = limit_;
    stop_ = true;
    return;
  }
  r_ = static_cast<size_t>(static_cast<const char*>(nl) - t_) + 1;
  r_ += SkipWhitespace(Input(r_, limit_));
}

// Literals by dialect: '...' everywhere; with kMysql also "..." (unless
// kAnsiQuotes), N'...' and charset introducers such as _utf8 '...'.
bool Run::QuotedLiteral(char c, int next) {
  const bool mysql = Flag(kMysql);
  const bool ansi = Flag(kAnsiQuotes);
  if (c == '\'') {
    SkipLiteralAt('\'');
    return true;
  }
  if (!mysql) return false;
  if (c == '"' && !ansi) {
    SkipLiteralAt('"');
    return true;
  }
  if ((c == 'N' || c == 'n') && next == '\'') {
    ++r_;
    SkipLiteralAt('\'');
    return true;
  }
  if (c == '_') {
    size_t name = SkipWhile(Input(r_ + 1, limit_), IsAlnum);
    if (name == 0) return false;
    size_t quote = r_ + 1 + name;
    quote += SkipWhitespace(Input(quote, limit_));
    if (quote < limit_ && (t_[quote] == '\'' || (t_[quote] == '"' && !ansi))) {
      r_ = quote;
      SkipLiteralAt(t_[quote]);
      return true;
    }
  }
  return false;
}

// The length of the literal at r in the given quote, with the alternative
// quote and the doubled-quote rule of the dialect.
size_t Run::LiteralLength(char quote) const {
  if (quote == '"') return SkipStringLiteral(Input(r_, limit_), '"', '\'', false);
  const char alternative = Flag(kMysql) && !Flag(kAnsiQuotes) ? '"' : 0;
  return SkipStringLiteral(Input(r_, limit_), '\'', alternative, Flag(kPgsql));
}

void Run::SkipLiteralAt(char quote) {
  r_ += LiteralLength(quote);
  Put('?');
}

// PostgreSQL: $tag$...$tag$ is a literal; $1 a positional parameter.
void Run::DollarQuote(int next) {
  if (next >= 0 && IsDigit(static_cast<char>(next))) {
    ++r_;
    Put('$');
    return;
  }
  std::string_view rest = Input(r_, limit_);
  size_t length = rest.size();
  size_t tag_end = rest.find('$', 1);
  if (tag_end != std::string_view::npos) {
    std::string_view tag = rest.substr(0, tag_end + 1);
    std::string_view body = rest.substr(tag.size());
    // memmem stays linear for any tag, unlike a naive search.
    const void* close = memmem(body.data(), body.size(), tag.data(), tag.size());
    if (close != nullptr) {
      length = static_cast<size_t>(static_cast<const char*>(close) - rest.data()) + tag.size();
    }
  }
  r_ += length;
  Put('?');
}

void Run::QuotedIdentifier(char quote) {
  const size_t start = r_;
  const size_t end = start + SkipStringLiteral(Input(start, extended_), quote, 0, false);
  const size_t word_start = w_;
  ++r_;
  Put(quote);
  NameBytes(end, false);
  if (w_ > limit_) w_ = word_start + 1;
  if (!executable_) TrackWord(word_start);
}

size_t Run::NumberLength() const { return SkipNumberLiteral(Input(r_, extended_), Digest()); }

bool Run::Number() {
  size_t length = NumberLength();
  if (length == 0) return false;
  const char first = t_[r_];
  r_ += length;
  if (first == '-' || first == '+') {
    // A sign after a value or a name is an operator, kept; elsewhere it
    // belongs to the literal.
    char last = Last();
    if (last == '?' || last == '_' || IsLower(last) || (last == ' ' && w_ >= 2 && t_[w_ - 2] == '?')) Put(first);
  }
  if (w_ < limit_) Put('?');
  return true;
}

void Run::Word() {
  const size_t word_start = w_;
  if (Flag(kCstar)) {
    auto [length, uuid] = SkipHexOrUuidLiteral(Input(r_, extended_));
    if (uuid) {
      r_ += length;
      Put('?');
    }
  }
  NameBytes(extended_, true);
  LiteralWord(word_start);
  if (w_ > limit_) {
    // The word crossed the limit: it goes, with the byte before it.
    while (w_ > 0 && (Last() == '?' || Last() == '_' || IsLower(Last()))) --w_;
    if (w_ > 0) --w_;
  }
  if (word_start > 0 && word_start <= w_ && Input(word_start - 1, w_) == "(select" && nesting_ < kMaxNesting) {
    Subquery(true, word_start);
  } else if (!executable_ && word_start < w_) {
    TrackWord(word_start);
  }
}

// Name bytes up to `end`: letters lowered, '_' kept, and each run of digits
// (or of hex letters after '_' that reaches a digit) folded with the hex
// letters just before it into one "?". Other bytes end the word, or with
// !stop_at_other (inside a quoted name) are copied.
void Run::NameBytes(size_t end, bool stop_at_other) {
  char prev = r_ > 0 ? t_[r_ - 1] : '\0';
  while (r_ < end) {
    const char b = t_[r_];
    if (IsDigit(b) || (IsHexLetter(b) && prev == '_' && HexLookahead(Input(r_, end)))) {
      HexRun(end);
      prev = '0';
      continue;
    }
    if (!IsWordByte(b) && stop_at_other) break;
    ++r_;
    Put(ToLower(b));
    prev = b;
  }
}

void Run::HexRun(size_t end) {
  const size_t run = SkipHexLiteral(Input(r_, end));
  const size_t tail = SkipHexLiteralSuffix(Digest());
  if (run > 1 || tail > 1) {
    w_ -= tail;
  } else if (run == 1 && tail == 1 && Last() == '?') {
    --w_;
  }
  r_ += run;
  Put('?');
}

// null, true and false are literals. Only the digest's end is looked at, with
// no word boundary: "a = null" gives "a=?" and "untrue" "un?", while "is null"
// stays.
void Run::LiteralWord(size_t word_start) {
  const std::string_view d = Digest();
  size_t literal = 0;
  if ((EndsWith(d, "=null") || EndsWith(d, "= null")) && w_ > 5) {
    literal = 4;
  } else if (Flag(kCstar) && EndsWith(d, "null") && w_ > 5) {
    literal = 4;
  } else if (EndsWith(d, "true") && w_ > 5) {
    literal = 4;
  } else if (EndsWith(d, "false") && w_ > 6) {
    literal = 5;
  }
  if (literal > 0) {
    w_ -= literal;
    Put('?');
  } else if (Flag(kPgsql) && word_start <= w_ && d.substr(word_start) == "start_replication" && r_ < limit_) {
    StartReplication();
  }
}

// START_REPLICATION [SLOT name] ...: the word after it is a value unless it
// is SLOT. It must stand apart, or the marker would not fit over it.
void Run::StartReplication() {
  const size_t space = SkipWhitespace(Input(r_, limit_));
  if (space == 0) return;
  const size_t token = SkipWhile(Input(r_ + space, limit_), [](char c) { return !IsWhitespace(c); });
  if (token == 0 || EqualFoldKeyword(Input(r_ + space, r_ + space + token), "slot")) return;
  r_ += space + token;
  Put(' ');
  Put('?');
}

// The subquery starting with the word "select" that ends at r is normalised
// as a run of its own over the rest of the text, then its digest moves here.
void Run::Subquery(bool from_word, size_t word_start) {
  const size_t start = r_ - 6;
  if (from_word) w_ = word_start;
  assert(w_ <= start && "the subquery's text would overwrite the digest");
  std::memcpy(t_ + start, "select", 6);
  Run nested(t_ + start, extended_ - start, ctx_, RunKind::kNested, nesting_ + 1);
  const RunResult got = nested.Execute();
  size_t copy = got.length;
  const bool fits = w_ + copy <= limit_;
  if (!fits) {
    // Only whole words: up to the last space that still fits.
    size_t room = limit_ > w_ ? limit_ - w_ : 0;
    size_t space = Input(start, start + std::min(room, copy)).rfind(' ');
    copy = space == std::string_view::npos ? 0 : space + 1;
  }
  std::memmove(t_ + w_, t_ + start, copy);
  w_ += copy;
  r_ = start + got.read;
  if (fits && got.closed) {
    Put(')');
    // The "(" of a subquery in an IN list opened no depth.
    if (from_word) --depth_;
    CloseGroup();
  }
  TrackSubquery();
  // A subquery starts with "select", which switches the INSERT markers off:
  // its digest never runs past what it read, nor does the INSERT rule end it.
  assert(w_ <= r_ && !got.insert_rule);
}

// Follow-ups of a byte written as it was: brackets, groups and operators.
void Run::AfterByte(char c) {
  if (c == '[' && Flag(kPgsql)) return ArrayLiteral();
  if (c == '(') return OpenParen();
  if (c == ')') return CloseParen();
  if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && r_ < limit_ && t_[r_] == '=')) {
    // Operators close up on the left and the right: "a = 1" reads "a=?".
    if (w_ >= 2 && t_[w_ - 2] == ' ') {
      t_[w_ - 2] = c;
      --w_;
    }
    r_ += SkipWhitespace(Input(r_, limit_));
  }
}

void Run::OpenParen() {
  if (InsertRuleAtParen()) return;
  const std::string_view d = Digest();
  if (EndsWithKeyword(d, "in(", true) || EndsWithKeyword(d, "in (", true)) return InList();
  for (std::string_view list : {"value(", "values(", "value (", "values ("}) {
    if (EndsWithKeyword(d, list, true)) return ValueList();
  }
  if (EndsWith(d, "field(") || EndsWith(d, "field (")) return ValueList();
  opens_.push_back(w_);
  ++depth_;
  r_ += SkipWhitespace(Input(r_, limit_));
}

void Run::CloseParen() {
  if (w_ >= 2 && t_[w_ - 2] == ' ') {
    t_[w_ - 2] = ')';
    --w_;
  }
  if (kind_ == RunKind::kNested && depth_ == 0) {
    --w_;
    closed_ = true;
    stop_ = true;
    return;
  }
  --depth_;
  CloseGroup();
}

// Repeated groups: when the digest now ends with two equal copies of the text
// after an earlier group end (say "f(?), f(?), f(?)"), the newer copy goes;
// then the older ends are tried against what is left.
void Run::CloseGroup() {
  const ptrdiff_t unmatched = static_cast<ptrdiff_t>(opens_.size()) - static_cast<ptrdiff_t>(ends_.size());
  size_t examined = 0;
  for (ptrdiff_t i = static_cast<ptrdiff_t>(ends_.size()) - 1; i >= 0 && examined < kMaxRepeatCandidates;
       --i, ++examined) {
    const ptrdiff_t open = i + unmatched;
    if (open < 0) break;
    const size_t p = ends_[static_cast<size_t>(i)];
    if (p > 0 && p < opens_[static_cast<size_t>(open)] && p + 1 < w_ && 2 * p >= w_ &&
        std::memcmp(t_ + p, t_ + (2 * p - w_), w_ - p) == 0) {
      w_ = p;
      ends_.resize(static_cast<size_t>(i));
      opens_.resize(static_cast<size_t>(open));
    }
  }
  ends_.push_back(w_);
}

// IN (...): values collapse into one "?"; names are copied as they are, a
// subquery is normalised as one.
void Run::InList() {
  opens_.push_back(w_);
  bool value = false;
  bool first = true;
  for (;;) {
    r_ += SkipWhitespace(Input(r_, limit_));
    if (r_ >= limit_) break;
    const char c = t_[r_];
    if (c == '/' && r_ + 1 < limit_ && t_[r_ + 1] == '*') {
      r_ += SkipBlockComment(Input(r_, extended_), ctx_.sink).length;
      continue;
    }
    if (IsLetter(c)) {
      const size_t length = SkipWhile(Input(r_, limit_), IsWordByte);
      const std::string_view word = Input(r_, r_ + length);
      r_ += length;
      if (first && length == 6 && EqualFoldKeyword(word, "select") && nesting_ < kMaxNesting) {
        return Subquery(false, w_);
      }
      if (EqualFoldKeyword(word, "null")) {
        value = true;
      } else {
        std::memmove(t_ + w_, word.data(), length);
        w_ += length;
      }
    } else if (size_t number = NumberLength()) {
      r_ += number;
      value = true;
    } else if (c == '\'' || (c == '"' && !Flag(kAnsiQuotes))) {
      r_ += LiteralLength(c);
      value = true;
    } else if (c == '?' || c == ',') {
      ++r_;
      value = true;
    } else if (size_t parameter = Flag(kPgsql) ? PositionalParameter() : 0) {
      r_ += parameter;
      value = true;
    } else {
      break;
    }
    first = false;
  }
  if (value && w_ < limit_) Put('?');
  if (r_ < limit_ && t_[r_] == ')') {
    ++r_;
    Put(')');
    CloseGroup();
  }
}

// PostgreSQL positional parameters in a list: $1, or ( $1 ).
size_t Run::PositionalParameter() const {
  const std::string_view s = Input(r_, limit_);
  size_t i = 0;
  const bool paren = s[0] == '(';
  if (paren) i = 1 + SkipWhitespace(s.substr(1));
  if (i >= s.size() || s[i] != '$') return 0;
  const size_t digits = SkipDigits(s.substr(i + 1));
  if (digits == 0) return 0;
  i += 1 + digits;
  if (paren) {
    i += SkipWhitespace(s.substr(i));
    if (i >= s.size() || s[i] != ')') return 0;
    ++i;
  }
  return i;
}

// VALUES (...), (...), ... and FIELD(...): the tuples collapse into one "(?)".
void Run::ValueList() {
  opens_.push_back(w_);
  int depth = 1;
  bool content = false;
  bool pending_comma = false;
  while (r_ < limit_) {
    const char c = t_[r_];
    if (c == '\'' || (c == '"' && !Flag(kAnsiQuotes))) {
      r_ += LiteralLength(c);
      content = true;
      continue;
    }
    if (c == '(') {
      ++depth;
      pending_comma = false;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',') {
      pending_comma = depth == 0;
    } else if (c == '/' && r_ + 2 < limit_ && t_[r_ + 1] == '*') {
      r_ += SkipBlockComment(Input(r_, extended_), ctx_.sink).length;
      continue;
    } else if (depth > 0) {
      if (!IsWhitespace(c)) content = true;
    } else if (IsValueTerminator(c) || (c == '!' && r_ + 1 < limit_ && t_[r_ + 1] == '=')) {
      break;
    }
    ++r_;
  }
  const bool space_before = r_ > 0 && IsWhitespace(t_[r_ - 1]);
  if (content && w_ < limit_) Put('?');
  if (w_ < limit_) {
    Put(')');
    CloseGroup();
  }
  if (pending_comma && r_ < limit_ && w_ < limit_) Put(',');
  if (space_before && w_ < limit_) Put(' ');
}

// PostgreSQL ARRAY[...]: the elements go, a "?" marks numbers or nesting.
void Run::ArrayLiteral() {
  const std::string_view d = Digest();
  size_t keyword;
  if (EndsWith(d, "array[") && w_ > 7) {
    keyword = w_ - 6;
  } else if (EndsWith(d, "array [") && w_ > 8) {
    keyword = w_ - 7;
  } else {
    return;
  }
  if (IsWordByte(t_[keyword - 1])) return;
  int depth = 1;
  bool mark = false;
  while (r_ < limit_) {
    const char c = t_[r_];
    if (c == '[') {
      ++depth;
      mark = true;
    } else if (c == ']') {
      if (--depth == 0) break;
    } else if (IsDigit(c)) {
      mark = true;
    }
    ++r_;
  }
  if (mark) Put('?');
  if (r_ < limit_) {
    ++r_;
    Put(']');
  }
}

void Run::Semicolon() {
  if (Flag(kTruncateMultiStmt) && kind_ != RunKind::kNested) return StatementsAfter();
  StatementEnd(r_);
  ++r_;
  Put(';');
}

// kTruncateMultiStmt: the digest ends at the first top-level ";", marked with
// ";..." when a later statement has a digest; the later statements are still
// read for their tags and comments.
void Run::StatementsAfter() {
  if (Last() == ' ') --w_;
  stop_ = true;
  if (w_ + 1 >= limit_) return;
  if (kind_ == RunKind::kFurther) {
    further_follows_ = true;
    further_start_ = r_ + 1;
    return;
  }
  if (!FurtherStatementsHaveDigest(r_ + 1)) return;
  for (char c : std::string_view(";...")) {
    if (w_ >= limit_) break;
    t_[w_++] = c;  // past r, within the limit: the run ends here
  }
  truncated_ = true;
}

// The statements after the first, one run each in turn (not nested, so that
// a text of many statements needs no deeper stack). A run's digest is empty
// only when its own statement and all after it are.
bool Run::FurtherStatementsHaveDigest(size_t start) {
  bool any = false;
  char* text = t_ + start;
  size_t size = extended_ - start;
  for (;;) {
    Run further(text, size, ctx_, RunKind::kFurther, 0);
    any = further.Execute().length > 0 || any;
    if (!further.further_follows_) return any;
    text += further.further_start_;
    size = further.extended_ - further.further_start_;
  }
}

void Run::Finish() {
  SummariseTables();
  StatementEnd(r_);
  while (w_ > 0 && (Last() == ' ' || Last() == ';')) --w_;
}

std::string GetVerb(std::string_view digest) {
  size_t i = 0;
  for (;;) {
    if (digest.substr(i, 3) == "/*!") {
      size_t close = digest.find("*/", i + 3);
      if (close == std::string_view::npos) return "";
      i = close + 2;
    } else if (i < digest.size() && (IsWhitespace(digest[i]) || digest[i] == '(')) {
      ++i;
    } else {
      break;
    }
  }
  size_t j = i;
  if (j < digest.size() && IsLower(digest[j])) {
    while (j < digest.size() && (IsLower(digest[j]) || digest[j] == '_')) ++j;
  }
  if (j < digest.size() && U(digest[j]) > 0x7E) return "";
  return std::string(digest.substr(i, j - i));
}

std::string SqlDigestFlags::String() const {
  static constexpr std::pair<SqlDigestFlags, std::string_view> kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if (!Has(flag)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

DigestResult Digest(std::span<char> text, SqlDigestFlags flags, const DigestOptions& options) {
  CallContext ctx;
  ctx.flags = flags;
  const int64_t max = options.max_input_length.value_or(MaxQueryLength());
  ctx.max_input_length = static_cast<uint64_t>(max) > static_cast<uint64_t>(kMaxQueryLengthLimit)
                             ? static_cast<size_t>(kMaxQueryLengthLimit)
                             : static_cast<size_t>(max);
  const std::string_view delimiters = options.delimiters.size() == 2 ? options.delimiters : TagDelimiters.text();
  ctx.sink.name_separator = delimiters[0];
  ctx.sink.pair_separator = delimiters[1];
  ctx.sink.collect = flags.Has(kCollectComments);
  ctx.sink.digest_names = flags.Has(kDigestTagNames);
  ctx.sink.digest_values = flags.Has(kDigestTagValues);
  ctx.insert_expression = ColumnStripRegexp("insert");
  ctx.select_expression = ColumnStripRegexp("select");
  ctx.update_expression = ColumnStripRegexp("update");

  Run top(text.data(), text.size(), ctx, RunKind::kTop, 0);
  const RunResult got = top.Execute();
  DigestResult out;
  out.digest = std::string_view(text.data(), got.length);
  out.verb = GetVerb(out.digest);
  out.tags = std::move(ctx.sink.tags);
  out.comments = std::move(ctx.sink.comments);
  if (!out.comments.empty()) out.comments += "*/";
  out.truncated = got.truncated;
  return out;
}

}  // namespace bm::core::digest
