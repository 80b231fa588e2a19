/*
 * Holds the switches and counters that tests share with the scripted bridge.
 */
#pragma once

struct ScriptedAEC3 {
    bool failCreate = false;
    bool failProcess = false;
    bool leaveLastSampleUnwritten = false;
    int created = 0;
    int processed = 0;
    int destroyed = 0;
};

extern ScriptedAEC3 scriptedAEC3;
