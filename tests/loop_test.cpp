// Start-up, shut-down and the frame loop of the real clock, driven through
// the scripted platform on a real X server.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

namespace
{
const std::vector<std::string> kShutDown = {"SDL_DestroyRenderer ok", "SDL_DestroyWindow ok",
                                            "TTF_Quit", "IMG_Quit", "SDL_Quit"};

std::vector<std::string> Tail(const std::vector<std::string> &v, size_t n)
{
    return std::vector<std::string>(v.end() - std::min(n, v.size()), v.end());
}

TEST(StartUp, CallsInOrderWithTheirArgumentsThenShutDown)
{
    AppRun run = RunApp(Script().Pass(At(9, 0, 0), KEY_PLUS), &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    std::vector<std::string> calls = run.Calls();
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0], "romfsInit -> 0");
    EXPECT_EQ(calls[1].substr(0, 16), "SDL_Init 0x7231 ");
    EXPECT_EQ(calls[2], "IMG_Init 0x1 -> 0x1");
    EXPECT_EQ(calls[3], "SDL_CreateWindow (null) 0x2fff0000 0x2fff0000 0 0 0x1001 -> ok");
    EXPECT_EQ(calls[4], "SDL_CreateRenderer ok -1 0x1 -> ok software");
    EXPECT_EQ(calls[5], "TTF_Init -> 0");
    EXPECT_EQ(calls[6], "TTF_OpenFont romfs:/fonts/FSEX300.ttf 30 -> ok");
    EXPECT_EQ(Tail(calls, 5), kShutDown);
}

// How a run ends, and what each pass presents on its way there.
struct Ending
{
    const char *name;
    Script script;
    std::vector<int> presentsPerPass; // one entry per pass that began
};

class Endings : public testing::TestWithParam<Ending>
{
};

TEST_P(Endings, PresentAndShutDownAsTheLoopSays)
{
    const Ending &e = GetParam();
    AppRun run = RunApp(e.script, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.passes.size(), e.presentsPerPass.size());
    for (size_t i = 0; i < run.passes.size(); i++)
    {
        EXPECT_EQ(run.passes[i].presents.size(), size_t(e.presentsPerPass[i])) << "pass " << i;
        EXPECT_EQ(run.passes[i].texts.size(), 3u) << "pass " << i << " still draws all lines";
    }
    EXPECT_EQ(Tail(run.Calls(), 5), kShutDown);
    EXPECT_EQ(run.Count("clear"), int(run.passes.size()));
}

const long long kNine = At(9, 0, 0);

