/*
 * Runs ConnectAgents over named pipes and plays the other end of the connection. A link runs its
 * handlers on a connection. A handler returns CommRestart to ask for a new connection, or CommDone
 * to be dropped, and the link ends once no handler is left. LinkTest starts the link as the
 * listening or the dialing end, and finally closes exit_request and waits until exit_completed
 * closes. Handlers and check-ins run on the link's tasks, so they reach the test through channels
 * and shared pointers. Other tests cover pipe names, broken record streams and bad socket paths.
 */
#include "common/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/query_sample_stream.h"
#include "common/query_samples.h"
#include "kit/panic.h"
#include "log/log.h"
#include "npipe/peer_process.h"
#include "support/wait_until.h"

namespace bm::common {

using api_client::QuerySample;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exact bytes a fresh connection carries for {1, "slowOpThresholdMs", "100"}:
// the description of the record (id 65), then its value.
const std::string kDescription =
    std::string("\x39\xFF\x81\x03\x01\x01\x0F", 7) + "MetricAgentData" + std::string("\x01\xFF\x82\x00\x01\x03", 6) +
    std::string("\x01\x04", 2) + "Type" + std::string("\x01\x06\x00", 3) + std::string("\x01\x04", 2) + "Name" +
    std::string("\x01\x0C\x00", 3) + std::string("\x01\x05", 2) + "Value" + std::string("\x01\x0C\x00\x00\x00", 5);
// The lengths are given because the bytes may hold a NUL, where a string built from the bare
// literal would end.
const std::string kValue = std::string("\x1D\xFF\x82\x01\x01\x01\x11", 7) + "slowOpThresholdMs" +
                           std::string("\x01\x03", 2) + "100" + std::string("\x00", 1);
const MetricAgentData kThreshold{kMetricAgentVariable, "slowOpThresholdMs", "100"};

// Check-in words as the link reports them, shared with its tasks.
struct Checkins {
  std::mutex mu;
  std::vector<std::string> words;
  int Count(const std::string& w) {
    // The link's tasks may add words while a test is counting.
    std::lock_guard<std::mutex> g(mu);
    return static_cast<int>(std::count(words.begin(), words.end(), w));
  }
};

// One read may bring fewer bytes than asked for, so it goes on until n have arrived. On an error
// or after the deadline it returns the shorter text, which makes the caller's comparison fail
// instead of hanging.
std::string ReadExactly(npipe::PipeConn& c, size_t n) {
  (void)c.SetReadDeadline(kit::SystemClock().Mono() + testing::kPatience);
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    npipe::IoResult r = c.Read({reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got});
    if (r.err) break;
    got += r.n;
  }
  out.resize(got);
  return out;
}

// Throws away whatever arrives until a read fails. A passed deadline is an error too, so callers
// check for EOF to know that the link closed the connection.
kit::Error ReadError(npipe::PipeConn& c) {
  (void)c.SetReadDeadline(kit::SystemClock().Mono() + testing::kPatience);
  std::uint8_t b[64];
  for (;;) {
    npipe::IoResult r = c.Read(b);
    if (r.err) return r.err;
  }
}

// True only if the channel is closed: a received value or a timeout gives false.
bool Closed(kit::Chan<bool>& ch, std::chrono::milliseconds within = testing::kPatience) {
  kit::RecvStatus st;
  (void)ch.RecvFor(within, &st);
  return st == kit::RecvStatus::kClosed;
}

