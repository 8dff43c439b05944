/*
 * Tests of parse_joint_params and load_joint_file, each of which returns a variant holding either
 * JointParams or an error string. Accepted documents are checked by their joint count, and one of
 * them by its exact values. Refused documents are checked by a fragment that the error text must
 * contain. The file tests write a temporary file named after the process id and remove it before
 * checking. They also read a missing path and a directory to check the system error texts.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/interface/arm_params/arm_params.hpp"

namespace arm_params {
namespace {

// A document that must parse, with the number of joints it must yield.
struct Accepted {
  const char* text;
  std::size_t joints;
};

TEST(JointFile, AcceptedDocuments) {
  // A joint may be an object with its two named fields in any order, or a two-element array of
  // name and limits. The top level may be an object holding joints, or a one-element array holding
  // the list. Unknown keys are ignored.
  const std::vector<Accepted> cases = {
      {R"({"joints":[]})", 0},
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,1,0,2,0,0]}]})", 1},
      {R"(  {"joints":[{"joint_limit":[-1,1,0,2,0,0],"joint_name":"j"}]} )"
       "\n\t\r\n",
       1},  // key order, trailing blanks
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,1,0,2,0,0],"x":1}],"y":[1]})", 1},  // unknown keys
      {R"({"joints":[["joint_1",[-1,1,0,2,0,0]]]})", 1},                                     // joint as array
      {R"([[["joint_1",[-1,1,0,2,0,0]],{"joint_name":"k","joint_limit":[0,1,0,1,0,0]}]])",
       2},  // document as array
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1e0,1.5E1,0.0,4.5,-0.0,0]}]})", 1},
  };
  for (const auto& c : cases) {
    auto r = parse_joint_params(c.text);
    // The streamed std::get is evaluated only when the assertion fails, which is exactly when r
    // holds the error string.
    ASSERT_TRUE(std::holds_alternative<JointParams>(r)) << c.text << " -> " << std::get<std::string>(r);
    EXPECT_EQ(std::get<JointParams>(r).joints.size(), c.joints) << c.text;
  }
}

TEST(JointFile, ValuesAreReadExactly) {
  auto r = parse_joint_params(
      R"({"joints":[{"joint_name":"joint_3","joint_limit":[-1.047,3.14159265359,-4.5,4,-0.0,0.0]}]})");
  ASSERT_TRUE(std::holds_alternative<JointParams>(r));
  const auto& j = std::get<JointParams>(r).joints.at(0);
  EXPECT_EQ(j.joint_name, "joint_3");
  // The integer 4 reads as 4.0, and each decimal reads as the same double the identical C++
  // literal gives.
  EXPECT_EQ(j.joint_limit, (std::array<double, 6>{-1.047, 3.14159265359, -4.5, 4.0, -0.0, 0.0}));
  EXPECT_TRUE(std::signbit(j.joint_limit[4]));
}

struct Refused {
  const char* text;
  const char* description;  // part of the error text
};

TEST(JointFile, RefusedDocumentsCarryTheReason) {
  // The error reports the length it found (5 or 7), the missing or repeated field, and a path such
  // as joints[0].joint_limit[1] to a mistyped value. Content after the top-level value, or a
  // cut-off or empty document, is a parse error.
  const std::vector<Refused> cases = {
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,1,0,2,0]}]})", "invalid length 5"},
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,1,0,2,0,0,0]}]})", "invalid length 7"},
      {R"({"joints":[{"joint_name":"j"}]})", "missing field `joint_limit`"},
      {R"({"joints":[{"joint_limit":[-1,1,0,2,0,0]}]})", "missing field `joint_name`"},
      {R"({"joint":[]})", "missing field `joints`"},
      {R"({"joints":[],"joints":[]})", "duplicate field `joints`"},
      {R"({"joints":[{"joint_name":"a","joint_name":"b","joint_limit":[-1,1,0,2,0,0]}]})",
       "duplicate field `joint_name`"},
      {R"({"joints":[{"joint_name":1,"joint_limit":[-1,1,0,2,0,0]}]})", "joints[0].joint_name: invalid type"},
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,"1",0,2,0,0]}]})",
       "joints[0].joint_limit[1]: invalid type"},
      {R"({"joints":[{"joint_name":"j","joint_limit":[-1,null,0,2,0,0]}]})", "invalid type: null"},
      {R"({"joints":{}})", "joints: invalid type: map"},
      {R"({"joints":[["j",[-1,1,0,2,0,0],3]]})", "invalid length 3, expected struct JointParam"},
      {R"([])", "invalid length 0, expected struct JointParams"},
      {R"("joints")", "invalid type: string"},
      {R"({"joints":[]} x)", "parse error"},
      {R"({"joints":[]}{})", "parse error"},
      {R"({"joints":[)", "parse error"},
      {"", "parse error"},
      {"{\"joints\":[{\"joint_name\":\"\xff\",\"joint_limit\":[-1,1,0,2,0,0]}]}", "UTF-8"},
      {"\xEF\xBB\xBF{\"joints\":[]}", "expected value"},
  };
  for (const auto& c : cases) {
    auto r = parse_joint_params(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_NE(std::get<std::string>(r).find(c.description), std::string::npos)
        << c.text << " -> " << std::get<std::string>(r);
  }
}

TEST(JointFile, DescriptionOfAHugeTextIsShortened) {
  // A name of 2^20 bytes, 1,048,576 n characters, whose string never closes.
  const std::string text = "{\"joints\":[{\"joint_name\":\"" + std::string(1 << 20, 'n');
  auto r = parse_joint_params(text);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  const auto& error = std::get<std::string>(r);
  // The error quotes only part of the input, so its size stays under 400 characters, and it names
  // the total length.
  EXPECT_LT(error.size(), 400u);
  EXPECT_NE(error.find("missing closing quote"), std::string::npos) << error;
  EXPECT_NE(error.find(" bytes in all)"), std::string::npos) << error;
}

TEST(JointFile, FileSystemErrorsCarryTheSystemText) {
  // File system errors read as the system message followed by the errno in parentheses: 2 for a
  // missing path and 21 for a directory.
  auto missing = load_joint_file("/nonexistent/qor/joints.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "No such file or directory (os error 2)");
  auto directory = load_joint_file(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(std::holds_alternative<std::string>(directory));
  EXPECT_EQ(std::get<std::string>(directory), "Is a directory (os error 21)");
}

TEST(JointFile, ReadsAFile) {
  const auto path =
      std::filesystem::temp_directory_path() / ("qor-jf-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"joints":[{"joint_name":"j","joint_limit":[-1,1,0,2,0,0]}]})";
  auto r = load_joint_file(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(std::holds_alternative<JointParams>(r));
  EXPECT_EQ(std::get<JointParams>(r).joints.at(0).joint_name, "j");
}

}  // namespace
}  // namespace arm_params
