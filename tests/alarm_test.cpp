// Setting, arming and disarming the alarm with the buttons, read from the
// alarm and status lines that the real clock renders and presents.
#include "harness.h"
#include "platform.h"
#include "presses.h"

#include <gtest/gtest.h>

namespace
{
// Far from any alarm time the cases set, so that no pass flashes.
const long long kNoon = At(12, 30, 0);

// One case of the table: a script of button passes, and the alarm and status lines expected after
// it. The name also becomes the gtest case name, through the lambda at the end of the
// instantiation.
struct Buttons
{
    // This is used as it stands as the test name suffix, so it must be a valid gtest name and
    // unique within the table.
    const char *name;
    Script script;
    const char *alarm;  // the alarm line one pass after the script
    const char *status; // the status line then
};

class ButtonStep : public testing::TestWithParam<Buttons>
{
};

TEST_P(ButtonStep, LeavesTheAlarmAsExpected)
{
    const Buttons &b = GetParam();
    // The script is copied because GetParam returns a const reference and Pass appends to the
    // script.
    Script s = b.script;
    // The alarm line is drawn before a pass reads its buttons, so this idle pass at noon lets the
    // last press show on the alarm line. The status line would show it already.
    s.Pass(kNoon);
    AppRun run = RunApp(s, &XServer::Full());
    // A nonzero exit status fails the case at once, with the app's standard error as the message.
    ASSERT_EQ(run.status, 0) << run.Stderr;
    ASSERT_FALSE(run.passes.empty());
    const PassLog &last = run.passes.back();
    // Only the alarm and status lines are compared; index 0 is never checked here.
    ASSERT_EQ(last.texts.size(), 3u);
    EXPECT_EQ(last.texts[1], b.alarm);
    EXPECT_EQ(last.texts[2], b.status);
}

// Each pair is a button mask and a count, handed to Press in the given order. All presses are at
// noon, so the alarm never comes due.
Script Presses(std::vector<std::pair<uint64_t, int>> presses)
{
    Script s;
    for (const auto &p : presses)
        Press(s, kNoon, p.first, p.second);
    return s;
}

// Every button other than A, X and the directions. OtherButtonsChangeNothing expects none of them
// to move or arm the alarm.
const uint64_t kOthers =
    KEY_B | KEY_Y | KEY_L | KEY_R | KEY_ZL | KEY_ZR | KEY_MINUS | KEY_LSTICK | KEY_RSTICK;

// Worked example, UpAt23WrapsTo0: 23 presses of up take the hour from 0 to 23, and the 24th wraps
// it to 0. RightAt59WrapsTo0HourKept: seven ups set the hour to 7, then the 60th right press takes
// the minute from 59 back to 0 while the hour stays 7.
INSTANTIATE_TEST_SUITE_P(
    Alarm, ButtonStep,
    testing::Values(
        Buttons{"AtStart", Script(), "0:00 0", "Alarm is Off"},
        Buttons{"UpStepsTheHour", Presses({{KEY_DUP, 7}}), "7:00 0", "Alarm is Off"},
        Buttons{"UpAt23WrapsTo0", Presses({{KEY_DUP, 24}}), "0:00 0", "Alarm is Off"},
        Buttons{"DownAt0Stays0", Presses({{KEY_DDOWN, 1}}), "0:00 0", "Alarm is Off"},
        Buttons{"DownSteps", Presses({{KEY_DUP, 5}, {KEY_DDOWN, 2}}), "3:00 0", "Alarm is Off"},
        Buttons{"RightAt59WrapsTo0HourKept", Presses({{KEY_DUP, 7}, {KEY_DRIGHT, 60}}), "7:00 0",
                "Alarm is Off"},
        Buttons{"RightTo59", Presses({{KEY_DUP, 7}, {KEY_DRIGHT, 59}}), "7:59 0", "Alarm is Off"},
        Buttons{"LeftAt0Stays0", Presses({{KEY_DUP, 7}, {KEY_DLEFT, 1}}), "7:00 0", "Alarm is Off"},
        Buttons{"LeftSteps", Presses({{KEY_DRIGHT, 5}, {KEY_DLEFT, 1}}), "0:04 0", "Alarm is Off"},
        Buttons{"UpAndDownTogetherKeep22", Presses({{KEY_DUP, 22}, {KEY_DUP | KEY_DDOWN, 1}}),
                "22:00 0", "Alarm is Off"},
        Buttons{"UpAndDownTogetherTake23To0", Presses({{KEY_DUP, 23}, {KEY_UP | KEY_DOWN, 1}}),
                "0:00 0", "Alarm is Off"},
        Buttons{"RightAndLeftTogetherKeep58",
                Presses({{KEY_DRIGHT, 58}, {KEY_DRIGHT | KEY_DLEFT, 1}}), "0:58 0", "Alarm is Off"},
        Buttons{"RightAndLeftTogetherTake59To0",
                Presses({{KEY_DRIGHT, 59}, {KEY_RIGHT | KEY_LEFT, 1}}), "0:00 0", "Alarm is Off"},
        Buttons{"EverySourceOfADirection",
                Presses({{KEY_LSTICK_UP, 1},
                         {KEY_RSTICK_UP, 1},
                         {KEY_LSTICK_RIGHT, 1},
                         {KEY_RSTICK_RIGHT, 3},
                         {KEY_LSTICK_LEFT, 1},
                         {KEY_RSTICK_LEFT, 1},
                         {KEY_RSTICK_DOWN, 1},
                         {KEY_LSTICK_DOWN, 1}}),
                "0:02 0", "Alarm is Off"},
        Buttons{"PadAndStickTogetherStepOnce", Presses({{KEY_DUP | KEY_LSTICK_UP, 1}}), "1:00 0",
                "Alarm is Off"},
        Buttons{"StickPushedWhilePadHeldStepsAgain",
                Script().Pass(kNoon, KEY_DUP, 3).Pass(kNoon, KEY_DUP | KEY_RSTICK_UP, 3), "2:00 0",
                "Alarm is Off"},
        Buttons{"HeldDirectionStepsOnce", Script().Pass(kNoon, KEY_DRIGHT, 20), "0:01 0",
                "Alarm is Off"},
        Buttons{"AArms", Presses({{KEY_A, 1}}), "0:00 0", "Alarm is On"},
        Buttons{"AAgainStaysArmed", Presses({{KEY_A, 2}}), "0:00 0", "Alarm is On"},
        Buttons{"XDisarms", Presses({{KEY_A, 1}, {KEY_X, 1}}), "0:00 0", "Alarm is Off"},
        Buttons{"XWhenDisarmed", Presses({{KEY_X, 1}}), "0:00 0", "Alarm is Off"},
        Buttons{"AAndXTogetherDisarm", Presses({{KEY_A, 1}, {KEY_A | KEY_X, 1}}), "0:00 0",
                "Alarm is Off"},
        Buttons{"ArmedAlarmCanBeMoved", Presses({{KEY_A, 1}, {KEY_DUP, 2}, {KEY_DRIGHT, 1}}),
                "2:01 0", "Alarm is On"},
        Buttons{"OtherButtonsChangeNothing", Presses({{kOthers, 1}, {KEY_A, 1}, {kOthers, 2}}),
                "0:00 0", "Alarm is On"},
        Buttons{"HeldAtTheFirstScan", Script().Pass(kNoon, KEY_A | KEY_DUP, 4), "1:00 0",
                "Alarm is On"}),
    [](const testing::TestParamInfo<Buttons> &info) { return std::string(info.param.name); });

// The status line of a pass already shows that pass's A or X; the alarm
// line, drawn before the buttons are read, shows a new time from the next
// pass on.
TEST(AlarmTiming, StatusInThePressesFrameAlarmTimeInTheNext)
{
    Script s;
    // Pass 0 holds A and up together, pass 1 holds nothing, and pass 2 holds X, all at noon.
    s.Capture(kNoon, KEY_A | KEY_DUP).Capture(kNoon, 0).Capture(kNoon, KEY_X);
    AppRun run = RunApp(s, &XServer::Full());
    ASSERT_EQ(run.status, 0) << run.Stderr;
    // There is exactly one pass per Capture, so index i below stands for the i-th Capture.
    ASSERT_EQ(run.passes.size(), 3u);
    // Pass 0 still shows 0:00 because its alarm line was drawn before A and up were read; passes 1
    // and 2 show 1:00. The status shows A in pass 0 itself and X in pass 2.
    const char *alarm[] = {"0:00 0", "1:00 0", "1:00 0"};
    const char *status[] = {"Alarm is On", "Alarm is On", "Alarm is Off"};
    for (int i = 0; i < 3; i++)
    {
        SCOPED_TRACE("pass " + std::to_string(i));
        EXPECT_EQ(run.passes[i].texts.at(1), alarm[i]);
        EXPECT_EQ(run.passes[i].texts.at(2), status[i]);
        // Each pass must present exactly one frame, and that frame's index selects the screen from
        // run.presents.
        ASSERT_EQ(run.passes[i].presents.size(), 1u);
        const Image &screen = run.presents.at(run.passes[i].presents[0]).screen;
        // The expected full-size frame at 12:30:00: the three lines in their boxes on black.
        Image want =
            Reference(1920, 1080, kBlack,
                      {{"12:30:00 PM", kClockBox}, {alarm[i], kAlarmBox}, {status[i], kStatusBox}});
        int n = 0;
        // The frame matches only when Diff leaves n at zero. The returned text is printed only on
        // a mismatch.
        std::string diff = Diff(screen, want, &n);
        EXPECT_EQ(n, 0) << diff;
    }
}
} // namespace
