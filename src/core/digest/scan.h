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
#include <memory>
#include <string>
#include <vector>

#include "core/digest/comments.h"
#include "core/digest/digest.h"

namespace bm::core::digest {

// What one Digest call shares between its runs.
struct CallContext {
  SqlDigestFlags flags;
  size_t max_input_length = 0;
  CommentSink sink;
  // The column-strip expressions, read once per call; null when unset.
  std::shared_ptr<const re2::RE2> insert_expression;
  std::shared_ptr<const re2::RE2> select_expression;
  std::shared_ptr<const re2::RE2> update_expression;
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
  bool insert_rule = false;  // the INSERT column marker ended it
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

  // Clause reductions (strip.cc).
  void InitClauses();
  void TrackWord(size_t word_start);
  void TrackSubquery();
  bool InsertRuleAtParen();
  bool InsertExpressionMatches() const;
  void StatementEnd(size_t read);
  void SummariseTables();
  ptrdiff_t CurrentStart() const;
  // Replaces the digest bytes [start, end) with the shorter `text`, moving
  // the clause positions after them.
  void Replace(ptrdiff_t start, ptrdiff_t end, std::string_view text);
  // Writes `text` at `at`, past w but not past `bound` (which is at most
  // what the run may touch), and ends the digest after it.
  void WriteEnding(size_t at, std::string_view text, size_t bound);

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
  bool insert_rule_ = false;
  // kFurther: it stopped at a ";" with room for more, and the next statement starts here.
  bool further_follows_ = false;
  size_t further_start_ = 0;

  long depth_ = 0;
  // Digest positions after each "(" of a group, and after each group's end.
  std::vector<size_t> opens_;
  std::vector<size_t> ends_;

  // Which clause reductions are on; a statement's first words may switch the
  // column ones off for the rest of the run.
  struct Switches {
    bool select_columns = false;
    bool select_expression = false;
    bool update_columns = false;
    bool update_expression = false;
    bool insert_columns = false;
    bool insert_expression = false;
    bool tables = false;
    bool conditions = false;
  } on_;
  // Digest positions of the clauses, -1 while unset. The column and condition
  // ones are per statement; the table list is the run's.
  enum class Current { kNone, kSelect, kUpdate };
  struct Clauses {
    ptrdiff_t select_start = -1, select_end = -1;
    long select_depth = 0;
    bool explain = false;
    ptrdiff_t update_start = -1, update_end = -1;
    bool update_set = false;
    ptrdiff_t insert_start = -1;
    Current current = Current::kNone;
    ptrdiff_t conditions_start = -1, conditions_end = -1;
    ptrdiff_t tables_start = -1, tables_end = -1;
    bool select_seen = false;
    bool expect_table = false;
    std::vector<std::string> tables;
  } clause_;
};

// The table summary " <tables: a, b> " of the names (a subquery given as
// "..." comes last); `total` is the names' length, to size the text.
std::string BuildTablesText(std::vector<std::string> names, size_t total);

}  // namespace bm::core::digest
