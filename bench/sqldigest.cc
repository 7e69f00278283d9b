// Cost of the SQL text normaliser over corpora of the statement shapes it
// meets: short OLTP statements, long multi-row INSERTs, IN lists of 1,000
// values, nested subqueries, comment-heavy texts, and 64 KiB texts read
// without a length limit, some of them built against the repeated-group rule
// and the INSERT expression. Each iteration copies one statement into a
// scratch buffer (the normaliser works in place) and normalises it; bytes/s
// and items/s (statements) are reported per corpus.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace {

namespace digest = bm::core::digest;

using Corpus = std::vector<std::string>;

// One generator with a fixed seed feeds all the random corpora. Each corpus is built on first use,
// so its texts depend on which corpora were built before it: running one benchmark alone can give
// it other statements than a full run does.
std::mt19937& Rng() {
  static std::mt19937 rng(20240501);
  return rng;
}

// Both ends are included, so Pick(0, 3) has four outcomes.
int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng()); }

std::string Name(const char* prefix) { return prefix + std::to_string(Pick(0, 50)); }

// The four kinds are equally likely: an integer, a quoted string with digits inside, a negative
// decimal such as -42.5, and NULL.
std::string Value() {
  switch (Pick(0, 3)) {
    case 0:
      return std::to_string(Pick(0, 1000000));
    case 1:
      return "'" + Name("user") + "@example.com'";
    case 2:
      return "-" + std::to_string(Pick(1, 99)) + ".5";
    default:
      return "NULL";
  }
}

// Taking i % 5 gives 600 statements of each shape and interleaves them, so neighbouring iterations
// normalise different shapes.
const Corpus& Oltp() {
  static const Corpus corpus = [] {
    Corpus c;
    for (int i = 0; i < 3000; ++i) {
      switch (i % 5) {
        case 0:
          c.push_back("SELECT id, name, email FROM " + Name("users_") + " WHERE id = " + Value() + " LIMIT 1");
          break;
        case 1:
          // The space after the minus matters: with a negative value the text reads "balance -
          // -42.5", where without it the two signs would join into "--", which can start a
          // comment.
          c.push_back("UPDATE accounts SET balance = balance - " + Value() + ", updated_at = NOW() WHERE id = " +
                      Value() + " AND version = " + Value());
          break;
        case 2:
          c.push_back("INSERT INTO events (kind, payload, created) VALUES (" + Value() + ", " + Value() + ", " +
                      Value() + ")");
          break;
        case 3:
          c.push_back("DELETE FROM sessions WHERE expires < " + Value());
          break;
        default:
          c.push_back("select o.id, sum(l.qty * l.price) from orders o join lines l on l.order_id = o.id where "
                      "o.customer_id = " + Value() + " group by o.id order by 2 desc");
      }
    }
    return c;
  }();
  return corpus;
}

const Corpus& MultiRowInserts() {
  static const Corpus corpus = [] {
    Corpus c;
    for (int i = 0; i < 200; ++i) {
      std::string s = "INSERT INTO metrics (host, name, ts, value) VALUES ";
      for (int row = 0; row < 200; ++row) {
        if (row > 0) s += ", ";
        s += "(" + Value() + ", '" + Name("cpu.user.") + "', " + Value() + ", " + Value() + ")";
      }
      c.push_back(s + " ON DUPLICATE KEY UPDATE value = VALUES(value)");
    }
    return c;
  }();
  return corpus;
}

const Corpus& InLists() {
  static const Corpus corpus = [] {
    Corpus c;
    for (int i = 0; i < 200; ++i) {
      std::string s = "SELECT * FROM items WHERE id IN (";
      for (int v = 0; v < 1000; ++v) s += (v ? ", " : "") + Value();
      c.push_back(s + ") AND deleted = 0");
    }
    return c;
  }();
  return corpus;
}

const Corpus& Nested() {
  static const Corpus corpus = [] {
    Corpus c;
    for (int i = 0; i < 2000; ++i) {
      // Drawn once because both loops must run equally often for the parentheses to balance. Depth
      // 2 gives "SELECT a0, b FROM (SELECT a1, b FROM (SELECT * FROM t WHERE x = 5) AS s0 WHERE b
      // > 7) AS s1 WHERE b > 9": columns are numbered from the outside in, aliases from the inside
      // out.
      int depth = Pick(2, 8);
      std::string s;
      for (int d = 0; d < depth; ++d) s += "SELECT a" + std::to_string(d) + ", b FROM (";
      s += "SELECT * FROM t WHERE x = " + Value();
      for (int d = 0; d < depth; ++d) s += ") AS s" + std::to_string(d) + " WHERE b > " + Value();
      c.push_back(s);
    }
    return c;
  }();
  return corpus;
}

const Corpus& Commented() {
  static const Corpus corpus = [] {
    Corpus c;
    for (int i = 0; i < 3000; ++i) {
      // Comments stand before, inside and after the statement. The newline ends the "--" comment.
      c.push_back("/* app=web controller=" + Name("Orders") + " action=show request_id=" +
                  std::to_string(Pick(0, 1 << 30)) + " */ SELECT /* hint */ id FROM orders /* shard=" +
                  std::to_string(Pick(0, 15)) + " */ WHERE id = " + Value() + " -- trailing note\n");
    }
    return c;
  }();
  return corpus;
}

constexpr size_t k64KiB = 64 * 1024;

// Appends whole pieces until the text has at least `size` bytes, head included, so it may
// overshoot by less than one piece and never stops inside one. `next` must return a non-empty
// string, or the loop would not end.
std::string Fill(const std::string& head, size_t size, auto&& next) {
  std::string s = head;
  for (int i = 0; s.size() < size; ++i) s += next(i);
  return s;
}

