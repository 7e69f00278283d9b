/*
 * Drives the MongoDB client over loopback connections to scripted servers and checks what callers
 * see: replies, error codes, message texts and error kinds. A Session is dialled or opened once,
 * and whoever uses it takes a SessionCopy to run commands, finds and explains. The fixture starts
 * a new server from kScenario for each test, so journal entries and faults from one test do not
 * reach another. Two groups of errors are kept apart throughout: those carrying the server's own
 * code from a reply, and those the client raises itself.
 */
#include "mongoclient/mongoclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/closed_port.h"
#include "support/legacy_mongo_server.h"
#include "support/mongo_server/mongo_server.h"
#include "support/wait_until.h"

namespace bm::mongoclient {
namespace {

namespace ms = bm::testing::mongo_server;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string kDir = std::string(BM_SOURCE_DIR) + "/tests/support/mongo_server";

// The find tests rely on the _id values 1 to 3 in this order, with "b" on 2 alone. For explain,
// "test" answers normally, "locked" refuses with code 13, and "odd" replies without an "ok" field.
// The second user's names are full of characters that separate the parts of a MongoDB URI.
const char* const kScenario = R"({
  "profile": {"role": "standalone", "maxWireVersion": 8},
  "users": [
    {"user": "admin", "pwd": "stand-in-admin", "roles": [{"role": "root", "db": "admin"}]},
    {"user": "we@ird/na?me&x,y", "db": "odd/db?x", "pwd": "p@ss:/?&,w%rd", "roles": []}
  ],
  "commands": [
    {"name": "serverStatus", "replyFile": "replies/serverStatus-4.2.8-rs-primary.json"},
    {"name": "collStats", "db": "test", "match": {"collStats": "users"}, "reply": {"ns": "test.users", "ok": 1.0}},
    {"name": "replSetGetStatus", "error": {"code": 76, "errmsg": "not running with --replSet"}},
    {"name": "explain", "db": "test", "reply": {"queryPlanner": {"namespace": "test.c"}, "ok": 1.0}},
    {"name": "explain", "db": "locked", "error": {"code": 13, "errmsg": "not authorized on locked"}},
    {"name": "explain", "db": "odd", "reply": {"queryPlanner": {}}},
    {"name": "listCollections", "db": "test", "reply": {"cursor": {"id": {"$numberLong": "0"},
      "ns": "test.$cmd.listCollections", "firstBatch": [{"name": "c", "type": "collection"}]}, "ok": 1.0}},
    {"name": "listIndexes", "db": "test", "reply": {"cursor": {"id": {"$numberLong": "0"},
      "ns": "test.c", "firstBatch": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]}, "ok": 1.0}}
  ],
  "collections": [
    {"ns": "test.c", "docs": [{"_id": 1, "k": "a"}, {"_id": 2, "k": "b"}, {"_id": 3, "k": "a"}]}
  ]
})";

class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use server_ without
  // checking it.
  void SetUp() override {
    auto s = ms::Server::StartFromJson(kScenario, kDir);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }

  DialOptions Admin() const {
    DialOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(server_->port());
    o.user = "admin";
    o.password = "stand-in-admin";
    o.database = "admin";
    o.timeout = testing::kPatience;  // only a fault reaches it
    return o;
  }

  // ASSERT macros work only in functions returning void, so a failed dial is recorded with EXPECT
  // and handed back as null. Callers must assert on the pointer before using it.
  SessionPtr DialAdmin() {
    auto s = Session::Dial(Admin());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  std::unique_ptr<ms::Server> server_;
};

// Text that does not parse is recorded as a test failure and gives an empty document, so the
// calling test carries on.
Document Json(std::string_view text) {
  auto d = Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : Document();
}


