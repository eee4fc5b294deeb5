#pragma once
struct MainStubs {
    int cpu_level = 64; // what the processor check finds
};
extern MainStubs main_stubs;
