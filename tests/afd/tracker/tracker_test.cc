/*
 * Checks how Tracker shares faults between agents through files in one directory. RecordFaults
 * turns each event into a file, written under a temporary name and then renamed; DetectFaults
 * scans the directory once per tick, passes on the fresh files of other agents, and removes them
 * six ticks after it has dealt with them. The recorder tests drive a thread through the Recorder
 * helper, while the reader tests call Scan, which returns after the last tick. Ticks and most file
 * times are set by hand, so ages are exact to the second. FaultsSeen carries the reader's memory
 * from one Scan to the next.
 */
#include "afd/tracker/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace bm::afd::tracker {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed moment, far from the real clock: every time in these tests is set by hand.
const kit::WallTime kBase = kit::WallTime(seconds(1700000000));

using testing::TempDir;

void WriteFile(const fs::path& p, const std::string& content, kit::WallTime mtime) {
  // The unnamed stream is closed at the end of this statement. The time must be set after that,
  // since a later flush would put the real clock's time back on the file.
  std::ofstream(p, std::ios::binary) << content;
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(mtime));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The default start is the same second as kBase, which lets the tests place an event exactly on
// the edge of the interlude.
Event Fault(std::string uuid, uint32_t start = 1700000000) {
  return Event{.start = start,
               .uuid = std::move(uuid),
               .host = 42,
               .type = "MongoDB Server Stall",
               .category = "stall",
               .metric = "mongo.status.opcounters.total",
               .duration = 1,
               .level = "warn",
               .score = 7.25,
               .message = "MongoDB Server Stall - Duration 1.00s, Severity 7.25"};
}

std::shared_ptr<Tracker> NewTracker(const TempDir& dir, std::string agent) {
  auto t = std::make_shared<Tracker>();
  t->NotifyDir = dir.path().string();
  t->Interlude = minutes(2);
  // The %s gives way to the event's uuid: agent "a" and uuid "u1" make a-u1.fault.
  t->FaultFileName = agent + "-%s.fault";
  t->Host = 42;
  t->AgentName = agent;
  return t;
}

// Runs the reader over the given ticks, one scan each, and returns when they are done.
void Scan(Tracker& t, std::vector<kit::WallTime> ticks, kit::Chan<Event>& out, checkin::State& state) {
  // There is room for all the ticks because they are sent before anything receives; with a smaller
  // capacity Send would block for good. Closing the channel is what makes DetectFaults return
  // after the last tick.
  kit::Chan<Tick> ch(ticks.size());
  for (auto tick : ticks) ch.Send(tick);
  ch.Close();
  t.DetectFaults(ch, out, state);
}

// Both ends are included: Seconds(0, 5) is six ticks.
std::vector<kit::WallTime> Seconds(int from, int to) {
  std::vector<kit::WallTime> out;
  for (int s = from; s <= to; s++) out.push_back(kBase + seconds(s));
  return out;
}

// The recorder in a task of its own, fed one step at a time.
class Recorder {
 public:
  // The thread starts in the constructor's body, when the channels and the check-in state it uses
  // have been constructed.
  explicit Recorder(std::shared_ptr<Tracker> t) : t_(std::move(t)) {
    task_ = std::thread([this] { t_->RecordFaults(ticks_, faults_, *state_); });
  }
  // Destroying a std::thread that is still joinable ends the process, so a test that returns early
  // on a failed assertion must join here too.
  ~Recorder() { Finish(); }
  // Each returns once the recorder has taken the tick or event, so that it
  // handles them in the order sent.
  void Tick(kit::WallTime t) { EXPECT_TRUE(testing::SendWithin(ticks_, t)) << "the recorder took no tick"; }
  void Send(const Event& e) { EXPECT_TRUE(testing::SendWithin(faults_, e)) << "the recorder took no event"; }
  // Lets the recorder write what it was sent, and ends it.
  void Finish() {
    faults_.Close();
    // A test may call Finish itself before the destructor does, and a thread can be joined only
    // once.
    if (task_.joinable()) task_.join();
  }
  checkin::Table table;

 private:
  std::shared_ptr<Tracker> t_;
  // With buffers, a tick could still be waiting in one channel while the recorder takes an event
  // from the other, and the event's age would be judged by an older tick.
  kit::Chan<tracker::Tick> ticks_{0};
  kit::Chan<Event> faults_{0};
  // Initialised from table, so table has to be declared above it.
  std::shared_ptr<checkin::State> state_ = table.Start("tracker.recordFaults");
  std::thread task_;
};