// A port must be a whole decimal number from 1 to 65535. An IPv6 address ends up in one pair of
// brackets whether or not it came with them, while brackets around anything else, as in "[h]", are
// refused. Hosts holding @, /, ? or a comma are refused because a MongoDB URI uses these as
// separators, and they could change which host or options the address stands for.
TEST(DialAddressTest, BracketsIPv6AndRefusesWhatIsNoHostOrPort) {
  struct Case {
    std::string host, port, want;  // want empty: refused
  } cases[] = {
      {"127.0.0.1", "27017", "127.0.0.1:27017"},
      {"db-1.example_x", "1", "db-1.example_x:1"},
      {"::1", "27017", "[::1]:27017"},
      {"[::1]", "27017", "[::1]:27017"},
      {"fe80::1:2", "65535", "[fe80::1:2]:65535"},
      {"h", "", ""},
      {"h", "0", ""},
      {"h", "65536", ""},
      {"h", "27017x", ""},
      {"", "27017", ""},
      {"%", "27017", ""},
      {"a@b", "1", ""},
      {"a/b", "1", ""},
      {"a?b=c", "1", ""},
      {"a,b:2", "1", ""},
      {"[h]", "1", ""},
      {"::zz", "1", ""},
  };
  for (const auto& c : cases) {
    auto got = DialAddress(c.host, c.port);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.host << " " << c.port;
      EXPECT_EQ(got.error().code(), kInvalidArgument);
    } else {
      ASSERT_TRUE(got.ok()) << c.host << " " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A bad address that DialAddress reports as kInvalidArgument comes out of Dial with the reason in
// front of the fixed ending "no reachable servers". The codes still differ: a bad host gives
// kNameResolution, a bad port kUnreachable.
TEST(DialTest, AnAddressThatCannotBeDialledIsUnreachable) {
  DialOptions o;
  o.host = "%";
  o.port = "27017";
  auto s = Session::Dial(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid host \"%\": no reachable servers");
  EXPECT_EQ(s.error().code(), kNameResolution);
  EXPECT_TRUE(IsUnreachable(s.error()));
  o.host = "localhost";
  o.port = "";
  s = Session::Dial(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid port \"\": no reachable servers");
  EXPECT_EQ(s.error().code(), kUnreachable);
}

TEST(DialTest, ARefusedPortIsNoReachableServers) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = testing::ClosedPort();
  auto s = Session::Dial(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kConnectionRefused);
  EXPECT_THAT(s.error().message(), EndsWith(": no reachable servers"));
  // The message must also name the address that was tried, as the code alone does not say which
  // server refused.
  EXPECT_THAT(s.error().message(), HasSubstr("127.0.0.1:" + o.port));
  EXPECT_EQ(KindName(s.error()), "mongoclient.ServerSelectionError");
}

TEST(DialTest, ServersOlderThanWireVersionSixAreRefusedWithAClearError) {
  // The server announces wire version 5, one below the 6 that came with MongoDB 3.6. It was
  // reached and it answered, so the error must not count as unreachable, or callers would take an
  // old server for one that is down.
  testing::LegacyMongoServer old(5);
  ASSERT_NE(old.port(), 0);
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(old.port());
  o.timeout = testing::kPatience;  // the refusal comes with the first reply
  auto s = Session::Dial(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kUnsupportedServer);
  EXPECT_THAT(s.error().message(), HasSubstr("wire version 5"));
  EXPECT_THAT(s.error().message(), HasSubstr("older than MongoDB 3.6"));
  EXPECT_FALSE(IsUnreachable(s.error()));
}

TEST_F(SessionTest, AWrongPasswordIsAnAuthenticationError) {
  DialOptions o = Admin();
  o.password = "wrong";
  auto s = Session::Dial(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kAuthFailed);
  // Leaving off the first letter accepts the word in either case. The check after it makes sure
  // the password that was tried is not repeated in the message.
  EXPECT_THAT(s.error().message(), HasSubstr("uthentication failed"));
  EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("wrong")));
}

