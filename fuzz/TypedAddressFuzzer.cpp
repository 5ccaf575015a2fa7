// Text typed into the address field, read as the toolbar reads it; a result meant to be opened
// must be an address a tab can load.
#include "browser/TypedAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zelvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    static const QUrl search(QStringLiteral("https://search.example/search"));
    const TypedAddress::Result result = TypedAddress::interpret(text, search);
    if (result.kind == TypedAddress::Result::Kind::address &&
        (!result.url.isValid() || result.url.scheme().isEmpty()))
        std::abort();  // the toolbar would hand an unloadable address to the tab
    (void)TypedAddress::encodeForHost(text);
    (void)TypedAddress::isViewableContentType(text);
    return 0;
}