TEST(RecorderTest, WritesTheEventAsItsFileWithANewlineAndNoTemporaryRemains) {
  TempDir dir;
  auto t = NewTracker(dir, "bm-mongo-metrics");
  Recorder r(t);
  r.Tick(kBase);
  r.Send(Fault("0123456789abcdef0123456789abcdef"));
  r.Finish();
  const std::string name = "bm-mongo-metrics-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{name});
  EXPECT_EQ(ReadFile(dir.path() / name),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,"type":"MongoDB Server Stall",)"
            R"("category":"stall","group":"","metric":"mongo.status.opcounters.total","duration":1,"level":"warn",)"
            R"("score":7.25,"digest":"0","message":"MongoDB Server Stall - Duration 1.00s, Severity 7.25","meta":""})"
            "\n");
  // The mask can be read only by setting another one, so it is 0 for a moment and then put back.
  // It belongs to the whole process; the recorder has been joined by now, so its file is not
  // affected.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A mask of 022 leaves 0640 as it is, and 077 makes it 0600.
  EXPECT_EQ(fs::status(dir.path() / name).permissions(), static_cast<fs::perms>(0640 & ~mask));
  EXPECT_EQ(r.table.Get("tracker.recordFaults"), "OK");
}

TEST(RecorderTest, AnEventOlderThanTheInterludeBeforeTheLatestTickIsDropped) {
  TempDir dir;
  // The drop is logged at debug level, so the capture has to include it.
  testing::LogCapture log(log::DEBUG);
  auto t = NewTracker(dir, "a");
  Recorder r(t);
  // Before the first tick nothing is too old.
  r.Send(Fault("early", 1));
  // The limit is now kBase, which equals the start of "edge". One more second moves the limit past
  // the start of "old".
  r.Tick(kBase + minutes(2));
  r.Send(Fault("edge"));  // exactly the interlude before the tick: kept
  r.Tick(kBase + minutes(2) + seconds(1));
  r.Send(Fault("old"));
  r.Finish();
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a-early.fault", "a-edge.fault"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);  // after the check-in's own line
  EXPECT_EQ(lines[1],
            "[DEBUG] fault is too old, ignoring: api_client.Event{Start:1700000000, UUID:\"old\", Host:42, "
            "Type:\"MongoDB Server Stall\", Category:\"stall\", Group:\"\", Metric:\"mongo.status.opcounters.total\", "
            "Duration:1, Level:\"warn\", Score:7.25, Digest:0, Message:\"MongoDB Server Stall - Duration 1.00s, "
            "Severity 7.25\", Meta:\"\", Action:\"\", Alert:0, Internal:false, Resolved:false}");
}

TEST(RecorderTest, ALeftoverTemporaryIsTruncatedAndAFailedMoveLeavesNoTemporary) {
  TempDir dir;
  testing::LogCapture log;
  auto t = NewTracker(dir, "a");
  // The leftover is longer than the event's JSON. If the recorder opened it without truncating,
  // the tail of x would follow the JSON and the exact comparison below would fail.
  WriteFile(dir.path() / "a-u1.fault.tmp", std::string(4096, 'x'), kBase);
  // The final name is taken by a directory that is not empty: the move fails.
  fs::create_directories(dir.path() / "a-u2.fault" / "x");
  Recorder r(t);
  r.Send(Fault("u1"));
  r.Send(Fault("u2"));
  r.Finish();
  EXPECT_EQ(ReadFile(dir.path() / "a-u1.fault"), *api_client::EventToJson(Fault("u1")) + "\n");
  // Neither .tmp name is left: the first was renamed, and the second was removed after its rename
  // failed.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a-u1.fault", "a-u2.fault"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] rename " + t->FaultPath("u2") + ".tmp " + t->FaultPath("u2") + ": ", 0), 0u)
      << lines[0];
}

TEST(RecorderTest, AnEventThatCannotBeEncodedIsDroppedWithAWarning) {
  TempDir dir;
  testing::LogCapture log;
  auto t = NewTracker(dir, "a");
  Event e = Fault("nan");
  e.score = std::numeric_limits<double>::quiet_NaN();
  Recorder r(t);
  r.Send(e);
  r.Finish();
  // Encoding fails before any file appears, under the final or the temporary name.
  EXPECT_TRUE(Listing(dir.path()).empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("[WARN] encode fault nan: json: unsupported value", 0), 0u) << log.Lines()[0];
}