// The "%rd" in the password is no valid percent escape, and the other characters are URI
// separators, so these values would be misread or rejected if they went into a URI unescaped. The
// database option is where the user is looked up, as the "db" in the reply shows. Address() gives
// host and port without any login data.
TEST_F(SessionTest, NamesWithURICharactersLogInAsThemselves) {
  DialOptions o = Admin();
  o.user = "we@ird/na?me&x,y";
  o.password = "p@ss:/?&,w%rd";
  o.database = "odd/db?x";
  auto s = Session::Dial(o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto reply = (*s)->Copy().RunAdmin(DocBuilder().Int32("connectionStatus", 1).Finish());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Path("authInfo.authenticatedUsers.0.user").AsString(), "we@ird/na?me&x,y");
  EXPECT_EQ(reply->Path("authInfo.authenticatedUsers.0.db").AsString(), "odd/db?x");
  EXPECT_EQ((*s)->Address(), "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(SessionTest, CommandsGiveRepliesAndTheServersOwnCodes) {
  SessionPtr s = DialAdmin();
  ASSERT_TRUE(s);
  SessionCopy c = s->Copy();
  auto status = c.RunAdmin(DocBuilder().Int32("serverStatus", 1).Finish());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE((*status)["ok"].IsOne());
  EXPECT_FALSE((*status)["version"].StringOr().empty());

  auto stats = c.Run("test", DocBuilder().String("collStats", "users").Finish());
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ((*stats)["ns"].AsString(), "test.users");

  // Code 76 is scripted in the scenario. Nothing there matches "noSuchCommand", which gets 59,
  // MongoDB's code for an unknown command. Both must reach the caller unchanged.
  struct Case {
    Document cmd;
    int code;
  } cases[] = {
      {DocBuilder().Int32("replSetGetStatus", 1).Finish(), 76},
      {DocBuilder().Int32("noSuchCommand", 1).Finish(), 59},
  };
  for (const auto& cs : cases) {
    auto r = c.RunAdmin(cs.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), cs.code) << r.error().message();
    EXPECT_EQ(KindName(r.error()), "mongoclient.ServerError");
  }
  // The explicit length keeps the zero byte in the name; without it the database would simply be
  // "a" and nothing would be tested.
  auto bad = c.Run(std::string_view("a\0b", 3), DocBuilder().Int32("ping", 1).Finish());
  EXPECT_EQ(bad.error().code(), kInvalidArgument);
}

TEST_F(SessionTest, AnUnauthenticatedCommandCarriesCode13) {
  DialOptions o = Admin();
  // An empty user means dialling without a login. The server still wants one, so the dial succeeds
  // and the failure appears only at a command that needs rights, with 13, MongoDB's Unauthorized.
  o.user.clear();
  auto s = Session::Dial(o);  // ping needs no login
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = (*s)->Copy().RunAdmin(DocBuilder().Int32("getCmdLineOpts", 1).Finish());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 13);
}