INSTANTIATE_TEST_SUITE_P(
    Loop, Endings,
    testing::Values(
        Ending{"ExitBeforeTheFirstPass", Script().Pass(kNine, 0, 3).Exit(0), {}},
        Ending{"ExitAfterTwoPasses", Script().Pass(kNine, 0, 5).Exit(2), {1, 1}},
        Ending{"PassesRunOut", Script().Pass(kNine, 0, 3), {1, 1, 1}},
        Ending{"PlusEndsItsPassUnpresented",
               Script().Pass(kNine, 0, 2).Pass(kNine, KEY_PLUS, 3),
               {1, 1, 0}},
        Ending{"PlusHeldAtTheFirstScan", Script().Pass(kNine, KEY_PLUS, 3), {0}},
        Ending{"PlusWithOtherButtons", Script().Pass(kNine, KEY_PLUS | KEY_A | KEY_UP), {0}},
        Ending{"PlusNewlyPressedBesideAHeldButton",
               Script().Pass(kNine, KEY_A, 2).Pass(kNine, KEY_A | KEY_PLUS).Pass(kNine, KEY_PLUS),
               {1, 1, 0}}),
    [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

TEST(Loop, ExitBeforeTheFirstPassDrawsNothing)
{
    AppRun run = RunApp(Script().Pass(kNine, 0, 3).Exit(0), &XServer::Full());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.Count("scan"), 0);
    EXPECT_EQ(run.Count("clear"), 0);
    EXPECT_EQ(run.Count("render"), 0);
    EXPECT_EQ(run.Count("present"), 0);
    EXPECT_EQ(run.Count("loop"), 1);
}

// A held button is newly pressed once; it acts again only after a scan finds
// it released. A press that falls between two scans is never seen.
TEST(Loop, HeldButtonsCountOnceAtTheFirstScanThatSeesThem)
{
    AppRun run = RunApp(
        Script().Pass(kNine, KEY_A, 3).Pass(kNine, 0).Pass(kNine, KEY_A | KEY_B).Pass(kNine, KEY_B),
        &XServer::Full());
    ASSERT_EQ(run.status, 0);
    std::vector<uint64_t> down;
    for (const auto &p : run.passes)
        down.push_back(p.down);
    EXPECT_EQ(down, (std::vector<uint64_t>{KEY_A, 0, 0, 0, KEY_A | KEY_B, 0}));
}

// The window covers the whole display whatever size the code assumes: the
// X server's own screen, read back after each present, is the clock's frame
// on black from corner to corner.
class WholeScreen : public testing::TestWithParam<XServer *(*)()>
{
};

TEST_P(WholeScreen, FramesBeforeAnyFlashAreBlackEdgeToEdge)
{
    XServer &x = *GetParam()();
    AppRun run = RunApp(Script().Capture(At(9, 5, 3)).Capture(At(9, 5, 4)), &x);
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.presents.size(), 2u);
    const char *clock[] = {"9:05:03 AM", "9:05:04 AM"};
    for (int i = 0; i < 2; i++)
    {
        const Present &p = run.presents[i];
        ASSERT_EQ(p.screen.w, x.Width());
        ASSERT_EQ(p.screen.h, x.Height());
        Image want =
            Reference(x.Width(), x.Height(), kBlack,
                      {{clock[i], kClockBox}, {"0:00 0", kAlarmBox}, {"Alarm is Off", kStatusBox}});
        int n = 0;
        std::string diff = Diff(p.screen, want, &n);
        EXPECT_EQ(n, 0) << "screen after present " << i << ":" << diff;
        EXPECT_EQ(Diff(p.sdl, want, &n), "") << "renderer's frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, WholeScreen,
                         testing::Values([] { return &XServer::Full(); },
                                         [] { return &XServer::Small(); }));

// Without a window or renderer the loop runs on: it reads the buttons, keeps
// the alarm and ends on Plus or on the exit request, with status 0.
TEST(Failures, NoVideoDriverStillRunsTheLoop)
{
    for (bool byPlus : {true, false})
    {
        Script s;
        s.Pass(kNine, 0).Pass(kNine, KEY_A).Pass(kNine, 0);
        if (byPlus)
            s.Pass(kNine, KEY_PLUS).Pass(kNine, 0, 5);
        AppRun run = RunApp(s, &XServer::Full(), {{"SDL_VIDEODRIVER", "nonexistent"}});
        ASSERT_EQ(run.status, 0) << run.Stderr;
        std::vector<std::string> calls = run.Calls();
        ASSERT_EQ(calls.size(), 12u);
        EXPECT_EQ(calls[3].substr(calls[3].size() - 4), "null");
        EXPECT_EQ(calls[4], "SDL_CreateRenderer null -1 0x1 -> null -");
        ASSERT_EQ(run.passes.size(), byPlus ? 4u : 3u);
        EXPECT_EQ(run.Count("present 0 0 null") + run.Count("present 1 1 null"), 2);
        ASSERT_EQ(run.passes[1].texts.size(), 3u);
        EXPECT_EQ(run.passes[1].texts.back(), "Alarm is On") << "the alarm still works";
        EXPECT_EQ(Tail(calls, 5),
                  (std::vector<std::string>{"SDL_DestroyRenderer null", "SDL_DestroyWindow null",
                                            "TTF_Quit", "IMG_Quit", "SDL_Quit"}));
    }
}

// Without an openable font the clock runs without its text lines: the font
// library is never asked to render, and everything else goes on.
TEST(Failures, NoFontRunsWithoutTextLines)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::string> romfs;
        const char *mount;
    };
    const Case cases[] = {
        {"no data folder", {}, "romfsInit -> 1"},
        {"no font file", {{"fonts/other.ttf", FontBytes()}}, "romfsInit -> 0"},
        {"empty font file", {{"fonts/FSEX300.ttf", ""}}, "romfsInit -> 0"},
        {"font of random bytes",
         {{"fonts/FSEX300.ttf", std::string(4096, '\x5a')}},
         "romfsInit -> 0"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        AppCopy app(ScriptedApp(), c.romfs);
        AppRun run = RunApp(Script().Capture(kNine).Pass(kNine, KEY_A).Pass(kNine, KEY_PLUS),
                            &XServer::Full(), {}, app.Path());
        ASSERT_EQ(run.status, 0) << run.Stderr;
        std::vector<std::string> calls = run.Calls();
        EXPECT_EQ(calls[0], c.mount);
        EXPECT_EQ(calls[6], "TTF_OpenFont romfs:/fonts/FSEX300.ttf 30 -> null");
        EXPECT_EQ(run.Count("render"), 0);
        EXPECT_EQ(run.passes.size(), 3u);
        ASSERT_EQ(run.presents.size(), 2u);
        EXPECT_TRUE(Solid(run.presents[0].screen, kBlack));
    }
}
} // namespace
