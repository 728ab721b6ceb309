// A long run of the clock through the scripted platform on a 1920 by 1080 X
// server: 200,000 passes, with the clock ticking through the evening into
// the alarm's minute, the alarm armed and flashing there for a stretch, then
// disarmed and its hour stepped now and then. The process's resident memory
// is sampled every 1,000 passes. It prints the passes at which a sample
// changed, then, last, how far resident memory grew after the first 1,000
// passes: the peak of the later samples less the sample at pass 1,000.
//
//   clock_soak
#include "platform.h"
#include "timing.h"

#include <stdio.h>

namespace
{
const long kPasses = 200000;
const long kFlashFrom = 60000, kFlashPasses = 10000; // the alarm minute
const long kEvery = 1000;                            // passes between samples
const long kBaseline = 1000;

struct Step
{
    long long time;
    uint64_t held;
};

// Each pass's clock reading and buttons; the alarm stays at 0:00 until the
// hour is stepped after the flash.
std::vector<Step> Steps()
{
    std::vector<Step> steps;
    const long long midnight = At(0, 0, 0);
    for (long i = 0; i < kPasses; i++)
    {
        Step s = {0, 0};
        if (i < kFlashFrom) // 60 passes a second, up to midnight
            s.time = midnight - (kFlashFrom - i + 59) / 60;
        else if (i < kFlashFrom + kFlashPasses) // the alarm minute, slowed down
            s.time = midnight + (i - kFlashFrom) * 60 / kFlashPasses;
        else
            s.time = midnight + 60 + (i - kFlashFrom - kFlashPasses) / 60;
        if (i == 2000)
            s.held = KEY_A; // armed long before it is due
        if (i == kFlashFrom + kFlashPasses)
            s.held = KEY_X; // disarmed once the minute is over
        if (i > kFlashFrom + kFlashPasses && i % 5000 == 0)
            s.held = KEY_DUP; // the alarm line changes now and then
        steps.push_back(s);
    }
    return steps;
}

Script SoakScript()
{
    Script script;
    script.text = "rss " + std::to_string(kEvery) + "\n";
    std::vector<Step> steps = Steps();
    for (size_t i = 0; i < steps.size();)
    {
        size_t j = i;
        while (j < steps.size() && steps[j].time == steps[i].time && steps[j].held == steps[i].held)
            j++;
        script.Pass(steps[i].time, steps[i].held, int(j - i));
        i = j;
    }
    return script;
}
} // namespace

int main()
{
    try
    {
        XServer &x = XServer::Full();
        AppRun run = RunApp(SoakScript(), &x, {}, ScriptedApp(), 4 * 3600);
        Check(run.status == 0,
              "clock failed with status " + std::to_string(run.status) + ": " + run.Stderr);
        Check(run.passes.size() == size_t(kPasses),
              "clock ran " + std::to_string(run.passes.size()) + " passes");
        long flashing = 0;
        for (const PassLog &p : run.passes)
            flashing += p.presents.size() == 7;
        Check(flashing == kFlashPasses, "flashed in " + std::to_string(flashing) + " passes");

        long baseline = -1, peak = 0, last = 0;
        std::string trail;
        for (const std::vector<long long> &sample : Lines(run, "rss"))
        {
            if (sample[1] != last)
                trail += " " + std::to_string(sample[0]) + ":" + std::to_string(sample[1]);
            if (sample[0] == kBaseline)
                baseline = sample[1];
            if (sample[0] >= kBaseline)
                peak = std::max<long>(peak, sample[1]);
            last = sample[1];
        }
        Check(baseline > 0, "no resident memory sample at pass " + std::to_string(kBaseline));
        printf("passes %ld\n", kPasses);
        printf("flash_passes %ld\n", flashing);
        printf("rss_changes_pass_kib%s\n", trail.c_str());
        printf("rss_at_%ld_kib %ld\n", kBaseline, baseline);
        printf("rss_peak_kib %ld\n", peak);
        printf("rss_last_kib %ld\n", last);
        printf("rss_growth_kib %ld\n", peak - baseline);
    }
    catch (const std::exception &e)
    {
        fprintf(stderr, "clock_soak: %s\n", e.what());
        return 1;
    }
    return 0;
}
