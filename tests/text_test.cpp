// The three text lines and the clock line, read from what the real clock
// rendered and presented.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace
{
TEST(ClockLine, TwelveHourFormOfEachReading)
{
    struct Case
    {
        long long time;
        const char *shown;
    };
    const Case cases[] = {
        {At(0, 0, 0), "12:00:00 AM"},
        {At(0, 7, 3), "12:07:03 AM"},
        {At(0, 59, 59), "12:59:59 AM"},
        {At(1, 0, 0), "1:00:00 AM"},
        {At(9, 5, 3), "9:05:03 AM"},
        {At(9, 59, 59), "9:59:59 AM"},
        {At(10, 0, 0), "10:00:00 AM"},
        {At(11, 59, 59), "11:59:59 AM"},
        {At(12, 0, 0), "12:00:00 PM"},
        {At(12, 30, 15), "12:30:15 PM"},
        {At(12, 59, 59), "12:59:59 PM"},
        {At(13, 0, 0), "1:00:00 PM"},
        {At(14, 5, 9), "2:05:09 PM"},
        {At(23, 59, 59), "11:59:59 PM"},
        {-1, "11:59:59 PM"}, // a failed reading, in a zone without offset
    };
    Script s;
    for (const Case &c : cases)
        s.Pass(c.time);
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.passes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
    {
        ASSERT_EQ(run.passes[i].texts.size(), 3u);
        EXPECT_EQ(run.passes[i].texts[0], cases[i].shown) << "reading " << cases[i].time;
    }
}

TEST(ClockLine, LocalTimeOfTheZone)
{
    AppRun run = RunApp(Script().Pass(At(12, 0, 0)), &XServer::Full(), {{"TZ", "XST-5:30"}});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.passes.at(0).texts.at(0), "5:30:00 PM");
}

TEST(TextLines, RenderedInSolidAquaWithTheOpenFont)
{
    AppRun run = RunApp(Script().Pass(At(9, 0, 0)), &XServer::Full());
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.Count("render"), 3);
    for (const std::string &line : run.log)
    {
        if (line.rfind("render", 0) == 0)
        {
            EXPECT_EQ(line.substr(0, line.find('|')), "render ok 0 255 255 0 ok");
        }
    }
}

