// The setup program's processor check: the level and feature comparison
// (cpu_features, shared with the decompressor) with the explanation the
// user sees when the processor cannot run the kernel.
#include "cpu_features.h"
#include "printf.h"
#include "setup.h"

namespace {
constexpr char LEVEL_REQUIRED_FORMAT[] = "This kernel requires an %s CPU, ";
constexpr char LEVEL_DETECTED_FORMAT[] = "but only detected an %s CPU.\n";
constexpr char FEATURES_MISSING_MESSAGE[] =
    "This kernel requires the following features not present on the CPU:\n";

// "x86-64" for 64, else "i<n>86" with 15 shown as 6. One buffer, reused by
// both messages in turn.
char level_text_buffer[16];

const char* level_text(int level)
{
    if (level == 64)
        return "x86-64";
    if (level == 15)
        level = 6;
    format_to_buffer(level_text_buffer, "i%d86", level);
    return level_text_buffer;
}

int entry_position(const uint8_t* entry) { return entry[0] * 32 + entry[1]; }

const uint8_t* next_entry(const uint8_t* entry)
{
    const uint8_t* name = entry + 2;
    while (*name)
        name++;
    return name + 1;
}
} // namespace

int setup_validate_cpu(void)
{
    int level = 0, required = 0;
    const uint32_t* missing = nullptr;
    cpu_check_level(&level, &required, &missing);

    if (level < required) {
        setup_printf(LEVEL_REQUIRED_FORMAT, level_text(required));
        setup_printf(LEVEL_DETECTED_FORMAT, level_text(level));
        return -1;
    }
    if (!missing)
        return 0;

    setup_puts(FEATURES_MISSING_MESSAGE);
    const uint8_t* entry = cpu_feature_names;
    for (int word = 0; word < CPU_FEATURE_WORDS; word++) {
        for (int bit = 0; bit < 32; bit++) {
            int position = word * 32 + bit;
            // The table is sorted with one entry per bit and ends at the
            // last position, so one step per position keeps up.
            if (entry_position(entry) < position)
                entry = next_entry(entry);
            if (!(missing[word] & (1u << bit)))
                continue;
            const char* name = reinterpret_cast<const char*>(entry + 2);
            if (entry_position(entry) == position && *name)
                setup_printf("%s ", name);
            else
                setup_printf("%d:%d ", word, bit);
        }
    }
    setup_putchar('\n');
    return -1;
}