TEST(RecorderTest, AnInfiniteScoreKeepsTheFaultWithTheLargestFiniteScore) {
  TempDir dir;
  auto t = NewTracker(dir, "a");
  Event e = Fault("inf");
  // JSON has no infinity. Unlike NaN, which has no nearest number, it is replaced by the largest
  // double, so the fault still reaches the other agents; the message keeps its "+Inf".
  e.score = std::numeric_limits<double>::infinity();
  e.message = "MongoDB Server Stall - Duration 1.00s, Severity +Inf";
  Recorder r(t);
  r.Send(e);
  r.Finish();
  auto back = DecodeFaultFile(ReadFile(dir.path() / "a-inf.fault"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->score, std::numeric_limits<double>::max());
  EXPECT_EQ(back->message, e.message);
}

struct ReaderFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Tracker> t = NewTracker(dir, "bm-mongo-metrics");
  kit::Chan<Event> out{5};
  checkin::Table table;
  std::shared_ptr<checkin::State> state = table.Start("tracker.detectFaults");
  // The uuid inside the file is "sibling" whatever the file is called, so a test recognises the
  // event by its content.
  std::string good = *api_client::EventToJson(Fault("sibling")) + "\n";
};

TEST_F(ReaderFixture, PassesOnFreshSiblingFilesOnlyAndRemovesEverySiblingFileOnTheSixthTick) {
  testing::LogCapture log;
  const auto p = dir.path();
  WriteFile(p / "x.fault.tmp", good, kBase);                      // being written
  WriteFile(p / "bm-mongo-metrics-own.fault", good, kBase);       // our own
  WriteFile(p / "other-bm-mongo-metrics.fault", good, kBase);     // names us: ours too
  WriteFile(p / "notes.txt", good, kBase);                        // not a fault file
  WriteFile(p / "old.fault", good, kBase - minutes(3));           // older than the interlude
  WriteFile(p / "bad.fault", "{not json", kBase);                 // undecodable
  // One byte over the limit. Its content is blanks only, but the size is what the warning reports.
  WriteFile(p / "huge.fault", std::string(kMaxFaultFileSize + 1, ' '), kBase);  // too large to read
  WriteFile(dir.path().parent_path() / (dir.path().filename().string() + "-target"), good, kBase);
  // The target has valid, fresh content, so it stays out of the queue only because the reader
  // refuses to open a link.
  fs::create_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-target"), p / "link.fault");
  // Fresh only at tick 0. At tick 1 it is already two minutes and one second old, so it has to be
  // taken by the first scan.
  WriteFile(p / "sib.fault", good, kBase - minutes(2));           // exactly the interlude old: fresh

  Scan(*t, Seconds(0, 5), out, *state);
  auto ev = out.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->uuid, "sibling");
  EXPECT_EQ(ev->score, 7.25);
  EXPECT_FALSE(out.TryRecv());
  // A name is remembered whether its file was passed on, too old or unreadable. That is why six
  // scans log each problem only once.
  EXPECT_EQ(t->FaultsSeen.size(), 5u);  // bad, huge, link, old, sib
  // Nothing is gone yet: the six ticks are counted from tick 0, when the names were first seen, so
  // removal is due at tick 6.
  EXPECT_EQ(Listing(p).size(), 9u);

  Scan(*t, Seconds(6, 6), out, *state);
  EXPECT_EQ(Listing(p), (std::vector<std::string>{"bm-mongo-metrics-own.fault", "notes.txt",
                                                  "other-bm-mongo-metrics.fault", "x.fault.tmp"}));
  EXPECT_TRUE(t->FaultsSeen.empty());
  // Removing link.fault takes away the link and not the file it points to.
  EXPECT_TRUE(fs::exists(dir.path().parent_path() / (dir.path().filename().string() + "-target")));
  fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-target"));

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[WARN] Couldn't unmarshall JSON for fault file bad.fault: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[WARN] read " + (p / "huge.fault").string() + ": larger than 65536 bytes");
  EXPECT_EQ(lines[2].rfind("[WARN] open " + (p / "link.fault").string() + ": ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "[INFO] acknowledged fault sib.fault");
  EXPECT_EQ(table.Get("tracker.detectFaults"), "OK");
}

TEST_F(ReaderFixture, AFileNameCannotForgeALogLine) {
  // Any local user may name a file in the shared directory (no "/" in a name).
  const std::string forged = "x\n[FATAL] pid[1] forged\x1b[2J\xff.fault";
  // The name holds a newline, a terminal escape sequence and a byte that is not valid UTF-8. Its
  // content is good, so the acknowledgement has to print the name; the next file does the same for
  // the warning.
  WriteFile(dir.path() / forged, good, kBase);
  WriteFile(dir.path() / ("bad\r\n[FATAL] pid[1] forged.fault"), "{not json", kBase);
  testing::LogCapture log;
  Scan(*t, Seconds(0, 0), out, *state);
  ASSERT_TRUE(out.TryRecv());
  std::string text = log.Text();
  // Two files give two lines. A raw newline from either name would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(log.Lines(),
              ::testing::UnorderedElementsAre(
                  "[INFO] acknowledged fault x\\n[FATAL] pid[1] forged\\x1b[2J\\xff.fault",
                  ::testing::StartsWith("[WARN] Couldn't unmarshall JSON for fault file "
                                        "bad\\r\\n[FATAL] pid[1] forged.fault: ")));
}