// A link on a socket path in a fresh run directory, stopped and waited for
// at the end of the test.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the Xs.
    char tmpl[] = "/tmp/bm-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory above "ipc" is not made here; creating it is the link's work.
    path_ = (dir_ / "bm-mongo-metrics_42" / "ipc").string();
    auto name = ResolvePipeName(path_);
    ASSERT_TRUE(name.ok());
    name_ = *name;
  }
  void TearDown() override {
    // Null when the test never started a link. A test may already have closed the channel, so
    // closing it again must do no harm. The wait comes before the directory is removed, since the
    // link may still use it.
    if (link_.exit_request) {
      link_.exit_request->Close();
      EXPECT_TRUE(Closed(*link_.exit_completed));
    }
    fs::remove_all(dir_);
  }

  void Start(std::vector<CommFunc> handlers, bool active = false) {
    LinkEnv env;
    // The shared pointer is copied into the function, so the list lives as long as any task of the
    // link can report.
    env.checkin = [c = checkins_](const std::string& name, const std::string& word) {
      EXPECT_EQ(name, "connectToSniffer");
      std::lock_guard<std::mutex> g(c->mu);
      c->words.push_back(word);
    };
    // Read once per start: a test that brings its own clock must set clock_ before it calls Start.
    env.clock = clock_;
    link_ = ConnectAgents(path_, "connectToSniffer", active, std::move(handlers), env);
  }

  std::shared_ptr<npipe::PipeConn> Dial() {
    auto c = npipe::DialTimeout(name_, testing::kPatience);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // A failed dial is recorded and gives null, so callers check the pointer before they use it.
    return c.ok() ? *c : nullptr;
  }

  // A handler that announces each start, reads QuerySample records onto
  // `samples` until the stream fails, and asks for a restart.
  CommFunc Reader() {
    return [samples = samples_, starts = starts_](npipe::PipeConn& conn, kit::Chan<kit::Unit>&) {
      starts->Send(kit::Unit{});
      // Made anew on each run, because each connection carries a stream of its own with its own
      // descriptions.
      RecordReader reader(conn);
      for (;;) {
        QuerySample s;
        if (reader.Read(s)) return CommRestart;
        samples->Send(std::move(s));
      }
    };
  }
  void AwaitStarts(int n) {
    // Each receive uses up one start, so n counts the starts since the last call and not since the
    // link began. A failed assertion leaves only this helper; the test itself goes on.
    for (int i = 0; i < n; i++) ASSERT_TRUE(starts_->RecvFor(testing::kPatience)) << "handler start " << i;
  }

  fs::path dir_;
  std::string path_;
  std::string name_;
  AgentLink link_;
  kit::Clock* clock_ = nullptr;
  std::shared_ptr<Checkins> checkins_ = std::make_shared<Checkins>();
  kit::ChanPtr<MetricAgentData> server_info_ = kit::MakeChan<MetricAgentData>(512);
  kit::ChanPtr<QuerySample> samples_ = kit::MakeChan<QuerySample>(16);
  kit::ChanPtr<kit::Unit> starts_ = kit::MakeChan<kit::Unit>(16);
};

