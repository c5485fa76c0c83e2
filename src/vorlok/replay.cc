// Replay of measurement lines. No system calls here.
#include "replay.h"

int replay_samples(std::FILE*, std::FILE*, std::FILE*)
{
    return 0;
}