TEST_F(SessionTest, FindsHonourFilterSortLimitAndTheirBound) {
  SessionPtr s = DialAdmin();
  ASSERT_TRUE(s);
  SessionCopy c = s->Copy();
  FindOptions opts;
  // Reversed natural order over 1, 2, 3 gives 3, 2, 1, and the limit keeps 3 and 2. Limiting
  // before sorting would give 2 and 1 instead.
  opts.sort = Json(R"({"$natural": -1})");
  opts.limit = 2;
  auto docs = c.Find("test", "c", Document(), opts);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0]["_id"].AsInt64(), 3);
  EXPECT_EQ((*docs)[1]["_id"].AsInt64(), 2);

  auto one = c.FindOne("test", "c", Json(R"({"k": "b"})"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  // There are two layers: the result says whether the query worked, the optional inside it whether
  // a document matched. No match is a success holding an empty optional.
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((**one)["_id"].AsInt64(), 2);
  auto none = c.FindOne("test", "c", Json(R"({"k": "zzz"})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  FindOptions small;
  // Unlike limit, max_docs does not shorten the list. Three documents match, and passing the bound
  // of two is an error, so a caller cannot mistake a part for the whole.
  small.max_docs = 2;
  auto capped = c.Find("test", "c", Document(), small);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().code(), kTooManyDocuments);

  auto colls = c.ListCollections("test");
  ASSERT_TRUE(colls.ok()) << colls.error().message();
  ASSERT_EQ(colls->size(), 1u);
  EXPECT_EQ((*colls)[0]["name"].AsString(), "c");
  auto idx = c.ListIndexes("test", "c");
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  ASSERT_EQ(idx->size(), 1u);
  EXPECT_EQ((*idx)[0]["name"].AsString(), "_id_");
}

TEST_F(SessionTest, ExplainSendsTheFindWrappedWithQueryPlannerVerbosity) {
  SessionPtr s = DialAdmin();
  ASSERT_TRUE(s);
  Document filter = Json(R"({"k": "a", "n": {"$gt": 1}})");
  auto plan = s->Copy().Explain("test", "c", &filter);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->Path("queryPlanner.namespace").AsString(), "test.c");

  auto sent = server_->Journal("explain");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].db, "test");
  Document body = Json(sent[0].body);
  // Order matters because MongoDB takes the first key as the command's name. Only the first two
  // keys are pinned down, which leaves room for fields added after them. These views point into
  // body, which must outlive them.
  std::vector<std::string_view> keys;
  for (const auto& e : body.view()) keys.push_back(e.key);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "explain");
  EXPECT_EQ(keys[1], "verbosity");
  EXPECT_EQ(body["verbosity"].AsString(), "queryPlanner");
  auto inner = *body["explain"].AsDoc();
  std::vector<std::string_view> inner_keys;
  for (const auto& e : inner) inner_keys.push_back(e.key);
  EXPECT_THAT(inner_keys, ::testing::ElementsAre("find", "filter"));
  EXPECT_EQ(inner["find"].AsString(), "c");
  // The raw bytes of a document value are themselves a complete BSON document, so FromBytes can
  // take them as they are.
  EXPECT_EQ(Document::FromBytes(inner["filter"].raw())->ToJson(), filter.ToJson());

  // Without a filter the key is left out.
  std::vector<std::string_view> bare;
  // The command is kept in a variable because bare_inner and the collected keys point into its
  // bytes.
  Document cmd = ExplainCommand("c", nullptr);
  auto bare_inner = cmd["explain"].AsDoc();
  ASSERT_TRUE(bare_inner);
  for (const auto& e : *bare_inner) bare.push_back(e.key);
  EXPECT_THAT(bare, ::testing::ElementsAre("find"));
}

// Explain's caller reads the server's answer itself, refusals included; only
// failures on the way are errors.
TEST_F(SessionTest, ExplainGivesTheServersReplyWholeAlsoWhenItRefuses) {
  SessionPtr s = DialAdmin();
  ASSERT_TRUE(s);
  SessionCopy c = s->Copy();
  auto refused = c.Explain("locked", "c", nullptr);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  // A refusal arrives as a successful result, so the caller has to look at "ok", "code" and
  // "errmsg" in the reply. The same goes for the next reply, which has no "ok" at all.
  EXPECT_EQ(refused->Get("ok").type(), Type::kDouble);
  EXPECT_EQ(refused->Get("ok").AsDouble(), 0.0);
  EXPECT_EQ(refused->Get("code").AsInt64(), 13);
  EXPECT_EQ(refused->Get("errmsg").AsString(), "not authorized on locked");

  auto no_ok = c.Explain("odd", "c", nullptr);
  ASSERT_TRUE(no_ok.ok()) << no_ok.error().message();
  EXPECT_TRUE(no_ok->Get("ok").absent());
  EXPECT_TRUE(no_ok->Get("queryPlanner").AsDoc());

  // Other commands still take a refusal as an error.
  auto run = c.Run("locked", ExplainCommand("c", nullptr));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().code(), 13);

  // A connection closed in the middle of a reply leaves no answer to hand over, so here even
  // Explain gives an error. Its negative code sets it apart from the server's positive ones.
  // SetFault, like ValidateDocument, returns something that tests false on success.
  ASSERT_FALSE(server_->SetFault({.mode = ms::FaultMode::kCloseMidReply, .command = "explain"}));
  auto broken = c.Explain("test", "c", nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_LT(broken.error().code(), 0) << broken.error().message();
}

