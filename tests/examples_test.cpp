// The examples the package ships hold to what the service passes: the build image recipe to
// the docker command (the stand-in's contract), the playbook to the launch's variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deploy/commands.h"
#include "support/sandbox.h"

namespace {

using zul_test::sandbox;
using zul_test::slurp;

std::string example(const std::string& name) {
  return slurp(std::string(ZUL_SOURCE_DIR) + "/examples/" + name).value_or("");
}

exp_record greenhouse() {
  exp_record r;
  r.exp_id = 42;
  r.file = "sampler.c";
  r.dir = "exp42";
  return r;
}

// What the service gives the image: a mount target, and variables by name.
struct build_contract {
  std::string mount_target;
  std::vector<std::string> variables;
};

build_contract contract_of(const command& build) {
  build_contract c;
  for (size_t i = 0; i + 1 < build.argv.size(); ++i) {
    const std::string& value = build.argv[i + 1];
    if (build.argv[i] == "-v") c.mount_target = value.substr(value.rfind(':') + 1);
    if (build.argv[i] == "-e") c.variables.push_back(value.substr(0, value.find('=')));
  }
  return c;
}

TEST(Examples, BuildImageRecipeKeepsTheStandInsContract) {
  const site where;
  const command build = build_command(greenhouse(), where);
  const build_contract c = contract_of(build);
  ASSERT_EQ(c.mount_target, "/exp");
  ASSERT_EQ(c.variables, (std::vector<std::string>{"SRC_NAME", "SRC_DIR"}));
  EXPECT_EQ(build.argv.back(), where.build_image);

  const std::string recipe = example("arm_compiler.Dockerfile");
  const std::string stand_in =
      slurp(std::string(ZUL_SOURCE_DIR) + "/testbed/bin/docker").value_or("");
  ASSERT_FALSE(recipe.empty());
  // The recipe builds /exp/$SRC_DIR/$SRC_NAME into out.bin beside it, as the stand-in does.
  EXPECT_NE(recipe.find("cd \\\"" + c.mount_target + "/$SRC_DIR\\\""), std::string::npos);
  EXPECT_NE(recipe.find("\\\"$SRC_NAME\\\""), std::string::npos);
  EXPECT_NE(recipe.find("mv out.bin.tmp out.bin"), std::string::npos);
  EXPECT_NE(recipe.find("-t " + where.build_image), std::string::npos);
  for (const std::string& name : c.variables)
    EXPECT_NE(stand_in.find(name + "=*)"), std::string::npos) << name;
  EXPECT_NE(stand_in.find("\"$container\" != " + c.mount_target), std::string::npos);
  EXPECT_NE(stand_in.find("/out.bin\""), std::string::npos);
}

// The recipe's build step, the shell line of its CMD, with escapes undone.
std::string build_step(const std::string& recipe) {
  const std::string start = "CMD [\"sh\", \"-euc\", \"";
  const size_t from = recipe.find(start);
  const size_t to = recipe.find("\"]", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  std::string line;
  for (size_t i = from + start.size(); i < to; ++i) {
    if (recipe[i] == '\\' && i + 1 < to) ++i;
    line += recipe[i];
  }
  return line;
}

// The build step runs as the image would run it, with the files root at /exp's place and a
// compiler that writes its -o argument: out.bin appears beside the source, and nothing else.
TEST(Examples, BuildImageRecipesStepLeavesOutBin) {
  zul_test::sandbox box;
  std::string step = build_step(example("arm_compiler.Dockerfile"));
  ASSERT_NE(step.find("\"/exp/"), std::string::npos) << step;
  step.replace(step.find("\"/exp/"), 6, "\"" + box.where.files_root);
  sandbox::make_dir(box.where.files_root + "exp42", 0755);
  zul_test::write_file(box.where.files_root + "exp42/sampler.c", "int main(void) { return 0; }\n");
  zul_test::write_file(box.bin + "/arm-linux-gnueabihf-gcc",
                       "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\n"
                       "printf 'built from %s\\n' \"$3\" > \"$2\"\n");
  ASSERT_EQ(chmod((box.bin + "/arm-linux-gnueabihf-gcc").c_str(), 0755), 0);
  const std::string path = "PATH=" + box.bin + ":/usr/bin:/bin";
  const pid_t pid = zul_test::fork_to_files(box.log + "/build.out", box.log + "/build.err", [&] {
    const char* env[] = {path.c_str(), "SRC_NAME=sampler.c", "SRC_DIR=exp42", nullptr};
    execle("/bin/sh", "sh", "-euc", step.c_str(), static_cast<char*>(nullptr), env);
    return 127;
  });
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(pid)), 0)
      << slurp(box.log + "/build.err").value_or("");
  EXPECT_EQ(slurp(box.where.files_root + "exp42/out.bin"), "built from sampler.c\n");
  EXPECT_FALSE(slurp(box.where.files_root + "exp42/out.bin.tmp"));
}

TEST(Examples, PlaybookUsesTheLaunchsVariablesAndTheFilesRoot) {
  const site where;
  const command launch = launch_command(greenhouse(), 5400, where);
  const std::string& line = launch.argv.back();
  const std::string playbook = example("deploy.yml");
  ASSERT_FALSE(playbook.empty());
  for (const std::string name : {"servernames", "exp_duration", "binary_dir"}) {
    EXPECT_NE(line.find(name + "="), std::string::npos) << line;
    EXPECT_NE(playbook.find("{{ " + name), std::string::npos) << name;
  }
  EXPECT_NE(playbook.find(where.files_root + "{{ binary_dir }}/out.bin"), std::string::npos);
  // The push's layout: the node's sensors in its experiment's folder, the results below it.
  EXPECT_NE(playbook.find("./out.bin ~/{{ servernames }}/sensors.txt"), std::string::npos);
  EXPECT_NE(playbook.find(">results/run.log"), std::string::npos);
  EXPECT_EQ(playbook.find("~/sensors.txt"), std::string::npos);
  // The description example is the one the playbook's comment describes.
  EXPECT_NE(example("greenhouse.exp").find("exp_id: 42\n"), std::string::npos);
}

// The stop playbook gets what the launch's gets, for the group the stop's inventory holds,
// and leaves the experiment's folder for the rename that follows it.
TEST(Examples, StopPlaybookUsesTheLaunchsVariablesAndKeepsTheFolder) {
  const site where;
  const command stop = playbook_command(where.playbook_stop, "/etc/ansible/exp_42.stop.hosts",
                                        greenhouse(), 5400, where);
  const std::string playbook = example("stop.yml");
  ASSERT_FALSE(playbook.empty());
  EXPECT_NE(playbook.find("hosts: \"{{ servernames }}\""), std::string::npos);
  EXPECT_NE(stop.argv.back().find("servernames=exp_42 "), std::string::npos) << stop.argv.back();
  EXPECT_NE(playbook.find("$HOME/{{ servernames }}/out.bin"), std::string::npos);
  for (const char* removal : {"state: absent", "rm ", "pkill", "killall"})
    EXPECT_EQ(playbook.find(removal), std::string::npos) << removal;
  EXPECT_NE(slurp(std::string(ZUL_SOURCE_DIR) + "/debian/zul.examples")
                .value_or("")
                .find("examples/stop.yml\n"),
            std::string::npos);
}

}  // namespace
