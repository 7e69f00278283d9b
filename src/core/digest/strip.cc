// Clause reductions: long SELECT column lists, UPDATE SET lists and INSERT
// column parts become "<columns>", the FROM/JOIN part of a SELECT a sorted
// table summary and a WHERE clause "<conditions>", so that statements that
// differ only there share a digest. Each is switched on by flags (always, or
// when the text was cut at the length limit), the column ones also per
// statement by the expressions of SetColumnStripRegexp.
#include <re2/re2.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>

#include "core/digest/scan.h"

namespace bm::core::digest {

namespace {

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool Matches(const std::shared_ptr<const re2::RE2>& expression, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *expression);
}

// A column list ends at `at`; one shorter than 12 bytes is not worth a
// marker and stays as it is (its start becomes 0, "no list").
void EndColumnList(ptrdiff_t& start, ptrdiff_t& end, ptrdiff_t at) {
  if (at - start < 12) {
    start = 0;
  } else {
    end = at;
  }
}

}  // namespace

void Run::InitClauses() {
  const bool cut = truncated_;
  on_.select_columns = Flag(kStripSelectColumns) || (cut && Flag(kStripSelectColumnsOnTruncate));
  on_.select_expression = !on_.select_columns && ctx_.select_expression != nullptr;
  on_.update_columns = Flag(kStripUpdateColumns) || (cut && Flag(kStripUpdateColumnsOnTruncate));
  on_.update_expression = !on_.update_columns && ctx_.update_expression != nullptr;
  on_.insert_columns = Flag(kStripInsertColumns);
  on_.insert_expression = !on_.insert_columns && ctx_.insert_expression != nullptr;
  on_.tables = Flag(kStripSelectTablesAlways) || (cut && Flag(kStripSelectTablesOnTruncate));
  on_.conditions = Flag(kStripConditions) || (cut && Flag(kStripConditionsOnTruncate));
}

ptrdiff_t Run::CurrentStart() const {
  switch (clause_.current) {
    case Current::kSelect:
      return clause_.select_start;
    case Current::kUpdate:
      return clause_.update_start;
    case Current::kNone:
      break;
  }
  return -1;
}

// Looks at each word written to the digest (the bytes from `word_start` to w).
void Run::TrackWord(size_t word_start) {
  const std::string_view word = Input(word_start, w_);
  const auto start = static_cast<ptrdiff_t>(word_start);
  const auto w = static_cast<ptrdiff_t>(w_);
  Clauses& c = clause_;

  if (on_.tables && c.tables_end < 0) {
    if (!c.select_seen) {
      c.select_seen = word == "select";
    } else if (!c.expect_table && (word == "from" || word == "join")) {
      if (c.tables_start < 0) c.tables_start = w;
      c.expect_table = true;
    } else if (c.expect_table) {
      // Only the first name after each FROM or JOIN: "a, b" lists "a".
      c.tables.emplace_back(word);
      c.expect_table = false;
    } else if (c.tables_start >= 0 && IsOneOf(word, {"where", "limit", "group", "order", "having"})) {
      c.tables_end = start;
    }
  }

  if ((on_.select_columns || on_.select_expression) && c.select_end < 0) {
    if (c.select_start < 0) {
      if (word == "select") {
        c.select_start = w;
        c.current = Current::kSelect;
        c.select_depth = depth_;
        on_.insert_columns = on_.insert_expression = on_.update_columns = on_.update_expression = false;
      } else if (word == "explain") {
        on_.insert_columns = on_.insert_expression = on_.update_columns = on_.update_expression = false;
        c.explain = true;
      } else if (!c.explain) {
        on_.select_columns = on_.select_expression = false;
      }
    } else if (word == "from" && depth_ == c.select_depth) {
      EndColumnList(c.select_start, c.select_end, start);
    }
  }

  if ((on_.update_columns || on_.update_expression) && c.update_end < 0) {
    if (c.update_start < 0) {
      if (word == "update") {
        c.update_start = w;
        c.current = Current::kUpdate;
        on_.select_columns = on_.select_expression = on_.insert_columns = on_.insert_expression = false;
      } else {
        on_.update_columns = on_.update_expression = false;
      }
    } else if (!c.update_set) {
      if (word == "set" && depth_ == 0) {
        c.update_start = w;
        c.update_set = true;
      }
    } else if (word == "where" && depth_ == 0) {
      EndColumnList(c.update_start, c.update_end, start);
    }
  }

  if (on_.insert_columns || on_.insert_expression) {
    if (c.insert_start < 0) {
      if (word == "insert" || word == "replace") {
        c.insert_start = w;
        on_.select_columns = on_.select_expression = on_.update_columns = on_.update_expression = false;
      } else {
        on_.insert_columns = on_.insert_expression = false;
      }
    } else if (word == "set") {
      if (!on_.insert_columns && !InsertExpressionMatches()) {
        on_.insert_expression = false;
      } else {
        // INSERT ... SET a = 1, ...: the assignments go, and so does the rest.
        constexpr std::string_view kMarker = " <columns>";
        if (w_ + kMarker.size() <= extended_) WriteEnding(w_, kMarker, extended_);
        stop_ = true;
      }
    }
  }

  if (on_.conditions && c.conditions_end < 0) {
    if (word == "where") {
      if (c.conditions_start < 0) c.conditions_start = w;
    } else if (c.conditions_start >= 0 &&
               IsOneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for", "lock", "except",
                              "into", "fetch", "window", "offset", "procedure"})) {
      c.conditions_end = start;
    }
  }
}

void Run::TrackSubquery() {
  if (on_.tables && clause_.tables_end < 0 && clause_.expect_table) {
    clause_.tables.emplace_back("...");
    clause_.expect_table = false;
  }
}