TEST(ResolvePipeNameTest, SocketPathsBecomeScrubbedPipeNames) {
  struct Case {
    const char* path;
    const char* name;  // after the prefix; empty: refused
  };
  // Letters become lower case, a run of other characters becomes one underscore, and none is left
  // at either end: "  /Run Dir//A.b/ipc \n" gives "run_dir_a_b_ipc". A question mark is refused
  // and not replaced, and so is a path of which nothing remains.
  const Case cases[] = {
      {"/var/run/brackenmoor/bm-mongo-metrics_42/ipc", "var_run_brackenmoor_bm_mongo_metrics_42_ipc"},
      {"  /Run Dir//A.b/ipc \n", "run_dir_a_b_ipc"},
      {"/run/é/x", "run_x"},
      {"", ""},
      {" /// ", ""},
      {"/run/x?/ipc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ResolvePipeName(c.path);
    if (*c.name == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid socket name");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, std::string(npipe::kPipePrefix) + c.name);
    }
  }
}

TEST(RecordReaderTest, TheEndOfTheConnectionAndOversizedMessagesEndTheStream) {
  struct Case {
    std::string bytes;  // what the peer sends before it closes
    const char* error;
  };
  // An end between messages is a plain EOF, even after a description without a value; an end
  // inside a message is an error. 1073741823 is 2^30 - 1, so it passes the check against 2^30 and
  // fails the smaller limit, while 1073741824 already fails the first. The last case needs its
  // length given, or the text would end at the first NUL.
  const Case cases[] = {
      {"", "EOF"},
      {kDescription, "EOF"},
      {kDescription + kValue.substr(0, 10), "record stream: connection ended inside a message"},
      {"\xFD", "record stream: connection ended inside a message"},
      {"\xFC\x3F\xFF\xFF\xFF", "record stream: message of 1073741823 bytes exceeds the limit of 33554432 bytes"},
      {std::string("\xFC\x40\x00\x00\x00", 5), "record stream: message length 1073741824 is not below 2^30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The process id keeps test runs at the same time apart. The cases can share the name because
    // each listener goes away at the end of its round.
    std::string name = std::string(npipe::kPipePrefix) + "bm_reader_test_" + std::to_string(getpid());
    auto listener = npipe::Listen(name);
    ASSERT_TRUE(listener.ok());
    auto client = npipe::DialTimeout(name, testing::kPatience);
    ASSERT_TRUE(client.ok());
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.ok());
    // Everything is written and the client closed before the reader starts, so the bytes sent must
    // still be readable ahead of the EOF.
    ASSERT_FALSE((*client)->Write({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}).err);
    (void)(*client)->Close();
    RecordReader reader(**server);
    MetricAgentData got;
    kit::Error e = reader.Read(got);
    EXPECT_EQ(e.message(), c.error);
  }
}

TEST(ConnectAgentsTest, WithoutHandlersNothingStarts) {
  AgentLink link = ConnectAgents("/nonexistent/dir/ipc", "x", false, {});
  // With a wait of 0 ms the channel must be closed by the time ConnectAgents returns.
  EXPECT_TRUE(Closed(*link.exit_completed, 0ms));
}

TEST_F(LinkTest, ANewConnectionGetsTheRecordDescriptionThenEachValue) {
  Start({GetMetricAgentDataSenderFunc(server_info_)});
  ASSERT_TRUE(server_info_->Send(kThreshold));
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadExactly(*c, kDescription.size() + kValue.size()), kDescription + kValue);
  // The description goes out once per connection, so the second record is the bare value.
  ASSERT_TRUE(server_info_->Send(kThreshold));
  EXPECT_EQ(ReadExactly(*c, kValue.size()), kValue);
  EXPECT_EQ(checkins_->Count("Started"), 1);
  EXPECT_EQ(checkins_->Count("OK"), 1);
  // The pipe's run directory exists; no file stands for the pipe itself.
  EXPECT_TRUE(fs::is_directory(fs::path(path_).parent_path()));
  EXPECT_FALSE(fs::exists(path_));

  link_.exit_request->Close();
  EXPECT_TRUE(Closed(*link_.exit_completed));
  // Counted right after exit_completed closes, so the link must report its exit before it closes
  // that channel.
  EXPECT_EQ(checkins_->Count("Exited"), 1);
  EXPECT_TRUE(npipe::IsEof(ReadError(*c)));
}

TEST_F(LinkTest, AQuerySampleFromTheClientReachesTheReaderIntact) {
  Start({Reader()});
  auto c = Dial();
  ASSERT_TRUE(c);
  const QuerySample want = FullQuerySample();
  TypeRegistry query_agent_types;  // the writing process numbers its own types
  RecordWriter w(*c, query_agent_types);
  ASSERT_FALSE(w.Write(want));
  // A record with nothing set must still arrive as a record and not be left out.
  ASSERT_FALSE(w.Write(QuerySample{}));
  auto got = samples_->RecvFor(testing::kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  auto empty = samples_->RecvFor(testing::kPatience);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, QuerySample{});
}

// A handler runs supervised: its panic runs it again on the same
// connection, rather than ending the process.
TEST_F(LinkTest, APanickingHandlerRunsAgainOnItsConnection) {
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  CommFunc reader = Reader();
  Start({[reader, panicked, starts = starts_](npipe::PipeConn& conn, kit::Chan<kit::Unit>& restart) {
    // The exchange returns the old value, so only the first run panics. The flag is shared because
    // the second run must see what the first one set.
    if (!panicked->exchange(true)) {
      starts->Send(kit::Unit{});
      throw kit::Panic("handler broke");
    }
    return reader(conn, restart);
  }});
  auto c = Dial();
  ASSERT_TRUE(c);
  // One start is announced just before the panic, the other by the reader on the second run.
  AwaitStarts(2);
  const QuerySample want = FullQuerySample();
  TypeRegistry query_agent_types;
  RecordWriter w(*c, query_agent_types);
  ASSERT_FALSE(w.Write(want));
  auto got = samples_->RecvFor(testing::kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(checkins_->Count("OK"), 1) << "the same connection, not a new one";
}

TEST_F(LinkTest, ASecondListenerOnTheSameNameFails) {
  Start({GetMetricAgentDataSenderFunc(server_info_)});
  // A successful dial shows that the link holds the name already. Without it the second listener
  // could get there first.
  ASSERT_TRUE(Dial());  // the link is listening
  auto second = npipe::Listen(name_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), EADDRINUSE);
}

