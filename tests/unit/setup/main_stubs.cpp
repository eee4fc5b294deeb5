// Stand-ins for the processor check's feature logic and the video code, so
// the main sequence can be followed on its own: each logs its turn in the
// scripted PC's event list.
#include "cpu_features.h"
#include "fake_bios.h"
#include "main_stubs.h"
#include "video.h"

MainStubs main_stubs;

struct cpu_feature_record cpu_feature_words;
uint32_t cpu_missing_words[CPU_FEATURE_WORDS];
extern const uint8_t cpu_feature_names[] = {18, 31, 0};

int cpu_check_level(int* level, int* required_level, const uint32_t** missing)
{
    host::fake_bios().log("cpu_check_level");
    cpu_feature_words.level = main_stubs.cpu_level;
    *level = main_stubs.cpu_level;
    *required_level = 64;
    *missing = nullptr;
    return main_stubs.cpu_level < 64 ? -1 : 0;
}

void video_select_mode(void) { host::fake_bios().log("video_select_mode"); }
