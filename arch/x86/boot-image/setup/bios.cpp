// The one way every BIOS call of the setup program starts.
#include "bios.h"

#include "hw/far.h"

void bios_regs_init(struct bios_regs* regs)
{
    uint32_t* words = reinterpret_cast<uint32_t*>(regs);
    for (unsigned i = 0; i < sizeof(*regs) / 4; i++)
        words[i] = 0;
    regs->eflags = EFLAGS_CF;
    regs->ds = read_ds();
    regs->es = read_ds();
    regs->fs = read_fs();
    regs->gs = read_gs();
}