TEST_F(LinkTest, ASecondClientReplacesTheFirst) {
  Start({GetMetricAgentDataSenderFunc(server_info_), Reader()});
  auto first = Dial();
  ASSERT_TRUE(first);
  // Waits until the handlers serve the first client, so that the second one really takes over a
  // connection in use.
  AwaitStarts(1);
  auto second = Dial();
  ASSERT_TRUE(second);
  // The test still holds the first connection open, so this EOF comes from the link.
  EXPECT_TRUE(npipe::IsEof(ReadError(*first)));
  AwaitStarts(1);
  // Both handlers run again on the new connection, which starts its own stream.
  ASSERT_TRUE(server_info_->Send(kThreshold));
  EXPECT_EQ(ReadExactly(*second, kDescription.size() + kValue.size()), kDescription + kValue);
  EXPECT_EQ(checkins_->Count("OK"), 2);
}

TEST_F(LinkTest, AnExitRequestStopsTheLinkWhileItsReaderIsBlocked) {
  Start({GetMetricAgentDataSenderFunc(server_info_), Reader()});
  auto c = Dial();
  ASSERT_TRUE(c);
  AwaitStarts(1);
  // The client sends nothing, so the reader can't return by itself: the link has to break its read
  // to finish.
  link_.exit_request->Close();
  EXPECT_TRUE(Closed(*link_.exit_completed));
  EXPECT_TRUE(npipe::IsEof(ReadError(*c)));
}

