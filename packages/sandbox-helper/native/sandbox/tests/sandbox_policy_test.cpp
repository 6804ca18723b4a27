/*
 * Tests SandboxPolicy::from_json against a table of JSON texts and the policies they must decode
 * to, and a table of texts whose exact error message must match. Decoding accepts an object tagged
 * by its "type" member and also an array whose first element is the tag and whose later elements
 * fill the variant's members in order. Decoded policies are compared whole with operator==, so
 * every member, defaulted or not, is checked. Two plain tests pin the deepest accepted nesting and
 * what network_access() reports for each variant.
 */
#include "sandbox_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

using Readwrite = SandboxPolicy::WorkspaceReadwrite;
using Readonly = SandboxPolicy::WorkspaceReadonly;

// One row of the decode table: `name` also names the generated test, `text` is the JSON handed to
// from_json, and `expected` is the whole policy the result must equal.
struct DecodeCase {
  const char* name;
  std::string text;
  SandboxPolicy expected;
};
// Lets gtest show a parameter by its name alone instead of dumping the JSON text and policy.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodesTest : public testing::TestWithParam<DecodeCase> {};

// ASSERT stops before the result is dereferenced when decoding failed, and the streamed message
// shows from_json's own reason.
TEST_P(DecodesTest, Decodes) {
  auto policy = SandboxPolicy::from_json(GetParam().text);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    SandboxPolicy, DecodesTest,
    testing::Values(
        DecodeCase{"ReadwriteDefaults", R"({"type":"workspace_readwrite","cwd":"C:\\w"})",
                   {Readwrite{.cwd = "C:\\w"}}},
        DecodeCase{"ReadwriteEveryMember",
                   R"({"type":"workspace_readwrite","cwd":"w","additionalReadwritePaths":["a","b"],)"
                   R"("additionalReadonlyPaths":["r"],"networkAccess":true,"disableTmpWrite":true,)"
                   R"("blockGitWrites":true,"ignoreMapping":"m"})",
                   {Readwrite{.cwd = "w", .additional_readwrite_paths = {"a", "b"},
                              .additional_readonly_paths = {"r"}, .network_access = true,
                              .disable_tmp_write = true, .block_git_writes = true, .ignore_mapping = "m"}}},
        DecodeCase{"TagLastUnknownMembersOfAnyShape",
                   R"({"cwd":"C:\\w","networkAccess":true,"type":"workspace_readonly","extra":{"a":[1,2]}})",
                   {Readonly{.cwd = "C:\\w", .network_access = true}}},
        DecodeCase{"RepeatedUnknownKeys", R"({"type":"workspace_readonly","x":1,"x":"y","cwd":"c"})",
                   {Readonly{.cwd = "c"}}},
        DecodeCase{"InsecureNoneIgnoresMembers", R"({"type":"insecure_none","cwd":5})",
                   {SandboxPolicy::InsecureNone{}}},
        DecodeCase{"InsecureNoneArray", R"(["insecure_none"])", {SandboxPolicy::InsecureNone{}}},
        DecodeCase{"ReadonlyArray", R"(["workspace_readonly","C:\\w",[],false,null])", {Readonly{.cwd = "C:\\w"}}},
        DecodeCase{"ReadwriteArray", R"(["workspace_readwrite","w",["a"],[],true,false,true,"m"])",
                   {Readwrite{.cwd = "w", .additional_readwrite_paths = {"a"}, .network_access = true,
                              .block_git_writes = true, .ignore_mapping = "m"}}},
        DecodeCase{"NullIgnoreMappingIsAbsent", R"({"type":"workspace_readwrite","cwd":"a","ignoreMapping":null})",
                   {Readwrite{.cwd = "a"}}},
        DecodeCase{"IgnoreMappingIsNoPath",
                   R"({"type":"workspace_readonly","cwd":"a","ignoreMapping":"m\u0000\t"})",
                   {Readonly{.cwd = "a", .ignore_mapping = std::string("m\0\t", 3)}}},
        DecodeCase{"BlankTail", "{\"type\":\"insecure_none\"}\r\n\t \n", {SandboxPolicy::InsecureNone{}}},
        DecodeCase{"EscapesResolved", R"({"type":"workspace_readonly","cwd":"C:\\\u00e9"})",
                   {Readonly{.cwd = "C:\\\xC3\xA9"}}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A row of the reject table: `message` is compared in full, so any "at line L column C" suffix is
// part of what must match.
struct RejectCase {
  const char* name;
  std::string text;
  std::string message;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectsTest : public testing::TestWithParam<RejectCase> {};

// ASSERT_FALSE comes first so error() is read only from a failed result.
TEST_P(RejectsTest, Rejects) {
  auto policy = SandboxPolicy::from_json(GetParam().text);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message(), GetParam().message);
}

// Shared tail of every unknown-variant message, with the three tags in this order.
const std::string kVariants = "expected one of `insecure_none`, `workspace_readwrite`, `workspace_readonly`";

// Errors about the document's shape and syntax carry a line and column, while member type,
// missing-member and path errors here carry none. In TooDeep the opening
// `{"type":"insecure_none","x":` is 28 characters, so the 127th '[' sits at column 28 + 127 = 155,
// where the limit is hit.
INSTANTIATE_TEST_SUITE_P(
    SandboxPolicy, RejectsTest,
    testing::Values(
        // What the document is.
        RejectCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        RejectCase{"Blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        RejectCase{"Null", "null",
                   "invalid type: null, expected internally tagged enum SandboxPolicy at line 1 column 4"},
        RejectCase{"Integer", "5",
                   "invalid type: integer `5`, expected internally tagged enum SandboxPolicy at line 1 column 1"},
        RejectCase{"String", R"("insecure_none")",
                   "invalid type: string \"insecure_none\", expected internally tagged enum SandboxPolicy "
                   "at line 1 column 15"},
        RejectCase{"MisspeltLiteral", "nux", "expected ident at line 1 column 3"},
        RejectCase{"CutLiteral", "nul", "EOF while parsing a value at line 1 column 3"},
        // The tag.
        RejectCase{"NoTag", R"({"cwd":"a"})", "missing field `type` at line 1 column 11"},
        RejectCase{"EmptyArray", "[]", "missing field `type` at line 1 column 2"},
        RejectCase{"TwoTags", R"({"type":"insecure_none","type":"insecure_none"})",
                   "duplicate field `type` at line 1 column 30"},
        RejectCase{"TagNotString", R"({"type":5})",
                   "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        RejectCase{"TagCase", R"({"type":"Workspace_Readwrite"})",
                   "unknown variant `Workspace_Readwrite`, " + kVariants + " at line 1 column 29"},
        // Members of the object form.
        RejectCase{"MissingCwd", R"({"type":"workspace_readwrite"})", "missing field `cwd`"},
        RejectCase{"MissingCwdBeforeTail", R"({"type":"workspace_readwrite"} x)", "missing field `cwd`"},
        RejectCase{"DuplicateCwd", R"({"type":"workspace_readwrite","cwd":"a","cwd":"b"})", "duplicate field `cwd`"},
        RejectCase{"BoolGivenInteger", R"({"type":"workspace_readwrite","cwd":"a","networkAccess":1})",
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"BoolGivenNull", R"({"type":"workspace_readwrite","cwd":"a","networkAccess":null})",
                   "invalid type: null, expected a boolean"},
        RejectCase{"CwdGivenMap", R"({"type":"workspace_readonly","cwd":{}})", "invalid type: map, expected a string"},
        RejectCase{"ListGivenString", R"({"type":"workspace_readwrite","cwd":"a","additionalReadwritePaths":"x"})",
                   "invalid type: string \"x\", expected a sequence"},
        RejectCase{"ListElementNotString",
                   R"({"type":"workspace_readwrite","cwd":"a","additionalReadonlyPaths":["x",[]]})",
                   "invalid type: sequence, expected a string"},
        RejectCase{"IgnoreMappingGivenBool", R"({"type":"workspace_readonly","cwd":"a","ignoreMapping":true})",
                   "invalid type: boolean `true`, expected a string"},
        RejectCase{"UnconsultedMemberStillChecked", R"({"type":"workspace_readwrite","cwd":"a","blockGitWrites":"no"})",
                   "invalid type: string \"no\", expected a boolean"},
        // Path members holding a control character, which Win32 would cut or misread.
        RejectCase{"ReadwritePathCutAtNul",
                   R"({"type":"workspace_readwrite","cwd":"w","additionalReadwritePaths":["..\u0000"]})",
                   "additionalReadwritePaths[0] holds a control character (U+0000)"},
        RejectCase{"ReadonlyPathIndexed",
                   R"({"type":"workspace_readonly","cwd":"w","additionalReadonlyPaths":["a","b\tc"]})",
                   "additionalReadonlyPaths[1] holds a control character (U+0009)"},
        RejectCase{"CwdHoldingDel", R"({"type":"workspace_readonly","cwd":"C:\\w\u007f"})",
                   "cwd holds a control character (U+007F)"},
        RejectCase{"PathInArrayForm", R"(["workspace_readwrite","w",[],["ok","x\u001b"],false,false,false,null])",
                   "additionalReadonlyPaths[1] holds a control character (U+001B)"},
        // The array form.
        RejectCase{"InsecureNoneExtra", R"(["insecure_none",1])", "invalid length 1, expected 0 elements in sequence"},
        RejectCase{"ReadonlyNoMembers", R"(["workspace_readonly"])",
                   "invalid length 0, expected struct variant SandboxPolicy::WorkspaceReadonly with 4 elements"},
        RejectCase{"ReadonlyShort", R"(["workspace_readonly","C:\\w"])",
                   "invalid length 3, expected struct variant SandboxPolicy::WorkspaceReadonly with 4 elements"},
        RejectCase{"ReadwriteShort", R"(["workspace_readwrite","w",[],[],true])",
                   "invalid length 6, expected struct variant SandboxPolicy::WorkspaceReadwrite with 7 elements"},
        RejectCase{"ReadwriteLong", R"(["workspace_readwrite","w",[],[],true,true,true,null,0])",
                   "invalid length 8, expected 7 elements in sequence"},
        RejectCase{"ArrayElementWrongType", R"(["workspace_readonly",1,[],false,null])",
                   "invalid type: integer `1`, expected a string"},
        // The tail and syntax.
        RejectCase{"TrailingCharacters", R"({"type":"insecure_none"} x)", "trailing characters at line 1 column 26"},
        RejectCase{"UnclosedObject", R"({"type":"insecure_none")", "EOF while parsing an object at line 1 column 23"},
        RejectCase{"TrailingComma", R"({"type":"insecure_none",})", "trailing comma at line 1 column 25"},
        RejectCase{"TooDeep", R"({"type":"insecure_none","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
                   "recursion limit exceeded at line 1 column 155"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Pairs with TooDeep: 126 brackets here decode, and one more bracket there fails, which pins the
// limit exactly.
TEST(SandboxPolicy, DeepestAllowedNesting) {
  // The outermost object is the first of 127 levels.
  auto policy = SandboxPolicy::from_json(R"({"type":"insecure_none","x":)" + std::string(126, '[') +
                                         std::string(126, ']') + "}");
  // The streamed error() is evaluated only when the expectation fails, so it is never read from a
  // value-holding result.
  EXPECT_TRUE(policy) << policy.error().message();
}

// InsecureNone reports no network access, and a default-built Readwrite reports false, so only an
// explicit true turns it on.
TEST(SandboxPolicy, NetworkAccessByKind) {
  EXPECT_FALSE(SandboxPolicy{SandboxPolicy::InsecureNone{}}.network_access());
  EXPECT_TRUE(SandboxPolicy{Readonly{.network_access = true}}.network_access());
  EXPECT_TRUE(SandboxPolicy{Readwrite{.network_access = true}}.network_access());
  EXPECT_FALSE(SandboxPolicy{Readwrite{}}.network_access());
}

}  // namespace
}  // namespace sandbox
