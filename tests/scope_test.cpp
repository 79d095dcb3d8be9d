// A run's scope: its unit name from the run's folder name, and nothing asked of a manager that
// does not run the service.
#include "scope.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/capture.h"

namespace {

TEST(Scope, UnitNameKeepsWhatAUnitNameHoldsAndEscapesTheRest) {
  const struct {
    std::string run;
    std::string unit;
  } cases[] = {
      {"20270104T1453Z-42", "zul-run-20270104T1453Z-42.scope"},
      {"20270104T1453Z-42-2", "zul-run-20270104T1453Z-42-2.scope"},
      {"a_b.c:d", "zul-run-a_b.c:d.scope"},
      {"a/b c\\", "zul-run-a\\x2fb\\x20c\\x5c.scope"},
      {"\xc3\xa9", "zul-run-\\xc3\\xa9.scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_unit_name(c.run), c.unit) << c.run;
}

// Outside a unit (no INVOCATION_ID) the keeper stays where it is, and nothing is said.
TEST(Scope, WithoutAServiceManagerNothingIsAskedNorSaid) {
  const char* invocation = std::getenv("INVOCATION_ID");
  const std::string kept = invocation ? invocation : "";
  unsetenv("INVOCATION_ID");
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  bool said = false;
  const zul_test::output o = zul_test::capture([&] { keep_in_scope(child, "run", said); });
  EXPECT_FALSE(said);
  EXPECT_EQ(o.err, "");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A keeper that has ended is in no control group: there is nothing to move.
  EXPECT_EQ(move_to_scope(child, "run"), 0);
  if (invocation) setenv("INVOCATION_ID", kept.c_str(), 1);
}

}  // namespace