TEST_F(ReaderFixture, AFullQueueReadsTheFileAgainUntilItFitsThenRemovesItSixTicksLater) {
  WriteFile(dir.path() / "sib.fault", good, kBase);
  kit::Chan<Event> full(1);
  // An empty event takes the only slot, so the reader cannot deliver until the test removes it.
  ASSERT_TRUE(full.TrySend(Event{}));
  // Ten scans are more than the six after which a delivered file is removed. The file must survive
  // them, since its fault has not been passed on.
  Scan(*t, Seconds(0, 9), full, *state);
  EXPECT_TRUE(fs::exists(dir.path() / "sib.fault"));
  (void)full.TryRecv();  // room now
  // Delivery succeeds at tick 10 and the count starts there, so tick 15 still finds the file and
  // tick 16 removes it.
  Scan(*t, Seconds(10, 15), full, *state);
  EXPECT_EQ(full.TryRecv()->uuid, "sibling");
  EXPECT_TRUE(fs::exists(dir.path() / "sib.fault"));
  Scan(*t, Seconds(16, 16), full, *state);
  EXPECT_FALSE(fs::exists(dir.path() / "sib.fault"));
  EXPECT_FALSE(full.TryRecv());
}

TEST_F(ReaderFixture, ANameRemovedByAnotherSiblingIsForgotten) {
  WriteFile(dir.path() / "sib.fault", good, kBase);
  Scan(*t, Seconds(0, 1), out, *state);
  EXPECT_EQ(t->FaultsSeen.size(), 1u);
  fs::remove(dir.path() / "sib.fault");
  // Names missing from the latest listing are dropped, which keeps FaultsSeen from growing with
  // files that others have removed.
  Scan(*t, Seconds(2, 2), out, *state);
  EXPECT_TRUE(t->FaultsSeen.empty());
}

// Drops the calling thread's right to ignore file permissions (root has it);
// capabilities belong to each thread, so the rest of the process keeps them.
bool DropFileOverrides() {
  // Pid 0 means the calling thread. Version 3 of the interface spreads the capabilities over two
  // 32-bit words, hence the array of two.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // cap / 32 picks the word and cap % 32 the bit. Only the effective set is cleared, which is the
  // one the kernel checks on file access.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(ReaderFixture, AFileThatCannotBeRemovedIsPassedOnOnce) {
  WriteFile(dir.path() / "sib.fault", good, kBase);
  // Read and execute still allow listing the directory and opening its files. Deleting an entry
  // needs write permission on the directory, so only the removal fails.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  bool dropped = false;
  // The capabilities are dropped in a short-lived thread, so the test's own thread keeps them.
  std::thread([&] {
    dropped = DropFileOverrides();
    // 21 ticks go well past the first attempt at removal. Had the failure made the reader forget
    // the name, the still fresh file would be queued again and Len would exceed 1.
    if (dropped) Scan(*t, Seconds(0, 20), out, *state);
  }).join();
  // Without the drop, root could remove the file regardless of the permissions and the test would
  // prove nothing.
  if (!dropped) GTEST_SKIP() << "cannot drop the file-permission capabilities";
  EXPECT_TRUE(fs::exists(dir.path() / "sib.fault"));
  EXPECT_EQ(out.Len(), 1u);
}