// Every surface and texture of a pass's lines is gone by the pass's first
// present, and by the end of a pass that Plus ends: the scripted platform
// counts those still alive before each present and before the renderer goes
// (which would free leftover textures itself).
TEST(TextLines, EveryPassReleasesTheSurfacesAndTexturesOfItsLines)
{
    const long long kBeforeMidnight = At(23, 59, 59), kMidnight = At(0, 0, 0);
    struct Case
    {
        const char *name;
        Script script;
        Env env;
        std::vector<size_t> presentsPerPass;
    };
    const Case cases[] = {
        {"flashing passes, the last one ended by Plus",
         Script().Pass(kBeforeMidnight, KEY_A).Pass(kMidnight).Pass(kMidnight + 1, KEY_PLUS),
         {},
         {1, 7, 6}},
        {"ordinary passes, the last one ended by Plus",
         Script().Pass(At(9, 0, 0), 0, 2).Pass(At(9, 0, 1), KEY_PLUS),
         {},
         {1, 1, 0}},
        {"no renderer",
         Script().Pass(At(9, 0, 0), 0, 3),
         {{"SDL_VIDEODRIVER", "nonexistent"}},
         {1, 1, 1}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        AppRun run = RunApp(c.script, &XServer::Full(), c.env);
        ASSERT_EQ(run.status, 0) << run.Stderr;
        ASSERT_EQ(run.passes.size(), c.presentsPerPass.size());
        for (size_t i = 0; i < run.passes.size(); i++)
            EXPECT_EQ(run.passes[i].presents.size(), c.presentsPerPass[i]) << "pass " << i;
        int lines = 3 * int(run.passes.size());
        EXPECT_EQ(run.Count("render ok 0 255 255 0 ok|"), lines) << "every line gave a surface";
        bool renders = c.env.empty();
        EXPECT_EQ(run.Count(renders ? "texture ok" : "texture null"), lines);

        int checks = 0;
        for (size_t i = 0; i + 1 < run.log.size(); i++)
        {
            if (run.log[i].rfind("alive ", 0) != 0)
                continue;
            checks++;
            size_t surfaces = 0, textures = 0;
            sscanf(run.log[i].c_str(), "alive %zu %zu", &surfaces, &textures);
            EXPECT_EQ(surfaces, 0u)
                << "text surfaces never freed (SDL_FreeSurface), at " << run.log[i + 1];
            EXPECT_EQ(textures, 0u)
                << "text textures never destroyed (SDL_DestroyTexture), at " << run.log[i + 1];
        }
        EXPECT_EQ(checks, int(run.presents.size()) + 1) << "each present and the renderer's end";
    }
}

bool Inside(int x, int y, const SDL_Rect &r)
{
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// Every pixel of the screen is background or, inside a box, exactly cyan;
// and the rendering reaches from the box's left edge to its right edge.
void ExpectHardEdgedLines(const Image &screen, Rgb background)
{
    const SDL_Rect boxes[] = {kClockBox, kAlarmBox, kStatusBox};
    int stray = 0;
    for (int y = 0; y < screen.h; y++)
        for (int x = 0; x < screen.w; x++)
        {
            Rgb c = screen.At(x, y);
            bool inBox = Inside(x, y, boxes[0]) || Inside(x, y, boxes[1]) || Inside(x, y, boxes[2]);
            if (c != background && !(inBox && c == kCyan) && stray++ < 3)
                ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << c;
        }
    for (const SDL_Rect &box : boxes)
    {
        int left = box.x + box.w, right = box.x - 1;
        for (int y = box.y; y < std::min(box.y + box.h, screen.h); y++)
            for (int x = box.x; x < box.x + box.w; x++)
                if (screen.At(x, y) == kCyan)
                {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        EXPECT_LT(left - box.x, box.w / 20) << "box at row " << box.y << " starts late";
        EXPECT_LT(box.x + box.w - 1 - right, box.w / 20) << "box at row " << box.y << " ends early";
    }
}

// Short and long texts alike are stretched over their whole box: one digit
// or two in the hour, "On" or "Off" in the status line.
TEST(TextLines, EachLineFillsItsBoxWhateverItsLength)
{
    Script s;
    s.Capture(At(9, 59, 59)).Capture(At(10, 0, 0), KEY_A);
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.presents.size(), 2u);
    const std::vector<std::vector<std::string>> texts = {{"9:59:59 AM", "0:00 0", "Alarm is Off"},
                                                         {"10:00:00 AM", "0:00 0", "Alarm is On"}};
    for (int i = 0; i < 2; i++)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Image &screen = run.presents[i].screen;
        ASSERT_EQ(screen.w, 1920);
        ExpectHardEdgedLines(screen, kBlack);
        Image want = Reference(
            1920, 1080, kBlack,
            {{texts[i][0], kClockBox}, {texts[i][1], kAlarmBox}, {texts[i][2], kStatusBox}});
        int n = 0;
        std::string diff = Diff(screen, want, &n);
        EXPECT_EQ(n, 0) << diff;
    }
}

// The boxes are not moved or resized to fit the window: on a screen 720
// rows high the status box loses its rows from 720 on and the rest is the
// same, pixel for pixel, as on a 1080-row screen.
TEST(TextLines, StatusBoxIsCutAtTheBottomOfASmallScreen)
{
    Script s;
    s.Capture(At(9, 5, 3));
    AppRun small = RunApp(s, &XServer::Small());
    AppRun full = RunApp(s, &XServer::Full());
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(full.status, 0);
    ASSERT_EQ(small.presents.size(), 1u);
    ASSERT_EQ(full.presents.size(), 1u);
    const Image &a = small.presents[0].screen, &b = full.presents[0].screen;
    ASSERT_EQ(a.h, 720);
    ASSERT_EQ(b.h, 1080);
    int shown = 0, differ = 0;
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 1280; x++)
            differ += a.At(x, y) != b.At(x, y);
    for (int y = kStatusBox.y; y < 720; y++)
        for (int x = kStatusBox.x; x < kStatusBox.x + kStatusBox.w; x++)
            shown += a.At(x, y) == kCyan;
    EXPECT_EQ(differ, 0);
    EXPECT_GT(shown, 0) << "the status box's top rows are shown";
    int below = 0;
    for (int y = 720; y < kStatusBox.y + kStatusBox.h; y++)
        for (int x = kStatusBox.x; x < kStatusBox.x + kStatusBox.w; x++)
            below += b.At(x, y) == kCyan;
    EXPECT_GT(below, 0) << "on the large screen the box goes on below row 720";
}
} // namespace