TEST_F(LinkTest, AClientOfAnotherUserIsRefusedWithoutAByte) {
  if (std::string why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Start({GetMetricAgentDataSenderFunc(server_info_)});
  ASSERT_TRUE(server_info_->Send(kThreshold));
  testing::PeerProcess nobody("dial", name_);
  EXPECT_EQ(nobody.Finish(), "read 0 bytes: EOF\n");
  // No handler ran for it: the record still waits for a client of ours.
  EXPECT_EQ(server_info_->Len(), 1u);
  auto mine = Dial();
  ASSERT_TRUE(mine);
  // The stream starts with its description, and the record is the one queued before the refused
  // client came.
  EXPECT_EQ(ReadExactly(*mine, kDescription.size() + kValue.size()), kDescription + kValue);
}

TEST_F(LinkTest, DoneHandlersAreDroppedAndTheLastOneEndsTheLink) {
  auto once_runs = std::make_shared<std::atomic<int>>(0);
  // Done after its first run: the counter shows whether the link ever calls it again.
  CommFunc once = [once_runs](npipe::PipeConn&, kit::Chan<kit::Unit>&) {
    (*once_runs)++;
    return CommDone;
  };
  // Serves until a sample arrives, then is done; restarts on a failed read.
  CommFunc until_sample = [starts = starts_](npipe::PipeConn& conn, kit::Chan<kit::Unit>&) {
    starts->Send(kit::Unit{});
    RecordReader reader(conn);
    QuerySample s;
    // Read returns an error, so a true value means that the read failed.
    return reader.Read(s) ? CommRestart : CommDone;
  };
  Start({once, until_sample});
  auto first = Dial();
  ASSERT_TRUE(first);
  AwaitStarts(1);
  (void)first->Close();
  // Closing the first client makes the read fail and the handler ask for a restart, so the link
  // accepts again.
  auto second = Dial();
  ASSERT_TRUE(second);
  AwaitStarts(1);
  EXPECT_EQ(*once_runs, 1);
  TypeRegistry types;
  RecordWriter w(*second, types);
  // The sample completes the last handler, and the link ends without an exit request.
  ASSERT_FALSE(w.Write(QuerySample{}));
  EXPECT_TRUE(Closed(*link_.exit_completed));
  EXPECT_EQ(*once_runs, 1);
}

TEST_F(LinkTest, ClosingTheServerInfoQueueEndsTheLink) {
  Start({GetMetricAgentDataSenderFunc(server_info_), Reader()});
  auto c = Dial();
  ASSERT_TRUE(c);
  AwaitStarts(1);
  // The whole link ends, although the reader is still waiting on an open connection.
  server_info_->Close();
  EXPECT_TRUE(Closed(*link_.exit_completed));
  EXPECT_TRUE(npipe::IsEof(ReadError(*c)));
}

TEST_F(LinkTest, TheActiveEndDialsAgainWhenAHandlerAsksForARestart) {
  // The roles are swapped here: the test listens before the link starts, so the first dial already
  // finds a server.
  auto listener = npipe::Listen(name_);
  ASSERT_TRUE(listener.ok());
  // Greets each connection, then restarts it once the peer goes away.
  CommFunc greeter = [](npipe::PipeConn& conn, kit::Chan<kit::Unit>&) {
    static const std::uint8_t kHi[] = {'h', 'i'};
    if (conn.Write(kHi).err) return CommRestart;
    std::uint8_t b[8];
    // Keeps the connection until the peer closes it; an earlier restart could cut it off before
    // the peer has read the greeting.
    while (!conn.Read(b).err) {
    }
    return CommRestart;
  };
  Start({greeter}, /*active=*/true);
  for (int i = 0; i < 2; i++) {
    auto c = (*listener)->Accept();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(ReadExactly(**c, 2), "hi");
    (void)(*c)->Close();
  }
  // At least two, because the link may have dialed a third time by now.
  EXPECT_GE(checkins_->Count("OK"), 2);
}

TEST_F(LinkTest, FailedDialsWarnOncePer240) {
  kit::FakeClock clock(kit::WallTime(1000s));
  // The link uses a clock on this test's stack, so it must have ended before the test returns.
  // That is why the exit is not left to TearDown, which would not move the clock either.
  clock_ = &clock;
  fs::path log_file = dir_ / "agent.log";
  ASSERT_FALSE(log::UseLogfile(log_file.string()));
  auto warnings = [&] {
    std::ifstream in(log_file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    for (size_t p = 0; (p = text.find("[WARN]", p)) != std::string::npos; p++) {
      // A warning about anything but the failed dial fails the test, so the count covers this one
      // message.
      EXPECT_NE(text.find("error dialing connection: Timed out waiting for pipe", p), std::string::npos) << text;
      n++;
    }
    return n;
  };
  // Nobody serves the pipe: every dial fails, then the link pauses.
  // Each step waits for the link's next timed wait (a retry's or the pause's),
  // which always comes unless the link is stuck.
  auto drive_to = [&](int errors) {
    for (;;) {
      ASSERT_TRUE(clock.WaitForTimers(1, testing::kPatience))
          << "the link stopped waiting after " << checkins_->Count("Error") << " errors";
      // Checked while the link sits in a timed wait, and returned from without moving the clock,
      // so the link stays at this count while the caller reads the log.
      if (checkins_->Count("Error") >= errors) return;
      clock.Advance(100ms);
    }
  };
  Start({GetMetricAgentDataSenderFunc(server_info_)}, /*active=*/true);
  drive_to(239);
  // 239 failures leave no warning, and the 240th brings the first.
  EXPECT_EQ(warnings(), 0);
  drive_to(240);
  EXPECT_EQ(warnings(), 1);

  link_.exit_request->Close();
  EXPECT_TRUE(testing::WaitUntil([&] {
    // The link may be in a timed wait when the exit is asked for, and nothing else moves this
    // clock.
    if (clock.WaitForTimers(1, 0ms)) clock.Advance(100ms);
    return Closed(*link_.exit_completed, 0ms);
  })) << "the link did not end";
  // The log file lies in the directory that TearDown removes, so the logger lets go of it first.
  log::UseStderr();
}

TEST(LinkDeathTest, BadSocketPathsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = [](const std::string& path) {
    // The link is kept and waited for, so that the child doesn't return before the fatal exit
    // happens.
    AgentLink link = ConnectAgents(path, "", false, {GetMetricAgentDataSenderFunc(kit::MakeChan<MetricAgentData>(1))});
    (void)link.exit_completed->Recv();
  };
  // Parents that exist already, so that nothing is left behind.
  EXPECT_EXIT(start("ipc"), ::testing::ExitedWithCode(1), "invalid socket path ipc");
  // A path directly under the root is refused just like one without a directory.
  EXPECT_EXIT(start("/ipc"), ::testing::ExitedWithCode(1), "invalid socket path /ipc");
  // This path has a usable parent and fails only later, when its last part can't become a pipe
  // name.
  EXPECT_EXIT(start("/tmp/?"), ::testing::ExitedWithCode(1), "invalid socket name");
}

}  // namespace
}  // namespace bm::common
