// `make install` as an operator runs it: it installs what `make` built, stripped, and refuses
// to run in a tree where nothing was built (it never builds, so a root install cannot leave
// root-owned files or a build without its revision in a user's checkout).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "pkg/manifest/manifest.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/e2e/agent_process.h"

namespace agent::test::e2e {
namespace {

using ::testing::HasSubstr;

struct Output {
  int status = -1;
  std::string text;  // standard output and error
};

// Runs a shell command line; make's own settings from an enclosing make are left out.
Output Shell(const std::string& command) {
  const std::string line = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL " + command + " 2>&1";
  Output out;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
  const int st = pclose(pipe);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST_F(AgentTest, MakeInstallInstallsTheStrippedBuildAndBuildsNothing) {
  const fs::path makefile = fs::path(SourceDir()) / "Makefile";
  const fs::path dest = dir_ / "dest";

  // What `make` built (this test's own build of the program).
  Output done =
      Shell("make --no-print-directory -f " + Quoted(makefile) + " -C " + Quoted(SourceDir()) +
            " install DESTDIR=" + Quoted(dest) + " PREFIX=/usr AGENT=" + Quoted(AgentBinary()));
  ASSERT_EQ(done.status, 0) << done.text;
  const fs::path installed = dest / "usr/bin/zarvo-helmix-agent";
  ASSERT_TRUE(fs::exists(installed)) << done.text;
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  const Output sections = Shell("readelf -S " + Quoted(installed));
  ASSERT_EQ(sections.status, 0) << sections.text;
  EXPECT_THAT(sections.text, HasSubstr(".text"));
  EXPECT_THAT(sections.text, ::testing::Not(HasSubstr(".symtab")));  // stripped
  // Symbols are gone, so a sanitizer build's leak report could not be matched to the
  // suppressions; `version` starts no thread that could leak anyway.
  const Output version = Shell("ASAN_OPTIONS=detect_leaks=0 " + Quoted(installed) + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "zarvo-helmix-agent " + manifest::BuildVersion() + " " +
                              manifest::GitRevision() + "\n");
  if (fs::exists(fs::path(SourceDir()) / ".git")) EXPECT_NE(manifest::GitRevision(), "");

  // A clean tree: the Makefile alone, nothing built.
  const fs::path clean = dir_ / "clean";
  fs::create_directory(clean);
  fs::copy_file(makefile, clean / "Makefile");
  const Output refused = Shell("make --no-print-directory -C " + Quoted(clean) +
                               " install DESTDIR=" + Quoted(dir_ / "dest2"));
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.text,
              HasSubstr("make install: build/default/cmd/agent/zarvo-helmix-agent has not been "
                        "built; run `make` first (as yourself, not as root), then `sudo make "
                        "install`"));
  EXPECT_FALSE(fs::exists(dir_ / "dest2"));
  EXPECT_EQ(std::distance(fs::directory_iterator(clean), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace agent::test::e2e
