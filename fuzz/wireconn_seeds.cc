// Seeds of the connection fuzz target: conversations a client and a server
// have, as chunks of its input format.
#include <string>

#include "support/frames.h"
#include "support/wire_messages.h"

namespace w = bm::testing::wire;

namespace {

struct Stream {
  w::Bytes bytes;
  // One chunk: the direction, the milliseconds before it, the bytes.
  void Add(bool request, uint8_t ms, const w::Bytes& b) {
    bytes.push_back(uint8_t(ms << 2 | (request ? 1 : 0)));
    bytes.push_back(uint8_t(b.size()));
    bytes.push_back(uint8_t(b.size() >> 8));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto sel = w::Json(R"({"status": "A", "qty": {"$lt": 30}})");

  Stream find;
  find.Add(true, 0, w::Message(1, 0, 2004, w::Query("shop.orders", sel)));
  find.Add(false, 3, w::Message(50, 1, 1, w::Reply({sel}, 0, 77)));
  find.Add(true, 1, w::Message(2, 0, 2005, w::GetMore("shop.orders", 77)));
  find.Add(false, 2, w::Message(51, 2, 1, w::Reply({sel}, 0, 77)));
  find.Add(true, 1, w::Message(3, 0, 2007, w::KillCursors({77})));
  bm::testing::frames::WriteFile(dir + "/find", find.bytes);

  Stream msg;
  msg.Add(true, 0, w::Message(1, 0, 2013, w::Msg(w::Json(R"({"insert": "t", "$db": "shop"})"), "documents", {sel})));
  msg.Add(false, 1, w::Message(60, 1, 2013, w::Msg(w::Json(R"({"ok": 0, "errmsg": "dup", "code": 11000})"))));
  msg.Add(true, 0, w::Message(2, 0, 2010, w::Command("admin", "ping", w::Json(R"({"ping": 1})"))));
  msg.Add(false, 1, w::Message(61, 2, 2011, w::Reply({})));
  msg.Add(true, 0, w::Message(0, 0, 2002, w::Insert("shop.t", {sel})));
  bm::testing::frames::WriteFile(dir + "/msg", msg.bytes);

  Stream login;
  login.Add(true, 0,
            w::Message(1, 0, 2004, w::Query("admin.$cmd", w::Json(R"({"authenticate": 1, "user": "bob", "key": "k"})"))));
  login.Add(false, 1, w::Message(70, 1, 1, w::Reply({w::Json(R"({"ok": 1})")})));
  login.Add(true, 0, w::Message(2, 0, 2001, w::Update("shop.t", sel, sel)));
  login.Add(false, 1, w::Message(71, 2, 2011, w::Reply({w::Json(R"({"errmsg": "x"})")})));
  bm::testing::frames::WriteFile(dir + "/login", login.bytes);

  // Messages read in part: a reply past its read limit, in two chunks, and
  // compressed messages (no rule) on both sides.
  Stream large;
  large.Add(true, 0, w::Message(1, 0, 2013, w::Msg(w::Json(R"({"find": "t", "$db": "shop"})"))));
  std::string blob(20000, 'x');
  w::Bytes batch = w::Message(
      80, 1, 2013, w::Msg(w::Json(R"({"cursor": {"id": 0, "firstBatch": [{"v": ")" + blob + R"("}]}, "ok": 1})")));
  large.Add(false, 1, w::Bytes(batch.begin(), batch.begin() + 9000));
  large.Add(false, 0, w::Bytes(batch.begin() + 9000, batch.end()));
  w::Bytes zipped = {0xdd, 0x07, 0, 0, 100, 0, 0, 0, 2, 'z', 'z', 'z', 'z'};  // OP_MSG, 100 bytes, zlib
  large.Add(true, 0, w::Message(2, 0, 2012, zipped));
  large.Add(false, 1, w::Message(81, 2, 2012, zipped));
  bm::testing::frames::WriteFile(dir + "/large", large.bytes);

  // An error reply padded past the read limit: its code comes before the cut.
  Stream long_error;
  long_error.Add(true, 0, w::Message(1, 0, 2013, w::Msg(w::Json(R"({"insert": "t", "$db": "shop"})"))));
  w::Bytes error = w::Message(
      90, 1, 2013, w::Msg(w::Json(R"({"ok": 0, "errmsg": "boom", "code": 11000, "pad": ")" + blob + R"("})")));
  long_error.Add(false, 1, w::Bytes(error.begin(), error.begin() + 16000));
  long_error.Add(false, 0, w::Bytes(error.begin() + 16000, error.end()));
  bm::testing::frames::WriteFile(dir + "/long_error", long_error.bytes);
  return 0;
}
