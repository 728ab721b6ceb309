// Button presses for scripts: each press is a pass with the buttons held,
// then a pass with them released.
#pragma once

#include "harness.h"
#include "platform.h"

inline Script &Press(Script &s, long long time, uint64_t keys, int times = 1)
{
    for (int i = 0; i < times; i++)
        s.Pass(time, keys).Pass(time, 0);
    return s;
}

// Steps the alarm from 0:00 to hour:minute with presses of up and right.
inline Script &SetAlarm(Script &s, long long time, int hour, int minute)
{
    Press(s, time, KEY_DUP, hour);
    return Press(s, time, KEY_DRIGHT, minute);
}
