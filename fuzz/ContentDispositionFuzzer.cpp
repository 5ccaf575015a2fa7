// The brand package's Content-Disposition value: the file name read from it, then the media
// extension taken from that name.
#include "server/AdvertisementVC.h"

#include <cstddef>
#include <cstdint>

using namespace zelvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray header(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto name = AdvertisementVC::fileNameOf(header))
        if (auto extension = AdvertisementVC::mediaExtension(*name)) (void)extension->size();
    return 0;
}
