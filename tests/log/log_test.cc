/*
 * Checks which lines the logger writes at each level, how a line is laid out, and how text from
 * outside is kept from breaking that layout. The level and the destination are shared by the whole
 * process, so the fixture points the logger at a file in a temporary directory and restores both
 * afterwards. A test sets a level, logs, then reads the whole file back and compares it with a
 * pattern or exact text. Tests of standard error and of process exit do without the fixture.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kit/panic.h"
#include "support/temp_dir.h"

namespace bm::log {
namespace {

namespace fs = std::filesystem;

// Sends the logger to a fresh file for the test and reads back what was written.
class LogTest : public ::testing::Test {
 protected:
  // UseLogfile returns an error that is false on success, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(UseLogfile((dir_ / "agent.log").string())); }
  // The logger outlives the fixture, so it must leave the file before dir_ is destroyed, and the
  // level must not leak into the next test.
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
  }
  // The file is opened afresh on each call. If it does not exist, because nothing was logged, the
  // result is an empty string.
  std::string Read() {
    std::ifstream in(dir_ / "agent.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir dir_{"logtest"};
};

// A matching stamp is 20 characters long, the trailing blank included; the substr(20) calls in the
// tests below rely on that.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(LogTest, LineLayoutCarriesPidFromInfoUp) {
  SetLevel(INFO);
  Printf("checkin %s", "OK");
  Warnln("a", 1);
  Debugf("hidden");
  std::string pid = std::to_string(getpid());
  // The pattern has to match the entire file, so it also proves that the Debugf line was not
  // written.
  std::regex want(kStamp + R"(\[INFO\] pid\[)" + pid + R"(\] checkin OK\n)" + kStamp + R"(\[WARN\] pid\[)" + pid +
                  R"(\] a 1\n)");
  EXPECT_TRUE(std::regex_match(Read(), want)) << Read();
}

TEST_F(LogTest, BelowInfoTheLineHasNoPidAndInfoIsSuppressed) {
  // The pid depends on the level that is set, not on the line's own label: this WARN line has
  // none, while the one logged at INFO in the test above has it.
  SetLevel(WARN);
  Warnf("disk %d%%", 91);
  Println("suppressed");
  EXPECT_TRUE(std::regex_match(Read(), std::regex(kStamp + R"(\[WARN\] disk 91%\n)"))) << Read();
}

TEST_F(LogTest, GatesPerLevel) {
  // Each row lists what gets through at that level, and a higher level keeps all that a lower one
  // lets through. Level 3, for example, passes WARN and ERROR but not INFO.
  struct Case {
    int level;
    bool debug, info, warn, error_write, verbose_write;
  } cases[] = {
      {0, false, false, false, false, false}, {2, false, false, false, true, false},
      {3, false, false, true, true, false},   {5, false, true, true, true, true},
      {6, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SetLevel(c.level);
    // Removing the file gives each level a clean start. This relies on the logger creating the
    // file again when it next writes.
    fs::remove(dir_ / "agent.log");
    Debug("d");
    Print("i");
    Warn("w");
    Write(ERROR, "e");
    Write(VERBOSE, "v");
    std::string out = Read();
    EXPECT_EQ(out.find("[DEBUG] ") != std::string::npos, c.debug) << c.level;
    EXPECT_EQ(out.find("[INFO] ") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(out.find("[WARN] ") != std::string::npos, c.warn) << c.level;
    EXPECT_EQ(out.find("[ERROR] ") != std::string::npos, c.error_write) << c.level;
    EXPECT_EQ(out.find("[VERBOSE] ") != std::string::npos, c.verbose_write) << c.level;
  }
}

TEST_F(LogTest, SourceLevelAddsFileAndLineUntilLowered) {
  SetLevel(12);  // clamped to SOURCE
  // Level() reports DEBUG even though the file and line are now being added, so a caller cannot
  // tell SOURCE apart by asking for the level.
  EXPECT_EQ(Level(), DEBUG);
  // This must stay directly above the Debugf call; a line put between the two makes the expected
  // number wrong.
  const int line = __LINE__ + 1;  // the caller's line, not the logger's
  Debugf("here");
  SetLevel(DEBUG);
  Debugf("there");
  std::string out = Read();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(kStamp + "log_test\\.cc:" + std::to_string(line) + R"(: \[DEBUG\] pid\[\d+\] here)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(kStamp + R"(\[DEBUG\] pid\[\d+\] there)"))) << out;
  // Values below the range are clamped too, here to DISABLED.
  SetLevel(-3);
  EXPECT_EQ(Level(), DISABLED);
}

TEST_F(LogTest, TheLevelMayChangeWhileOtherThreadsLog) {
  // A data race only a thread sanitizer reports; here it must at least keep
  // every line whole.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) Warnf("line");
  });
  // Both levels let Warnf through, but only INFO adds the pid, so the line layout changes while
  // the writer is running.
  for (int i = 0; i < 200; i++) SetLevel(i % 2 ? WARN : INFO);
  stop = true;
  writer.join();
  std::istringstream lines(Read());
  // A line ends in "[WARN] line" or in "pid[n] line" depending on the level at that moment, and "]
  // line" fits both. A torn or interleaved line would not.
  for (std::string line; std::getline(lines, line);) ASSERT_TRUE(line.ends_with("] line")) << line;
}

TEST_F(LogTest, PanicRaisesEvenWhenNothingIsWritten) {
  SetLevel(FATAL);
  try {
    Panicf("bad %d", 7);
    // Reached only if Panicf returned normally.
    FAIL();
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "bad 7");
  }
  EXPECT_EQ(Read(), "");
}

// Text from outside the process, as a sibling's fault-file name or a server
// reply may bring it: a forged line, a NUL, a terminal control, a bad byte.
const std::string kHostile = "x\n2024/01/01 00:00:00 [FATAL] pid[1] forged\r" + std::string(1, '\0') + "\x1b[2J\xff";
// Each unprintable byte becomes visible text: line feed, carriage return, NUL, ESC and the invalid
// byte FF. The "[2J" after ESC is printable, so it stays, harmless without the ESC in front.
const std::string kHostileEscaped = "x\\n2024/01/01 00:00:00 [FATAL] pid[1] forged\\r\\x00\\x1b[2J\\xff";

TEST_F(LogTest, EveryFamilyWritesUntrustedTextEscapedOnOneLine) {
  SetLevel(DEBUG);
  // The expected text starts at the label and leaves out the pid, which is known only at run time
  // and is inserted in the loop.
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;  // from the label on
  } cases[] = {
      {"Printf", [] { Printf("acknowledged fault %s", kHostile); }, "[INFO] acknowledged fault " + kHostileEscaped},
      {"Println", [] { Println("acknowledged fault", kHostile); }, "[INFO] acknowledged fault " + kHostileEscaped},
      {"Print", [] { Print(kHostile); }, "[INFO] " + kHostileEscaped},
      {"Warnf %v", [] { Warnf("%v", kit::Error(kHostile)); }, "[WARN] " + kHostileEscaped},
      {"Warnln error", [] { Warnln(kit::Error(kHostile)); }, "[WARN] " + kHostileEscaped},
      {"Debugf %q keeps its quoted form", [] { Debugf("name %q", kHostile); },
       "[DEBUG] name " + kit::Quote(kHostile)},
      {"Write", [] { Write(ERROR, "e: ", kHostile); }, "[ERROR] e: " + kHostileEscaped},
      {"Logger", [] { Logger{}.Warnf("%s %s unexpected payload", "GET", kHostile); },
       "[WARN] GET " + kHostileEscaped + " unexpected payload"},
      // A line break at the very end ends the line; one before it is the text's.
      {"trailing line break", [] { Print("tail\n"); }, "[INFO] tail"},
      {"two trailing line breaks", [] { Println("tail\n"); }, "[INFO] tail\\n"},
  };
  const std::string pid = " pid[" + std::to_string(getpid()) + "] ";
  for (const auto& c : cases) {
    fs::remove(dir_ / "agent.log");
    c.log();
    std::string out = Read();
    ASSERT_TRUE(std::regex_search(out, std::regex("^" + kStamp))) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    std::string want = c.want;
    // The first ']' closes the label, so the pid goes right after it: "[INFO] tail" becomes
    // "[INFO] pid[12] tail". The pid's trailing blank is cut off because the expected text already
    // has one there.
    want.insert(want.find(']') + 1, pid.substr(0, pid.size() - 1));
    EXPECT_EQ(out.substr(20), want + "\n") << c.name;
  }
}

// The code's own format keeps its bytes (a tab included); what is formatted
// into it, or a message the caller built, is escaped.
TEST_F(LogTest, ALiteralFormatKeepsItsTabWhileWhatComesFromOutsideIsEscaped) {
  SetLevel(DEBUG);
  const std::string built = "\tbuilt " + kHostile;
  // Padding is applied before escaping: a tab under %5s is first padded with four blanks, and only
  // then does the tab turn into two visible characters. The field is thus wider than 5 in the log.
  // The last four rows hold text that does not arrive as a format literal, so even its leading tab
  // is escaped.
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;  // from the label on
  } cases[] = {
      {"Debugf", [] { Debugf("\tCheckin done! Go again at %s", kHostile); },
       "[DEBUG] \tCheckin done! Go again at " + kHostileEscaped},
      {"an operand's tab", [] { Printf("\t%s|%q|%5s", "a\tb", "c\td", "\t"); }, "[INFO] \ta\\tb|\"c\\td\"|    \\t"},
      {"Warnf %v of an error", [] { Warnf("\tgot %v", kit::Error(kHostile)); }, "[WARN] \tgot " + kHostileEscaped},
      {"Logger", [] { Logger{}.Debugf("\t%s\t%d", kHostile, 7); }, "[DEBUG] \t" + kHostileEscaped + "\t7"},
      {"a trailing line break ends the line", [] { Printf("\tdone %s\n", kHostile); }, "[INFO] \tdone " + kHostileEscaped},
      {"a missing operand", [] { Printf("\t%s %d"); }, "[INFO] \t%!s(MISSING) %!d(MISSING)"},
      {"an operand too many", [] { Printf("\t%s", "a", kHostile); }, "[INFO] \ta%!(EXTRA " + kHostileEscaped + ")"},
      {"a width from an operand", [] { Printf("\t%*d|", 4, 7); }, "[INFO] \t   7|"},
      // Not the code's own text: escaped whole, the tab too.
      {"a built format", [&built] { Printf(built); }, "[INFO] \\tbuilt " + kHostileEscaped},
      {"a format in a string_view", [] { Warnf(std::string_view("\t%s"), kHostile); }, "[WARN] \\t" + kHostileEscaped},
      {"a plain form", [] { Debug("\t", kHostile); }, "[DEBUG] \\t" + kHostileEscaped},
      {"an ln form", [] { Println("\tx", kHostile); }, "[INFO] \\tx " + kHostileEscaped},
  };
  const std::string pid = " pid[" + std::to_string(getpid()) + "]";
  for (const auto& c : cases) {
    fs::remove(dir_ / "agent.log");
    c.log();
    std::string out = Read();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    std::string want = c.want;
    want.insert(want.find(']') + 1, pid);
    // substr throws if the start lies beyond the end, so a line that is too short has to fail here
    // first, with the name of the case.
    ASSERT_GE(out.size(), 20u) << c.name;
    EXPECT_EQ(out.substr(20), want + "\n") << c.name;
  }
  // A panic's value is the message itself; its line is escaped as above.
  fs::remove(dir_ / "agent.log");
  try {
    Panicf("\tbad %s", kHostile);
    FAIL();
  } catch (const kit::Panic& p) {
    // what() returns a C string, so the comparison sees the message only up to the NUL in
    // kHostile. The bytes before it are unescaped, unlike those in the log line.
    EXPECT_EQ(p.what(), "\tbad " + kHostile.substr(0, kHostile.find('\0')));
  }
  EXPECT_EQ(Read().substr(20), "[FATAL]" + pid + " \tbad " + kHostileEscaped + "\n");
}

// What a format literal may hold, checked when the call is compiled (one that
// holds more does not compile).
static_assert(detail::WritableAsItIs("\tCheckin done! Go again at %s", detail::LineBreaks::kAtEnd));
// Multi-byte characters are allowed, and so is a line break as the very last character.
static_assert(detail::WritableAsItIs("caf\xC3\xA9 \xE2\x98\xBA %q\n", detail::LineBreaks::kAtEnd));
static_assert(!detail::WritableAsItIs("a\nb", detail::LineBreaks::kAtEnd));
// kAnywhere lifts the limit for line feeds only; a carriage return is still refused, as the next
// line shows.
static_assert(detail::WritableAsItIs("a\nb\n", detail::LineBreaks::kAnywhere));
static_assert(!detail::WritableAsItIs("a\rb", detail::LineBreaks::kAnywhere));
static_assert(!detail::WritableAsItIs("\x1b[2J", detail::LineBreaks::kAtEnd));
static_assert(!detail::WritableAsItIs("\x7f", detail::LineBreaks::kAtEnd));
// These bytes are valid UTF-8 for U+0085, but that is a control character, so being well formed is
// not enough.
static_assert(!detail::WritableAsItIs("\xC2\x85", detail::LineBreaks::kAtEnd));
static_assert(!detail::WritableAsItIs("caf\xC3", detail::LineBreaks::kAtEnd));

TEST_F(LogTest, PrintableTextKeepsItsBytes) {
  // The text holds a backslash followed by n, not a line break. It is kept as it is, so in a log
  // the two characters \n may be either original text or an escaped line break.
  const std::string text = "rs1 \"quoted\" C:\\path\\n 100% h\xc3\xa9llo \xe2\x98\xba";
  Printf("set replica set to %s (ID %d)", text, 7);
  EXPECT_EQ(Read().substr(20), "[INFO] pid[" + std::to_string(getpid()) + "] set replica set to " + text +
                                   " (ID 7)\n");
}

// With Lines, breaks in the format and in a StackText operand are real line breaks, while those in
// other operands are escaped. An outside value therefore cannot start a line of its own inside a
// multi-line entry.
TEST_F(LogTest, LinesKeepTheirFormatAndStackButEscapeTheirOperands) {
  const std::string stack = "#0 bm::Worker()\n#1 start_thread\n";
  Warnln(Lines("[robustly] %v\n%s", kHostile, StackText{stack}));
  Debug(Lines("unexpected result:\ndatabase=%s\nquery=%q count=%d", kHostile, kHostile, 3));  // below the level
  SetLevel(DEBUG);
  Debug(Lines("unexpected result:\ndatabase=%s\nquery=%q count=%d", kHostile, kHostile, 3));
  const std::string pid = "pid[" + std::to_string(getpid()) + "] ";
  std::string out = Read();
  // The pid text is put into a pattern, so its brackets are escaped first: "pid[12]" becomes
  // "pid\[12\]". The stack's own last line break stays and the end of the entry follows it, which
  // accounts for the two breaks in a row.
  std::regex want(kStamp + R"(\[WARN\] )" + std::regex_replace(pid, std::regex(R"([\[\]])"), R"(\$&)") +
                  R"(\[robustly\] x\\n[^\n]*\\xff\n#0 bm::Worker\(\)\n#1 start_thread\n\n)" + kStamp +
                  R"(\[DEBUG\] pid\[\d+\] unexpected result:\ndatabase=x\\n[^\n]*\\xff\nquery="x\\n[^\n]*" count=3\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  // The pattern above checks only the shape of the escaped operands; these two searches compare
  // their exact text.
  EXPECT_NE(out.find("[robustly] " + kHostileEscaped + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("database=" + kHostileEscaped + "\nquery=" + kit::Quote(kHostile) + " count=3\n"),
            std::string::npos)
      << out;
}

TEST(LogStderrTest, StandardErrorGetsTheSameEscapes) {
  UseStderr();
  ::testing::internal::CaptureStderr();
  Warnf("name %s", kHostile);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Matching from "] name" on works whether or not the current level puts a pid in front.
  EXPECT_TRUE(err.ends_with("] name " + kHostileEscaped + "\n")) << err;
}

// The statements run in a child process, so disabling the log there does not affect later tests.
// "^$" demands empty standard error: the exit code is kept even when the message is suppressed.
TEST(LogDeathTest, FatalExitsWithOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalln("gone");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalf("host-id flag required."), ::testing::ExitedWithCode(1),
              "FATAL. pid.*host-id flag required");
  // The anchors and [^\n]* require the child's whole output to be a single line with the operand
  // escaped. Fatalln also puts the blank between its two operands.
  EXPECT_EXIT(Fatalln("bad option:", kHostile), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] "
              "bad option: x\\\\n2024/01/01 [^\n]*\\\\xff\n$");
}

TEST(LogTest2, NamesAndSyslog) {
  EXPECT_EQ(LevelName(4), "INFO");
  EXPECT_EQ(LevelName(7), "SOURCE");
  // A number past the last level gives an empty name, not an error.
  EXPECT_EQ(LevelName(8), "");
  EXPECT_EQ(UseSyslog("x").message(), "syslog unsupported");
}

}  // namespace
}  // namespace bm::log
