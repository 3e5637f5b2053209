// libFuzzer target: a small volume, mutated, opened by the volume server's
// code and worked on as programs do (VolumeExplorer.h). Built and run by
// scripts/fuzz-volume with clang's libFuzzer and AddressSanitizer.

#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "VolumeExplorer.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Whole 1 KiB sectors, at least a superblock's worth.
    if (size < 4096 || size > (16 << 20))
        return 0;
    MemoryVolume volume(std::vector<unsigned char>(data, data + size / 1024 * 1024));
    try {
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        explore(opened);
        opened.close();
    } catch (const std::exception &) {
        // Refused: what a volume that does not open should meet.
    }
    return 0;
}