TEST_F(SessionTest, CopiesServeTasksInParallelAndAClosedCopyRefusesWork) {
  SessionPtr s = DialAdmin();
  ASSERT_TRUE(s);
  std::vector<std::thread> tasks;
  // Four threads with ten pings each make the 40 expected below. The counter is atomic because all
  // of them raise it, and the joins must come before it is read and before the session they
  // captured by reference is released.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      SessionCopy c = s->Copy();
      for (int i = 0; i < 10; ++i) {
        auto r = c.RunAdmin(DocBuilder().Int32("ping", 1).Finish());
        if (r.ok()) ++ok;
        EXPECT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, 40);

  SessionCopy c = s->Copy();
  // This copy is taken while c is still open, to show that closing c affects c alone.
  SessionCopy d = c.Copy();
  c.Close();
  EXPECT_TRUE(c.closed());
  auto r = c.RunAdmin(DocBuilder().Int32("ping", 1).Finish());
  EXPECT_EQ(r.error().code(), kClosed);
  EXPECT_TRUE(d.RunAdmin(DocBuilder().Int32("ping", 1).Finish()).ok());
  // The session outlives nothing it lent: the copy keeps the pool alive.
  s.reset();
  EXPECT_TRUE(d.RunAdmin(DocBuilder().Int32("ping", 1).Finish()).ok());
}

TEST_F(SessionTest, AfterTheServerComesBackTheSameCopyWorksWithoutARefresh) {
  DialOptions o = Admin();
  o.timeout = std::chrono::seconds(1);  // each try while the server is down waits this long
  // A slow machine may make a try with the server up run into that timeout
  // too: such a try is made again.
  SessionPtr s;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto dialled = Session::Dial(o);
    if (dialled.ok()) s = *dialled;
    return s != nullptr;
  }));
  SessionCopy c = s->Copy();
  Document ping = DocBuilder().Int32("ping", 1).Finish();
  ASSERT_TRUE(testing::WaitUntil([&] { return c.RunAdmin(ping).ok(); }));
  ASSERT_FALSE(server_->SetFault({ms::FaultMode::kRefuse, ""}));
  // The outage has to be observed before the fault is lifted. Without this wait the last check
  // could pass on a copy that had never failed, and would show nothing about recovery.
  EXPECT_TRUE(testing::WaitUntil([&] { return !c.RunAdmin(ping).ok(); })) << "the server never looked down";
  ASSERT_FALSE(server_->SetFault({ms::FaultMode::kNone, ""}));
  EXPECT_TRUE(testing::WaitUntil([&] { return c.RunAdmin(ping).ok(); })) << "the copy never reached the server again";
}

TEST_F(SessionTest, ADownServerEndsInNoReachableServers) {
  DialOptions o = Admin();
  // Unlike kPatience elsewhere, this timeout is expected to run out, so it is kept short. Stopping
  // the server after Open means the command is the first to find it gone, and the error must still
  // read as an unreachable server.
  o.timeout = std::chrono::milliseconds(300);
  auto s = Session::Open(o);  // no contact yet
  ASSERT_TRUE(s.ok());
  server_->Stop();
  auto r = (*s)->Copy().RunAdmin(DocBuilder().Int32("ping", 1).Finish());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), EndsWith("no reachable servers"));
  EXPECT_TRUE(IsUnreachable(r.error()));
}

}  // namespace
}  // namespace bm::mongoclient
