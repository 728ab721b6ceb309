// The harness itself: a test program that dies, however it dies, takes the X
// servers and window managers it started with it.
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sstream>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
const char kChildVariable[] = "HARNESS_TEST_CHILD";

struct Process
{
    int pid;
    std::string name;
    char state;
    int parent;
    std::string started; // start time, so that a reused pid is not taken for it
};

// What /proc/PID/stat says of a process; pid 0 when there is none.
Process Read(int pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return {0, "", 0, 0, ""};
    Process p = {pid, stat.substr(open + 1, close - open - 1), 0, 0, ""};
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    rest >> p.state >> p.parent;
    for (int i = 5; i <= 22 && rest >> field; i++) // field 22 is the start time
        p.started = field;
    return p;
}

std::vector<Process> ChildrenOf(int parent)
{
    std::vector<Process> children;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr)
    {
        Process p = Read(atoi(entry->d_name));
        if (p.pid > 0 && p.parent == parent)
            children.push_back(p);
    }
    if (proc)
        closedir(proc);
    return children;
}

bool Ended(const Process &p)
{
    Process now = Read(p.pid);
    return now.pid == 0 || now.started != p.started || now.state == 'Z' || now.state == 'X';
}

// Run only as the child of the test below: starts both servers, says so, and
// waits to be killed.
TEST(Harness, ChildHoldsItsServers)
{
    if (getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "run as a child by Harness.ServersEndWithATestProgramThatDies";
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    XServer::Full();
    XServer::Small();
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

class Dying : public testing::TestWithParam<int>
{
};

TEST_P(Dying, ServersEndWithATestProgramThatDies)
{
    Launch child({ThisProgram(), "--gtest_filter=Harness.ChildHoldsItsServers"}, nullptr,
                 {{kChildVariable, "1"}});
    for (int i = 0; i < 600 && child.Out().find("ready") == std::string::npos; i++)
        usleep(50000);
    ASSERT_NE(child.Out().find("ready"), std::string::npos) << child.Err();

    std::vector<Process> servers = ChildrenOf(child.Pid());
    int xvfb = 0, openbox = 0;
    for (const Process &p : servers)
    {
        xvfb += p.name == "Xvfb";
        openbox += p.name == "openbox";
    }
    ASSERT_EQ(xvfb, 2) << "an Xvfb of each size";
    ASSERT_EQ(openbox, 2) << "an openbox on each";

    kill(child.Pid(), GetParam());
    child.Wait(); // (a sanitizer's handler may turn SIGSEGV into an exit)
    for (const Process &p : servers)
    {
        bool ended = false;
        for (int i = 0; i < 200 && !(ended = Ended(p)); i++)
            usleep(50000);
        EXPECT_TRUE(ended) << p.name << " " << p.pid << " outlived its test program";
        if (!ended)
            kill(p.pid, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Harness, Dying, testing::Values(SIGSEGV, SIGKILL, SIGABRT),
                         [](const testing::TestParamInfo<int> &info)
                         { return std::string(sigabbrev_np(info.param)); });
} // namespace
