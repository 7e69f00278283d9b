/*
 * Pins the exact text PrettyPrint returns for scalars, pointers, containers, variants and records.
 * Its first argument chooses between the one-line form (false) and the indented form (true). The
 * sample records are registered with BM_PRETTY_RECORD in their own namespace, and the tests in
 * bm::common print them alone or nested in lists and pointers.
 */
#include "common/prettyprint.h"

#include <gtest/gtest.h>

namespace bm::test_pretty {

struct UsersData {
  std::string User;
  std::string Db;
};
// The string becomes the prefix of the printed type name, as in mongo.UsersData, and the listed
// members are printed in this order.
BM_PRETTY_RECORD("mongo", UsersData, User, Db)

struct InfoData {
  std::vector<std::shared_ptr<UsersData>> Users;
  int64_t Count;
  // Absent and empty differ in print: nullopt gives []int32(nil), an empty vector gives []int32{}.
  std::optional<std::vector<int>> Missing;
};
BM_PRETTY_RECORD("mongo", InfoData, Users, Count, Missing)

struct Named {
  // Not named in the registration below, so it must not show up in the output.
  int hidden = 0;
  std::string String() const { return "line one\nline \"two\""; }
};
BM_PRETTY_RECORD("version", Named)

// A decoded document node: any value, including lists and maps of nodes.
struct Node {
  std::variant<std::monostate, double, std::string, std::vector<Node>, std::map<std::string, Node>> v;
};
// Hands the printer the variant inside, by reference, so a node prints as its content with no Node
// wrapper around it.
inline const auto& PrettyUnwrap(const Node& n) { return n.v; }

}  // namespace bm::test_pretty

namespace bm::common {
namespace {

using test_pretty::InfoData;
using test_pretty::Named;
using test_pretty::UsersData;
using Any = std::variant<std::monostate, double, std::string, int64_t, bool>;
// Expected in place of an element type such as a variant, a pointer or a nested list.
const std::string U(kPrettyUnnamed);

TEST(PrettyPrintTest, PlainValuesUseTheLiteralForm) {
  EXPECT_EQ(PrettyPrint(false, std::string("x")), "\"x\"");
  EXPECT_EQ(PrettyPrint(false, std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(PrettyPrint(false, -42), "-42");
  // Unsigned integers print in hex, signed ones in decimal.
  EXPECT_EQ(PrettyPrint(false, uint32_t{255}), "0xff");
  EXPECT_EQ(PrettyPrint(false, 1.5), "1.5");
  EXPECT_EQ(PrettyPrint(false, 1e6), "1e+06");
  EXPECT_EQ(PrettyPrint(false, 123456.0), "123456");
  EXPECT_EQ(PrettyPrint(false, 0.00001), "1e-05");
  EXPECT_EQ(PrettyPrint(false, true), "true");
  EXPECT_EQ(PrettyPrint(false, Any()), "<nil>");
  EXPECT_EQ(PrettyPrint(false, nullptr), "<nil>");
}

TEST(PrettyPrintTest, ReferencesAndAbsentValues) {
  int seven = 7;
  EXPECT_EQ(PrettyPrint(false, &seven), "&7");
  EXPECT_EQ(PrettyPrint(false, static_cast<int*>(nullptr)), "nil");
  EXPECT_EQ(PrettyPrint(false, std::shared_ptr<UsersData>()), "nil");
  EXPECT_EQ(PrettyPrint(false, std::optional<std::vector<std::string>>()), "[]string(nil)");
  EXPECT_EQ(PrettyPrint(false, std::optional<std::map<std::string, int>>()), "map[string]int32(nil)");
  EXPECT_EQ(PrettyPrint(false, std::map<std::string, int>()), "map[string]int32{}");
  EXPECT_EQ(PrettyPrint(false, std::vector<std::vector<int>>{{1}, {}}),
            "[]" + U + "{[]int32{1}, []int32{}}");
}

TEST(PrettyPrintTest, MapsSortTheirKeysAndShowTheirTypes) {
  // An unordered_map has no fixed order, so this passes only if keys are sorted; byte order puts
  // "B" (66) before "a" (97).
  std::unordered_map<std::string, Any> m = {{"b", std::string("x")}, {"a", 1.5}, {"B", true}};
  EXPECT_EQ(PrettyPrint(false, m), "map[string]" + U + "{\"B\": true, \"a\": 1.5, \"b\": \"x\"}");
  EXPECT_EQ(PrettyPrint(true, std::map<std::string, Any>{{"a", 1.5}, {"b", std::string("x")}}),
            "map[string]" + U + "{\n  \"a\": 1.5,\n  \"b\": \"x\"}");
  // A key that is not a string shows as its type, not as 3.
  EXPECT_EQ(PrettyPrint(false, std::map<int, int>{{3, 4}}), "map[int32]int32{<int32 Value>: 4}");
}

TEST(PrettyPrintTest, DynamicValuesRenderAsWhatTheyHold) {
  using test_pretty::Node;
  std::map<std::string, Node> doc;
  doc["ok"] = Node{1.0};
  doc["queryPlanner"] = Node{std::map<std::string, Node>{{"winningPlan", Node{std::string("COLLSCAN")}}}};
  doc["warnings"] = Node{std::vector<Node>{Node{}, Node{std::string("w")}}};
  EXPECT_EQ(PrettyPrint(false, doc), "map[string]" + U + "{\"ok\": 1, \"queryPlanner\": map[string]" + U +
                                         "{\"winningPlan\": \"COLLSCAN\"}, \"warnings\": []" + U + "{<nil>, \"w\"}}");
}

TEST(PrettyPrintTest, RecordsShowTheirFieldsInOrder) {
  InfoData info{{std::make_shared<UsersData>(UsersData{"brackenmoor", "admin"}), nullptr}, 2, std::nullopt};
  EXPECT_EQ(PrettyPrint(false, info),
            "mongo.InfoData{Users: []" + U + "{&mongo.UsersData{User: \"brackenmoor\", Db: \"admin\"}, nil}, "
            "Count: 2, Missing: []int32(nil)}");
}

TEST(PrettyPrintTest, IndentationGrowsTwoBlanksPerLevel) {
  // Users sits at 2 blanks and its element at 4, but the fields behind the pointer at 8, since the
  // pointer takes a level too.
  InfoData info{{std::make_shared<UsersData>(UsersData{"u", "d"})}, 1, std::vector<int>{}};
  EXPECT_EQ(PrettyPrint(true, info),
            "mongo.InfoData{\n"
            "  Users: []" + U + "{\n"
            "    &mongo.UsersData{\n"
            "        User: \"u\",\n"
            "        Db: \"d\"}},\n"
            "  Count: 1,\n"
            "  Missing: []int32{\n"
            "    }}");
}

TEST(PrettyPrintTest, ARecordWithItsOwnTextShowsItQuoted) {
  // The one-line form turns the line break into a blank; the indented form keeps it as an escaped
  // \n.
  EXPECT_EQ(PrettyPrint(false, Named{}), "version.Named{\"line one line \\\"two\\\"\"}");
  EXPECT_EQ(PrettyPrint(true, Named{}), "version.Named{\n  \"line one\\nline \\\"two\\\"\"}");
}

}  // namespace
}  // namespace bm::common
