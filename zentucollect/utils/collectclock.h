#pragma once

// The component's one time seam. Every interval and pause of the component
// goes through here: the 60 s poll, the 300 s token throttle and the 10 ms
// packaging pauses. In production time runs at scale 1. Tests speed it up,
// either in-process (setScaleForTests, advanceForTests) or for a whole host
// process through the environment variable ZENTU_COLLECT_TIME_SCALE (read
// once; a scale of 1000 makes the poll fire after 60 ms and turns the 10 ms
// pauses off). The built-in intervals themselves never change.

#include <QtGlobal>

namespace CollectClock {

// Milliseconds of the component's monotonic clock: real time multiplied by
// the scale, plus whatever tests advanced it by.
qint64 nowMs();

// A real interval for a component interval of `ms` (at least 1 ms when `ms`
// is above 0).
int scaledIntervalMs(int ms);

// Pauses the calling thread for a component interval of `ms`; nothing when
// that comes to under 1 ms of real time.
void sleepMs(int ms);

double scale();
void setScaleForTests(double scale);
void advanceForTests(qint64 ms);

} // namespace CollectClock
