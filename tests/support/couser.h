// Another user of the machine, for the tests of what a root run does with
// files and folders a second user could have touched. The user is made
// with useradd the first time a test asks for it, and removed with userdel
// when the test process ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace zwtest {

struct CoUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The co-user of this test process; null when it cannot be had (not root,
// no useradd). A test then skips: GTEST_SKIP() << "no co-user".
const CoUser* TheCoUser();

// Runs body in a child process as the co-user (groups dropped, umask 022)
// and returns the child's exit status: body's return value, 125 when the
// child could not become the co-user, 128 + signal when it was killed.
int AsCoUser(const std::function<int()>& body);

// Runs a program as the co-user, as Run does as root.
RunResult RunAsCoUser(const std::vector<std::string>& argv, const std::string& cwd = "");

// Hands path (not following a link) to the co-user; false on failure.
bool GiveToCoUser(const std::string& path);

}  // namespace zwtest