// The expression sees the digest so far followed by the text not yet read.
bool Run::InsertExpressionMatches() const { return Matches(ctx_.insert_expression, Input(0, limit_)); }

// INSERT ... (: the column list and everything after it become "(...)", and
// the run ends there.
bool Run::InsertRuleAtParen() {
  if (clause_.insert_start < 0) return false;
  if (!on_.insert_columns) {
    if (!on_.insert_expression) return false;
    // Tried at the statement's first "(" only: each later "(" would search
    // the whole text again.
    if (!InsertExpressionMatches()) {
      on_.insert_expression = false;
      return false;
    }
  }
  constexpr std::string_view kMarker = "...)";
  if (w_ + kMarker.size() <= limit_) WriteEnding(w_, kMarker, limit_);
  insert_rule_ = true;
  stop_ = true;
  return true;
}

void Run::Replace(ptrdiff_t start, ptrdiff_t end, std::string_view text) {
  const auto size = static_cast<ptrdiff_t>(text.size());
  // Positions from an earlier, longer digest may lie past its end now.
  if (start < 0 || end > static_cast<ptrdiff_t>(w_) || size >= end - start) return;
  const auto from = static_cast<size_t>(start);
  std::memcpy(t_ + from, text.data(), text.size());
  std::memmove(t_ + from + text.size(), t_ + end, w_ - static_cast<size_t>(end));
  const ptrdiff_t removed = end - start - size;
  w_ -= static_cast<size_t>(removed);
  for (ptrdiff_t* p : {&clause_.select_start, &clause_.select_end, &clause_.update_start, &clause_.update_end,
                       &clause_.insert_start, &clause_.conditions_start, &clause_.conditions_end,
                       &clause_.tables_start, &clause_.tables_end}) {
    if (*p >= end) *p -= removed;
  }
}

void Run::WriteEnding(size_t at, std::string_view text, size_t bound) {
  assert(at + text.size() <= bound && bound <= n_ && "a clause marker runs past what the run may write");
  std::memcpy(t_ + at, text.data(), text.size());
  w_ = at + text.size();
}

// At each statement end, with `read` the read position there.
void Run::StatementEnd(size_t read) {
  Clauses& c = clause_;
  const auto a = static_cast<ptrdiff_t>(read);
  // The select and update expressions see the whole digest so far.
  const auto strip_select = [&] {
    return on_.select_columns || (on_.select_expression && Matches(ctx_.select_expression, Digest()));
  };
  const auto strip_update = [&] {
    return on_.update_columns || (on_.update_expression && Matches(ctx_.update_expression, Digest()));
  };
  const auto strip_insert = [&] {
    return on_.insert_columns || (on_.insert_expression && Matches(ctx_.insert_expression, Digest()));
  };
  if (0 < c.select_start && c.select_start < c.select_end) {
    if (strip_select()) Replace(c.select_start, c.select_end, " <columns> ");
  } else if (0 < c.update_start && c.update_start < c.update_end) {
    if (strip_update()) Replace(c.update_start, c.update_end, " <columns> ");
  } else if (const ptrdiff_t current = CurrentStart(); current > 0 && !closed_) {
    // A list that never reached its FROM or WHERE runs to the end.
    const bool strip = (c.insert_start > 0 && strip_insert()) || (c.select_start > 0 && strip_select()) ||
                       (c.update_start > 0 && strip_update());
    if (strip) {
      constexpr std::string_view kMarker = " <columns>";
      if (a - current < static_cast<ptrdiff_t>(kMarker.size())) {
        w_ = std::min(w_, static_cast<size_t>(current));
      } else {
        WriteEnding(static_cast<size_t>(current), kMarker, read);
      }
    }
  }
  if (c.conditions_start > 0) {
    if (c.conditions_end > c.conditions_start) {
      constexpr std::string_view kMarker = " <conditions> ";
      if (c.conditions_end - c.conditions_start > static_cast<ptrdiff_t>(kMarker.size())) {
        Replace(c.conditions_start, c.conditions_end, kMarker);
      }
    } else if (c.conditions_end < 0) {
      constexpr std::string_view kMarker = " <conditions>";
      if (a - c.conditions_start > static_cast<ptrdiff_t>(kMarker.size())) {
        WriteEnding(static_cast<size_t>(c.conditions_start), kMarker, read);
      }
    }
  }
  c.select_start = c.select_end = c.update_start = c.update_end = c.insert_start = -1;
  c.conditions_start = c.conditions_end = -1;
  c.update_set = false;
  c.current = Current::kNone;
}

void Run::SummariseTables() {
  const Clauses& c = clause_;
  if (c.tables_start <= 0) return;
  size_t total = 0;
  for (const auto& name : c.tables) total += name.size();
  const std::string summary = BuildTablesText(c.tables, total);
  const auto size = static_cast<ptrdiff_t>(summary.size());
  if (c.tables_end >= 0) {
    Replace(c.tables_start, c.tables_end, summary);
  } else if (size < static_cast<ptrdiff_t>(r_) - c.tables_start) {
    // No end keyword: the summary takes in the rest, later statements too.
    WriteEnding(static_cast<size_t>(c.tables_start), summary, r_);
  }
}

std::string BuildTablesText(std::vector<std::string> names, size_t total) {
  std::sort(names.begin(), names.end());
  std::string out;
  out.reserve(total + 2 * names.size() + 10);
  out = " <tables: ";
  bool subquery = false;
  for (const auto& name : names) {
    if (name == "...") {
      subquery = true;
      continue;
    }
    out += name;
    out += ", ";
  }
  if (subquery) {
    out += "...> ";
  } else {
    out[out.size() - 2] = '>';
  }
  return out;
}

}  // namespace bm::core::digest
