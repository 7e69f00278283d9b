// One run of the SQL text normaliser over a byte range: the statement text of
// a Digest call, a subquery inside it, or (with kTruncateMultiStmt) the
// statements after its first ";". Internal to the module.
//
// A run reads its range from the front at r and writes the digest over the
// bytes already read at w (w <= r): the digest never needs more room than the
// text. The few rules that write past r (markers that end the run) stay
// within the run's limits; debug assertions back every write.
#pragma once

#include <cstddef>
#include <vector>

#include "core/digest/comments.h"
#include "core/digest/digest.h"

namespace bm::core::digest {

// What one Digest call shares between its runs.
struct CallContext {
  SqlDigestFlags flags;
  size_t max_input_length = 0;
  CommentSink sink;
};

enum class RunKind {
  kTop,      // the statement text of the call
  kFurther,  // a statement after a top-level ";" under kTruncateMultiStmt
  kNested,   // a subquery, from its "select" to its closing ")"
};

struct RunResult {
  size_t length = 0;     // of the digest, at the front of the range
  size_t read = 0;       // where the run stopped reading
  bool closed = false;   // a subquery that ended at its own ")"
  bool truncated = false;
};

class Run {
 public:
  // `text` must stay valid for the run; `nesting` counts enclosing subqueries.
  Run(char* text, size_t size, CallContext& ctx, RunKind kind, int nesting)
      : t_(text), n_(size), ctx_(ctx), kind_(kind), nesting_(nesting) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  RunResult Execute();

 private:
  bool Flag(SqlDigestFlags f) const { return ctx_.flags.Has(f); }
  std::string_view Digest() const { return {t_, w_}; }
  // The bytes from `from` to `to`; none when a rule has read past `to`
  // already (a word, number or comment may run on past the limit).
  std::string_view Input(size_t from, size_t to) const {
    return from < to ? std::string_view(t_ + from, to - from) : std::string_view();
  }
  char Last() const { return w_ > 0 ? t_[w_ - 1] : '\0'; }
  // Writes over input already read.
  void Put(char c);
  void SpaceUnlessAfterSpace();

  void Step();
  void BlockComment();
  void LineComment(size_t from);
  bool QuotedLiteral(char c, int next);
  size_t LiteralLength(char quote) const;
  void SkipLiteralAt(char quote);
  void DollarQuote(int next);
  void QuotedIdentifier(char quote);
  size_t NumberLength() const;
  bool Number();
  void Word();
  void NameBytes(size_t end, bool stop_at_other);
  void HexRun(size_t end);
  void LiteralWord(size_t word_start);
  void StartReplication();
  void Subquery(bool from_word, size_t word_start);
  void AfterByte(char c);
  void OpenParen();
  void CloseParen();
  void CloseGroup();
  void InList();
  size_t PositionalParameter() const;
  void ValueList();
  void ArrayLiteral();
  void Semicolon();
  void StatementsAfter();
  bool FurtherStatementsHaveDigest(size_t start);
  void Finish();

  char* t_;
  size_t n_;
  CallContext& ctx_;
  RunKind kind_;
  int nesting_;

  size_t r_ = 0;
  size_t w_ = 0;
  size_t limit_ = 0;     // L: where reading stops
  size_t extended_ = 0;  // E: where a word, name or comment begun before L may still be read
  bool truncated_ = false;
  bool stop_ = false;
  bool executable_ = false;  // inside a versioned /*!NNNNN ... */ comment
  bool closed_ = false;
  // kFurther: it stopped at a ";" with room for more, and the next statement starts here.
  bool further_follows_ = false;
  size_t further_start_ = 0;

  long depth_ = 0;
  // Digest positions after each "(" of a group, and after each group's end.
  std::vector<size_t> opens_;
  std::vector<size_t> ends_;
};

}  // namespace bm::core::digest