// Distinct groups, each closing against all earlier group ends.
std::string TwoLetters(int i) { return std::string{char('a' + i / 26 % 26), char('a' + i % 26)}; }

// The position of a text here is the argument of BM_Long64KiB. In the first text the second letter
// pair changes every 676 groups (i = 0 gives "aaaa", i = 676 gives "aaab"), which keeps its
// roughly 6,550 groups distinct.
const Corpus& Long() {
  static const Corpus corpus = [] {
    return Corpus{
        // Many distinct groups: the repeated-group rule's worst case.
        Fill("select * from t where ", k64KiB,
             [](int i) { return "(" + TwoLetters(i) + TwoLetters(i / 676) + ") or "; }),
        // Repeated groups, collapsed as they come.
        Fill("select ", k64KiB, [](int i) { return "f(" + std::to_string(i) + "), "; }),
        // INSERT ... SELECT with many "(" under an insert expression.
        Fill("insert into t select ", k64KiB, [](int i) { return "g" + TwoLetters(i) + "(a), "; }),
        // One long multi-row INSERT.
        Fill("insert into t values ", k64KiB, [](int i) { return "(" + std::to_string(i) + ", 'x'), "; }),
        // Statements, each ending with the column and condition reductions.
        Fill("", k64KiB, [](int i) {
          return "select alpha, beta, gamma from t" + std::to_string(i) + " where a = 1 and b = 2 and c = 3; ";
        }),
    };
  }();
  return corpus;
}

// Cycles through the corpus, which must not be empty, for as many iterations as the library asks.
// Bytes are summed per statement because a run may stop partway through the corpus.
void Normalise(benchmark::State& state, const Corpus& corpus, digest::SqlDigestFlags flags) {
  size_t longest = 0;
  for (const auto& s : corpus) longest = std::max(longest, s.size());
  // Sized once for the longest statement, so the timed loop needs no allocation for its copies.
  std::vector<char> scratch(longest);
  size_t i = 0, bytes = 0, items = 0;
  for (auto _ : state) {
    const std::string& s = corpus[i];
    // A fresh copy each time, or the next pass over the corpus would measure text that is already
    // normalised. The copy is inside the timed loop and counts towards the result. Bytes left from
    // a longer statement do no harm, as Digest is given the current length.
    std::memcpy(scratch.data(), s.data(), s.size());
    auto got = digest::Digest({scratch.data(), s.size()}, flags);
    benchmark::DoNotOptimize(got);
    bytes += s.size();
    ++items;
    if (++i == corpus.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(items));
}

constexpr digest::SqlDigestFlags kAgent = digest::kCollectComments;  // what the agent asks for
// Not the same as digest::kMysql: this one also collects comments.
constexpr digest::SqlDigestFlags kMysql = digest::kMysql | digest::kCollectComments;
constexpr digest::SqlDigestFlags kWhole = digest::kNoLengthLimit | digest::kCollectComments;

void BM_ShortOltp(benchmark::State& state) { Normalise(state, Oltp(), kMysql); }
BENCHMARK(BM_ShortOltp);

// Runs the same corpus as BM_ShortOltp, so the difference between the two is what digest::kMysql
// costs.
void BM_ShortOltpCommentsOnly(benchmark::State& state) { Normalise(state, Oltp(), kAgent); }
BENCHMARK(BM_ShortOltpCommentsOnly);

void BM_CommentHeavy(benchmark::State& state) {
  Normalise(state, Commented(), kAgent | digest::kDigestTagValues);
}
BENCHMARK(BM_CommentHeavy);

void BM_MultiRowInsert(benchmark::State& state) { Normalise(state, MultiRowInserts(), kMysql | kWhole); }
BENCHMARK(BM_MultiRowInsert);

void BM_InList1000(benchmark::State& state) { Normalise(state, InLists(), kWhole); }
BENCHMARK(BM_InList1000);

void BM_NestedSubqueries(benchmark::State& state) {
  Normalise(state, Nested(), kWhole | digest::kStripSelectTablesAlways);
}
BENCHMARK(BM_NestedSubqueries);

// The 64 KiB texts, one each per iteration, with every reduction and the
// three expressions on.
void BM_Long64KiB(benchmark::State& state) {
  const auto& corpus = Long();
  // A corpus of one, so that every iteration normalises the same text.
  const Corpus one{corpus[static_cast<size_t>(state.range(0))]};
  // The \b keeps the expression from matching the start of "t10", since the last text numbers its
  // tables t0, t1, t2 and so on. Both expressions are set before the timed loop, so their setup is
  // not measured.
  if (auto err = digest::SetColumnStripRegexp("from t1\\b", {"select"}); err) state.SkipWithError(err.message().c_str());
  if (auto err = digest::SetColumnStripRegexp("on duplicate key", {"insert"}); err) {
    state.SkipWithError(err.message().c_str());
  }
  Normalise(state, one, kWhole | digest::kStripConditions | digest::kStripSelectTablesAlways);
  // Reached even if an expression above was refused: SkipWithError does not return from the
  // function, it only makes the timing loop run no iterations.
  if (digest::SetColumnStripRegexp("")) state.SkipWithError("clearing the expressions failed");
}
// Both ends are included, matching the five texts of Long(). The bound must change with that list,
// as the index is not checked.
BENCHMARK(BM_Long64KiB)->DenseRange(0, 4)->ArgName("text");

}  // namespace
