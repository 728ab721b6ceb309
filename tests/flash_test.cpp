// The due test and the six-colour flash of the real clock, as the X server
// shows them.
#include "harness.h"
#include "platform.h"
#include "presses.h"

#include <gtest/gtest.h>

namespace
{
// No alarm that these tests set is due at this time.
const long long kAway = At(3, 33, 0);

// The six full-screen colours of a flash in the order they are presented; ExpectColours compares
// present i of a due pass with entry i, and the pass's own frame that follows them is navy.
const Rgb kFlash[] = {{0, 255, 255},   {0, 0, 0},       {0, 255, 0},
                      {213, 236, 153}, {255, 255, 255}, {0, 0, 128}};

// One alarm setting and the readings taken against it; each reading becomes one pass of the
// script.
struct Due
{
    int hour, minute;
    // When false the A press is left out, so no reading may count as due, however well its time
    // matches.
    bool armed;
    std::vector<std::pair<long long, bool>> readings; // time, due
};

class DueTest : public testing::TestWithParam<Due>
{
};

// A due pass presents the six colours and then its own frame; any other
// pass presents once.
TEST_P(DueTest, FlashesExactlyInTheAlarmMinute)
{
    const Due &d = GetParam();
    Script s;
    SetAlarm(s, kAway, d.hour, d.minute);
    if (d.armed)
        Press(s, kAway, KEY_A);
    // The script's text before the readings; the assertion below fails on a case whose readings
    // add nothing to the script.
    size_t first = s.text.size();
    for (const auto &r : d.readings)
        s.Pass(r.first);
    ASSERT_NE(first, s.text.size());
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    // SetAlarm and Press add their passes first, so the readings are the last passes of the run:
    // if the setup took 5 passes, seven readings make a run of 12 and base is 5.
    size_t base = run.passes.size() - d.readings.size();
    // Seven presents are the six flash colours plus the pass's own frame; one is the frame alone.
    for (size_t i = 0; i < d.readings.size(); i++)
        EXPECT_EQ(run.passes[base + i].presents.size(), d.readings[i].second ? 7u : 1u)
            << "reading " << d.readings[i].first << " (" << (d.readings[i].first - At(0, 0, 0))
            << " s into the day)";
}

// The cases probe each edge of the alarm minute: the second before and after it, the same clock
// time twelve hours off, the next day, midnight and noon, a failed reading of -1, and an unarmed
// alarm read at its own time.
INSTANTIATE_TEST_SUITE_P(
    Alarm, DueTest,
    testing::Values(Due{7,
                        5,
                        true,
                        {{At(7, 4, 59), false},
                         {At(7, 5, 0), true},
                         {At(7, 5, 30), true},
                         {At(7, 5, 59), true},
                         {At(7, 6, 0), false},
                         {At(19, 5, 0), false},
                         {At(7, 5, 0) + 86400, true}}},
                    Due{19,
                        30,
                        true,
                        {{At(19, 30, 0), true},
                         {At(19, 30, 59), true},
                         {At(7, 30, 0), false},
                         {At(19, 31, 0), false}}},
                    Due{0,
                        0,
                        true,
                        {{At(0, 0, 0), true},
                         {At(0, 0, 59), true},
                         {At(0, 1, 0), false},
                         {At(12, 0, 0), false},
                         {At(23, 59, 59), false}}},
                    Due{12,
                        0,
                        true,
                        {{At(12, 0, 0), true},
                         {At(12, 0, 59), true},
                         {At(0, 0, 0), false},
                         {At(13, 0, 0), false}}},
                    Due{14, 5, true, {{At(14, 5, 9), true}, {At(2, 5, 9), false}}},
                    Due{23, 59, true, {{-1, true}}}, // a failed reading is 23:59:59
                    Due{7, 5, false, {{At(7, 5, 0), false}, {At(7, 5, 59), false}}}));

// One pass at 07:05:30 with the alarm set to 7:05, and what that pass's buttons make of the due
// test.
struct Minute
{
    const char *name;
    bool armedBefore;
    uint64_t keys; // newly pressed in the pass at 07:05:30
    // Seven when the pass flashes, one when it only draws its own frame.
    size_t presents;
};

class InTheMinute : public testing::TestWithParam<Minute>
{
};

// The due test sees this pass's buttons.
TEST_P(InTheMinute, ButtonsOfThePassDecide)
{
    const Minute &m = GetParam();
    Script s;
    SetAlarm(s, kAway, 7, 5);
    if (m.armedBefore)
        Press(s, kAway, KEY_A);
    s.Pass(At(7, 5, 30), m.keys);
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    EXPECT_EQ(run.passes.back().presents.size(), m.presents);
}

// The cases show that X outweighs A in the same pass, that moving the hour or the minute ends the
// due state in that very pass, and that B, Y and Minus leave it as it was.
INSTANTIATE_TEST_SUITE_P(Alarm, InTheMinute,
                         testing::Values(Minute{"ArmingFlashesAtOnce", false, KEY_A, 7},
                                         Minute{"ArmedAndNothingPressed", true, 0, 7},
                                         Minute{"AAndXTogether", false, KEY_A | KEY_X, 1},
                                         Minute{"AAndXTogetherWhenArmed", true, KEY_A | KEY_X, 1},
                                         Minute{"XDisarms", true, KEY_X, 1},
                                         Minute{"UpMovesTheHourAway", true, KEY_DUP, 1},
                                         Minute{"LeftMovesTheMinuteAway", true, KEY_DLEFT, 1},
                                         Minute{"OtherButtons", true, KEY_B | KEY_Y | KEY_MINUS,
                                                7}),
                         [](const testing::TestParamInfo<Minute> &info)
                         { return std::string(info.param.name); });

// Checks that the pass presented n full frames: the first six in the flash colours, any seventh
// navy, each 1920 by 1080 and solid both on screen and in the renderer's own frame; the pass logs
// present numbers that index run.presents.
void ExpectColours(const AppRun &run, const PassLog &pass, size_t n)
{
    ASSERT_EQ(pass.presents.size(), n);
    for (size_t i = 0; i < n; i++)
    {
        const Present &p = run.presents.at(pass.presents[i]);
        Rgb want = i < 6 ? kFlash[i] : kNavy;
        ASSERT_EQ(p.screen.w, 1920) << "present " << i;
        ASSERT_EQ(p.screen.h, 1080) << "present " << i;
        EXPECT_TRUE(Solid(p.screen, want))
            << "present " << i << " should be all " << want << "; corner " << p.screen.At(0, 0)
            << ", far corner " << p.screen.At(1919, 1079);
        EXPECT_TRUE(Solid(p.sdl, want)) << "renderer's frame " << i;
    }
}

// The reference image of a whole frame: the three text lines in their boxes over one background
// colour.
Image Lines(Rgb background, const char *clock, const char *alarm, const char *status)
{
    return Reference(1920, 1080, background,
                     {{clock, kClockBox}, {alarm, kAlarmBox}, {status, kStatusBox}});
}

// A flashing pass shows the six colours over the whole screen, then its own
// frame, navy all over; from then on every frame is drawn on navy, also
// after the alarm is disarmed.
TEST(Flash, SixColoursThenNavyForTheRestOfTheRun)
{
    Script s;
    SetAlarm(s, kAway, 7, 5);
    Press(s, kAway, KEY_A);
    // The readings go back in time after 7:06:00, so the X pass at 7:05:20 falls inside the alarm
    // minute again and shows that disarming, not the time, is what stops the flash.
    s.Capture(At(7, 5, 10)).Capture(At(7, 6, 0)).Capture(At(7, 5, 20), KEY_X).Capture(At(7, 5, 21));
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    size_t n = run.passes.size();
    // The fourth-last pass is the one at 7:05:10, the only due one.
    ExpectColours(run, run.passes[n - 4], 7);

    struct After
    {
        const PassLog &pass;
        Image want;
    };
    // After the flash each pass presents once, still on navy; the status line turns to Off with
    // the X pass and stays so.
    const After after[] = {
        {run.passes[n - 3], Lines(kNavy, "7:06:00 AM", "7:05 0", "Alarm is On")},
        {run.passes[n - 2], Lines(kNavy, "7:05:20 AM", "7:05 0", "Alarm is Off")},
        {run.passes[n - 1], Lines(kNavy, "7:05:21 AM", "7:05 0", "Alarm is Off")},
    };
    for (const After &a : after)
    {
        ASSERT_EQ(a.pass.presents.size(), 1u);
        int count = 0;
        // count receives the number of differing pixels, so zero means the frame matches the
        // reference exactly.
        std::string diff = Diff(run.presents.at(a.pass.presents[0]).screen, a.want, &count);
        EXPECT_EQ(count, 0) << diff;
    }
}

// Plus in a flashing pass: the six colours are shown, then the run ends
// without the pass's own frame, leaving navy on the screen.
TEST(Flash, PlusAfterTheFlashPresentsNoMore)
{
    Script s;
    SetAlarm(s, kAway, 7, 5);
    Press(s, kAway, KEY_A);
    // The Plus pass flashes and then ends the run, so the passes scripted after it are never
    // logged and it stays the last pass.
    s.Capture(At(7, 5, 10), KEY_PLUS).Pass(At(7, 5, 11), 0, 3);
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ExpectColours(run, run.passes.back(), 6);
    // The run's last present is the sixth, navy, colour of that pass, so nothing at all is
    // presented after the flash.
    EXPECT_EQ(run.presents.back().seq, run.passes.back().presents.back());
}

// Without a renderer the flash draws nothing, and the loop goes on.
TEST(Flash, WithoutARendererTheLoopGoesOn)
{
    Script s;
    // The A in the first pass arms the 0:00 alarm inside its minute, so the first two passes are
    // due; the third flashes and then quits on Plus, hence six presents.
    s.Pass(At(0, 0, 30), KEY_A).Pass(At(0, 0, 31)).Pass(At(0, 0, 32), KEY_PLUS);
    // A video driver name that SDL does not have leaves the clock with no renderer.
    AppRun run = RunApp(s, &XServer::Full(), {{"SDL_VIDEODRIVER", "nonexistent"}});
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_EQ(run.passes.size(), 3u);
    EXPECT_EQ(run.passes[0].presents.size(), 7u);
    EXPECT_EQ(run.passes[1].presents.size(), 7u);
    EXPECT_EQ(run.passes[2].presents.size(), 6u);
    // Every present is still logged, each with no renderer behind it.
    for (const Present &p : run.presents)
        EXPECT_FALSE(p.renderer);
}
} // namespace
