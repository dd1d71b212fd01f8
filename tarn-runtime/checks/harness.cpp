#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_case.hpp"

namespace tarn_runtime::checks {
namespace {

class CheckCaseTest : public testing::Test {
 public:
  explicit CheckCaseTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// GoogleTest separates filter patterns with ':', which the case names
// contain; '?' matches it instead.
std::string substring_pattern(std::string_view text) {
  std::string pattern = "*";
  for (const char c : text) pattern.push_back(c == ':' ? '?' : c);
  pattern.push_back('*');
  return pattern;
}

}  // namespace

int run(std::span<const CheckCase> cases, int argc, char** argv) {
  // Plain arguments become one filter that selects names containing any of them.
  std::vector<std::string> arguments;
  std::string filter;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (i > 0 && !argument.empty() && argument.front() != '-') {
      filter += (filter.empty() ? "" : ":") + substring_pattern(argument);
    } else {
      arguments.emplace_back(argument);
    }
  }
  if (!filter.empty()) arguments.push_back("--gtest_filter=" + filter);

  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  int count = static_cast<int>(arguments.size());
  testing::InitGoogleTest(&count, pointers.data());

  for (const CheckCase& check : cases) {
    const auto body = check.body;
    testing::RegisterTest("tarn_runtime", std::string(check.name).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> testing::Test* { return new CheckCaseTest(body); });
  }
  return RUN_ALL_TESTS();
}

}  // namespace tarn_runtime::checks