TEST_F(ReaderFixture, ADirectoryThatCannotBeListedIsAnErrorOnEachTick) {
  testing::LogCapture log;
  t->NotifyDir = (dir.path() / "missing").string();
  Scan(*t, Seconds(0, 1), out, *state);
  EXPECT_EQ(table.Get("tracker.detectFaults"), "Error");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[WARN] open " + t->NotifyDir + ": No such file or directory");
  fs::create_directories(t->NotifyDir);
  // The error lasts only until the next good scan: the reader keeps running, and an empty
  // directory counts as OK.
  Scan(*t, Seconds(2, 2), out, *state);
  EXPECT_EQ(table.Get("tracker.detectFaults"), "OK");
}

TEST(TrackerTest, TwoAgentsShareOneDirectoryEachReadingOnlyTheOther) {
  TempDir dir;
  auto a = NewTracker(dir, "agent-a");
  auto b = NewTracker(dir, "agent-b");
  {
    // The block's end destroys the recorder, which joins its thread, so the file is complete
    // before the directory is listed.
    Recorder ra(a);
    ra.Send(Fault("from-a"));
  }
  {
    Recorder rb(b);
    rb.Send(Fault("from-b"));
  }
  // Written now: make the files as old as the ticks say.
  for (const auto& name : Listing(dir.path())) fs::last_write_time(dir.path() / name, fs::file_time_type::clock::from_sys(kBase));
  checkin::Table table;
  auto sa = table.Start("a");
  auto sb = table.Start("b");
  kit::Chan<Event> to_a(5), to_b(5);
  // Six ticks each, one short of removal, so that both agents have read before either deletes.
  Scan(*a, Seconds(0, 5), to_a, *sa);
  Scan(*b, Seconds(0, 5), to_b, *sb);
  EXPECT_EQ(to_a.TryRecv()->uuid, "from-b");
  EXPECT_EQ(to_b.TryRecv()->uuid, "from-a");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"agent-a-from-a.fault", "agent-b-from-b.fault"}));
  // Agent a removes the file it read, from agent-b, and leaves its own for b to remove. Each file
  // is therefore deleted by its reader and not by its writer.
  Scan(*a, Seconds(6, 6), to_a, *sa);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"agent-a-from-a.fault"});
  Scan(*b, Seconds(6, 6), to_b, *sb);
  EXPECT_TRUE(Listing(dir.path()).empty());
  EXPECT_FALSE(to_a.TryRecv());
  EXPECT_FALSE(to_b.TryRecv());
}

TEST(TrackerTest, StartRunsBothTasksOnTheTickerAndStopEndsBoth) {
  TempDir dir;
  // The tasks are detached and hold the ticker until they have returned, so
  // its clock must outlive the test.
  static kit::FakeClock clock(kBase);
  auto ticker = core::polytick::Ticker::New(seconds(1), seconds(-1), clock);
  ASSERT_TRUE(ticker);
  auto t = NewTracker(dir, "agent-a");
  // The detached tasks may outlive this function's locals, so the channels are shared objects and
  // not on the stack.
  auto in = kit::MakeChan<Event>(5);
  auto out = kit::MakeChan<Event>(5);
  t->Start((*ticker)->Subscribe("faultTracker1"), (*ticker)->Subscribe("faultTracker2"), in, out);
  in->Send(Fault("started"));
  t->Stop();
  // Both tasks leave their subscriptions, which opens the stopped ticker's barrier.
  (*ticker)->Stop();
  // Starts as a value the assertion rejects, so only a channel reported as closed lets the test
  // pass.
  kit::RecvStatus finished = kit::RecvStatus::kValue;
  (*ticker)->FinishCh().RecvFor(testing::kPatience, &finished);
  ASSERT_EQ(finished, kit::RecvStatus::kClosed) << "a task kept its subscription";
  EXPECT_FALSE((*ticker)->IsSubscribed("faultTracker1"));
  EXPECT_FALSE((*ticker)->IsSubscribed("faultTracker2"));
  // Start registers its tasks in the process-wide table, unlike the tests above, which pass a
  // state from a table of their own.
  EXPECT_EQ(checkin::Default().Get("tracker.recordFaults"), "ExitedOK");
  EXPECT_EQ(checkin::Default().Get("tracker.detectFaults"), "ExitedOK");
}

}  // namespace
}  // namespace bm::afd::tracker
